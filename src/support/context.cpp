/*
 * Lets a context's directory override the process's own.
 */
#include "support/context.hpp"

#include "support/fs.hpp"

namespace quorvane::support {

Result<std::string> currentDir(const Context& ctx) {
  // Returned as given, without checking that it exists.
  if (!ctx.workingDir.empty()) return ctx.workingDir;
  return currentDir();
}

}  // namespace quorvane::support
