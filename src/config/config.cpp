/*
 * Loads, checks and stores the user's configuration record, and prepares its values for display. A
 * change to the file is meant to run inside withConfigLock as loadConfigToChange, an edit of the
 * record, then saveConfig; the load and save functions take no lock themselves. Values from the
 * environment are read separately through envOverride and are not merged into the loaded record,
 * so they do not reach the file by way of loadConfig.
 */
#include "config/config.hpp"

#include <chrono>

#include "net/http.hpp"
#include "net/url.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"

namespace quorvane::config {

using support::fail;
using support::JsonValue;
using support::Result;

Result<std::string> configDir(const support::Env& env) {
  TRY_ASSIGN(auto home, env.homeDir());
  return support::joinPath(home, ".quorvane");
}

Result<std::string> configPath(const support::Env& env) {
  auto dir = configDir(env);
  if (!dir) return dir;
  return support::joinPath(*dir, "config.json");
}

Result<Config> loadConfig(const support::Env& env) {
  TRY_ASSIGN(auto path, configPath(env));
  TRY_ASSIGN(auto data, support::readRegularFile(path));
  TRY_ASSIGN(auto doc, support::parseJson(data));
  Config cfg;
  support::RecordDecoder dec;
  dec.field("version", cfg.Version)
      .field("server_url", cfg.ServerURL)
      .field("api_key", cfg.APIKey)
      .field("last_version_check_time", cfg.LastVersionCheckTime)
      .field("last_known_latest_version", cfg.LastKnownLatestVersion);
  TRY(dec.decode(doc));
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  std::vector<JsonValue::Member> m;
  m.emplace_back("version", JsonValue::makeString(cfg.Version));
  m.emplace_back("server_url", JsonValue::makeString(cfg.ServerURL));
  m.emplace_back("api_key", JsonValue::makeString(cfg.APIKey));
  // The two version check fields are left out while they hold their defaults, whereas version,
  // server_url and api_key are written even when empty.
  if (cfg.LastVersionCheckTime != 0) {
    m.emplace_back("last_version_check_time", JsonValue::makeInt(cfg.LastVersionCheckTime));
  }
  if (!cfg.LastKnownLatestVersion.empty()) {
    m.emplace_back("last_known_latest_version", JsonValue::makeString(cfg.LastKnownLatestVersion));
  }
  // A record of strings and integers always has a JSON form.
  return *support::writeJson(JsonValue::makeObject(std::move(m)), support::JsonStyle::Indented);
}

Result<void> saveConfig(const support::Env& env, Config& cfg) {
  TRY_ASSIGN(auto dir, configDir(env));
  TRY(support::mkdirAll(dir, support::kDirMode));
  // This changes the caller's record, and the change stays even when the write fails. A file
  // loaded with another version is stored as "1.0".
  cfg.Version = "1.0";
  return support::writeFileAtomic(support::joinPath(dir, "config.json"), encodeConfig(cfg),
                                  support::kPrivateFileMode, support::LinkAtTarget::WriteThrough,
                                  support::ReplacedMode::Reset);
}

// Polls for the lock instead of blocking, so that an interrupt is noticed between tries. With 20
// ms per wait and tries counted from 0 to 250, a lock that stays busy is given up after 251 waits,
// about five seconds.
Result<void> withConfigLock(support::Context& ctx, const std::function<Result<void>()>& body) {
  // Holders keep the lock for a read and a write of a small file; a few seconds of waiting is
  // plenty unless the holder is stopped.
  constexpr std::chrono::milliseconds kPoll{20};
  constexpr int kTries = 250;
  TRY_ASSIGN(const std::string dir, configDir(ctx.env));
  const std::string path = support::joinPath(dir, "config.lock");
  // Declared outside the loop so that it outlives body(): the lock has to cover the whole read,
  // change and write.
  support::Fd held;
  for (int tries = 0; !held.valid(); ++tries) {
    if (tries > kTries) return fail(std::string(kConfigBusyMessage) + path);
    TRY_ASSIGN(const auto outcome, support::tryLockFile(path, held));
    switch (outcome) {
      case support::LockOutcome::Locked:
        break;
      case support::LockOutcome::NoDirectory:
        // The lock file lives in the configuration directory, which does not exist before the
        // first use. After making it the loop tries again, and this round counts as one of the
        // tries.
        TRY(support::mkdirAll(dir, support::kDirMode));
        break;
      case support::LockOutcome::NoFile:  // only when asked not to create it
        break;
      case support::LockOutcome::Busy:
        if (!support::sleepUnlessInterrupted(ctx, kPoll)) {
          return support::fail(support::interruptedError());
        }
        break;
    }
  }
  return body();
}

Result<Config> loadConfigToChange(const support::Env& env) {
  TRY_ASSIGN(const std::string path, configPath(env));
  auto loaded = loadConfig(env);
  if (loaded) return loaded;
  // Only a file known to be missing gives an empty record. Links are followed, so a link is judged
  // by what it points to, and if the kind cannot be determined the load error is reported;
  // starting afresh in that case could overwrite a stored key.
  auto kind = support::statKind(path, support::FollowLinks::Yes);
  if (kind && *kind == support::FileKind::Missing) return Config{};
  return fail("无法读取配置文件 " + path + "，未做任何改动: " + loaded.error().message());
}

std::optional<std::string> envOverride(const support::Env& env, std::string_view name) {
  auto value = env.get(std::string(name));
  if (!value) return std::nullopt;
  std::string trimmed = support::trimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<void> checkServerUrl(std::string_view url) {
  if (net::unusableUrlReason(net::parseUrl(url)).empty()) return {};
  // The address is redacted before it is quoted, because it may contain a password and the message
  // can end up on a terminal or in a log.
  return fail("服务器地址无效: \"" + net::redactUrl(url) +
              "\"，应为 http://主机[:端口] 或 https://主机[:端口] 的形式");
}

Result<void> checkApiKey(std::string_view key) {
  if (key.empty()) return fail("API Key 不能为空");
  // Requests refuse such a key as a header value; it is refused before it is stored.
  if (!net::isValidHeaderValue(key)) return fail("API Key 不能包含控制字符");
  return {};
}

std::string shownServerUrl(std::string_view url) { return support::shownName(net::redactUrl(url)); }

std::string maskApiKey(std::string_view key) {
  if (key.empty()) return "(未设置)";
  constexpr std::size_t kShown = 4;
  // A short key would give away too much of itself through four visible characters. With 11
  // characters nothing is shown; with 12, four are shown and eight stay hidden. The fixed "****"
  // does not reveal the length either.
  constexpr std::size_t kMinLengthToShow = 12;
  if (key.size() < kMinLengthToShow) return "****";
  return std::string(key.substr(0, kShown)) + "****";
}

}  // namespace quorvane::config
