/*
 * Plays the platform's HTTP API from memory, so tests can run real clients against it, look at
 * what was sent and inject answers. Each request reaches handle, which counts it by route, looks
 * for a scripted answer, checks the API key and otherwise lets serve answer from the stored
 * workspaces, files and tasks. Tests reach the same data through the public methods while the
 * server is running, so mu_ guards it. handle holds that lock for the whole answer; serve and
 * taskJson rely on it and take none themselves.
 */
#include "testing/fake_platform.hpp"

#include <stdexcept>

#include "net/url.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "testing/fakes.hpp"

namespace quorvane::testing {

namespace {

using support::JsonValue;

// A value that cannot be written becomes "null", so the body is still valid JSON.
std::string compact(const JsonValue& v) {
  auto out = support::writeJson(v, support::JsonStyle::Compact);
  return out ? *out : "null";
}

Answer jsonAnswer(const JsonValue& v, int status = 200) { return Answer::json(compact(v), status); }

Answer errorAnswer(int status, const std::string& message) {
  return jsonAnswer(JsonValue::makeObject({{"error", JsonValue::makeString(message)}}), status);
}

// The value of a parameter such as boundary="..." or name="..." in a header value.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  std::string key = std::string(param) + "=";
  for (std::size_t pos = 0; (pos = value.find(key, pos)) != std::string_view::npos; ++pos) {
    // The name must start the value or follow a space or semicolon. Without this, looking for name
    // in form-data; filename="a"; name="b" would stop inside filename and return a.
    if (pos > 0 && value[pos - 1] != ' ' && value[pos - 1] != ';') continue;
    std::string_view rest = value.substr(pos + key.size());
    std::string out;
    if (rest.starts_with('"')) {
      for (std::size_t i = 1; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so a quote written as \" does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          out += rest[++i];
        } else if (rest[i] == '"') {
          return out;
        } else {
          out += rest[i];
        }
      }
      // The opening quote was never closed, which counts as no value.
      return std::nullopt;
    }
    // An unquoted value runs up to the next semicolon, or to the end when there is none.
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

}  // namespace

// Splits a form body strictly: a wrong content type, a header line without a colon, a missing
// delimiter or a bad ending gives nullopt, which the upload route turns into a 400 answer.
std::optional<std::vector<FormPart>> parseMultipart(const std::string& contentType,
                                                    const std::string& body) {
  if (!contentType.starts_with("multipart/form-data")) return std::nullopt;
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string first = "--" + *boundary + "\r\n";
  // The line break before a later boundary belongs to the delimiter, not to the content: with
  // boundary B, a part holding x is followed by \r\n--B and its content is just x. The first
  // boundary has no such line break before it.
  const std::string delimiter = "\r\n--" + *boundary;
  if (!body.starts_with(first)) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t pos = first.size();
  while (true) {
    auto headEnd = body.find("\r\n\r\n", pos);
    auto next = body.find(delimiter, pos);
    // Each part, the last included, must be followed by a delimiter, so a truncated body is
    // rejected.
    if (next == std::string::npos) return std::nullopt;
    FormPart part;
    std::size_t contentStart = pos;
    // A part without header lines starts right with its content.
    if (headEnd != std::string::npos && headEnd <= next) {
      std::string_view head(body.data() + pos, headEnd - pos);
      while (!head.empty()) {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        // The head was cut before the blank line, so its last line has no line break and ends the
        // loop.
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
      }
      contentStart = headEnd + 4;
    }
    for (const auto& [k, v] : part.headers) {
      // The header name is compared exactly, including case. A part without this header keeps an
      // empty name and is still returned.
      if (k == "Content-Disposition") {
        part.name = headerParam(v, "name").value_or("");
        part.fileName = headerParam(v, "filename").value_or("");
      }
    }
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(part));
    pos = next + delimiter.size();
    // The closing boundary must end in --\r\n and be the very end of the body. Trailing bytes, or
    // a missing final line break, fall through to the next check and are rejected.
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
  }
}

FakePlatform::FakePlatform(std::string apiKey) : apiKey_(std::move(apiKey)) {
  // The handler captures this, so the object must stay at one address while the server runs.
  server_ = std::make_unique<RawHttpServer>([this](const WireRequest& r) { return handle(r); });
}

// The server is stopped while the stores and the mutex still exist, because its handler uses them.
FakePlatform::~FakePlatform() { server_->stop(); }

std::string FakePlatform::url() const { return server_->url(); }

config::Config FakePlatform::config() const {
  config::Config cfg;
  cfg.Version = "1.0";
  cfg.ServerURL = url();
  cfg.APIKey = apiKey_;
  return cfg;
}

void FakePlatform::addWorkspace(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  workspaces_.emplace_back(id, name);
}

void FakePlatform::putFile(const std::string& workspaceID, const std::string& remoteName,
                           std::string content) {
  std::lock_guard lock(mu_);
  auto& f = store_[workspaceID][remoteName];
  // Only a new name takes a fresh ID; overwriting keeps the old one. A name that was removed and
  // put again gets a new ID.
  if (f.id.empty()) f.id = "obj-" + std::to_string(nextObjectID_++);
  f.content = std::move(content);
}

void FakePlatform::removeFile(const std::string& workspaceID, const std::string& remoteName) {
  std::lock_guard lock(mu_);
  store_[workspaceID].erase(remoteName);
}

std::optional<std::string> FakePlatform::file(const std::string& workspaceID,
                                              const std::string& remoteName) const {
  std::lock_guard lock(mu_);
  auto ws = store_.find(workspaceID);
  if (ws == store_.end()) return std::nullopt;
  auto f = ws->second.find(remoteName);
  if (f == ws->second.end()) return std::nullopt;
  return f->second.content;
}

std::map<std::string, std::string> FakePlatform::files(const std::string& workspaceID) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // Looking up with find keeps a mere query from creating an entry for an unknown workspace, which
  // gives an empty map.
  if (auto ws = store_.find(workspaceID); ws != store_.end()) {
    for (const auto& [name, f] : ws->second) out[name] = f.content;
  }
  return out;
}

void FakePlatform::sendETags() {
  std::lock_guard lock(mu_);
  etags_ = true;
}

// n starts at 1 and counts all requests of the route since construction, including those before
// this call: after two uploads, n = 3 means the next one.
void FakePlatform::answerNth(Route route, int n, Answer answer) {
  std::lock_guard lock(mu_);
  nth_[{route, n}] = std::move(answer);
}

// The answers are used up in order, one for each request for that name, and then the normal
// handling resumes. A second call for the same name replaces what was left.
void FakePlatform::answerFor(Route route, const std::string& remoteName,
                             std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  byName_[{route, remoteName}] = std::move(answers);
}

// Holds for the rest of the object's life; only an answer set by answerNth goes before it.
void FakePlatform::answerAll(Route route, Answer answer) {
  std::lock_guard lock(mu_);
  all_[route] = std::move(answer);
}

void FakePlatform::failNth(Route route, int n, int status, std::string body) {
  answerNth(route, n, Answer::text(status, std::move(body)));
}

// Affects tasks submitted from now on, since each task copies the script when it is submitted.
void FakePlatform::setTaskScript(TaskScript script) {
  std::lock_guard lock(mu_);
  taskScript_ = std::move(script);
}

std::vector<std::string> FakePlatform::submittedParameters() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : tasks_) out.push_back(t.parametersJson);
  return out;
}

std::vector<WireRequest> FakePlatform::requests() const { return server_->requests(); }

std::vector<WireRequest> FakePlatform::requests(Route route) const {
  std::vector<WireRequest> out;
  for (auto& r : server_->requests()) {
    if (routeOf(r) == route) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakePlatform::connectionCount() const { return server_->connectionCount(); }

Route FakePlatform::routeOf(const WireRequest& req) {
  const std::string& p = req.path;
  if (p == "/workspaces") return Route::Workspaces;
  if (p == "/storage/list") return Route::List;
  if (p == "/storage/download") return Route::Download;
  if (p == "/storage/upload") return Route::Upload;
  if (p == "/storage/delete") return Route::Delete;
  // Must come before the /task/ prefix test, which would otherwise take "submit" for a task ID.
  if (p == "/task/submit") return Route::Submit;
  if (p.starts_with("/task/")) {
    std::string_view rest = std::string_view(p).substr(6);
    if (rest.find('/') == std::string_view::npos) return Route::Task;
    // The first slash must be the one of /logs, so the ID is a single segment: in "task-1/logs" it
    // stands at 6 = 11 - 5. A path such as /task/a/b/logs is Route::Other.
    if (rest.ends_with("/logs") && rest.find('/') == rest.size() - 5) return Route::TaskLogs;
  }
  return Route::Other;
}

// Precedence is the answer for the nth request, the one for the whole route, the one for the name,
// then the key check and the stores. Scripted answers therefore reach requests with a wrong key
// too, and they change no stored data: an upload given a scripted success stores nothing.
Answer FakePlatform::handle(const WireRequest& req) {
  Route route = routeOf(req);
  std::lock_guard lock(mu_);
  // Counted before anything is decided, so scripted and refused requests advance n as well.
  int n = ++counts_[route];
  if (auto it = nth_.find({route, n}); it != nth_.end()) return it->second;
  if (auto it = all_.find(route); it != all_.end()) return it->second;
  if (!byName_.empty()) {
    std::string name = req.queryValue(route == Route::List ? "prefix" : "filename");
    // An upload carries its remote name in the form part "filename", not in the query, so the body
    // has to be parsed to find it.
    if (route == Route::Upload) {
      if (auto parts = parseMultipart(req.header("Content-Type"), req.body)) {
        for (const auto& p : *parts) {
          if (p.name == "filename") name = p.content;
        }
      }
    }
    // A list that is used up stays in the map, so its being empty must be checked before front()
    // is called.
    if (auto it = byName_.find({route, name}); it != byName_.end() && !it->second.empty()) {
      Answer a = it->second.front();
      it->second.erase(it->second.begin());
      return a;
    }
  }
  if (req.header("Authorization") != "ApiKey " + apiKey_) {
    return errorAnswer(401, "invalid api key");
  }
  return serve(req, route);
}

Answer FakePlatform::taskJson(const Task& t, const std::string& status) {
  // The parameters were stored as text and are parsed again here, so that they appear in the
  // answer as JSON and not as a quoted string.
  auto params = support::parseJson(t.parametersJson);
  JsonValue v = JsonValue::makeObject({{"id", JsonValue::makeString(t.id)},
                                       {"engineType", JsonValue::makeString("QUORVANE")},
                                       {"status", JsonValue::makeString(status)},
                                       {"parameters", params ? *params : JsonValue::null()}});
  if (status == "FAILED") v.set("failureReason", JsonValue::makeString(t.script.failureReason));
  return jsonAnswer(v);
}

Answer FakePlatform::serve(const WireRequest& req, Route route) {
  auto wantMethod = [&](const char* m) { return req.method == m; };
  switch (route) {
    case Route::Workspaces: {
      if (!wantMethod("GET")) return errorAnswer(405, "method not allowed");
      JsonValue items = JsonValue::makeArray();
      for (const auto& [id, name] : workspaces_) {
        items.array.push_back(JsonValue::makeObject(
            {{"id", JsonValue::makeString(id)}, {"name", JsonValue::makeString(name)}}));
      }
      // The workspace added first is the default; without workspaces the ID is empty.
      std::string def = workspaces_.empty() ? "" : workspaces_.front().first;
      return jsonAnswer(
          JsonValue::makeObject({{"items", items}, {"defaultId", JsonValue::makeString(def)}}));
    }
    case Route::Submit: {
      if (!wantMethod("POST")) return errorAnswer(405, "method not allowed");
      auto doc = support::parseJson(req.body);
      if (!doc || !doc->isObject()) return errorAnswer(400, "invalid JSON body");
      const JsonValue* engine = doc->find("engineType");
      const JsonValue* params = doc->find("parameters");
      if (engine == nullptr || !engine->isString() || engine->str != "QUORVANE") {
        return errorAnswer(400, "unsupported engineType");
      }
      Task t;
      // Tasks are only ever appended, so the size gives unique IDs: task-1, task-2 and so on.
      t.id = "task-" + std::to_string(tasks_.size() + 1);
      t.parametersJson = params != nullptr ? compact(*params) : "null";
      t.script = taskScript_;
      tasks_.push_back(t);
      // The answer to a submit is PENDING whatever the script says; the scripted statuses start
      // with the first poll.
      return taskJson(t, "PENDING");
    }
    case Route::Task:
    case Route::TaskLogs: {
      if (!wantMethod("GET")) return errorAnswer(405, "method not allowed");
      // Drops "/task/" (6 characters) and, for logs, "/logs" (5). The rest is decoded because a
      // client may percent-encode the ID in the path.
      std::string_view seg = std::string_view(req.path).substr(6);
      if (route == Route::TaskLogs) seg.remove_suffix(5);
      std::string id = net::percentDecode(seg);
      for (auto& t : tasks_) {
        if (t.id != id) continue;
        if (route == Route::Task) {
          const auto& st = t.script.statuses;
          // Each poll moves one status on and the last one repeats: with RUNNING, SUCCEEDED the
          // first poll gives RUNNING and all later ones SUCCEEDED.
          std::string status = st.empty() ? "" : st[std::min(t.statePolls, st.size() - 1)];
          ++t.statePolls;
          return taskJson(t, status);
        }
        ++t.logPolls;
        std::string content;
        // The log is cumulative: with chunks a and b the polls return "a", "ab" and then "ab"
        // again. updatedAt still grows by one with each poll, even when the content stays the
        // same.
        for (std::size_t i = 0; i < t.logPolls && i < t.script.logChunks.size(); ++i) {
          content += t.script.logChunks[i];
        }
        return jsonAnswer(JsonValue::makeObject(
            {{"taskId", JsonValue::makeString(t.id)},
             {"content", JsonValue::makeString(content)},
             {"updatedAt", JsonValue::makeInt(1700000000 + static_cast<int>(t.logPolls))}}));
      }
      return errorAnswer(404, "task not found");
    }
    case Route::Other:
      return errorAnswer(404, "not found");
    default:
      break;
  }

  // The file store of the workspace named by the request.
  std::string ws = req.header("X-Workspace-Id");
  // The request reports a missing header or query value as "<absent>", which sets it apart from an
  // empty one.
  if (ws == "<absent>") return errorAnswer(400, "missing X-Workspace-Id");
  // The workspace need not have been added with addWorkspace: an unknown ID simply starts with an
  // empty store.
  auto& files = store_[ws];
  switch (route) {
    case Route::List: {
      if (!wantMethod("GET")) return errorAnswer(405, "method not allowed");
      std::string prefix = req.queryValue("prefix");
      if (prefix == "<absent>") prefix.clear();
      JsonValue items = JsonValue::makeArray();
      for (const auto& [name, f] : files) {
        if (!name.starts_with(prefix)) continue;
        items.array.push_back(JsonValue::makeObject(
            {{"id", JsonValue::makeString(f.id)}, {"fileName", JsonValue::makeString(name)}}));
      }
      return jsonAnswer(JsonValue::makeObject({{"items", items}}));
    }
    case Route::Download: {
      if (!wantMethod("GET")) return errorAnswer(405, "method not allowed");
      auto it = files.find(req.queryValue("filename"));
      if (it == files.end()) return errorAnswer(404, "file not found");
      Answer a;
      if (etags_) {
        // The tag is the hash of the content inside quotes, so it changes exactly when the content
        // does. A request that names the current tag gets 304 with the tag and no body.
        const std::string etag = "\"" + support::sha256Hex(it->second.content) + "\"";
        a.headers.emplace_back("ETag", etag);
        if (req.header("If-None-Match") == etag) {
          a.status = 304;
          return a;
        }
      }
      a.body = it->second.content;
      a.headers.emplace_back("Content-Type", "application/octet-stream");
      return a;
    }
    case Route::Upload: {
      if (!wantMethod("POST")) return errorAnswer(405, "method not allowed");
      auto parts = parseMultipart(req.header("Content-Type"), req.body);
      if (!parts) return errorAnswer(400, "malformed multipart body");
      const FormPart* filePart = nullptr;
      const FormPart* namePart = nullptr;
      // If a part name occurs twice, the last one wins.
      for (const auto& p : *parts) {
        if (p.name == "file") filePart = &p;
        if (p.name == "filename") namePart = &p;
      }
      // An empty file is accepted, an empty remote name is not. The store is touched only after
      // this check, so a refused upload leaves no entry behind.
      if (filePart == nullptr || namePart == nullptr || namePart->content.empty()) {
        return errorAnswer(400, "file and filename are required");
      }
      auto& f = files[namePart->content];
      if (f.id.empty()) f.id = "obj-" + std::to_string(nextObjectID_++);
      f.content = filePart->content;
      return jsonAnswer(JsonValue::makeObject({{"id", JsonValue::makeString(f.id)}}));
    }
    case Route::Delete: {
      if (!wantMethod("POST")) return errorAnswer(405, "method not allowed");
      // Deleting a name that is not stored succeeds: the name is gone either way.
      files.erase(req.queryValue("filename"));
      return jsonAnswer(JsonValue::makeObject({{"ok", JsonValue::makeBool(true)}}));
    }
    default:
      return errorAnswer(404, "not found");
  }
}

// The key is fixed, so a FakePlatform used with this client must be built with the same one or it
// answers 401. Failure to create the client is thrown, which spares callers a check.
api::ApiClient apiClientFor(const std::string& url, const std::string& workspaceID) {
  config::Config c;
  c.ServerURL = url;
  c.APIKey = "test-key";
  static const testing::MapEnv noEnv;  // no proxies, the system's certificates
  net::HttpOptions options;
  options.connectTimeout = std::chrono::seconds(30);
  options.stallTimeout = std::chrono::seconds(30);
  options.sleep = [](std::chrono::milliseconds) {};  // retries wait no time in tests
  auto client = api::newAPIClient(c, workspaceID, std::move(options), noEnv);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

}  // namespace quorvane::testing
