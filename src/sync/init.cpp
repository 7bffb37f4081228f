#include "sync/init.hpp"

namespace quorvane::sync {

support::Result<void> cmdInit(support::Context&, const std::vector<std::string>&) {
  return support::fail("init: not yet available");
}

}  // namespace quorvane::sync
