#pragma once

// Inside support only: the one step of an interruptible wait that differs between systems. The
// wait itself (interrupt.cpp) is shared.

#include <atomic>
#include <chrono>

namespace quorvane::support::detail {

// Whether the system half can wake a wait on `flag` at once: true for the process's own flag
// once its handlers are installed (a self-pipe on POSIX, an event on Windows).
bool interruptWakes(const std::atomic<int>* flag);

// Whether an interrupt of `flag` calls the live WakeOnInterrupt callbacks: on a system whose
// waits cannot watch a descriptor (Windows), for the process's own flag.
bool interruptCallsWakers(const std::atomic<int>* flag);

// Calls every live WakeOnInterrupt callback; the system half's handler does, once.
void wakeWaiters();

// Sleeps up to `d` (at most about 12 days per call), ending early once the process's interrupt
// arrives when `wakes`.
void sleepUnlessWoken(bool wakes, std::chrono::milliseconds d);

}  // namespace quorvane::support::detail
