#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvane::support {

// The wall clock and a sleep, behind a seam so tests can run time forward.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC.
  virtual std::int64_t nowUnix() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // Sleeps `d`, or less once `interrupt` holds a signal number. Returns false when the
  // interrupt ended it (or was already there). A null `interrupt` sleeps the whole time.
  virtual bool sleepUnless(const std::atomic<int>* interrupt, std::chrono::milliseconds d) = 0;
  // A time that only moves forward, for measuring how long something took.
  virtual std::chrono::milliseconds monotonic() = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowUnix() override;
  void sleep(std::chrono::milliseconds d) override;
  bool sleepUnless(const std::atomic<int>* interrupt, std::chrono::milliseconds d) override;
  std::chrono::milliseconds monotonic() override;
};

// A clock whose sleep only advances its own time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start = 1'700'000'000) : nowMs_(start * 1000) {}
  std::int64_t nowUnix() override { return nowMs_ / 1000; }
  void sleep(std::chrono::milliseconds d) override {
    nowMs_ += d.count();
    ++sleeps_;
  }
  // Runs `duringSleep` first, where a test may raise the interrupt as a signal would arrive
  // during the wait; an interrupt then ends the sleep before any time passes.
  bool sleepUnless(const std::atomic<int>* interrupt, std::chrono::milliseconds d) override {
    auto raised = [interrupt] {
      return interrupt != nullptr && interrupt->load(std::memory_order_relaxed) != 0;
    };
    if (!raised() && duringSleep) duringSleep(d);
    if (raised()) return false;
    sleep(d);
    return true;
  }
  std::chrono::milliseconds monotonic() override { return std::chrono::milliseconds(nowMs_); }
  int sleeps() const { return sleeps_; }
  // Called at the start of each interruptible sleep with its length; empty: nothing.
  std::function<void(std::chrono::milliseconds)> duringSleep;
  void set(std::int64_t unix) { nowMs_ = unix * 1000; }
  // Moves the time forward without a sleep.
  void advance(std::chrono::milliseconds d) { nowMs_ += d.count(); }

 private:
  std::int64_t nowMs_;
  int sleeps_ = 0;
};

}  // namespace quorvane::support
