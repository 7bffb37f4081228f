// Windows only: console control events.
#ifdef _WIN32

// Windows only: Ctrl-C through the console's control handler.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/console.hpp"
#include "support/interrupt.hpp"

namespace quorvane::support {
namespace {

[[noreturn]] void failWith(int code, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(code));
}

// In a process of its own with a console of its own, so the events reach nobody else: a first
// Ctrl-C records SIGINT, cuts short a read of standard input waiting on a pipe and ends the
// process's waits, and calls the live WakeOnInterrupt callbacks (a transfer's wait has no
// descriptor to watch); a second one ends the process at once with 128 + SIGINT, as on POSIX.
void ctrlCTwice() {
  FreeConsole();
  if (AllocConsole() == 0) failWith(3, "no console");
  const std::atomic<int>* flag = installInterruptHandlers();
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;  // kept open: the read waits for more
  if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) == 0) failWith(3, "no pipe");
  SetStdHandle(STD_INPUT_HANDLE, readEnd);
  std::atomic<bool> woken{false};
  const WakeOnInterrupt wake(flag, [&woken] { woken = true; });

  // Without the cancel, the read would wait for ever.
  std::thread([] {
    Sleep(20'000);
    failWith(8, "the read was not cut short");
  }).detach();
  std::thread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  });
  StdConsole con;
  const auto line = con.readLine();
  press.join();
  if (line) failWith(4, "the read returned a line");
  if (flag->load() != SIGINT) failWith(5, "no SIGINT recorded");
  if (!woken.load()) failWith(9, "the wake-up was not called");
  const auto start = std::chrono::steady_clock::now();
  if (waitUnlessInterrupted(flag, std::chrono::milliseconds(30'000))) failWith(6, "waited");
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) failWith(6, "slow");

  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  Sleep(30'000);
  failWith(7, "the second Ctrl-C did not end the process");
}

TEST(InterruptWin32DeathTest, CtrlCStopsReadsAndWaitsAndASecondOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ctrlCTwice(), ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace quorvane::support

#endif  // _WIN32
