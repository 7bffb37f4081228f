#include "support/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace quorvane::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A flag that is not the process's own (a test's, a child command's) is watched too: the wait
// ends soon after it is set, and at once when it is set already.
TEST(InterruptTest, WaitEndsWhenTheFlagIsSet) {
  std::atomic<int> flag{0};
  const auto start = steady_clock::now();
  std::thread raise([&flag] {
    std::this_thread::sleep_for(milliseconds(100));
    flag = SIGINT;
  });
  EXPECT_FALSE(waitUnlessInterrupted(&flag, milliseconds(20'000)));
  raise.join();
  EXPECT_LT(steady_clock::now() - start, milliseconds(10'000));
  EXPECT_FALSE(waitUnlessInterrupted(&flag, milliseconds(20'000)));
  EXPECT_LT(steady_clock::now() - start, milliseconds(10'000));
}

TEST(InterruptTest, WaitWithoutAnInterruptLastsItsTime) {
  std::atomic<int> flag{0};
  const std::atomic<int>* none = nullptr;
  for (const std::atomic<int>* f : {static_cast<const std::atomic<int>*>(&flag), none}) {
    const auto start = steady_clock::now();
    EXPECT_TRUE(waitUnlessInterrupted(f, milliseconds(120)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  }
}

}  // namespace
}  // namespace quorvane::support
