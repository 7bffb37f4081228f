#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::config {

// The update server's version document.
struct CliLatestInfo {
  std::string Latest;
  std::string URL;
  std::string Message;
};

inline constexpr std::int64_t kVersionCheckInterval = 86400;

// GETs <updateBaseUrl>/quorvane-cli/latest.json with a deadline for the whole exchange.
// Fails on transport errors, on a status outside 2xx ("unexpected status: N") and on a body
// that does not decode.
support::Result<CliLatestInfo> fetchLatestCLIVersion(const support::Context& ctx);

// True when version `a` is older than `b`, comparing three leading integers.
bool versionLess(std::string_view a, std::string_view b);

// The automatic check: at most once per 24 hours, silent on every failure, prints a notice
// when a newer version exists. `cfg` may be null.
void maybeCheckCLIUpdate(support::Context& ctx, Config* cfg);

// The check-update command.
support::Result<void> cmdCheckUpdate(support::Context& ctx);

}  // namespace quorvane::config
