#include "store.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::devserver {

using support::Error;
using support::fail;

namespace {

constexpr int kSchemaVersion = 1;

// The (workspace_id, name) key is what the upsert in commitPuts conflicts on, so a workspace holds
// one row per name. A cancelled_ms of 0 means the task has not been cancelled.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  name BLOB NOT NULL,
  id TEXT NOT NULL,
  content BLOB NOT NULL,
  updated_ms INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, name)
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  engine_type TEXT NOT NULL,
  parameters TEXT NOT NULL,
  plan TEXT NOT NULL,
  failure_reason TEXT NOT NULL,
  submitted_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  cancelled_ms INTEGER NOT NULL DEFAULT 0
);
)sql";

// Reads the connection's latest error, so it must run before any further call on `db` replaces
// that message.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error("sqlite " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; finalized on every way out.
class Stmt {
 public:
  // A failed prepare leaves stmt_ null, which ok() reports. Callers check ok() before binding and
  // return error() straight away, while the connection still holds the reason.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Error error() const { return sqliteError(db_, "statement"); }

  // Parameter numbers start at 1, while the column readers below count from 0. SQLite takes its
  // own copy of the text, so `v` may be a temporary.
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // std::string::data() is never null, so an empty value binds as an empty blob, not NULL.
  Stmt& blob(int i, const std::string& v) {
    sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // Binds `v` without a copy: it must stay alive and unchanged until the statement is done.
  // Used for file contents, which may be hundreds of MiB.
  Stmt& blobRef(int i, std::string_view v) {
    sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC);
    return *this;
  }
  // Makes the statement ready to run again with new values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt& int64(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }

  // True when a row is available, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, "step"));
  }

  // The text pointer is fetched before the byte count because fetching may convert the value and
  // change its length. The result is a copy, since SQLite's buffer lasts only until the next step,
  // reset or finalize. NULL reads as an empty string.
  std::string columnText(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  // SQLite returns a null pointer for a zero-length blob, so an empty file comes back as an empty
  // string here.
  std::string columnBlob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  std::int64_t columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails.
template <class F>
auto inTransaction(sqlite3* db, F&& body) -> decltype(body()) {
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here, before
  // `body` has done any work. The caller must hold mu_, because the transaction belongs to the
  // shared connection.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db, "begin"));
  }
  // Statements local to `body` are finalized when it returns, so none is still running at COMMIT
  // or ROLLBACK.
  auto result = body();
  if (!result) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is saved first because the ROLLBACK would overwrite it.
    Error e = sqliteError(db, "commit");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(e));
  }
  return result;
}

std::int64_t fileSize(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

}  // namespace

// sqlite3_close refuses to close while statements are unfinalized, so no Stmt may outlive the
// method that made it.
Store::~Store() { sqlite3_close(db_); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is read from it before it
    // is closed; without a handle, the text comes from the code alone.
    Error e("open database " + path + ": " +
            (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return fail(std::move(e));
  }
  // From here the Store owns the connection, so a failed init closes it through the destructor.
  std::unique_ptr<Store> store(new Store(db));
  if (auto r = store->init(); !r) {
    return fail(Error::wrap("open database %s: %w", r.error(), {path}));
  }
  return store;
}

// Takes no lock itself: init and commitPuts call it with mu_ already held.
Result<void> Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "exec"));
  }
  return {};
}

Result<void> Store::init() {
  std::lock_guard lock(mu_);
  // Waits up to 5000 ms for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with full sync: a committed request survives a crash of the process or the machine.
  TRY(exec("PRAGMA journal_mode=WAL"));
  // This setting and foreign_keys belong to the connection, not the database file, so they are
  // applied at each open. They come before the transaction because SQLite does not let them change
  // inside one.
  TRY(exec("PRAGMA synchronous=FULL"));
  TRY(exec("PRAGMA foreign_keys=ON"));
  return inTransaction(db_, [&]() -> Result<void> {
    Stmt version(db_, "PRAGMA user_version");
    if (!version.ok()) return fail(version.error());
    TRY_ASSIGN(auto row, version.step());
    // A new database reports 0 and goes on to get the tables, version 1 and a default workspace.
    // Version 1 returns early, so reopening adds no second default, and version 2 would be
    // refused. Everything shares one transaction, so a failure partway leaves the version at 0 and
    // the next open starts over.
    std::int64_t v = row ? version.columnInt64(0) : 0;
    if (v > kSchemaVersion) {
      return fail("database schema version " + std::to_string(v) + " is newer than this program");
    }
    if (v == kSchemaVersion) return {};
    TRY(exec(kSchema));
    TRY(exec("PRAGMA user_version=1"));
    TRY_ASSIGN(auto id, randomHex(6));
    Stmt insert(db_, "INSERT INTO workspaces (id, name, created_ms) VALUES (?1, 'default', 0)");
    if (!insert.ok()) return fail(insert.error());
    TRY(insert.text(1, id).step());
    return {};
  });
}

Result<std::vector<WorkspaceRow>> Store::listWorkspaces() {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, name FROM workspaces ORDER BY seq");
  if (!q.ok()) return fail(q.error());
  std::vector<WorkspaceRow> out;
  while (true) {
    TRY_ASSIGN(auto row, q.step());
    if (!row) break;
    out.push_back({q.columnText(0), q.columnText(1)});
  }
  return out;
}

// Names are not unique: adding the same name twice gives two workspaces with different ids.
Result<WorkspaceRow> Store::addWorkspace(const std::string& name) {
  std::lock_guard lock(mu_);
  TRY_ASSIGN(auto id, randomHex(6));
  return inTransaction(db_, [&]() -> Result<WorkspaceRow> {
    Stmt insert(db_,
                "INSERT INTO workspaces (id, name, created_ms) "
                "VALUES (?1, ?2, ?3)");
    if (!insert.ok()) return fail(insert.error());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    TRY(insert.text(1, id).text(2, name).int64(3, now.count()).step());
    return WorkspaceRow{id, name};
  });
}

Result<bool> Store::workspaceExists(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT 1 FROM workspaces WHERE id = ?1");
  if (!q.ok()) return fail(q.error());
  return q.text(1, id).step();
}

// Comparing leading bytes, rather than using LIKE, keeps % and _ in a prefix literal. With
// "/models/a", the first 9 bytes of each name must match; an empty prefix matches every name.
// Sizes come from length(content), so the contents themselves are not returned.
Result<std::vector<FileRow>> Store::listFiles(const std::string& workspaceId,
                                              const std::string& prefix) {
  std::lock_guard lock(mu_);
  // Names are blobs: substr/length count bytes and ORDER BY compares bytes.
  Stmt q(db_,
         "SELECT id, name, length(content) FROM files "
         "WHERE workspace_id = ?1 AND substr(name, 1, length(?2)) = ?2 ORDER BY name");
  if (!q.ok()) return fail(q.error());
  q.text(1, workspaceId).blob(2, prefix);
  std::vector<FileRow> out;
  while (true) {
    TRY_ASSIGN(auto row, q.step());
    if (!row) break;
    out.push_back({q.columnText(0), q.columnBlob(1), q.columnInt64(2)});
  }
  return out;
}

// An absent file gives nullopt, while a stored empty file gives an empty string. The name must be
// bound as a blob, because SQLite never treats a text value as equal to a blob.
Result<std::optional<std::string>> Store::readFile(const std::string& workspaceId,
                                                   const std::string& name) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT content FROM files WHERE workspace_id = ?1 AND name = ?2");
  if (!q.ok()) return fail(q.error());
  TRY_ASSIGN(auto row, q.text(1, workspaceId).blob(2, name).step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(q.columnBlob(0));
}

// One waiting upload. It lives on the stack of its putFile call and only refers to that caller's
// arguments, so the call must not return while the queue or a group still points to it.
struct Store::PendingPut {
  const std::string& workspaceId;
  const std::string& name;
  std::string_view content;
  std::int64_t nowMs;
  std::string newId;
  Result<FileRow> result = fail("put: not stored");  // written by the committing caller
  bool done = false;                                 // set under putsMu_ once `result` is final
};

Result<FileRow> Store::putFile(const std::string& workspaceId, const std::string& name,
                               std::string_view content, std::int64_t nowMs) {
  // Used only when the name is new; replacing a file keeps its existing id.
  TRY_ASSIGN(auto newId, randomHex(8));
  PendingPut mine{workspaceId, name, content, nowMs, std::move(newId)};
  std::unique_lock lock(putsMu_);
  pendingPuts_.push_back(&mine);
  // The first caller commits what has gathered; the others wait for its group or lead the
  // next one with what gathered meanwhile.
  putsDone_.wait(lock, [&] { return mine.done || !committingPuts_; });
  if (mine.done) return std::move(mine.result);
  committingPuts_ = true;
  std::vector<PendingPut*> group = std::exchange(pendingPuts_, {});
  // Released during the commit so that later uploads can queue for the next group.
  lock.unlock();
  commitPuts(group);
  lock.lock();
  // Marking the group done and clearing committingPuts_ happen under one lock, so a caller that
  // wakes not done knows its entry is still in pendingPuts_.
  for (PendingPut* put : group) put->done = true;
  committingPuts_ = false;
  putsDone_.notify_all();
  return std::move(mine.result);
}

void Store::commitPuts(const std::vector<PendingPut*>& group) {
  std::lock_guard lock(mu_);
  auto stored = inTransaction(db_, [&]() -> Result<void> {
    Stmt upsert(db_,
                "INSERT INTO files (workspace_id, name, id, content, updated_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT (workspace_id, name) DO UPDATE SET "
                "content = excluded.content, updated_ms = excluded.updated_ms "
                "RETURNING id");
    if (!upsert.ok()) return fail(upsert.error());
    for (PendingPut* put : group) {
      // A savepoint per upload lets one fail, for instance on an unknown workspace, without
      // undoing the others.
      TRY(exec("SAVEPOINT put"));
      auto one = [&]() -> Result<FileRow> {
        upsert.reset();
        upsert.text(1, put->workspaceId).blob(2, put->name).text(3, put->newId);
        upsert.blobRef(4, put->content).int64(5, put->nowMs);
        TRY_ASSIGN(bool more, upsert.step());
        // RETURNING gives the id actually stored. If a group holds the same name twice, both
        // results carry the first one's id and the later content remains.
        FileRow out{more ? upsert.columnText(0) : put->newId, put->name, fileSize(put->content)};
        // The statement must run to its end: an error may surface only as it finishes, and RELEASE
        // fails while a write is still in progress.
        while (more) {
          TRY_ASSIGN(more, upsert.step());
        }
        return out;
      }();
      if (!one) {
        // Undoes this upload's changes but leaves the savepoint open, so the RELEASE below is
        // needed in both cases.
        TRY(exec("ROLLBACK TO put"));
      }
      TRY(exec("RELEASE put"));
      put->result = std::move(one);
    }
    return {};
  });
  // A failed commit (or a failure outside one upload's savepoint) fails every upload of the
  // group: none of them is stored.
  if (!stored) {
    for (PendingPut* put : group) put->result = fail(stored.error());
  }
}

Result<bool> Store::deleteFile(const std::string& workspaceId, const std::string& name) {
  std::lock_guard lock(mu_);
  return inTransaction(db_, [&]() -> Result<bool> {
    Stmt del(db_, "DELETE FROM files WHERE workspace_id = ?1 AND name = ?2");
    if (!del.ok()) return fail(del.error());
    TRY(del.text(1, workspaceId).blob(2, name).step());
    // Counts the rows of the DELETE just run, so no other write may come between them. A missing
    // file gives false, not an error.
    return sqlite3_changes(db_) > 0;
  });
}

// A duplicate task id or an unknown workspace breaks a table constraint, and the insert fails with
// nothing stored.
Result<void> Store::insertTask(const TaskRow& t) {
  std::lock_guard lock(mu_);
  return inTransaction(db_, [&]() -> Result<void> {
    Stmt insert(db_,
                "INSERT INTO tasks (id, workspace_id, engine_type, parameters, plan, "
                "failure_reason, submitted_ms, duration_ms, cancelled_ms) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert.ok()) return fail(insert.error());
    insert.text(1, t.id).text(2, t.workspaceId).text(3, t.engineType).text(4, t.parametersJson);
    insert.text(5, t.planJson).text(6, t.failureReason).int64(7, t.submittedMs);
    insert.int64(8, t.durationMs).int64(9, t.cancelledMs);
    TRY(insert.step());
    return {};
  });
}

Result<std::optional<TaskRow>> Store::findTask(const std::string& workspaceId,
                                               const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_,
         "SELECT id, workspace_id, engine_type, parameters, plan, failure_reason, submitted_ms, "
         "duration_ms, cancelled_ms FROM tasks WHERE workspace_id = ?1 AND id = ?2");
  if (!q.ok()) return fail(q.error());
  TRY_ASSIGN(auto row, q.text(1, workspaceId).text(2, id).step());
  if (!row) return std::optional<TaskRow>();
  // Columns are read by position, so the SELECT list and the TaskRow fields must stay in the same
  // order.
  TaskRow t{q.columnText(0), q.columnText(1),  q.columnText(2),  q.columnText(3), q.columnText(4),
            q.columnText(5), q.columnInt64(6), q.columnInt64(7), q.columnInt64(8)};
  return std::optional<TaskRow>(std::move(t));
}

Result<void> Store::cancelTask(const std::string& workspaceId, const std::string& id,
                               std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  return inTransaction(db_, [&]() -> Result<void> {
    // Only the first cancellation is recorded: cancelling at 1000 and again at 2000 leaves 1000. A
    // repeat or an unknown task changes no row and still succeeds.
    Stmt upd(db_,
             "UPDATE tasks SET cancelled_ms = ?3 "
             "WHERE workspace_id = ?1 AND id = ?2 AND cancelled_ms = 0");
    if (!upd.ok()) return fail(upd.error());
    TRY(upd.text(1, workspaceId).text(2, id).int64(3, nowMs).step());
    return {};
  });
}

}  // namespace quorvane::devserver
