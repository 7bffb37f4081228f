#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace quorvane::support {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// EVP only fails on allocation failure or a broken library; there is no sensible way on from
// there, so it ends the process like a failed operator new would.
void check(int ok) {
  if (ok != 1) std::abort();
}

// The SHA-256 implementation, fetched once: looking it up again for every file costs a
// provider search and a lock each time.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) std::abort();
  check(EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) check(EVP_DigestUpdate(state_->ctx, data, size));
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, md, &len));
  check(EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

}  // namespace quorvane::support
