#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "api/client.hpp"
#include "config/config.hpp"
#include "net/http.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

// How init, push and pull talk to the platform: how many requests at once, the client, and
// the scheduler that keeps many requests in flight and finishes them in order.
namespace quorvane::sync {

// Requests a command keeps in flight when QUORVANE_TRANSFERS is not set. Over HTTP/2 they are
// streams of one connection; over HTTP/1.1 each needs a connection of its own, and without
// QUORVANE_TRANSFERS at most kDefaultConnections are opened (the other requests wait for one).
inline constexpr int kDefaultTransfers = 64;
inline constexpr int kDefaultConnections = 16;
inline constexpr int kMaxTransfers = 64;

// The number of requests init, pull and push keep in flight: QUORVANE_TRANSFERS from the
// context's environment, 1 to 64, default 64. Any other value fails with a message naming it.
support::Result<int> transferCount(const support::Context& ctx);

// The HTTP options of a platform client of a command: the time limits, sleeps, interrupt and
// request trace of `ctx`, allowed `transfers` connections at once.
net::HttpOptions clientOptions(const support::Context& ctx, int transfers = 1);

// The platform client of a command, with the time limits, environment, sleeps and interrupt
// of `ctx`, allowed `transfers` connections at once.
support::Result<api::ApiClient> makeClient(const support::Context& ctx, const config::Config& cfg,
                                           const std::string& workspaceID, int transfers = 1);

// What runInOrder does with entry i.
struct OrderedSteps {
  // Builds the request of entry `i`; `head` is true when every entry before it has been
  // finished. A failure here counts as the entry's failure, and nothing after it starts.
  std::function<support::Result<api::ApiRequest>(std::size_t i, bool head)> begin;
  // Optional: called as soon as the answer of entry `i` arrives, in any order, with whether
  // it succeeded; lets slow local work (flushing a download) overlap the entries before it.
  std::function<void(std::size_t i, bool ok)> arrived;
  // Handles the answer of entry `i`, called in entry order; an error ends the run.
  std::function<support::Result<void>(std::size_t i, support::Result<net::HttpResponse>)> finish;
  // Called for an entry whose request ended after the run had stopped, with whether it
  // succeeded; nothing may be printed for it.
  std::function<void(std::size_t i, bool ok)> late;
};

// Sends the requests of `count` entries with up to `width` in flight, started in entry order,
// and finishes each in entry order as soon as it and every entry before it have arrived. The
// first failure in entry order ends the run: no new request starts, the requests in flight
// are waited for (and handed to `late`), and that failure is returned. Once `ctx` is
// interrupted no new request starts, the ones in flight are cut off (the client's interrupt),
// and the run fails.
support::Result<void> runInOrder(const support::Context& ctx, api::ApiClient& client,
                                 std::size_t count, int width, const OrderedSteps& steps);

// The error a command returns when an interrupt stopped it.
support::Error interruptedError(const support::Context& ctx);

}  // namespace quorvane::sync
