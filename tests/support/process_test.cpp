// POSIX only: child processes, signals and descriptors.
#ifndef _WIN32

#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "testing/fakes.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::support {
namespace {

using testing::MapEnv;
using testing::TempDir;

// Runs `fn` with our standard output sent to a file and returns what was written there.
template <class Fn>
std::string captureStdout(const TempDir& dir, Fn fn) {
  // Text still buffered from before must go to the real standard output, not into the capture
  // file.
  std::fflush(stdout);
  std::string file = dir / "captured-stdout";
  // Close-on-exec applies to this descriptor only: the copy dup2() makes on standard output does
  // not inherit the flag, so children can write to it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return dir.read("captured-stdout");
}

// PATH is the only variable set, so program lookup depends on the test's value and not on the
// environment the tests run in.
MapEnv withPath(const std::string& path) {
  return MapEnv(std::map<std::string, std::string>{{"PATH", path}});
}

// Success gets a text of its own, so tables can compare outcomes as plain strings.
std::string errorOf(const Result<void>& r) { return r ? "<ok>" : r.error().message(); }

TEST(SpawnRunnerTest, FindsProgramsOnPathOnly) {
  TempDir dir;
  dir.write("bin/noexec", "#!/bin/sh\nexit 0\n");  // not executable: passed over
  ::mkdir((dir / "bin/adir").c_str(), 0755);       // a directory: passed over
  dir.write("bin/ok", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "bin/ok").c_str(), 0755);
  dir.write("bin/garbage", "\x01\x02 not a program\n");
  ::chmod((dir / "bin/garbage").c_str(), 0755);
  // A relative and an empty entry stand before the real folder; the search has to get past both to
  // find "ok".
  MapEnv env = withPath("relative/bin::" + (dir / "bin"));
  SpawnRunner runner(env);
  // A bare name that the search cannot find gives an "exec:" error. Once a file is chosen, by the
  // search or as a path, a failed start is reported as "fork/exec" with that path: "garbage" is
  // executable, so it is chosen and then refused by the system.
  struct Case {
    std::string program, error;
  } cases[] = {
      {"ok", "<ok>"},
      {"noexec", "exec: \"noexec\": executable file not found in $PATH"},
      {"adir", "exec: \"adir\": executable file not found in $PATH"},
      {"uv", "exec: \"uv\": executable file not found in $PATH"},
      {"garbage", "fork/exec " + (dir / "bin/garbage") + ": Exec format error"},
      {dir / "bin/missing", "fork/exec " + (dir / "bin/missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(errorOf(runner.run(c.program, {}, dir.path(), ChildStdout::Console)), c.error);
  }
  // Without PATH there is no default list to fall back on, so even sh is not found.
  MapEnv noPath;
  SpawnRunner bare(noPath);
  EXPECT_EQ(errorOf(bare.run("sh", {"-c", "exit 0"}, "", ChildStdout::Console)),
            "exec: \"sh\": executable file not found in $PATH");
}

TEST(SpawnRunnerTest, ReportsExitStatusAndSignal) {
  MapEnv env = withPath("/usr/bin:/bin");
  SpawnRunner runner(env);
  // $$ is the shell's own process id, so these scripts kill the direct child. Its end must be
  // reported as a signal by name, not as a shell-style status such as 128 + 15 = 143.
  struct Case {
    std::string script, error;
  } cases[] = {
      {"exit 0", "<ok>"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      // The child reads nothing from us: its standard input is /dev/null.
      {"[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 7", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(errorOf(runner.run("sh", {"-c", c.script}, "", ChildStdout::Console)), c.error);
  }
}

TEST(SpawnRunnerTest, RunsInWorkingDirectory) {
  TempDir dir;
  // This file creates the "work" folder and serves below as the path that exists but is not a
  // directory.
  dir.write("work/.keep", "");
  MapEnv env = withPath("/usr/bin:/bin");
  SpawnRunner runner(env);
  EXPECT_EQ(
      errorOf(runner.run("sh", {"-c", "echo here > marker"}, dir / "work", ChildStdout::Console)),
      "<ok>");
  EXPECT_EQ(dir.read("work/marker"), "here\n");

  // The message names the folder and says chdir, so that a bad working directory is not mistaken
  // for a missing program.
  EXPECT_EQ(errorOf(runner.run("sh", {"-c", "exit 0"}, dir / "gone", ChildStdout::Console)),
            "chdir " + (dir / "gone") + ": No such file or directory");
  EXPECT_EQ(errorOf(runner.run("sh", {"-c", "exit 0"}, dir / "work/.keep", ChildStdout::Console)),
            "chdir " + (dir / "work/.keep") + ": Not a directory");
}

TEST(SpawnRunnerTest, StdoutKeptOrDiscarded) {
  TempDir dir;
  MapEnv env = withPath("/usr/bin:/bin");
  SpawnRunner runner(env);
  Result<void> r;
  EXPECT_EQ(captureStdout(dir,
                          [&] {
                            r = runner.run("sh", {"-c", "echo shown"}, "", ChildStdout::Console);
                          }),
            "shown\n");
  EXPECT_TRUE(r);
  EXPECT_EQ(captureStdout(dir,
                          [&] {
                            r = runner.run("sh", {"-c", "echo hidden"}, "", ChildStdout::Discard);
                          }),
            "");
  // Empty output alone would also fit a child that never ran, so success is checked too.
  EXPECT_TRUE(r);
}

// An interrupt while a child runs is passed on to it; the run then fails however the child
// ended (this one exits 0 on SIGTERM), and no further child is started.
TEST(SpawnRunnerTest, AnInterruptIsPassedOnAndTheRunFails) {
  TempDir dir;
  MapEnv env = withPath("/usr/bin:/bin");
  std::atomic<int> interrupt{0};
  SpawnRunner runner(env, &interrupt);
  std::thread interrupter([&] {
    // The child creates "started" after setting its trap, so the signal cannot arrive too early.
    // The wait is bounded at 4000 x 5 ms = 20 s, after which the interrupt is raised anyway.
    for (int i = 0; i < 4000 && !dir.exists("started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    interrupt = SIGTERM;
  });
  // sleep runs in the background because a shell runs a trap only after a foreground command ends,
  // whereas `wait` returns at once. The trap also kills the sleep so that it does not outlive the
  // script; "slept" in the file would mean that no signal came.
  const std::string script =
      "trap 'echo TERM > got; kill $p 2>/dev/null; exit 0' TERM; sleep 20 & p=$!; "
      "touch started; wait $p; echo slept > got";
  EXPECT_EQ(errorOf(runner.run("sh", {"-c", script}, dir.path(), ChildStdout::Console)),
            "操作已中断");
  interrupter.join();
  EXPECT_EQ(dir.read("got"), "TERM\n");
  // The flag is still set from the first run, and this is what must stop the second one before its
  // script can create "again".
  EXPECT_EQ(errorOf(runner.run("sh", {"-c", "touch again"}, dir.path(), ChildStdout::Console)),
            "操作已中断");
  EXPECT_FALSE(dir.exists("again"));
}

}  // namespace
}  // namespace quorvane::support

#endif  // _WIN32
