#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvane::support {

// The project's one user of OpenSSL: SHA-256 and secure random bytes.

// An incremental SHA-256 digest (OpenSSL EVP). Feed bytes with update(), then take the result
// once with hexDigest().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far as 64 lowercase hexadecimal characters. Resets the
  // state, so the object can be reused for the next input.
  std::string hexDigest();
  // The same digest as 32 bytes written to `out`, with the same reset.
  void digest(unsigned char* out);
  // Forgets everything fed so far.
  void reset() {
    unsigned char discarded[32];
    digest(discarded);
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
inline std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// `n` bytes from the cryptographically secure random source, as 2n lowercase hexadecimal
// characters. Fails only when the source fails.
Result<std::string> randomHex(std::size_t n);

}  // namespace quorvane::support
