#pragma once

#include <string>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::cli {

// "config": prints the configuration file's path, the server address and the API key masked,
// saying which value comes from the environment instead of the file.
support::Result<void> cmdConfigShow(support::Context& ctx);

// "config set server-url URL": checks the address and stores it, keeping the file's other
// values. Fails for an address that is not an http or https URL with a host, and for a file
// that exists but cannot be read (it is left as it is).
support::Result<void> cmdConfigSetServerUrl(support::Context& ctx, const std::string& url);

// "config set api-key": reads the key from the terminal without echo, or a line of standard
// input, and stores it, keeping the file's other values. Fails with "API Key 不能为空" for an
// empty answer (nothing is written).
support::Result<void> cmdConfigSetApiKey(support::Context& ctx);

// "config check": one authenticated request to the configured server; says whether the
// server answers and accepts the key, and fails when it does not.
support::Result<void> cmdConfigCheck(support::Context& ctx);

}  // namespace quorvane::cli
