/*
 * Checks the exact text of a progress line and when it may appear. One test passes counters
 * straight to ProgressLine::render; the other takes a line through the life of a file on a fake
 * clock and compares all that reached the console.
 */
#include "support/progress.hpp"

#include <gtest/gtest.h>

#include "testing/fakes.hpp"

namespace quorvane::support {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Everything written, in order, with the stream it went to.
class RecordingConsole final : public Console {
 public:
  void out(std::string_view text) override { log += "[out]" + std::string(text); }
  void err(std::string_view text) override { log += "[err]" + std::string(text); }
  std::optional<std::string> readLine() override { return std::nullopt; }
  std::optional<std::string> readSecretLine() override { return std::nullopt; }
  bool errIsTerminal() override { return true; }
  bool inIsTerminal() override { return false; }
  bool outIsTerminal() override { return false; }
  // Has its own tag, so that drawing and erasing can be told from messages sent through err().
  void errRaw(std::string_view text) override { log += "[raw]" + std::string(text); }
  std::string log;
};

// Time left is rounded up: 1552 KiB at 24 KiB/s is 64.7 s, shown as 65. With nothing moved there
// is no rate, hence the dashes. Moving 900 of 100 expected bytes raises the total to 900.
TEST(ProgressLineTest, RendersFilesBytesRateAndTimeLeft) {
  struct Case {
    std::size_t done, total;
    std::uint64_t moved, bytes;
    std::chrono::milliseconds elapsed;
    std::string want;
  } cases[] = {
      {0, 400, 0, 0, 250ms, "0/400 个文件  0 B/0 B  -- /s  剩余 --"},
      {12, 400, 48 << 10, 1600 << 10, 2000ms,
       "12/400 个文件  48.0 KiB/1.6 MiB  24.0 KiB/s  剩余 1 分 05 秒"},
      {1, 1, 40 << 20, 40 << 20, 40000ms, "1/1 个文件  40.0 MiB/40.0 MiB  1.0 MiB/s  剩余 0 秒"},
      {0, 1, 1 << 20, 3ull << 30, 1000ms,
       "0/1 个文件  1.0 MiB/3.0 GiB  1.0 MiB/s  剩余 51 分 11 秒"},
      {3, 3, 900, 100, 1000ms, "3/3 个文件  900 B/900 B  900 B/s  剩余 0 秒"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ProgressLine::render(c.done, c.total, c.moved, c.bytes, c.elapsed), c.want);
  }
}

// Nothing is drawn in the first quarter second, then at most once a quarter second; the line
// is erased before every other output and at the end, and not drawn after that.
TEST(ProgressLineTest, DrawsAtMostFourTimesASecondAndGetsOutOfTheWay) {
  RecordingConsole console;
  FakeClock clock;
  ProgressLine line(console, clock);
  line.addFiles(2);
  line.fileStarted();
  line.update(0, 100);
  clock.advance(249ms);
  line.update(10, 100);
  EXPECT_EQ(console.log, "");
  clock.advance(1ms);
  line.update(50, 100);
  // Two files are announced but one size is known, 100 bytes, so the total is put at 200. 50 bytes
  // in 250 ms make 200 B/s; the other 150 need 0.75 s, shown as 1.
  const std::string first = "[raw]\r0/2 个文件  50 B/200 B  200 B/s  剩余 1 秒\x1b[K";
  EXPECT_EQ(console.log, first);
  clock.advance(200ms);
  line.update(60, 100);
  EXPECT_EQ(console.log, first);

  line.fileDone();
  line.out("  上传: a.py\n");
  line.out("next\n");
  EXPECT_EQ(console.log, first + "[raw]\r\x1b[K[out]  上传: a.py\n[out]next\n");
  console.log.clear();
  clock.advance(50ms);
  // 250 ms after the last drawing: the erasing in between did not restart the interval.
  line.update(100, 100);
  EXPECT_EQ(console.log, "[raw]\r1/2 个文件  100 B/200 B  200 B/s  剩余 1 秒\x1b[K");
  console.log.clear();
  line.finish();
  clock.advance(1000ms);
  line.update(200, 200);
  line.err("push 失败: x\n");
  EXPECT_EQ(console.log, "[raw]\r\x1b[K[err]push 失败: x\n");
}

}  // namespace
}  // namespace quorvane::support
