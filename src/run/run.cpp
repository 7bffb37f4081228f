#include "run/run.hpp"

namespace quorvane::run {

support::Result<void> cmdRun(support::Context&, const std::string&, const config::Config&,
                             const workspace::WorkspaceInfo&, const std::vector<std::string>&) {
  return support::fail("run: not yet available");
}

}  // namespace quorvane::run
