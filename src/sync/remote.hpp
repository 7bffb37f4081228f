#pragma once

#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/storage.hpp"
#include "config/config.hpp"
#include "support/context.hpp"
#include "sync/layout.hpp"

namespace quorvane::sync {

// The platform client of a command, with the time limit and environment of `ctx`.
support::Result<api::ApiClient> makeClient(const support::Context& ctx, const config::Config& cfg,
                                           const std::string& workspaceID);

// The storage listing of one category.
support::Result<std::vector<api::StoredObject>> listCategory(api::ApiClient& client,
                                                             const Category& category);

}  // namespace quorvane::sync
