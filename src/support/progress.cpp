/*
 * Keeps one status line on standard error and takes it away before other console traffic passes
 * through to the wrapped console. Callers add up file counts, then call update(), which throttles,
 * estimates the total and draws what render() composes. `shown_` ties drawing to erasing; after
 * finish() output still passes through, but update() draws nothing.
 */
#include "support/progress.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace quorvane::support {

namespace {

constexpr std::chrono::milliseconds kRedrawInterval{250};
constexpr std::string_view kEraseLine = "\r\x1b[K";

// "7 秒", "2 分 05 秒", "1 小时 02 分".
std::string formatDuration(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  auto two = [](std::int64_t v) {
    std::string digits = std::to_string(v);
    if (v < 10) digits.insert(digits.begin(), '0');
    return digits;
  };
  if (seconds < 3600) return std::to_string(seconds / 60) + " 分 " + two(seconds % 60) + " 秒";
  // Seconds are dropped from an hour on: 3725 gives 3725 / 60 % 60 = 2, so "1 小时 02 分".
  return std::to_string(seconds / 3600) + " 小时 " + two(seconds / 60 % 60) + " 分";
}

}  // namespace

std::string formatBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so larger counts stay in TiB and the index stays in range.
  while (v >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.1f %s", v, kUnits[unit]);
  return buf.data();
}

ProgressLine::ProgressLine(Console& inner, Clock& clock)
    : inner_(inner), clock_(clock), start_(clock.monotonic()) {}

// `inner` must outlive this object, since a line still shown is erased through it here.
ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::erase() {
  if (!shown_) return;
  inner_.errRaw(kEraseLine);
  shown_ = false;
}

void ProgressLine::out(std::string_view text) {
  erase();
  inner_.out(text);
}

void ProgressLine::err(std::string_view text) {
  erase();
  inner_.err(text);
}

std::optional<std::string> ProgressLine::readLine() {
  erase();
  return inner_.readLine();
}

std::optional<std::string> ProgressLine::readSecretLine() {
  erase();
  return inner_.readSecretLine();
}

void ProgressLine::errRaw(std::string_view text) {
  erase();
  inner_.errRaw(text);
}

void ProgressLine::finish() {
  erase();
  finished_ = true;
}

void ProgressLine::update(std::uint64_t moved, std::uint64_t known) {
  if (finished_ || filesTotal_ == 0) return;
  const auto now = clock_.monotonic();
  // The first draw is timed from the start, later ones from the last draw.
  const auto since = lastDraw_ ? *lastDraw_ : start_;
  if (now - since < kRedrawInterval) return;
  lastDraw_ = now;
  std::uint64_t total = known;
  if (filesStarted_ > 0 && filesStarted_ < filesTotal_) {
    // With 3000 bytes known for 2 started files of 5, the other 3 add 1500 each: 7500. The guard
    // avoids division by zero and unsigned wrap-around.
    total += known / filesStarted_ * (filesTotal_ - filesStarted_);
  }
  // Goes to `inner_` directly, as our own errRaw() would erase first; the trailing erase clears
  // what a longer previous line left.
  inner_.errRaw(std::string("\r") + render(filesDone_, filesTotal_, moved, total, now - start_) +
                "\x1b[K");
  shown_ = true;
}

std::string ProgressLine::render(std::size_t filesDone, std::size_t filesTotal, std::uint64_t moved,
                                 std::uint64_t total, std::chrono::milliseconds elapsed) {
  // Keeps `total - moved` below from wrapping around.
  if (total < moved) total = moved;
  std::string line = std::to_string(filesDone) + "/" + std::to_string(filesTotal) + " 个文件  " +
                     formatBytes(moved) + "/" + formatBytes(total) + "  ";
  if (elapsed.count() <= 0 || moved == 0) return line + "-- /s  剩余 --";
  const double rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsed.count());
  line += formatBytes(static_cast<std::uint64_t>(rate)) + "/s  剩余 ";
  const double left = static_cast<double>(total - moved) / rate;
  return line + formatDuration(static_cast<std::int64_t>(std::llround(left)));
}

}  // namespace quorvane::support
