#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quorvane::devserver {

using support::Result;

// The devserver's one API key, "<id>.<secret>", kept in "<dataDir>/api_key" (mode 0600).
struct ApiKey {
  std::string value;
  bool created = false;  // true when this call made it
};

// Reads the key file of an existing data directory, never creating one. Fails when the file is
// missing ("no API key in PATH"), unreadable or empty.
Result<ApiKey> loadApiKey(const std::string& dataDir);

// Reads the key file, or creates it with a fresh key from the system's CSPRNG when missing.
// Fails with the file error, or when the file holds no key.
Result<ApiKey> loadOrCreateApiKey(const std::string& dataDir);

// Compares a presented key with the expected one in constant time (over their SHA-256 digests,
// so neither the content nor the length leaks through timing).
bool apiKeyMatches(std::string_view presented, std::string_view expected);

}  // namespace quorvane::devserver
