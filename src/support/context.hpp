#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/clock.hpp"
#include "support/console.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/progress.hpp"

namespace quorvane::support {

// Values fixed when the tool is built; tests substitute their own.
struct Settings {
  std::string cliVersion;
  std::string defaultServerUrl;
  std::string updateBaseUrl;
  // Limit for connecting to the platform, and for a platform request that moves no byte.
  std::chrono::milliseconds apiTimeout{30000};
  // Total limit for fetching the version document.
  std::chrono::milliseconds versionCheckTimeout{3000};
  // Most bytes a second that a command's transfers send and receive together (--bwlimit,
  // QUORVANE_BWLIMIT); 0: no limit.
  std::uint64_t bandwidthLimit = 0;

  // The "User-Agent" of every request.
  std::string userAgent() const { return "quorvane/" + cliVersion; }
};

// The side effects a command may use. Built once in main; tests pass fakes.
struct Context {
  Console& console;
  Clock& clock;
  const Env& env;
  ProcessRunner& runner;
  Settings settings;
  // The working directory to use as the workspace root; empty means the process's own.
  std::string workingDir;
  // The first SIGINT or SIGTERM received (0 while none), set by the handlers that main
  // installs; commands poll it to stop at a safe point. nullptr: never interrupted.
  const std::atomic<int>* interrupt = nullptr;
  // The status line of the command's transfers, when one is shown (its console is `console`).
  ProgressLine* progress = nullptr;
  // Leave out the per-file lines of init, pull and push; their summary and failure lines stay.
  bool quiet = false;
  // Print one line per HTTP request attempt on standard error (method, URL, outcome, bytes,
  // time, and the wait before a retry).
  bool traceRequests = false;
  // Where the command writes its machine-readable events (--json); nullptr: it writes its
  // human output instead.
  Events* events = nullptr;
};

// Writes an event when the command runs with --json; nothing otherwise.
inline void emit(const Context& ctx, std::string_view type,
                 std::vector<JsonValue::Member> fields = {}) {
  if (ctx.events != nullptr) ctx.events->emit(type, std::move(fields));
}

// The signal number recorded in `ctx.interrupt`, or 0.
inline int interruptSignal(const Context& ctx) {
  return ctx.interrupt != nullptr ? ctx.interrupt->load(std::memory_order_relaxed) : 0;
}

// Sleeps `d` on the context's clock, or less when the context is interrupted meanwhile.
// Returns false when the interrupt ended the wait.
inline bool sleepUnlessInterrupted(const Context& ctx, std::chrono::milliseconds d) {
  return ctx.clock.sleepUnless(ctx.interrupt, d);
}

// The context's working directory, or the process's own when none is set.
Result<std::string> currentDir(const Context& ctx);

}  // namespace quorvane::support
