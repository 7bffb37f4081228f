#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace quorvane::api {

// One entry of the platform's workspace list.
struct Workspace {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

// A simulation task as the submit and state answers describe it.
struct SimulationTask {
  std::string ID;          // "id"
  std::string EngineType;  // "engineType"
  std::string Status;      // "status"
  // "parameters": an object of values of no fixed type (numbers as doubles), or null when
  // the answer had none.
  support::JsonValue Parameters;
  std::string FailureReason;  // "failureReason"
};

// The log of a task so far.
struct TaskLog {
  std::string TaskID;          // "taskId"
  std::string Content;         // "content"
  std::int64_t UpdatedAt = 0;  // "updatedAt": an integer literal
};

// The platform's answer to GET /workspaces.
struct WorkspaceList {
  std::vector<Workspace> Items;  // "items"
  std::string DefaultID;         // "defaultId"
  bool listed = false;           // whether "items" was there as an array (not absent or null)
};

// Decodes the first JSON value of an answer to GET /workspaces; fails with the JSON decoder's
// error.
support::Result<WorkspaceList> decodeWorkspaceList(std::string_view body);

// The workspaces the key can see (GET /workspaces), in the order of the answer. Fails with the
// client's or the JSON decoder's error.
support::Result<std::vector<Workspace>> listWorkspaces(ApiClient& client);
// The first workspace of the list (GET /workspaces) whose ID equals `id` exactly. Fails with
// "workspace_id 不能为空" (no request sent), "未找到指定的 Workspace: <id>", or the client's or
// the JSON decoder's error.
support::Result<Workspace> getWorkspaceByID(ApiClient& client, std::string_view id);

// Submits a task (POST /task/submit) with the body {"engineType":"QUORVANE","parameters":
// params} in compact form with sorted keys. A value without JSON form (NaN, infinity) fails
// before any request.
support::Result<SimulationTask> submitQuorvaneTask(ApiClient& client,
                                                   const support::JsonValue& params);

// The state of task `id` (GET /task/<id>, the ID encoded as one path segment).
support::Result<SimulationTask> getTask(ApiClient& client, std::string_view id);

// The log of task `id` (GET /task/<id>/logs).
support::Result<TaskLog> getTaskLog(ApiClient& client, std::string_view id);

// The names of the scenarios of the workspace: each stored "/models/scenarios/NAME.scen.m"
// (from the storage listing of that prefix) gives NAME, as `run` takes it; in ascending byte
// order, without duplicates. A listed name that is not the stored file's own (FileNameReplaced)
// or leaves NAME empty is left out. Fails with the listing's error.
support::Result<std::vector<std::string>> listScenarioNames(ApiClient& client);
// The string elements of the "statsFilters" array of the scenario file
// "/models/scenarios/<scenarioName>.scen.m". A body that is not a JSON object, or has no
// such array, gives an empty list; only request and status failures are errors.
support::Result<std::vector<std::string>> loadScenarioStatsFilters(ApiClient& client,
                                                                   std::string_view scenarioName);

}  // namespace quorvane::api
