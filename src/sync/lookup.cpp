#include "sync/lookup.hpp"

#include <algorithm>

#include "api/tasks.hpp"
#include "support/text.hpp"
#include "sync/transfers.hpp"

namespace quorvane::sync {

support::Result<void> cmdWorkspaces(support::Context& ctx, const config::Config& cfg,
                                    const std::string& currentID) {
  // The list is the key's, not a workspace's: the request names none.
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, ""));
  TRY_ASSIGN(const auto items, api::listWorkspaces(client));
  std::size_t width = 0;
  for (const auto& w : items) width = std::max(width, support::shownName(w.ID).size());
  std::string text;
  for (const auto& w : items) {
    std::string id = support::shownName(w.ID);
    id.append(width - id.size(), ' ');
    text += (!currentID.empty() && w.ID == currentID ? "* " : "  ") + id + "  " +
            support::shownName(w.Name) + "\n";
  }
  ctx.console.out(text);
  return {};
}

support::Result<void> cmdScenarios(support::Context& ctx, const config::Config& cfg,
                                   const std::string& workspaceID) {
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, workspaceID));
  TRY_ASSIGN(const auto names, api::listScenarioNames(client));
  std::string text;
  for (const auto& name : names) text += support::shownName(name) + "\n";
  ctx.console.out(text);
  return {};
}

}  // namespace quorvane::sync
