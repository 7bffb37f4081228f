/*
 * Starts no program here: run() fails on each call with an error naming the requested program.
 */
#include "support/process.hpp"

namespace quorvane::support {

Result<void> SpawnRunner::run(const std::string& program, const std::vector<std::string>&,
                              const std::string&, ChildStdout) {
  (void)env_;
  return fail("exec: \"" + program + "\": not yet available");
}

}  // namespace quorvane::support
