#pragma once

#include <string>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::pyenv {

// Whether the stub package install passes "--upgrade" to uv.
enum class Upgrade { No, Yes };

// Runs "uv venv" in `root`, with uv's output on the console. Prints nothing itself; fails when
// uv cannot be found or started, or exits with a non-zero status.
support::Result<void> runUVVenv(support::Context& ctx, const std::string& root);

// Installs, in editable mode, every directory directly below "pycodes" in `root` that holds a
// "pyproject.toml", printing a progress line and its result for each; a failed install is shown
// and passed over. Prints a hint and returns without error when there is nothing to install.
// Fails only when "pycodes" or a "pyproject.toml" cannot be queried or "pycodes" cannot be
// listed.
support::Result<void> installEditableIfPyproject(support::Context& ctx, const std::string& root);

// Installs (or, with Upgrade::Yes, upgrades) "quorvane-stub" from the update server's package
// index by running uv in `root`. Prints nothing itself; fails as runUVVenv.
support::Result<void> installOrUpdateQuorvaneStub(support::Context& ctx, const std::string& root,
                                                  Upgrade upgrade);

// The update-stub command: upgrades quorvane-stub in the environment uv finds from `root`.
// Returns the install's error unchanged.
support::Result<void> cmdUpdateStub(support::Context& ctx, const std::string& root);

}  // namespace quorvane::pyenv
