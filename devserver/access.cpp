/*
 * Keeps the server's API key in one file of the data directory and checks presented keys against
 * it. loadOrCreateApiKey writes a fresh key only when the file is missing, and otherwise goes
 * through loadApiKey, which never writes. ApiKey.created tells the caller which of the two
 * happened.
 */
#include "access.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "store.hpp"
#include "support/fs.hpp"

namespace quorvane::devserver {

using support::Error;
using support::fail;

namespace {

constexpr const char* kKeyFile = "api_key";

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Creates the key file exclusively, so two starts racing cannot both write a key.
Result<bool> createKeyFile(const std::string& path, const std::string& key) {
  support::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Not an error: false tells loadOrCreateApiKey that another start won, so it reads that key
    // instead.
    if (errno == EEXIST) return false;
    return fail(Error::system("open", path, errno));
  }
  if (auto written = support::writeAll(fd.get(), path, key + "\n"); !written) {
    fd.reset();
    ::unlink(path.c_str());
    return fail(written.error());
  }
  // fsync and close can report write errors that the earlier writes did not, so the key counts as
  // made only after both succeed. release() gives up the descriptor, so fd does not close it a
  // second time.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    // Saved first, because unlink can overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail(Error::system("write", path, err));
  }
  return true;
}

bool sha256(std::string_view data, unsigned char (&out)[32]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

Result<ApiKey> loadApiKey(const std::string& dataDir) {
  const std::string path = support::joinPath(dataDir, kKeyFile);
  TRY_ASSIGN(auto kind, support::statKind(path, support::FollowLinks::Yes));
  if (kind == support::FileKind::Missing) return fail("no API key in " + path);
  TRY_ASSIGN(auto content, support::readFile(path));
  std::string key = trimLineEnd(std::move(content));
  if (key.empty()) return fail(path + ": holds no API key");
  return ApiKey{key, false};
}

Result<ApiKey> loadOrCreateApiKey(const std::string& dataDir) {
  const std::string path = support::joinPath(dataDir, kKeyFile);
  TRY_ASSIGN(auto kind, support::statKind(path, support::FollowLinks::Yes));
  if (kind == support::FileKind::Missing) {
    TRY_ASSIGN(auto id, randomHex(4));
    TRY_ASSIGN(auto secret, randomHex(32));
    std::string key = id + "." + secret;
    TRY_ASSIGN(auto made, createKeyFile(path, key));
    if (made) return ApiKey{key, true};
  }
  // Another start may have made the file between the check and the exclusive create.
  return loadApiKey(dataDir);
}

bool apiKeyMatches(std::string_view presented, std::string_view expected) {
  unsigned char a[32], b[32];
  // A failed digest counts as no match, so unfilled buffers are never compared.
  if (!sha256(presented, a) || !sha256(expected, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace quorvane::devserver
