#pragma once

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

// The real runner (posix_spawn), searching PATH from `env`.
class SpawnRunner final : public ProcessRunner {
 public:
  explicit SpawnRunner(const Env& env) : env_(env) {}
  Result<void> run(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir, ChildStdout out) override;

 private:
  const Env& env_;
};

}  // namespace quorvane::support
