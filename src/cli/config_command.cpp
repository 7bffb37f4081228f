#include "cli/config_command.hpp"

#include "api/client.hpp"
#include "config/config.hpp"
#include "net/http.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/transfers.hpp"

namespace quorvane::cli {

using support::fail;
using support::Result;

namespace {

// The stored record to change, or a new one when there is no file yet. A file that exists but
// does not load is never overwritten: the user's file is kept for them to look at.
Result<config::Config> recordToChange(const support::Env& env) {
  TRY_ASSIGN(const std::string path, config::configPath(env));
  auto loaded = config::loadConfig(env);
  if (loaded) return loaded;
  auto kind = support::statKind(path, support::FollowLinks::Yes);
  if (kind && *kind == support::FileKind::Missing) return config::Config{};
  return fail("无法读取配置文件 " + path + "，未做任何改动: " + loaded.error().message());
}

}  // namespace

Result<void> cmdConfigShow(support::Context& ctx) {
  auto& con = ctx.console;
  TRY_ASSIGN(const std::string path, config::configPath(ctx.env));
  config::Config cfg;
  std::string fileNote;
  if (auto loaded = config::loadConfig(ctx.env)) {
    cfg = std::move(*loaded);
  } else if (auto kind = support::statKind(path, support::FollowLinks::Yes);
             kind && *kind == support::FileKind::Missing) {
    fileNote = " (不存在)";
  } else {
    fileNote = " (无法读取: " + loaded.error().message() + ")";
  }
  std::string urlNote, keyNote;
  if (auto url = config::envOverride(ctx.env, config::kServerUrlEnv)) {
    cfg.ServerURL = *url;
    urlNote = " (来自环境变量 " + std::string(config::kServerUrlEnv) + ")";
  }
  if (auto key = config::envOverride(ctx.env, config::kApiKeyEnv)) {
    cfg.APIKey = *key;
    keyNote = " (来自环境变量 " + std::string(config::kApiKeyEnv) + ")";
  }
  con.out("配置文件: " + path + fileNote + "\n");
  con.out("服务器地址: " + (cfg.ServerURL.empty() ? std::string("(未设置)") : cfg.ServerURL) +
          urlNote + "\n");
  con.out("API Key: " + config::maskApiKey(cfg.APIKey) + keyNote + "\n");
  return {};
}

Result<void> cmdConfigSetServerUrl(support::Context& ctx, const std::string& url) {
  const std::string trimmed = support::trimSpace(url);
  TRY(config::checkServerUrl(trimmed));
  TRY_ASSIGN(auto cfg, recordToChange(ctx.env));
  cfg.ServerURL = trimmed;
  TRY(config::saveConfig(ctx.env, cfg));
  ctx.console.out("已保存服务器地址: " + trimmed + "\n");
  return {};
}

Result<void> cmdConfigSetApiKey(support::Context& ctx) {
  TRY_ASSIGN(auto cfg, recordToChange(ctx.env));
  ctx.console.out("API Key (通过网页获取，格式类似 <id>.<secret>): ");
  const std::string key = support::trimSpace(ctx.console.readSecretLine().value_or(""));
  ctx.console.out("\n");
  if (key.empty()) return fail("API Key 不能为空");
  cfg.APIKey = key;
  TRY(config::saveConfig(ctx.env, cfg));
  ctx.console.out("已保存 API Key: " + config::maskApiKey(key) + "\n");
  return {};
}

Result<void> cmdConfigCheck(support::Context& ctx) {
  TRY_ASSIGN(const config::Config cfg, config::ensureConfigAndCheckVersion(ctx));
  TRY_ASSIGN(auto client, api::newAPIClient(cfg, "", sync::clientOptions(ctx), ctx.env));
  TRY_ASSIGN(auto req, client.newRequest("GET", "/workspaces"));
  // Sent on a client of its own, so that the answer's status is seen as it is.
  net::HttpClient http(sync::clientOptions(ctx), ctx.env);
  auto resp = http.send(req.http);
  const std::string server = "服务器 " + cfg.ServerURL;
  if (!resp) return fail("无法连接" + server + ": " + resp.error().message());
  const std::string status = "HTTP " + std::to_string(resp->status);
  if (resp->status == 401 || resp->status == 403) {
    return fail(server + " 可以访问，但拒绝了 API Key (" + status + ")");
  }
  if (resp->status < 200 || resp->status > 299) {
    return fail(server + " 对 GET /workspaces 回答了 " + status + "，请检查服务器地址");
  }
  ctx.console.out(server + " 可以访问，API Key 有效。\n");
  return {};
}

}  // namespace quorvane::cli
