#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "support/crypto.hpp"
#include "support/text.hpp"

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
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

void Sha256::digest(unsigned char* out) {
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out, &len));
  check(EVP_DigestInit_ex(state_->ctx, sha256Md(), nullptr));
}

Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return fail("crypto/rand: cannot read random bytes");
  }
  return hexLower(bytes);
}

}  // namespace quorvane::support
