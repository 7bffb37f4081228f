#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "support/error.hpp"

namespace quorvane::support {

// Installs the process's SIGINT and SIGTERM handlers. The first such signal records its number
// in the returned flag, so that a command can stop at a safe point, and makes interruptFd()
// readable, so that a wait can end at once; a second one ends the process at once, by the
// signal's default action. Blocking reads are not restarted after the signal, so a prompt
// waiting for a line returns. Call once, from main.
const std::atomic<int>* installInterruptHandlers();

// A descriptor that becomes readable, and stays so, once the first SIGINT or SIGTERM arrived;
// for poll() next to other descriptors. -1 before installInterruptHandlers() (or when no pipe
// could be made); waits then watch the flag alone.
int interruptFd();
// interruptFd() when `flag` is the process's own flag (from installInterruptHandlers()), else
// -1: a wait on another flag (a test's) has to look at the flag itself.
int interruptFdFor(const std::atomic<int>* flag);

// While one is alive, the process's first SIGINT or SIGTERM (Ctrl-C, Ctrl-Break or the console
// closing on Windows) also calls `wake`, for a wait that cannot watch interruptFd(): on Windows
// there is no descriptor, and a transfer's wait would otherwise see the interrupt only at the end
// of its time slice. `wake` runs on the thread that records the interrupt, so it must be safe to
// call from any thread (curl_multi_wakeup is). On POSIX systems the descriptor ends such waits
// and `wake` is never called. Only for the process's own flag; others are looked at in slices.
class WakeOnInterrupt {
 public:
  WakeOnInterrupt(const std::atomic<int>* flag, std::function<void()> wake);
  ~WakeOnInterrupt();
  WakeOnInterrupt(const WakeOnInterrupt&) = delete;
  WakeOnInterrupt& operator=(const WakeOnInterrupt&) = delete;

 private:
  std::function<void()> wake_;
  bool registered_ = false;
};

// Waits `d`, or less when `flag` holds a signal number (or comes to hold one meanwhile).
// Returns false when it ended because of the signal. A null flag waits the whole time.
bool waitUnlessInterrupted(const std::atomic<int>* flag, std::chrono::milliseconds d);

// The error a command returns when it stopped because of an interruption.
Error interruptedError();

// The message of interruptedError(), shown in the command's failure line.
inline constexpr std::string_view kInterruptedMessage = "操作已中断";

}  // namespace quorvane::support
