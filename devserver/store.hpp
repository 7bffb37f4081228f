#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"
#include "support/error.hpp"

namespace quorvane::devserver {

using support::Result;

struct WorkspaceRow {
  std::string id;
  std::string name;
};

struct FileRow {
  std::string id;
  std::string name;
  std::int64_t size = 0;
};

// A submitted task as stored. Its status and visible log are derived on read from the
// submission time (see tasks.hpp), so a restart changes nothing about a task's course.
struct TaskRow {
  std::string id;
  std::string workspaceId;
  std::string engineType;
  std::string parametersJson;  // the "parameters" object as received, compact JSON
  std::string planJson;        // JSON array of the log lines the task will write
  std::string failureReason;   // empty when the task completes
  std::int64_t submittedMs = 0;
  std::int64_t durationMs = 0;
  std::int64_t cancelledMs = 0;  // 0: not cancelled
};

// The devserver's whole state: one SQLite database (WAL mode, full sync) holding workspaces,
// file contents as blobs and tasks. Every method runs in its own transaction and all SQL uses
// bound parameters. Safe to call from several threads.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the database file at `path`. A new database gets one
  // workspace named "default". Fails with SQLite's message.
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  // Workspaces in creation order; the first one is the default.
  Result<std::vector<WorkspaceRow>> listWorkspaces();
  Result<WorkspaceRow> addWorkspace(const std::string& name);
  Result<bool> workspaceExists(const std::string& id);

  // Files of a workspace whose name starts with `prefix` (bytes), in ascending byte order.
  Result<std::vector<FileRow>> listFiles(const std::string& workspaceId, const std::string& prefix);
  // The content of a file, or nullopt when there is none of that name.
  Result<std::optional<std::string>> readFile(const std::string& workspaceId,
                                              const std::string& name);
  // Stores `content` under `name`, replacing an earlier file of that name (which keeps its ID).
  // Durable when it returns. Uploads that arrive while another group is being committed are
  // committed together in the next group: one transaction and one flush of the log for all of
  // them, each in a savepoint of its own, so that one that fails fails alone.
  Result<FileRow> putFile(const std::string& workspaceId, const std::string& name,
                          std::string_view content, std::int64_t nowMs);
  // Removes a file; returns whether there was one.
  Result<bool> deleteFile(const std::string& workspaceId, const std::string& name);

  Result<void> insertTask(const TaskRow& task);
  // The task with `id` in that workspace, or nullopt.
  Result<std::optional<TaskRow>> findTask(const std::string& workspaceId, const std::string& id);
  // Records a cancellation at `nowMs` unless one is recorded already.
  Result<void> cancelTask(const std::string& workspaceId, const std::string& id,
                          std::int64_t nowMs);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Result<void> exec(const char* sql);
  Result<void> init();

  struct PendingPut;
  // Stores each of `group` in one transaction and gives each its result.
  void commitPuts(const std::vector<PendingPut*>& group);

  std::mutex mu_;
  sqlite3* db_;
  // Uploads waiting for the next group commit, and whether a caller is committing one.
  std::mutex putsMu_;
  std::condition_variable putsDone_;
  std::vector<PendingPut*> pendingPuts_;
  bool committingPuts_ = false;
};

// IDs and keys: `n` random bytes from the secure source, as 2n lower-case hexadecimal digits.
using support::randomHex;

}  // namespace quorvane::devserver
