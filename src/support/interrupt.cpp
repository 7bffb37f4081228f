// The interruptible wait and the interrupted error, over the system halves' wake-up
// (interrupt_posix.cpp, interrupt_win32.cpp).

#include "support/interrupt.hpp"

#include <algorithm>
#include <string>

#include "support/interrupt_detail.hpp"

namespace quorvane::support {

bool waitUnlessInterrupted(const std::atomic<int>* flag, std::chrono::milliseconds d) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + d;
  // The process's own flag wakes the wait; any other flag (a test's) is looked at in short
  // slices.
  const bool wakes = detail::interruptWakes(flag);
  for (;;) {
    if (flag != nullptr && flag->load(std::memory_order_relaxed) != 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return true;
    if (flag != nullptr && !wakes) left = std::min(left, std::chrono::milliseconds(50));
    detail::sleepUnlessWoken(wakes, std::min(left, std::chrono::milliseconds(1 << 30)));
  }
}

Error interruptedError() { return Error(std::string(kInterruptedMessage)); }

}  // namespace quorvane::support
