#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::net {

// A bandwidth limit as written on a command line or in the environment, in bytes a second:
// a number (a decimal fraction allowed) with an optional unit: "k", "M" or "G" (also "KiB",
// "MiB", "GiB") for 1024, 1024² or 1024³, "KB", "MB" or "GB" for 1000, 1000² or 1000³, "B" or
// none for bytes. "0" means no limit. Nothing when the text is no such rate, or names less
// than one byte a second but 0, or more than 2^50.
std::optional<std::uint64_t> parseByteRate(std::string_view text);

// A token bucket: at most `rate` bytes a second on average over every transfer that draws
// from it, in bursts of at most a twentieth of a second's worth (16 KiB at least). A transfer
// that finds tokens may take a whole piece even when it is larger than what is left (the
// bucket goes into debt, repaid before anything else moves), so that a piece libcurl hands
// over is never split. Time comes from the caller, so that it is tested without waiting.
class RateLimit {
 public:
  // A point on a monotonic clock (support::Clock::monotonic).
  using Time = std::chrono::milliseconds;

  RateLimit(std::uint64_t bytesPerSecond, Time start);

  // Bytes that may move at `now` (0 while none or in debt).
  std::uint64_t available(Time now);
  // Counts `bytes` as moved.
  void spend(std::uint64_t bytes) { tokens_ -= static_cast<double>(bytes); }
  // When bytes may move again (rounded up to the millisecond): `now` when they may already.
  Time readyAt(Time now);

 private:
  void refill(Time now);

  double rate_;
  double capacity_;
  double tokens_ = 0;
  Time last_;
};

}  // namespace quorvane::net
