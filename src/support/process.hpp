#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/error.hpp"

namespace quorvane::support {

// Where a child's standard output goes; its standard error always goes to ours.
enum class ChildStdout { Console, Discard };

// Runs programs found on the search path, one at a time, waiting for each.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `args` in `workDir`, without standard input. Fails when the program
  // cannot be found or started, or when it exits with a non-zero status.
  virtual Result<void> run(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, ChildStdout out) = 0;
};

// The real runner (posix_spawn; CreateProcessW on Windows, where PATHEXT names the extensions
// tried), searching PATH from `env`. Once `interrupt` holds a signal number, a running child
// gets that signal passed on and is waited for (on Windows, where a Ctrl-C reaches the child
// through the shared console, it is given a short grace and then ended with its children), no
// new child starts, and run() fails with interruptedError() whatever the child's exit status.
class SpawnRunner final : public ProcessRunner {
 public:
  explicit SpawnRunner(const Env& env, const std::atomic<int>* interrupt = nullptr)
      : env_(env), interrupt_(interrupt) {}
  Result<void> run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir, ChildStdout out) override;

 private:
  // Waits for the child `pid`, passing an interrupt on to it; returns its wait status.
  Result<int> waitForChild(int pid, const std::string& path);
  int interruptSignal() const {
    return interrupt_ != nullptr ? interrupt_->load(std::memory_order_relaxed) : 0;
  }

  const Env& env_;
  const std::atomic<int>* interrupt_;
};

}  // namespace quorvane::support
