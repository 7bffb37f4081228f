#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Sets cfg.Version to "1.0" and writes the record (directory 0755). The file holds the API key:
// it is always written with permission bits 0600, also over a file that had others, and where
// config.json is a symbolic link the file it names is replaced by one with those bits.
support::Result<void> saveConfig(const support::Env& env, Config& cfg);

// Runs `body` while this process holds the lock of the configuration ("config.lock" beside
// config.json, whose directory is made when missing), so that one command's read, change and
// write of the record never interleaves with another's. Waits a few seconds for another
// holder; fails with kConfigBusyMessage and the lock's path when it does not let go, with
// "操作已中断" when interrupted while waiting, or with the error of opening the lock.
support::Result<void> withConfigLock(support::Context& ctx,
                                     const std::function<support::Result<void>()>& body);

inline constexpr std::string_view kConfigBusyMessage =
    "另一个 quorvane 命令正在修改配置文件，请稍后再试: ";

// The stored record to change, or a new one when there is no file yet. A file that exists but
// does not load is never overwritten, so that the user can look at it: fails with "无法读取配置
// 文件 PATH，未做任何改动: reason".
support::Result<Config> loadConfigToChange(const support::Env& env);

// The JSON form of `cfg` as saveConfig writes it (without changing Version).
std::string encodeConfig(const Config& cfg);

// The environment variables that override the file's values.
inline constexpr std::string_view kServerUrlEnv = "QUORVANE_SERVER_URL";
inline constexpr std::string_view kApiKeyEnv = "QUORVANE_API_KEY";

// The trimmed value of `name` in the environment; nullopt when unset or blank.
std::optional<std::string> envOverride(const support::Env& env, std::string_view name);

// Accepts an absolute http or https URL with a host (a port from 1 to 65535 and a path may
// follow), as every request checks its URL. Fails with a message that quotes `url` and names
// the expected form.
support::Result<void> checkServerUrl(std::string_view url);

// Accepts an API key that requests can carry: not empty ("API Key 不能为空") and without a
// control character other than tab ("API Key 不能包含控制字符").
support::Result<void> checkApiKey(std::string_view key);

// The server URL as it may be shown: a password in it as "xxxxx", control characters escaped.
std::string shownServerUrl(std::string_view url);

// The API key as it may be shown: its first four characters, then "****"; only "****" for a
// key shorter than twelve characters, and "(未设置)" for none.
std::string maskApiKey(std::string_view key);

}  // namespace quorvane::config
