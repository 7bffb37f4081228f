/*
 * Each function makes its own client and one listing call, and keeps nothing between calls. The
 * two commands emit an event per entry while they gather the text, which is printed in one piece
 * after the loop. The key trial reuses the workspace listing but reads only its failure.
 */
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
  // Measured on the shown form, the one padded below, so the subtraction there cannot wrap: with
  // shown IDs of 3 and 5 bytes the width is 5 and the shorter gets 2 spaces.
  for (const auto& w : items) width = std::max(width, support::shownName(w.ID).size());
  std::string text;
  for (const auto& w : items) {
    std::string id = support::shownName(w.ID);
    id.append(width - id.size(), ' ');
    const bool current = !currentID.empty() && w.ID == currentID;
    support::emit(ctx, "workspace",
                  {support::field("id", w.ID),
                   support::field("name", w.Name),
                   {"current", support::JsonValue::makeBool(current)}});
    text += (current ? "* " : "  ") + id + "  " + support::shownName(w.Name) + "\n";
  }
  ctx.console.out(text);
  return {};
}

support::Result<void> cmdScenarios(support::Context& ctx, const config::Config& cfg,
                                   const std::string& workspaceID) {
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, workspaceID));
  TRY_ASSIGN(const auto names, api::listScenarioNames(client));
  std::string text;
  for (const auto& name : names) {
    support::emit(ctx, "scenario", {support::field("name", name)});
    text += support::shownName(name) + "\n";
  }
  ctx.console.out(text);
  return {};
}

std::optional<std::string> keyRefusal(support::Context& ctx, const config::Config& cfg) {
  auto client = makeClient(ctx, cfg, "");
  // A client that cannot be made has asked the platform nothing, so this is no refusal either.
  if (!client) return std::nullopt;
  auto listed = api::listWorkspaces(*client);
  if (listed) return std::nullopt;
  const int status = listed.error().httpStatus();
  if (status != 401 && status != 403) return std::nullopt;
  return listed.error().message();
}

}  // namespace quorvane::sync
