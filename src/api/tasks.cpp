/*
 * Reads workspaces, simulation tasks, task logs and scenario files from the platform and submits
 * new tasks. Workspace, task state and log reads share one path: a GET helper returns the body, a
 * record decoder bound to the members of a local struct fills it, and the struct is returned only
 * when decoding succeeded. Submission builds its own request, because it carries a JSON body and
 * has its own rules on interrupts and repeats. Scenarios go through the storage listing and
 * download instead. Nothing is kept between calls, so each one asks the platform afresh through
 * the caller's client.
 */
#include "api/tasks.hpp"

#include <algorithm>
#include <utility>

#include "api/storage.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"

namespace quorvane::api {

namespace {

// Decodes the first JSON value of `body` with `decoder`.
support::Result<void> decodeBody(std::string_view body, const support::RecordDecoder& decoder) {
  TRY_ASSIGN(auto doc, support::parseFirstJsonValue(body));
  return decoder.decode(doc);
}

support::Result<SimulationTask> decodeTask(std::string_view body) {
  SimulationTask task;
  support::RecordDecoder d;
  d.field("id", task.ID)
      .field("engineType", task.EngineType)
      .field("status", task.Status)
      .custom("parameters",
              [&task](const support::JsonValue& v) -> support::Result<void> {
                // A value of another type, such as the array [1], fails the whole decode, so a
                // caller that gets a task never finds an array or a string in `Parameters`.
                if (!v.isObject()) {
                  return support::fail(
                      support::jsonTypeError(v, "parameters", "map[string]interface {}"));
                }
                task.Parameters = v.toAny();
                return {};
              })
      .field("failureReason", task.FailureReason);
  TRY(decodeBody(body, d));
  return task;
}

// `large`: an answer that may be long (a listing, a log), worth asking compressed.
support::Result<std::string> getBody(ApiClient& client, const std::string& path,
                                     bool large = false) {
  TRY_ASSIGN(auto req, client.newRequest("GET", path));
  req.http.acceptCompressed = large;
  TRY_ASSIGN(auto resp, client.doRequest(req));
  // A member of a local is not moved implicitly on return; without the move the whole body would
  // be copied.
  return std::move(resp.body);
}

}  // namespace

support::Result<WorkspaceList> decodeWorkspaceList(std::string_view body) {
  TRY_ASSIGN(auto doc, support::parseFirstJsonValue(body));
  WorkspaceList list;
  support::RecordDecoder d;
  d.records("items", list.Items, "workspace", [](support::RecordDecoder& wd, Workspace& w) {
     wd.field("id", w.ID).field("name", w.Name);
   }).field("defaultId", list.DefaultID);
  TRY(d.decode(doc));
  // Once decoded, a member that matched "items" and is not null held an array.
  for (const auto& [key, value] : doc.object) {
    // An empty `Items` alone cannot tell {"items":[]} from {} or {"items":null}; only the first
    // sets `listed`. The key is compared without regard to ASCII case, so "Items" counts too.
    if (support::asciiEqualFold(key, "items") && value.isArray()) list.listed = true;
  }
  return list;
}

support::Result<std::vector<Workspace>> listWorkspaces(ApiClient& client) {
  TRY_ASSIGN(auto body, getBody(client, "/workspaces", true));
  TRY_ASSIGN(auto list, decodeWorkspaceList(body));
  return std::move(list.Items);
}

support::Result<Workspace> getWorkspaceByID(ApiClient& client, std::string_view id) {
  if (id.empty()) return support::fail("workspace_id 不能为空");
  TRY_ASSIGN(auto items, listWorkspaces(client));
  // The search runs over the full list fetched above, so each lookup costs one listing request.
  // `items` belongs to this call, which is why the match can be moved out of it.
  for (auto& w : items) {
    if (w.ID == id) return std::move(w);
  }
  return support::fail("未找到指定的 Workspace: " + std::string(id));
}

support::Result<SimulationTask> submitQuorvaneTask(ApiClient& client,
                                                   const support::JsonValue& params) {
  auto doc = support::JsonValue::makeObject(
      {{"engineType", support::JsonValue::makeString("QUORVANE")}, {"parameters", params}});
  // Written out before the request is built, so parameters that cannot be written as JSON fail
  // with nothing sent.
  TRY_ASSIGN(auto json, support::writeJson(doc, support::JsonStyle::Compact));
  std::vector<net::BodyPiece> body;
  body.emplace_back(std::move(json));
  TRY_ASSIGN(auto req, client.newRequest("POST", "/task/submit", {}, std::move(body)));
  req.http.headers.emplace_back("Content-Type", "application/json");
  // An interrupt does not cut the submission off: the platform may have taken it, and only
  // the answer tells the user which task now runs.
  req.http.finishOnInterrupt = true;
  // A second submission would start a second simulation.
  req.http.repeat = net::Repeat::Never;
  TRY_ASSIGN(auto resp, client.doRequest(req));
  return decodeTask(resp.body);
}

support::Result<SimulationTask> getTask(ApiClient& client, std::string_view id) {
  TRY_ASSIGN(auto body, getBody(client, "/task/" + net::pathSegmentEscape(id)));
  return decodeTask(body);
}

support::Result<TaskLog> getTaskLog(ApiClient& client, std::string_view id) {
  // Only the ID is escaped; "/logs" is appended afterwards so that its slash still separates path
  // segments.
  TRY_ASSIGN(auto body, getBody(client, "/task/" + net::pathSegmentEscape(id) + "/logs", true));
  TaskLog log;
  support::RecordDecoder d;
  d.field("taskId", log.TaskID).field("content", log.Content).field("updatedAt", log.UpdatedAt);
  TRY(decodeBody(body, d));
  return log;
}

support::Result<std::vector<std::string>> listScenarioNames(ApiClient& client) {
  TRY_ASSIGN(auto objects, listObjects(client, kScenariosPrefix));
  std::vector<std::string> names;
  for (const auto& o : objects) {
    std::string_view name = o.FileName;
    // The size test drops a name made of prefix and suffix alone: "/models/scenarios/.scen.m" has
    // 18 + 7 = 25 characters and is skipped, while "/models/scenarios/a.scen.m" has 26 and gives
    // "a". A file in a subfolder keeps its path, as in "x/y".
    if (o.FileNameReplaced || !name.starts_with(kScenariosPrefix) ||
        !name.ends_with(kScenarioSuffix) ||
        name.size() <= kScenariosPrefix.size() + kScenarioSuffix.size()) {
      continue;
    }
    name.remove_prefix(kScenariosPrefix.size());
    name.remove_suffix(kScenarioSuffix.size());
    // `name` is a view into the listing entry; the copy made here outlives `objects`.
    names.emplace_back(name);
  }
  std::ranges::sort(names);
  // std::unique drops only adjacent equals, so it relies on the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

support::Result<std::vector<std::string>> loadScenarioStatsFilters(ApiClient& client,
                                                                   std::string_view scenarioName) {
  TRY_ASSIGN(auto body,
             downloadByFileName(client, std::string(kScenariosPrefix) + std::string(scenarioName) +
                                            std::string(kScenarioSuffix)));
  std::vector<std::string> filters;
  auto doc = support::parseJson(body);
  // From here on the content cannot cause an error: an unexpected shape yields the empty list,
  // while a failed download has already returned above.
  if (!doc || !doc->isObject()) return filters;
  const support::JsonValue* list = doc->find("statsFilters");
  if (list == nullptr || !list->isArray()) return filters;
  for (const auto& item : list->array) {
    // Other element types are passed over one by one: ["a", 1, "b"] gives "a" and "b", in file
    // order with duplicates kept.
    if (item.isString()) filters.push_back(item.str);
  }
  return filters;
}

}  // namespace quorvane::api
