#include "config/setup.hpp"

#include "config/version_check.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace quorvane::config {

using support::Error;
using support::fail;
using support::Result;

namespace {

// The configuration when the environment names a server URL or a key: the file's record (when
// it loads) with those values in its place. Nothing is asked and nothing is written; the
// version check runs on the file's own record, so that it never stores the overrides.
Result<Config> configFromEnvironment(support::Context& ctx, std::optional<std::string> url,
                                     std::optional<std::string> key) {
  if (url) TRY(checkServerUrl(*url));
  auto loaded = loadConfig(ctx.env);
  Config cfg = loaded ? *loaded : Config{};
  if (url) cfg.ServerURL = *url;
  if (key) cfg.APIKey = *key;
  if (cfg.ServerURL.empty()) cfg.ServerURL = ctx.settings.defaultServerUrl;
  if (cfg.APIKey.empty()) {
    return fail(std::string(kServerUrlEnv) + " 已设置，但 " + std::string(kApiKeyEnv) +
                " 未设置，配置文件中也没有 API Key");
  }
  maybeCheckCLIUpdate(ctx, loaded ? &*loaded : nullptr);
  return cfg;
}

}  // namespace

Result<Config> ensureConfigAndCheckVersion(support::Context& ctx, const KeyTrial& trial) {
  auto envUrl = envOverride(ctx.env, kServerUrlEnv);
  auto envKey = envOverride(ctx.env, kApiKeyEnv);
  if (envUrl || envKey) return configFromEnvironment(ctx, std::move(envUrl), std::move(envKey));
  if (auto loaded = loadConfig(ctx.env);
      loaded && !loaded->ServerURL.empty() && !loaded->APIKey.empty()) {
    maybeCheckCLIUpdate(ctx, &*loaded);
    return loaded;
  }
  // Events are read by a program, which cannot answer the questions below.
  if (ctx.events != nullptr) {
    return support::fail(
        support::Error("没有配置服务器地址和 API Key: 请设置 QUORVANE_SERVER_URL 和 "
                       "QUORVANE_API_KEY，或先运行 quorvane config set")
            .withExitStatus(support::kExitUsage));
  }
  auto& con = ctx.console;
  // A person at a terminal gets another try after a mistake; answers piped in stand as given.
  const bool person = con.inIsTerminal();
  con.out("配置本地Quorvane CLI 所需的服务器地址和 API Key。\n");
  std::string server;
  std::optional<Error> refused;  // the address last refused at the terminal
  for (;;) {
    con.out("Veskarn服务器地址 (例如 " + ctx.settings.defaultServerUrl + "): ");
    // An interrupted answer ends the set-up: nothing is asked further and nothing is written.
    const auto answer = con.readLine();
    if (support::interruptSignal(ctx) != 0) return support::fail(support::interruptedError());
    // The end of input instead of a corrected address ends the set-up with the refusal, rather
    // than going on with the default address the user did not choose.
    if (!answer && refused) return support::fail(std::move(*refused));
    server = support::trimSpace(answer.value_or(""));
    // A mistyped address is refused at once, before the key is typed and before anything is
    // stored.
    if (server.empty()) break;
    auto checked = checkServerUrl(server);
    if (checked) break;
    if (!person || !answer) return support::fail(checked.error());
    con.err(checked.error().message() + "\n");
    refused = checked.error();
  }
  std::string key;
  for (;;) {
    con.out("API Key (通过网页获取，格式类似 <id>.<secret>): ");
    const auto answer = con.readSecretLine();
    if (support::interruptSignal(ctx) != 0) return support::fail(support::interruptedError());
    key = support::trimSpace(answer.value_or(""));
    auto checked = checkApiKey(key);
    if (!person) TRY(checked);
    if (person && !checked) {
      if (!answer) return support::fail(checked.error());
      con.err(checked.error().message() + "\n");
      continue;
    }
    if (!person || !trial) break;
    Config tried;
    tried.ServerURL = server.empty() ? ctx.settings.defaultServerUrl : server;
    tried.APIKey = key;
    auto refusal = trial(tried);
    if (support::interruptSignal(ctx) != 0) return support::fail(support::interruptedError());
    if (!refusal) break;
    con.err("平台拒绝了这个 API Key (" + support::shownName(*refusal) + ")，请重新输入。\n");
  }

  Config cfg;
  cfg.Version = "1.0";
  cfg.ServerURL = server.empty() ? ctx.settings.defaultServerUrl : server;
  cfg.APIKey = key;
  // A new record, whatever was stored: written under the lock all the same, so that it never
  // lands in the middle of another command's change.
  TRY(withConfigLock(ctx, [&] { return saveConfig(ctx.env, cfg); }));
  maybeCheckCLIUpdate(ctx, &cfg);
  return cfg;
}

}  // namespace quorvane::config
