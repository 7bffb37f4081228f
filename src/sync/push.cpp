#include "sync/push.hpp"

namespace quorvane::sync {

support::Result<void> cmdPush(support::Context&, const std::string&, const config::Config&,
                              const workspace::WorkspaceInfo&) {
  return support::fail("push: not yet available");
}

}  // namespace quorvane::sync
