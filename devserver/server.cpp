#include "server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <utility>
#include <vector>

#include "access.hpp"
#include "multipart.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"
#include "tasks.hpp"

namespace quorvane::devserver {

using support::JsonValue;

namespace {

// Whether the value of an "If-None-Match" header names `etag`: "*", or a comma-separated list
// of entity tags compared the weak way (a "W/" in front is not looked at), as for a GET.
bool tagListMatches(std::string_view list, std::string_view etag) {
  if (support::trimSpace(list) == "*") return true;
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    std::string tag = support::trimSpace(list.substr(from, comma - from));
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == etag) return true;
    from = comma + 1;
  }
  return false;
}

constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxLoggedPythonFiles = 200;
// Room for the multipart framing and the "filename" field around an upload's content.
constexpr std::size_t kUploadFraming = std::size_t{64} * 1024;
// Worker threads: each connection holds one while it is open (keep-alive included), so there
// are enough for several clients of 16 connections or 64 streams each besides a few slow ones.
constexpr std::size_t kWorkerThreads = 256;
// Connections the kernel queues before they are accepted. The HTTP library asks for 5, too few
// for a client opening many connections at once: the ones dropped are retried a second later.
constexpr int kListenBacklog = 1024;
constexpr int kKeepAliveSeconds = 2;

const char* kRemoteRoot = "/models/";
const char* kScenarioPrefix = "/models/scenarios/";
const char* kScenarioSuffix = ".scen.m";
const char* kPycodePrefix = "/models/pycodes/";

void sendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void sendJson(httplib::Response& res, const JsonValue& v) {
  auto body = support::writeJson(v, support::JsonStyle::Compact);
  if (!body) {
    sendText(res, 500, "cannot encode the answer: " + body.error().message());
    return;
  }
  res.status = 200;
  res.set_content(*body, "application/json");
}

void sendStoreError(httplib::Response& res, const support::Error& e) {
  sendText(res, 500, "storage failure: " + e.message());
}

JsonValue str(std::string s) { return JsonValue::makeString(std::move(s)); }

// Where an upload's form type is kept while its body is read as plain bytes.
constexpr const char* kFormTypeHeader = "X-Devserver-Form-Type";

// The HTTP library parses a multipart body as it arrives, and its parser drops the first part
// when the opening boundary line comes split across two reads (as it does behind a proxy, or
// with many streams sharing a connection's flow-control window). An upload's form is parsed
// here instead, once the body is whole: its content type moves to kFormTypeHeader (replacing
// any the client sent) so that the library keeps the body as it came. This runs before the
// body is read; the request is the library's own modifiable object, handed over as const.
void takeFormType(httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  req.headers.erase("Content-Type");
  req.headers.erase(kFormTypeHeader);
  req.headers.emplace(kFormTypeHeader, std::move(type));
}

// Request lines go to the log with control and non-ASCII bytes escaped, so a client cannot
// forge log lines.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string workspaceOf(const httplib::Request& req) {
  return req.get_header_value("X-Workspace-Id");
}

// The log lines of a task and whether it ends failed, worked out at submission from what the
// workspace holds then. Nothing of the uploaded files is run; their names are only listed.
struct Plan {
  std::vector<std::string> lines;
  std::string failureReason;
};

std::string durationText(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Int) return std::to_string(v.i);
  if (v.kind == JsonValue::Kind::Uint) return std::to_string(v.u);
  return support::formatJsonDouble(v.d);
}

}  // namespace

std::optional<std::string> remoteNameProblem(std::string_view name) {
  if (name.empty()) return "missing filename";
  if (name.size() > kMaxNameBytes) return "filename longer than 4096 bytes";
  if (name.find('\0') != std::string_view::npos) return "filename holds a NUL byte";
  if (!startsWith(name, kRemoteRoot)) return "filename must start with /models/";
  if (!support::isValidUtf8(name)) return "filename is not valid UTF-8";
  std::string_view rest = name.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return "filename holds an empty segment";
    if (seg == "." || seg == "..") return "filename holds a . or .. segment";
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return std::nullopt;
}

DevServer::DevServer(Store& store, std::string apiKey, ServerOptions options)
    : store_(store),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)),
      headerDeadline_(options_.headerTimeout, std::chrono::seconds(kKeepAliveSeconds)) {
  installRoutes();
}

support::Result<int> DevServer::bind() {
  // The library's default also sets SO_REUSEPORT, with which a second server on a port in use
  // starts without a word and the kernel splits the connections between the two. Only
  // SO_REUSEADDR (a restart need not wait for old connections to time out).
  // Only the listening socket is made with these options; remember it to lengthen its queue.
  http_.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  int port = options_.port;
  if (port == 0) {
    port = http_.bind_to_any_port(options_.host);
    if (port <= 0) return support::fail("cannot listen on " + options_.host + ":0");
  } else if (!http_.bind_to_port(options_.host, port)) {
    return support::fail("cannot listen on " + options_.host + ":" + std::to_string(port));
  }
  // Listening again on the bound socket only sets a longer queue.
  if (listenFd_ >= 0 && ::listen(listenFd_, kListenBacklog) != 0) {
    return support::fail("cannot listen on " + options_.host + ":" + std::to_string(port) + ": " +
                         std::strerror(errno));
  }
  boundPort_ = port;
  return port;
}

void DevServer::serve() {
  headerDeadline_.start();
  http_.listen_after_bind();
  headerDeadline_.stop();
}

void DevServer::stop() { http_.stop(); }

std::int64_t DevServer::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DevServer::baseUrl(const httplib::Request& req) const {
  // The Host header names the address the client reached us by; use it only when it is a
  // plain host[:port], else fall back to the bound address.
  std::string host = req.get_header_value("Host");
  bool plain = !host.empty() && host.size() <= 255;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    plain = plain && ok;
  }
  if (!plain) host = options_.host + ":" + std::to_string(boundPort_);
  return "http://" + host;
}

void DevServer::installRoutes() {
  http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  http_.set_tcp_nodelay(true);
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  // One client command makes its requests over one connection; do not make it reconnect.
  http_.set_keep_alive_max_count(100000);
  http_.set_payload_max_length(options_.maxUploadBytes + kUploadFraming);

  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    headerDeadline_.answered(req.remote_addr, req.remote_port);
    std::string line =
        printable(req.method) + " " + printable(req.path) + " " + std::to_string(res.status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });

  http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* text = res.status == 404   ? "not found"
                       : res.status == 413 ? "request body too large"
                       : res.status == 400 ? "bad request"
                                           : "request failed";
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  });

  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        sendText(res, 500, "internal error");
      });

  // Access control runs before the body is read: the update document and download page are
  // public, everything else needs the API key, and storage and task requests a known workspace.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    headerDeadline_.headerDone(req.remote_addr, req.remote_port);
    if (req.path == "/quorvane-cli" || startsWith(req.path, "/quorvane-cli/")) return R::Unhandled;
    // The body of a refused request stays unread, so the connection must not be reused.
    auto refuse = [&](int status, const std::string& text) {
      sendText(res, status, text);
      res.set_header("Connection", "close");
      return R::Handled;
    };
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "ApiKey ";
    if (!startsWith(auth, kScheme) || !apiKeyMatches(auth.substr(kScheme.size()), apiKey_)) {
      res.set_header("WWW-Authenticate", "ApiKey");
      return refuse(401, "missing or invalid API key");
    }
    if (startsWith(req.path, "/storage/") || startsWith(req.path, "/task/")) {
      const std::string ws = workspaceOf(req);
      if (ws.empty()) return refuse(400, "missing X-Workspace-Id header");
      auto exists = store_.workspaceExists(ws);
      if (!exists) return refuse(500, "storage failure: " + exists.error().message());
      if (!*exists) return refuse(404, "workspace not found");
    }
    if (req.path == "/storage/upload") takeFormType(const_cast<httplib::Request&>(req));
    return R::Unhandled;
  });

  auto bindTo = [this](void (DevServer::*fn)(const httplib::Request&, httplib::Response&)) {
    return
        [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  http_.Get("/workspaces", bindTo(&DevServer::getWorkspaces));
  http_.Get("/storage/list", bindTo(&DevServer::listStorage));
  http_.Get("/storage/download", bindTo(&DevServer::download));
  http_.Post("/storage/upload", bindTo(&DevServer::upload));
  http_.Post("/storage/delete", bindTo(&DevServer::deleteStored));
  http_.Post("/task/submit", bindTo(&DevServer::submitTask));
  http_.Get(R"(/task/([^/]+))", bindTo(&DevServer::getTask));
  http_.Get(R"(/task/([^/]+)/logs)", bindTo(&DevServer::getTaskLog));
  http_.Post(R"(/task/([^/]+)/cancel)", bindTo(&DevServer::cancelTask));

  http_.Get("/quorvane-cli/latest.json",
            [this](const httplib::Request& req, httplib::Response& res) {
              const std::string& v = options_.latestVersion;
              sendJson(res, JsonValue::makeObject({
                                {"latest", str(v)},
                                {"url", str(baseUrl(req) + "/quorvane-cli/")},
                                {"message", str("quorvane " + v + " from the local devserver")},
                            }));
            });
  auto page = [this](const httplib::Request&, httplib::Response& res) {
    const std::string v = htmlEscape(options_.latestVersion);
    res.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>quorvane " + v +
                        "</title></head>\n<body><h1>quorvane " + v +
                        "</h1>\n<p>The latest version of the quorvane command-line tool is " + v +
                        ". Build it from the source repository: <code>scripts/build</code> yields "
                        "<code>build/quorvane</code>.</p>\n</body></html>\n",
                    "text/html; charset=utf-8");
  };
  http_.Get("/quorvane-cli/", page);
  http_.Get("/quorvane-cli", page);
}

void DevServer::getWorkspaces(const httplib::Request&, httplib::Response& res) {
  auto rows = store_.listWorkspaces();
  if (!rows) return sendStoreError(res, rows.error());
  std::vector<JsonValue> items;
  for (const auto& w : *rows) {
    items.push_back(JsonValue::makeObject({{"id", str(w.id)}, {"name", str(w.name)}}));
  }
  sendJson(res, JsonValue::makeObject({
                    {"items", JsonValue::makeArray(std::move(items))},
                    {"defaultId", rows->empty() ? JsonValue::null() : str(rows->front().id)},
                }));
}

void DevServer::listStorage(const httplib::Request& req, httplib::Response& res) {
  auto files = store_.listFiles(workspaceOf(req), req.get_param_value("prefix"));
  if (!files) return sendStoreError(res, files.error());
  std::vector<JsonValue> items;
  for (const auto& f : *files) {
    items.push_back(JsonValue::makeObject({{"id", str(f.id)}, {"fileName", str(f.name)}}));
  }
  sendJson(res, JsonValue::makeObject({{"items", JsonValue::makeArray(std::move(items))}}));
}

void DevServer::download(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.get_param_value("filename");
  if (auto problem = remoteNameProblem(name)) return sendText(res, 400, *problem);
  auto content = store_.readFile(workspaceOf(req), name);
  if (!content) return sendStoreError(res, content.error());
  const std::optional<std::string>& found = *content;
  if (!found) return sendText(res, 404, "file not found");
  // A strong tag of the exact bytes, so that a client holding them is answered without them.
  const std::string etag = "\"" + support::sha256Hex(*found) + "\"";
  res.set_header("ETag", etag);
  if (req.has_header("If-None-Match") &&
      tagListMatches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(*found, "application/octet-stream");
}

void DevServer::upload(const httplib::Request& req, httplib::Response& res) {
  auto boundary = formBoundary(req.get_header_value(kFormTypeHeader));
  if (!boundary) return sendText(res, 400, "expected multipart/form-data");
  auto form = parseForm(req.body, *boundary);
  if (!form) return sendText(res, 400, "bad request");
  auto file = form->find("file");
  if (file == form->end()) return sendText(res, 400, "missing form field \"file\"");
  auto filename = form->find("filename");
  if (filename == form->end()) return sendText(res, 400, "missing form field \"filename\"");
  const std::string name(filename->second.content);
  if (auto problem = remoteNameProblem(name)) return sendText(res, 400, *problem);
  // A view into the body: the content may be hundreds of MiB.
  const std::string_view content = file->second.content;
  if (content.size() > options_.maxUploadBytes) {
    return sendText(res, 413,
                    "file larger than " + std::to_string(options_.maxUploadBytes) + " bytes");
  }
  auto row = store_.putFile(workspaceOf(req), name, content, nowMs());
  if (!row) return sendStoreError(res, row.error());
  sendJson(res, JsonValue::makeObject({{"id", str(row->id)},
                                       {"fileName", str(row->name)},
                                       {"size", JsonValue::makeInt(row->size)}}));
}

// Deleting a name that is not stored answers 200 as well ("deleted": false): the caller wants
// the name gone, and it is.
void DevServer::deleteStored(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.get_param_value("filename");
  if (auto problem = remoteNameProblem(name)) return sendText(res, 400, *problem);
  auto deleted = store_.deleteFile(workspaceOf(req), name);
  if (!deleted) return sendStoreError(res, deleted.error());
  sendJson(res, JsonValue::makeObject(
                    {{"fileName", str(name)}, {"deleted", JsonValue::makeBool(*deleted)}}));
}

namespace {

// A task as the API shows it at one moment.
struct TaskView {
  JsonValue record;        // the task record of GET /task/ID
  std::string status;      // PENDING, RUNNING, COMPLETED, FAILED or CANCELLED
  std::string log;         // the log lines visible so far
  std::int64_t updatedAt;  // seconds since 1970 of the last log change
};

TaskView taskView(const TaskRow& t, std::int64_t now) {
  auto plan = support::parseJson(t.planJson);
  std::size_t lines = plan && plan->isArray() ? plan->array.size() : 0;
  TaskProgress p = taskProgress(
      {t.submittedMs, t.durationMs, t.cancelledMs, lines, !t.failureReason.empty()}, now);
  TaskView v;
  for (std::size_t i = 0; i < p.visibleLines; ++i) v.log += plan->array[i].str;
  v.updatedAt = p.updatedMs / 1000;
  v.status = p.status;
  auto params = support::parseJson(t.parametersJson);
  v.record = JsonValue::makeObject({
      {"id", str(t.id)},
      {"engineType", str(t.engineType)},
      {"status", str(p.status)},
      {"parameters", params ? *params : JsonValue::makeObject()},
      {"failureReason", str(p.status == "FAILED" ? t.failureReason : "")},
  });
  return v;
}

// A task submission that passed the checks of its body.
struct Submission {
  std::string engineType;
  JsonValue parameters;
  std::string scenarioName;
  const JsonValue* duration = nullptr;  // inside `parameters`, or nullptr
  std::vector<std::string> filters;
};

// The submission in `body`, or the text of the 400 answer that refuses it.
support::Result<Submission> parseSubmission(const std::string& body, const std::string& workspace) {
  auto doc = support::parseJson(body);
  if (!doc || !doc->isObject()) return support::fail("body must be a JSON object");
  const JsonValue* engine = doc->find("engineType");
  if (engine == nullptr || !engine->isString() || engine->str != "QUORVANE") {
    return support::fail("engineType must be \"QUORVANE\"");
  }
  const JsonValue* params = doc->find("parameters");
  if (params == nullptr || !params->isObject()) {
    return support::fail("parameters must be a JSON object");
  }
  Submission sub{engine->str, *params, "", nullptr, {}};
  const JsonValue* scenario = sub.parameters.find("scenarioName");
  if (scenario == nullptr || !scenario->isString() || scenario->str.empty()) {
    return support::fail("parameters.scenarioName must be a non-empty string");
  }
  sub.scenarioName = scenario->str;
  const JsonValue* ws = sub.parameters.find("workspace");
  if (ws != nullptr && (!ws->isString() || ws->str != workspace)) {
    return support::fail("parameters.workspace must equal the X-Workspace-Id header");
  }
  sub.duration = sub.parameters.find("duration");
  if (sub.duration != nullptr && !sub.duration->isNumber()) {
    return support::fail("parameters.duration must be a number");
  }
  if (const JsonValue* f = sub.parameters.find("stats:filters"); f != nullptr) {
    if (!f->isArray()) return support::fail("parameters.stats:filters must be an array");
    for (const auto& item : f->array) {
      if (!item.isString()) {
        return support::fail("parameters.stats:filters must hold strings only");
      }
      sub.filters.push_back(item.str);
    }
  }
  return sub;
}

// The log of task `id` for `sub`, worked out from what workspace `ws` of `store` holds now.
support::Result<Plan> planTask(Store& store, const std::string& ws, const std::string& id,
                               const Submission& sub) {
  const std::string scenarioFile = kScenarioPrefix + sub.scenarioName + kScenarioSuffix;
  Plan plan;
  plan.lines.push_back("task " + id + ": scenario " + sub.scenarioName + " in workspace " + ws +
                       "\n");
  TRY_ASSIGN(auto scenarioContent, store.readFile(ws, scenarioFile));
  if (!scenarioContent) {
    plan.failureReason = "scenario file " + scenarioFile + " not found";
    plan.lines.push_back(plan.failureReason + "\n");
    return plan;
  }
  plan.lines.push_back("loaded scenario file " + scenarioFile + " (" +
                       std::to_string(scenarioContent->size()) + " bytes)\n");
  std::string filterText;
  for (const auto& f : sub.filters) filterText += (filterText.empty() ? "" : ", ") + f;
  plan.lines.push_back("stats filters: " + (sub.filters.empty() ? "(none)" : filterText) + "\n");
  TRY_ASSIGN(auto files, store.listFiles(ws, kPycodePrefix));
  std::vector<std::string> python;
  for (const auto& f : files) {
    if (endsWith(f.name, ".py")) python.push_back(f.name);
  }
  plan.lines.push_back("python files: " + std::to_string(python.size()) + "\n");
  for (std::size_t i = 0; i < python.size() && i < kMaxLoggedPythonFiles; ++i) {
    plan.lines.push_back("using " + python[i] + "\n");
  }
  if (python.size() > kMaxLoggedPythonFiles) {
    plan.lines.push_back("... and " + std::to_string(python.size() - kMaxLoggedPythonFiles) +
                         " more python files\n");
  }
  if (sub.duration != nullptr) {
    plan.lines.push_back("simulating " + durationText(*sub.duration) + " s of model time\n");
  }
  plan.lines.emplace_back("simulation completed\n");
  return plan;
}

}  // namespace

void DevServer::submitTask(const httplib::Request& req, httplib::Response& res) {
  const std::string ws = workspaceOf(req);
  auto sub = parseSubmission(req.body, ws);
  if (!sub) return sendText(res, 400, sub.error().message());
  auto id = randomHex(16);
  if (!id) return sendText(res, 500, id.error().message());
  auto plan = planTask(store_, ws, *id, *sub);
  if (!plan) return sendStoreError(res, plan.error());

  std::vector<JsonValue> planJson;
  for (auto& line : plan->lines) planJson.push_back(str(std::move(line)));
  auto planText =
      support::writeJson(JsonValue::makeArray(std::move(planJson)), support::JsonStyle::Compact);
  auto paramsText = support::writeJson(sub->parameters, support::JsonStyle::Compact);
  if (!planText || !paramsText) return sendText(res, 400, "parameters cannot be stored");
  TaskRow task{*id,
               ws,
               sub->engineType,
               *paramsText,
               *planText,
               plan->failureReason,
               nowMs(),
               options_.taskMs,
               0};
  if (auto r = store_.insertTask(task); !r) return sendStoreError(res, r.error());
  sendJson(res, taskView(task, task.submittedMs).record);
}

void DevServer::getTask(const httplib::Request& req, httplib::Response& res) {
  auto task = store_.findTask(workspaceOf(req), req.matches[1].str());
  if (!task) return sendStoreError(res, task.error());
  const std::optional<TaskRow>& found = *task;
  if (!found) return sendText(res, 404, "task not found");
  sendJson(res, taskView(*found, nowMs()).record);
}

void DevServer::getTaskLog(const httplib::Request& req, httplib::Response& res) {
  auto task = store_.findTask(workspaceOf(req), req.matches[1].str());
  if (!task) return sendStoreError(res, task.error());
  const std::optional<TaskRow>& found = *task;
  if (!found) return sendText(res, 404, "task not found");
  TaskView view = taskView(*found, nowMs());
  sendJson(res, JsonValue::makeObject({{"taskId", str(found->id)},
                                       {"content", str(std::move(view.log))},
                                       {"updatedAt", JsonValue::makeInt(view.updatedAt)}}));
}

// Cancels a task that has not ended yet; a finished task answers 409.
void DevServer::cancelTask(const httplib::Request& req, httplib::Response& res) {
  const std::string ws = workspaceOf(req);
  const std::string id = req.matches[1].str();
  auto task = store_.findTask(ws, id);
  if (!task) return sendStoreError(res, task.error());
  const std::optional<TaskRow>& found = *task;
  if (!found) return sendText(res, 404, "task not found");
  const std::int64_t now = nowMs();
  if (isFinalStatus(taskView(*found, now).status)) {
    return sendText(res, 409, "task has already ended");
  }
  if (auto r = store_.cancelTask(ws, id, now); !r) return sendStoreError(res, r.error());
  auto updated = store_.findTask(ws, id);
  const std::optional<TaskRow>* row = updated ? &*updated : nullptr;
  if (row == nullptr || !*row) return sendText(res, 500, "task vanished");
  sendJson(res, taskView(**row, now).record);
}

}  // namespace quorvane::devserver
