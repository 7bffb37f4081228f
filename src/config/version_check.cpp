#include "config/version_check.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "net/http.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorvane::config {

using support::Error;
using support::fail;
using support::Result;
using support::shownName;

namespace {

// Running text from the update server, as it may reach the terminal.
std::string shownText(std::string_view s) {
  return support::escapeControls(s, support::ControlText::Lines);
}

// The version document is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxVersionDocumentBytes = 1 << 20;

std::string defaultDownloadPage(const support::Context& ctx) {
  return ctx.settings.updateBaseUrl + "/quorvane-cli/";
}

// The leading integer of one version part: optional white space (a line feed among it reads
// 0), an optional sign, digits. No digits, or a value beyond 64 bits, reads 0.
std::int64_t leadingInt(std::string_view part) {
  // The "x" keeps trimSpace from touching the end: only the leading white space goes, as the
  // version rule in docs/compatibility.md asks.
  std::size_t lead = part.size() + 1 - support::trimSpace(std::string(part) + "x").size();
  if (part.substr(0, lead).find('\n') != std::string_view::npos) return 0;
  std::size_t i = lead;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  std::size_t start = i;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
  if (i == start) return 0;
  std::string digits = negative ? "-" : "";
  digits.append(part.substr(start, i - start));
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return 0;
  return value;
}

// Three integers from "a.b.c"; the third part keeps any further dots, missing parts are 0.
std::array<std::int64_t, 3> versionParts(std::string_view v) {
  std::string trimmed = support::trimSpace(v);
  std::string_view rest = trimmed;
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    auto dot = k < 2 ? rest.find('.') : std::string_view::npos;
    out[k] = leadingInt(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

// Stores the outcome of a check that `cfg` already holds: its time and, when not empty, the
// version `latest` found. The stored record is read again under the lock and only those fields
// change, so that what another command stored during the network wait stays; `cfg` is stored
// whole only when no record loads any more.
Result<void> recordCheck(support::Context& ctx, const Config& cfg, const std::string& latest) {
  return withConfigLock(ctx, [&]() -> Result<void> {
    auto stored = loadConfig(ctx.env);
    Config record = stored ? *stored : cfg;
    record.LastVersionCheckTime = cfg.LastVersionCheckTime;
    if (!latest.empty()) record.LastKnownLatestVersion = latest;
    return saveConfig(ctx.env, record);
  });
}

}  // namespace

Result<CliLatestInfo> fetchLatestCLIVersion(const support::Context& ctx) {
  net::HttpOptions opts = net::commandOptions(ctx);
  opts.connectTimeout = ctx.settings.versionCheckTimeout;
  opts.stallTimeout = ctx.settings.versionCheckTimeout;
  opts.totalTimeout = ctx.settings.versionCheckTimeout;
  opts.maxBodyBytes = kMaxVersionDocumentBytes;
  net::HttpClient client(opts, ctx.env);
  net::HttpRequest req;
  req.method = "GET";
  req.url = ctx.settings.updateBaseUrl + "/quorvane-cli/latest.json";
  TRY_ASSIGN(auto resp, client.send(req));
  if (resp.status < 200 || resp.status > 299) {
    return fail("unexpected status: " + std::to_string(resp.status));
  }
  TRY_ASSIGN(auto doc, support::parseFirstJsonValue(resp.body));
  CliLatestInfo info;
  support::RecordDecoder dec;
  dec.field("latest", info.Latest).field("url", info.URL).field("message", info.Message);
  TRY(dec.decode(doc));
  return info;
}

bool versionLess(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  }
  return false;
}

void maybeCheckCLIUpdate(support::Context& ctx, Config* cfg) {
  if (cfg == nullptr) return;
  if (auto off = ctx.env.get("QUORVANE_NO_UPDATE_CHECK"); off && !off->empty()) return;
  std::int64_t now = ctx.clock.nowUnix();
  if (cfg->LastVersionCheckTime != 0 && now - cfg->LastVersionCheckTime < kVersionCheckInterval) {
    return;
  }
  auto info = fetchLatestCLIVersion(ctx);
  // A check cut off by an interrupt did not happen: it stays due.
  if (support::interruptSignal(ctx) != 0) return;
  cfg->LastVersionCheckTime = now;
  const std::string latest = info ? info->Latest : "";
  if (!latest.empty()) cfg->LastKnownLatestVersion = latest;
  (void)recordCheck(ctx, *cfg, latest);
  if (latest.empty()) return;
  const std::string& current = ctx.settings.cliVersion;
  if (!versionLess(current, latest)) return;
  auto& con = ctx.console;
  con.out("提示: 检测到新的Quorvane CLI 版本 " + shownName(latest) + "（当前为 " + current +
          "）。\n");
  con.out("      建议前往 " + shownName(info->URL.empty() ? defaultDownloadPage(ctx) : info->URL) +
          " 下载并更新 CLI。\n");
  if (std::string msg = support::trimSpace(info->Message); !msg.empty()) {
    con.out("      更新说明: " + shownText(msg) + "\n");
  }
}

Result<void> cmdCheckUpdate(support::Context& ctx) {
  auto& con = ctx.console;
  const std::string& current = ctx.settings.cliVersion;
  con.out("当前Quorvane CLI 版本: " + current + "\n");
  auto cfg = loadConfig(ctx.env);
  if (cfg && !cfg->LastKnownLatestVersion.empty()) {
    if (cfg->LastKnownLatestVersion == current) {
      con.out("上次检查记录的最新版本为 " + cfg->LastKnownLatestVersion + "（与当前一致）。\n");
    } else {
      con.out("上次检查记录的最新版本为 " + shownName(cfg->LastKnownLatestVersion) + "。\n");
    }
  }
  con.out("正在检查服务器上的最新版本信息...\n");
  auto info = fetchLatestCLIVersion(ctx);
  // Without a configuration to begin with, nothing is stored.
  if (cfg) {
    cfg->LastVersionCheckTime = ctx.clock.nowUnix();
    const std::string latest = info ? info->Latest : "";
    if (!latest.empty()) cfg->LastKnownLatestVersion = latest;
    (void)recordCheck(ctx, *cfg, latest);
  }
  if (!info) return fail(Error::wrap("无法获取最新版本信息: %w", info.error()));

  std::string latest = support::trimSpace(info->Latest);
  if (latest.empty()) {
    con.out("服务器未返回有效的最新版本号。\n");
    return {};
  }
  if (versionLess(current, latest)) {
    con.out("检测到新版本: " + shownName(latest) + "（当前为 " + current + "）。\n");
    std::string url = support::trimSpace(info->URL).empty() ? defaultDownloadPage(ctx) : info->URL;
    con.out("请前往以下页面下载并更新 CLI: " + shownName(url) + "\n");
    if (std::string msg = support::trimSpace(info->Message); !msg.empty()) {
      con.out("更新说明: " + shownText(msg) + "\n");
    }
  } else if (versionLess(latest, current)) {
    con.out("当前版本 " + current + " 高于服务器记录的最新版本 " + shownName(latest) + "。\n");
  } else {
    con.out("当前版本已是最新版本 (" + current + ")。\n");
  }
  return {};
}

}  // namespace quorvane::config
