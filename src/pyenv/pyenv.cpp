#include "pyenv/pyenv.hpp"

namespace quorvane::pyenv {

support::Result<void> cmdUpdateStub(support::Context&, const std::string&) {
  return support::fail("update-stub: not yet available");
}

}  // namespace quorvane::pyenv
