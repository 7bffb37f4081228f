#pragma once

#include <cstdint>
#include <string>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::config {

// The user configuration record stored in ~/.quorvane/config.json.
struct Config {
  std::string Version;
  std::string ServerURL;
  std::string APIKey;
  std::int64_t LastVersionCheckTime = 0;  // Unix seconds, 0 for never
  std::string LastKnownLatestVersion;
};

// ~/.quorvane; fails when the home directory is unknown.
support::Result<std::string> configDir(const support::Env& env);
// ~/.quorvane/config.json.
support::Result<std::string> configPath(const support::Env& env);

// Reads and parses config.json; every failure is returned unchanged.
support::Result<Config> loadConfig(const support::Env& env);

// Sets cfg.Version to "1.0" and writes the record (directory 0755, file 0600 on creation).
support::Result<void> saveConfig(const support::Env& env, Config& cfg);

// The JSON form of `cfg` as saveConfig writes it (without changing Version).
std::string encodeConfig(const Config& cfg);

// Returns the stored configuration when both server URL and API key are set; otherwise asks
// for both on the console and stores a new record. Either way runs the daily version check.
support::Result<Config> ensureConfigInteractive(support::Context& ctx);

}  // namespace quorvane::config
