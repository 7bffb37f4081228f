/*
 * Ties a command's context to the storage API: one function builds the client from the context's
 * time limit and environment, the other picks the listing call that a category's `listing` kind
 * asks for.
 */
#include "sync/remote.hpp"

namespace quorvane::sync {

support::Result<api::ApiClient> makeClient(const support::Context& ctx, const config::Config& cfg,
                                           const std::string& workspaceID) {
  return api::newAPIClient(cfg, workspaceID, ctx.settings.apiTimeout, &ctx.env);
}

support::Result<std::vector<api::StoredObject>> listCategory(api::ApiClient& client,
                                                             const Category& category) {
  switch (category.listing) {
    case Listing::Pycodes:
      return api::listPycodeObjects(client);
    case Listing::Procs:
      return api::listProcObjects(client);
    case Listing::Pipelines:
      return api::listPipelineObjects(client);
  }
  // A listing kind without a case above is listed by the category's remote prefix.
  return api::listObjects(client, category.remotePrefix);
}

}  // namespace quorvane::sync
