#pragma once

#include <string>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::pyenv {

// The update-stub command: upgrades quorvane-stub in the workspace's environment.
support::Result<void> cmdUpdateStub(support::Context& ctx, const std::string& root);

}  // namespace quorvane::pyenv
