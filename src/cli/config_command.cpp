#include "cli/config_command.hpp"

#include "api/client.hpp"
#include "api/tasks.hpp"
#include "config/config.hpp"
#include "config/setup.hpp"
#include "net/http.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/lookup.hpp"
#include "sync/transfers.hpp"

namespace quorvane::cli {

using support::fail;
using support::Result;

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
  con.out(
      "服务器地址: " +
      (cfg.ServerURL.empty() ? std::string("(未设置)") : config::shownServerUrl(cfg.ServerURL)) +
      urlNote + "\n");
  con.out("API Key: " + config::maskApiKey(cfg.APIKey) + keyNote + "\n");
  return {};
}

Result<void> cmdConfigSetServerUrl(support::Context& ctx, const std::string& url) {
  const std::string trimmed = support::trimSpace(url);
  TRY(config::checkServerUrl(trimmed));
  TRY(config::withConfigLock(ctx, [&]() -> Result<void> {
    TRY_ASSIGN(auto cfg, config::loadConfigToChange(ctx.env));
    cfg.ServerURL = trimmed;
    return config::saveConfig(ctx.env, cfg);
  }));
  ctx.console.out("已保存服务器地址: " + config::shownServerUrl(trimmed) + "\n");
  return {};
}

Result<void> cmdConfigSetApiKey(support::Context& ctx) {
  // A file that cannot be changed is reported before the key is typed.
  TRY(config::loadConfigToChange(ctx.env));
  ctx.console.out("API Key (通过网页获取，格式类似 <id>.<secret>): ");
  const std::string key = support::trimSpace(ctx.console.readSecretLine().value_or(""));
  ctx.console.out("\n");
  // An interrupted answer is no key: nothing is stored.
  if (support::interruptSignal(ctx) != 0) return support::fail(support::interruptedError());
  TRY(config::checkApiKey(key));
  // Read again under the lock: what another command stored while the key was typed stays.
  TRY(config::withConfigLock(ctx, [&]() -> Result<void> {
    TRY_ASSIGN(auto cfg, config::loadConfigToChange(ctx.env));
    cfg.APIKey = key;
    return config::saveConfig(ctx.env, cfg);
  }));
  ctx.console.out("已保存 API Key: " + support::shownName(config::maskApiKey(key)) + "\n");
  return {};
}

namespace {

// What came back instead of a workspace list, as a failure line may show it: the start of the
// body, control characters escaped.
std::string shownAnswer(std::string_view body) {
  constexpr std::size_t kShown = 200;
  const std::string trimmed = support::trimSpace(body);
  if (trimmed.empty()) return "(空)";
  if (trimmed.size() <= kShown) return "\"" + support::shownName(trimmed) + "\"";
  return "\"" + support::shownName(support::utf8Prefix(trimmed, kShown)) + "…\"";
}

}  // namespace

Result<void> cmdConfigCheck(support::Context& ctx) {
  TRY_ASSIGN(const config::Config cfg,
             config::ensureConfigAndCheckVersion(
                 ctx, [&ctx](const config::Config& c) { return sync::keyRefusal(ctx, c); }));
  TRY_ASSIGN(auto client, api::newAPIClient(cfg, "", sync::clientOptions(ctx), ctx.env));
  TRY_ASSIGN(auto req, client.newRequest("GET", "/workspaces"));
  // Sent on a client of its own, so that the answer's status is seen as it is.
  net::HttpClient http(sync::clientOptions(ctx), ctx.env);
  auto resp = http.send(req.http);
  const std::string server = "服务器 " + config::shownServerUrl(cfg.ServerURL);
  if (!resp) return fail("无法连接" + server + ": " + resp.error().message());
  const std::string status = "HTTP " + std::to_string(resp->status);
  // Only the server the key was sent to can have judged it: an answer from elsewhere (a
  // sign-in page a redirect led to) says nothing about the key.
  if (!net::sameOrigin(resp->url, req.http.url)) {
    return fail(server + " 把 GET /workspaces 重定向到了另一个服务器 (" +
                config::shownServerUrl(resp->url.substr(0, resp->url.find_first_of("?#"))) + ", " +
                status + ")，无法确认 API Key 是否有效，请检查服务器地址");
  }
  if (resp->status == 401 || resp->status == 403) {
    return fail(server + " 可以访问，但拒绝了 API Key (" + status + ")");
  }
  if (resp->status < 200 || resp->status > 299) {
    return fail(server + " 对 GET /workspaces 回答了 " + status + "，请检查服务器地址");
  }
  auto list = api::decodeWorkspaceList(resp->body);
  if (!list || !list->listed) {
    return fail(server + " 对 GET /workspaces 回答了 " + status +
                "，但内容不是 Workspace 列表，无法确认 API Key 是否有效，请检查服务器地址: " +
                shownAnswer(resp->body));
  }
  ctx.console.out(server + " 可以访问，API Key 有效。\n");
  return {};
}

}  // namespace quorvane::cli
