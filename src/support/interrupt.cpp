// The interruptible wait and the interrupted error, over the system halves' wake-up
// (interrupt_posix.cpp, interrupt_win32.cpp).

#include "support/interrupt.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/interrupt_detail.hpp"

namespace quorvane::support {

namespace {

std::mutex gWakersLock;
std::vector<const std::function<void()>*> gWakers;

}  // namespace

WakeOnInterrupt::WakeOnInterrupt(const std::atomic<int>* flag, std::function<void()> wake)
    : wake_(std::move(wake)) {
  if (!detail::interruptCallsWakers(flag) || !wake_) return;
  const std::lock_guard lock(gWakersLock);
  gWakers.push_back(&wake_);
  registered_ = true;
}

// Taking the lock also waits for a call of this callback in progress on the handler's thread.
WakeOnInterrupt::~WakeOnInterrupt() {
  if (!registered_) return;
  const std::lock_guard lock(gWakersLock);
  std::erase(gWakers, &wake_);
}

namespace detail {

void wakeWaiters() {
  const std::lock_guard lock(gWakersLock);
  for (const auto* wake : gWakers) (*wake)();
}

}  // namespace detail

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
