/*
 * Wall time, elapsed time and plain sleeps come from the standard library; the interruptible sleep
 * is handed on.
 */
#include "support/clock.hpp"

#include <thread>

#include "support/interrupt.hpp"

namespace quorvane::support {

std::int64_t SystemClock::nowUnix() {
  // The cast drops the fraction: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool SystemClock::sleepUnless(const std::atomic<int>* interrupt, std::chrono::milliseconds d) {
  return waitUnlessInterrupted(interrupt, d);
}

std::chrono::milliseconds SystemClock::monotonic() {
  // Counts from an unspecified start, so only differences between two readings mean anything.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace quorvane::support
