#include "sync/transfers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::sync {

using support::Error;
using support::Result;

Result<int> transferCount(const support::Context& ctx) {
  auto value = ctx.env.get("QUORVANE_TRANSFERS");
  if (!value) return kDefaultTransfers;
  const std::string& v = *value;
  int n = 0;
  bool ok = !v.empty() && v.size() <= 2;
  for (char c : v) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + (c - '0');
  }
  if (!ok || n < 1 || n > kMaxTransfers) {
    return support::fail("QUORVANE_TRANSFERS 必须是 1 到 " + std::to_string(kMaxTransfers) +
                         " 之间的整数: \"" + v + "\"");
  }
  return n;
}

net::HttpOptions clientOptions(const support::Context& ctx, int transfers) {
  net::HttpOptions options = net::commandOptions(ctx);
  options.connectTimeout = ctx.settings.apiTimeout;
  options.stallTimeout = ctx.settings.apiTimeout;
  options.maxConnections =
      ctx.env.get("QUORVANE_TRANSFERS") ? transfers : std::min(transfers, kDefaultConnections);
  options.bytesPerSecond = ctx.settings.bandwidthLimit;
  return options;
}

Result<api::ApiClient> makeClient(const support::Context& ctx, const config::Config& cfg,
                                  const std::string& workspaceID, int transfers) {
  return api::newAPIClient(cfg, workspaceID, clientOptions(ctx, transfers), ctx.env);
}

Error interruptedError(const support::Context& ctx) {
  return Error("interrupted by signal " + std::to_string(support::interruptSignal(ctx)));
}

Result<void> runInOrder(const support::Context& ctx, api::ApiClient& client, std::size_t count,
                        int width, const OrderedSteps& steps) {
  std::vector<std::optional<Result<net::HttpResponse>>> arrived(count);
  std::vector<std::optional<Error>> beginFailures(count);
  std::map<net::HttpClient::TransferId, std::size_t> entryOf;
  const auto limit = static_cast<std::size_t>(std::max(width, 1));
  // At most `limit` requests are in flight. With more than one, answers that arrived early and
  // wait for an earlier entry do not hold new requests back, up to `window` unfinished entries
  // (each may hold an open download file, hence the cap); with one, each entry is finished
  // before the next request is sent, as a plain loop would.
  constexpr std::size_t kLookahead = 4;
  constexpr std::size_t kMaxWindow = 128;
  const std::size_t window = limit == 1 ? 1 : std::min(limit * kLookahead, kMaxWindow);
  std::size_t started = 0, finished = 0, inFlight = 0;
  std::optional<Error> failure;
  bool stopped = false, interrupted = false;

  support::ProgressLine* progress = ctx.progress;
  if (progress != nullptr) {
    progress->addFiles(count);
    client.setTick(
        [progress, &client] { progress->update(client.bytesMoved(), client.bytesExpected()); });
  }

  while (true) {
    while (!stopped && started < count && inFlight < limit && started - finished < window) {
      if (support::interruptSignal(ctx) != 0) {
        stopped = interrupted = true;
        break;
      }
      auto req = steps.begin(started, started == finished);
      if (!req) {
        beginFailures[started] = req.error();
        arrived[started] = support::fail("");
        ++started;
        stopped = true;
        break;
      }
      entryOf[client.start(std::move(*req))] = started++;
      ++inFlight;
      if (progress != nullptr) progress->fileStarted();
    }
    while (!failure && finished < started && arrived[finished]) {
      std::size_t i = finished++;
      if (beginFailures[i]) {
        failure = *beginFailures[i];
      } else if (auto r = steps.finish(i, std::move(*arrived[i])); !r) {
        failure = r.error();
      } else if (progress != nullptr) {
        progress->fileDone();
      }
      if (failure) {
        stopped = true;
        client.stopRetrying();
      }
    }
    if (failure || finished == count || (stopped && finished == started)) break;
    if (finished == started) continue;  // nothing in flight: start the next ones first
    auto done = client.next();
    if (!done) break;
    const std::size_t i = entryOf.at(done->id);
    --inFlight;
    arrived[i] = std::move(done->result);
    if (steps.arrived && !stopped) steps.arrived(i, arrived[i]->has_value());
    if (support::interruptSignal(ctx) != 0 && !stopped) stopped = interrupted = true;
  }

  // What is still on its way after a failure is waited for, so the caller learns what
  // happened on the platform; nothing of it is reported.
  for (std::size_t i = finished; i < started; ++i) {
    if (arrived[i] && !beginFailures[i] && steps.late) steps.late(i, arrived[i]->has_value());
  }
  while (auto done = client.next()) {
    if (steps.late) steps.late(entryOf.at(done->id), done->result.has_value());
  }
  client.setTick({});
  // A request cut off by the interrupt failed because of it, not on its own.
  if (interrupted || (failure && support::interruptSignal(ctx) != 0)) {
    return support::fail(interruptedError(ctx));
  }
  if (failure) return support::fail(*failure);
  return {};
}

}  // namespace quorvane::sync
