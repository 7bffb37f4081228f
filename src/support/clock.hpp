#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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

}  // namespace quorvane::support
