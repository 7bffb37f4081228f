#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "config/config.hpp"
#include "testing/raw_http_server.hpp"

namespace quorvane::testing {

// The kinds of platform request, for scripting answers and filtering the record.
enum class Route { Workspaces, List, Download, Upload, Delete, Submit, Task, TaskLogs, Other };

// How tasks submitted to the fake behave.
struct TaskScript {
  // The status of the n-th state request (1-based) is statuses[n-1]; later ones repeat the last.
  std::vector<std::string> statuses{"RUNNING", "COMPLETED"};
  // The n-th log request sees the first n chunks joined (all of them once exhausted).
  std::vector<std::string> logChunks;
  // Sent as "failureReason" while the status is "FAILED".
  std::string failureReason;
};

// A part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string fileName;  // empty when the part has no filename parameter
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;
};

// Splits a multipart/form-data body by the boundary of `contentType`; nullopt when the body is
// not well formed.
std::optional<std::vector<FormPart>> parseMultipart(const std::string& contentType,
                                                    const std::string& body);

// A platform client for the server at `url` with the key "test-key", acting on `workspaceID`,
// whose waits between retries take no time.
api::ApiClient apiClientFor(const std::string& url, const std::string& workspaceID = "ws");

// An in-memory platform server on 127.0.0.1: workspaces, a file store per workspace (chosen by
// "X-Workspace-Id") and a task service, behind "Authorization: ApiKey <key>". Every request is
// recorded byte for byte; scripted answers replace the normal ones for chosen requests.
class FakePlatform {
 public:
  explicit FakePlatform(std::string apiKey = "test-key");
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string url() const;
  const std::string& apiKey() const { return apiKey_; }
  // A configuration pointing at this server with its key.
  config::Config config() const;

  // Store contents.
  void addWorkspace(const std::string& id, const std::string& name);
  void putFile(const std::string& workspaceID, const std::string& remoteName, std::string content);
  void removeFile(const std::string& workspaceID, const std::string& remoteName);
  std::optional<std::string> file(const std::string& workspaceID,
                                  const std::string& remoteName) const;
  // Every stored file of the workspace: remote name → content.
  std::map<std::string, std::string> files(const std::string& workspaceID) const;

  // From now on downloads carry a strong "ETag" (the quoted SHA-256 of the content), and a
  // download whose "If-None-Match" names it is answered 304 without a body.
  void sendETags();

  // The n-th request (1-based, counted since start) of `route` gets `answer` instead.
  void answerNth(Route route, int n, Answer answer);
  // Requests of `route` for the file `remoteName` (for listings: the prefix) get `answers` in
  // turn, whatever order they arrive in, and the normal answer once those are used up.
  void answerFor(Route route, const std::string& remoteName, std::vector<Answer> answers);
  // Every request of `route` from now on gets `answer`.
  void answerAll(Route route, Answer answer);
  // The n-th request of `route` fails with `status` and `body`.
  void failNth(Route route, int n, int status = 500, std::string body = "internal error");

  // Behaviour of tasks submitted from now on; IDs are "task-1", "task-2", ...
  void setTaskScript(TaskScript script);
  // The "parameters" of each submitted task in compact JSON, in order of submission.
  std::vector<std::string> submittedParameters() const;

  std::vector<WireRequest> requests() const;
  std::vector<WireRequest> requests(Route route) const;
  std::size_t connectionCount() const;
  static Route routeOf(const WireRequest& req);
  // The server underneath, for hooks on the wire.
  RawHttpServer& server() { return *server_; }

 private:
  struct Task {
    std::string id;
    std::string parametersJson;
    TaskScript script;
    std::size_t statePolls = 0;
    std::size_t logPolls = 0;
  };
  struct StoredFile {
    std::string id;
    std::string content;
  };

  Answer handle(const WireRequest& req);
  Answer serve(const WireRequest& req, Route route);
  Answer taskJson(const Task& t, const std::string& status);

  std::string apiKey_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> workspaces_;
  std::map<std::string, std::map<std::string, StoredFile>> store_;
  std::map<std::pair<Route, int>, Answer> nth_;
  std::map<Route, Answer> all_;
  std::map<std::pair<Route, std::string>, std::vector<Answer>> byName_;
  std::map<Route, int> counts_;
  TaskScript taskScript_;
  std::vector<Task> tasks_;
  int nextObjectID_ = 1;
  bool etags_ = false;
  std::unique_ptr<RawHttpServer> server_;
};

}  // namespace quorvane::testing
