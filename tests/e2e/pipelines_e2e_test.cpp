// run, watch and tasks as scripts use them, through the built binary against the devserver
// binary: exit statuses that tell the endings apart, a following that outlasts a stopped
// server, questions answered beforehand, the journal of submitted tasks, and --json events
// parsed against their schema.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/devserver_process.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The devserver with its data and a HOME whose configuration points at it; restarted on the
// same port, so that a command running meanwhile finds it again.
class Platform {
 public:
  explicit Platform(std::string taskSeconds = "2") : taskSeconds_(std::move(taskSeconds)) {
    start();
    key_ = devServerApiKey(QUORVANE_DEVSERVER_BINARY, dir_ / "data");
    workspace_ = server_->defaultWorkspace();
    pointAt(server_->url());
  }
  void start() {
    std::vector<std::string> extra{"--task-seconds", taskSeconds_};
    if (port_ != 0) {
      extra.insert(extra.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
    }
    server_.reset();
    server_ = std::make_unique<DevServerProcess>(QUORVANE_DEVSERVER_BINARY, dir_ / "data",
                                                 dir_ / "server.log", extra);
    port_ = server_->port();
  }
  void kill() { server_->kill(); }
  void pointAt(const std::string& url) {
    dir_.write("home/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                 url + "\",\n  \"api_key\": \"" + key_ + "\"\n}");
    fs::permissions(dir_ / "home/.quorvane/config.json",
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  ToolResult quorvane(ToolRun run) const {
    const char* path = std::getenv("PATH");
    run.cwd = dir_ / run.cwd;
    run.home = dir_ / "home";
    run.env.emplace("QUORVANE_NO_UPDATE_CHECK", "1");
    run.env.emplace("PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : ""));
    return runTool(run);
  }
  ToolResult quorvane(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::string cwd = "ws") const {
    return quorvane({.args = std::move(args), .cwd = std::move(cwd), .env = std::move(env)});
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers headers() const {
    return {{"Authorization", "ApiKey " + key_}, {"X-Workspace-Id", workspace_}};
  }
  void upload(const std::string& name, const std::string& content) const {
    httplib::MultipartFormDataItems items{{"file", content, "f", "application/octet-stream"},
                                          {"filename", name, "", ""}};
    auto r = client().Post("/storage/upload", headers(), items);
    if (!r || r->status != 200) throw std::runtime_error("upload " + name + " failed");
  }
  // The whole log of task `id` as the platform shows it now.
  std::string log(const std::string& id) const {
    auto r = client().Get("/task/" + id + "/logs", headers());
    if (!r || r->status != 200) throw std::runtime_error("log of " + id + " failed");
    return nlohmann::json::parse(r->body)["content"];
  }
  void cancel(const std::string& id) const {
    auto r = client().Post("/task/" + id + "/cancel", headers(), "", "application/json");
    if (!r || r->status != 200) throw std::runtime_error("cancel " + id + " failed");
  }
  // A workspace "ws" made by init, with the scenario "s1".
  void init() {
    upload("/models/scenarios/s1.scen.m", R"({"statsFilters":["a"]})");
    auto r = quorvane({"init", workspace_, "ws"}, {}, ".");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const TempDir& dir() const { return dir_; }
  const std::string& workspace() const { return workspace_; }

 private:
  TempDir dir_;
  std::string taskSeconds_;
  int port_ = 0;
  std::unique_ptr<DevServerProcess> server_;
  std::string key_;
  std::string workspace_;
};

// The task ID of the submission line in `out`.
std::string submittedID(const std::string& out) {
  const std::string mark = "任务已提交，ID = ";
  auto at = out.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(PipelinesE2eTest, ExitStatusesTellTheEndingsApart) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init());
  // Completed, then failed: the scenario file is missing.
  auto r = p.quorvane({"run", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = p.quorvane({"run", "missing"});
  EXPECT_EQ(r.status, 1);
  // The missing scenario is named before the submission, the failure after the following.
  EXPECT_EQ(r.err,
            "场景 missing 不存在，运行 quorvane scenarios 查看全部场景\nrun 失败: 任务失败\n");
  EXPECT_TRUE(contains(r.out, "失败原因: scenario file /models/scenarios/missing.scen.m not found"))
      << r.out;

  // Cancelled: submitted without following, cancelled on the platform, then watched.
  Platform slow("600");
  ASSERT_NO_FATAL_FAILURE(slow.init());
  r = slow.quorvane({"run", "--detach", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = submittedID(r.out);
  EXPECT_EQ(r.out, "提交Quorvane仿真任务，场景: s1 ...\n任务已提交，ID = " + id + "\n");
  slow.cancel(id);
  r = slow.quorvane({"watch"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "跟踪任务，ID = " + id + "\n\n任务 " + id + " 状态: CANCELLED\n\n任务 " + id +
                       " 已被取消。\n");
  EXPECT_EQ(r.err, "watch 失败: 任务被取消\n");

  // A status the tool does not know, from a platform of the test's own.
  httplib::Server odd;
  odd.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"t1","status":"Paused"})", "application/json");
  });
  const int port = odd.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { odd.listen_after_bind(); });
  slow.pointAt("http://127.0.0.1:" + std::to_string(port));
  r = slow.quorvane({"watch", "t1"});
  odd.stop();
  serving.join();
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "跟踪任务，ID = t1\n\n任务 t1 状态: PAUSED\n\n任务 t1 状态未知: Paused\n");
  EXPECT_EQ(r.err, "watch 失败: 未知任务状态\n");
}

// The devserver stopped for 20 s while a task runs and started again: the following goes on,
// says when contact was lost and when it is back, and prints the log whole and once. Stopped
// for good, the following ends after its patience with the lost-contact status and says how to
// take the task up again.
TEST(PipelinesE2eTest, FollowingOutlastsAStoppedPlatform) {
  Platform p("30");
  ASSERT_NO_FATAL_FAILURE(p.init());
  bool stopped = false;
  auto r = p.quorvane({.args = {"run", "s1"},
                       .cwd = "ws",
                       .output = [&](const std::string& out, const std::string&) {
                         if (stopped || !contains(out, "状态: RUNNING\n")) return;
                         stopped = true;
                         p.kill();
                         std::this_thread::sleep_for(std::chrono::seconds(20));
                         p.start();
                       }});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string id = submittedID(r.out);
  EXPECT_TRUE(contains(r.err, "与平台失去联系: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("将继续重试，最多 600 秒。\n已恢复与平台的联系。\n")) << r.err;
  // Without its status lines, the output is the submission, the whole log once, the end.
  std::string shown = r.out;
  for (const std::string status : {"PENDING", "RUNNING", "COMPLETED"}) {
    const std::string line = "\n任务 " + id + " 状态: " + status + "\n";
    if (auto at = shown.find(line); at != std::string::npos) shown.erase(at, line.size());
  }
  EXPECT_EQ(shown, "提交Quorvane仿真任务，场景: s1 ...\n任务已提交，ID = " + id + "\n" + p.log(id) +
                       "\n任务 " + id + " 已完成。\n");

  stopped = false;
  r = p.quorvane({.args = {"run", "s1"},
                  .cwd = "ws",
                  .env = {{"QUORVANE_FOLLOW_PATIENCE", "3"}},
                  .output = [&](const std::string& out, const std::string&) {
                    if (stopped || !contains(out, "任务已提交")) return;
                    stopped = true;
                    p.kill();
                  }});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(r.status, 8);
  const std::string lost = submittedID(r.out);
  EXPECT_TRUE(r.err.starts_with("与平台失去联系: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "将继续重试，最多 3 秒。\n任务 " + lost +
                                  " 仍在平台上继续；可以用 quorvane watch " + lost +
                                  " 继续跟踪。\nrun 失败: 获取任务状态失败: "))
      << r.err;
}

// --push and --no-push answer the question, --duration sets the task's duration, and the
// journal lists each submission with the outcome a following saw.
TEST(PipelinesE2eTest, ScriptsMeetNoQuestion) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init());
  p.dir().write("ws/pycodes/m.py", "x = 1\n");
  auto r = p.quorvane({"run", "--no-push", "--duration", "42", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("检测到本地有修改/新增 1 个文件，删除 0 个文件。\n"
                        "继续使用服务器上次同步的代码运行仿真。\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "simulating 42 s of model time\n")) << r.out;
  const std::string first = submittedID(r.out);
  r = p.quorvane({"run", "--push", "--detach", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("检测到本地有修改/新增 1 个文件，删除 0 个文件。\n"
                        "即将上传 1 个文件，删除 0 个文件。\n"))
      << r.out;
  const std::string second = submittedID(r.out);
  r = p.quorvane({"status"});
  EXPECT_EQ(r.out, "没有检测到本地修改。\n");

  r = p.quorvane({"tasks"});
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  ASSERT_EQ(listed.size(), 2u) << r.out;
  EXPECT_TRUE(listed[0].ends_with("  " + second + "  s1  -")) << listed[0];
  EXPECT_TRUE(listed[1].ends_with("  " + first + "  s1  COMPLETED")) << listed[1];
  r = p.quorvane({"watch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("跟踪任务，ID = " + second + "\n")) << r.out;
  r = p.quorvane({"tasks", "-n", "1"});
  EXPECT_TRUE(r.out.ends_with("  " + second + "  s1  COMPLETED\n")) << r.out;
}

// The fields each event type carries besides "type" and "v", with their JSON types.
const std::map<std::string, std::map<std::string, nlohmann::json::value_t>>& schema() {
  using T = nlohmann::json::value_t;
  static const std::map<std::string, std::map<std::string, T>> types{
      {"plan", {{"uploads", T::number_unsigned}, {"deletes", T::number_unsigned}}},
      {"upload", {{"path", T::string}}},
      {"delete", {{"path", T::string}}},
      {"download", {{"path", T::string}}},
      {"backup", {{"path", T::string}, {"backup", T::string}}},
      {"pending", {{"code", T::string}, {"path", T::string}}},
      {"differs", {{"code", T::string}, {"path", T::string}}},
      {"submitted", {{"id", T::string}, {"scenario", T::string}}},
      {"watching", {{"id", T::string}}},
      {"status", {{"id", T::string}, {"status", T::string}}},
      {"log", {{"id", T::string}, {"text", T::string}}},
      {"contact", {{"id", T::string}, {"state", T::string}}},
      {"finished", {{"id", T::string}, {"status", T::string}, {"failureReason", T::string}}},
      {"task",
       {{"id", T::string},
        {"scenario", T::string},
        {"submitted", T::number_unsigned},
        {"outcome", T::string},
        {"ended", T::number_unsigned}}},
      {"workspace", {{"id", T::string}, {"name", T::string}, {"current", T::boolean}}},
      {"scenario", {{"name", T::string}}},
      {"error", {{"message", T::string}}},
      {"done", {{"command", T::string}, {"exit", T::number_unsigned}}},
  };
  return types;
}

// The events of a --json run, each checked against the schema; the last one must be "done"
// with the exit status.
std::vector<nlohmann::json> events(const ToolResult& r) {
  std::vector<nlohmann::json> all;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << line;
    if (!e.is_object()) continue;
    EXPECT_EQ(e.value("v", 0), 1) << line;
    const std::string type = e.value("type", "");
    auto it = schema().find(type);
    EXPECT_NE(it, schema().end()) << line;
    if (it == schema().end()) continue;
    for (const auto& [name, kind] : it->second) {
      const bool number = kind == nlohmann::json::value_t::number_unsigned;
      EXPECT_TRUE(e.contains(name) &&
                  (number ? e[name].is_number_integer() : e[name].type() == kind))
          << name << " in " << line;
    }
    all.push_back(std::move(e));
  }
  EXPECT_FALSE(all.empty()) << r.out;
  if (!all.empty()) {
    EXPECT_EQ(all.back()["type"], "done");
    EXPECT_EQ(all.back()["exit"], r.status);
  }
  return all;
}

std::vector<std::string> typesOf(const std::vector<nlohmann::json>& all) {
  std::vector<std::string> types;
  for (const auto& e : all) types.push_back(e["type"]);
  return types;
}

TEST(PipelinesE2eTest, JsonEventsFollowOneSchema) {
  Platform p;
  p.upload("/models/pycodes/lib.py", "y = 2\n");
  ASSERT_NO_FATAL_FAILURE(p.init());
  // init's download of the Python file.
  auto r = p.quorvane({"init", "--json", p.workspace(), "ws2"}, {}, ".");
  auto all = events(r);
  EXPECT_EQ(typesOf(all), (std::vector<std::string>{"download", "done"})) << r.out;
  EXPECT_EQ(all[0]["path"], "pycodes/lib.py");

  p.dir().write("ws/pycodes/m.py", "x = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> types;  // the first and the last types, or all of them
  } cases[] = {
      {{"status", "--json"}, {"pending", "done"}},
      {{"diff", "--json", "--name-only"}, {"differs", "done"}},
      {{"run", "--json", "s1"}, {"error", "done"}},
      {{"push", "--json"}, {"plan", "upload", "done"}},
      {{"run", "--json", "s1"}, {"submitted", "finished", "done"}},
      {{"watch", "--json"}, {"watching", "finished", "done"}},
      {{"tasks", "--json", "-n", "1"}, {"task", "done"}},
      {{"workspaces", "--json"}, {"workspace", "done"}},
      {{"scenarios", "--json"}, {"scenario", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    r = p.quorvane(c.args);
    const auto stream = events(r);
    auto types = typesOf(stream);
    if (types.size() > c.types.size()) {
      // A following: its first event, the end of the task and "done"; its statuses and log
      // pieces between them come as the polls happen to see them.
      std::string log;
      for (const auto& e : stream) {
        if (e["type"] == "log") log += e["text"];
      }
      EXPECT_EQ(log, p.log(stream[0]["id"]));
      types.erase(types.begin() + 1, types.end() - 2);
    }
    EXPECT_EQ(types, c.types) << r.out;
    if (types[0] == "error") {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(stream[0]["message"], "有本地改动，是否先 push 需要用 --push 或 --no-push 说明");
    }
  }

  // A pull that backs up a local change and downloads the platform's version.
  p.dir().write("ws/pycodes/lib.py", "local\n");
  p.upload("/models/pycodes/lib.py", "remote\n");
  r = p.quorvane({"pull", "--json"});
  all = events(r);
  ASSERT_EQ(typesOf(all), (std::vector<std::string>{"backup", "download", "done"})) << r.out;
  EXPECT_EQ(all[0]["path"], "pycodes/lib.py");
  EXPECT_EQ(all[0]["backup"], "pycodes/lib.py.local.bak");
}

}  // namespace
}  // namespace quorvane::testing
