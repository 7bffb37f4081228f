#include "sync/pull.hpp"

namespace quorvane::sync {

support::Result<void> cmdPull(support::Context&, const std::string&, const config::Config&,
                              const workspace::WorkspaceInfo&) {
  return support::fail("pull: not yet available");
}

}  // namespace quorvane::sync
