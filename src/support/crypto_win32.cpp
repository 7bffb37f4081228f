#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdlib>

#include "support/crypto.hpp"
#include "support/text.hpp"

namespace quorvane::support {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// Like a failed operator new: the system's hash provider fails only when it is out of memory
// or broken, and there is no sensible way on from there.
void check(NTSTATUS status) {
  if (!ok(status)) std::abort();
}

constexpr ULONG kDigestSize = 32;

// Windows' own SHA-256 provider, opened once for the process. A reusable hash object starts
// afresh after each BCryptFinishHash, as the reset of hexDigest() and digest() wants.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                      BCRYPT_HASH_REUSABLE_FLAG));
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  check(BCryptCreateHash(sha256Provider(), &state_->hash, nullptr, 0, nullptr, 0,
                         BCRYPT_HASH_REUSABLE_FLAG));
}

Sha256::~Sha256() { BCryptDestroyHash(state_->hash); }

void Sha256::update(const void* data, std::size_t size) {
  // BCryptHashData takes a ULONG length: feed large buffers in pieces.
  auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    check(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::hexDigest() {
  unsigned char md[kDigestSize];
  digest(md);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), kDigestSize));
}

void Sha256::digest(unsigned char* out) {
  check(BCryptFinishHash(state_->hash, out, kDigestSize, 0));
}

Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && !ok(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                   static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return fail("crypto/rand: cannot read random bytes");
  }
  return hexLower(bytes);
}

}  // namespace quorvane::support
