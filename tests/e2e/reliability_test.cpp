// Reliability of push and pull through the built binary against the devserver binary: a server
// killed in the middle of a transfer and restarted on the same data, a command interrupted or
// killed, two commands at once, and many rounds of edits on both sides, must never lose content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/devserver_process.hpp"
#include "testing/link_proxy.hpp"
#include "testing/raw_http_server.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name -> content

constexpr std::string_view kTemp = ".quorvane-tmp-";
const std::string kBusy = "另一个 quorvane 命令正在使用此 Workspace，请等待它结束后再试: ";

constexpr auto kWait = std::chrono::seconds(30);

// Every regular file below `root` except the metadata directory, by "/"-separated relative path.
Files localFiles(const TempDir& dir, const std::string& root) {
  Files files;
  const fs::path base = dir / root;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), base).generic_string();
    if (rel == ".quorvane") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && !it->path().filename().string().starts_with(kTemp)) {
      files[rel] = dir.read(root + "/" + rel);
    }
  }
  return files;
}

// The tool's temporary files anywhere below `root`, the metadata directory included.
std::vector<std::string> tempFiles(const TempDir& dir, const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir / root)) {
    if (e.path().filename().string().starts_with(kTemp)) {
      found.push_back(fs::relative(e.path(), dir / root).generic_string());
    }
  }
  return found;
}

// Whether the stored state of `root` is missing or a JSON document with a "files" object.
bool stateParses(const TempDir& dir, const std::string& root) {
  const std::string rel = root + "/.quorvane/file_state.json";
  if (!dir.exists(rel)) return true;
  auto doc = nlohmann::json::parse(dir.read(rel), nullptr, false);
  return !doc.is_discarded() && doc.is_object() && doc["files"].is_object();
}

// Sends `signal` to a child process through a process file descriptor, which is opened while
// the child cannot have been reaped yet: a signal sent late finds it gone instead of reaching
// another process that took over its ID.
class ChildSignal {
 public:
  void attach(int pid) { fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
  void send(int signal) const {
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_.load(), signal, nullptr, 0);
  }
  ~ChildSignal() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::atomic<int> fd_{-1};
};

// The devserver with its data, log and a HOME whose configuration points at it. Restarting keeps
// the data directory and rewrites the configuration, since the new server gets a new port.
class Platform {
 public:
  // `extra`: further devserver options.
  explicit Platform(std::vector<std::string> extra = {}) : extra_(std::move(extra)) { start(); }

  void start() {
    server_ = std::make_unique<DevServerProcess>(QUORVANE_DEVSERVER_BINARY, dir_ / "data",
                                                 dir_ / "server.log", extra_);
    if (key_.empty()) key_ = devServerApiKey(QUORVANE_DEVSERVER_BINARY, dir_ / "data");
    workspace_ = server_->defaultWorkspace();
    pointAt(server_->url());
  }
  // Makes the commands talk to `url` (a proxy in front of the server).
  void pointAt(const std::string& url) {
    dir_.write("home/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                 url + "\",\n  \"api_key\": \"" + key_ + "\"\n}");
    fs::permissions(dir_ / "home/.quorvane/config.json",
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  void kill() { server_->kill(); }
  DevServerProcess& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

  // Runs quorvane with `args` in `cwd` (relative to the test directory).
  // `started` gets the child's process ID as soon as it runs.
  ToolResult quorvane(std::vector<std::string> args, const std::string& cwd,
                      std::function<void(int)> started = {}) const {
    const char* path = std::getenv("PATH");
    return runTool(
        {.args = std::move(args),
         .cwd = dir_ / cwd,
         .home = dir_ / "home",
         .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"},
                 {"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "")}},
         .started = std::move(started)});
  }
  // Runs quorvane as `run` says, with its working directory relative to the test directory,
  // and HOME and PATH as quorvane() sets them unless `run` names its own HOME.
  ToolResult quorvane(ToolRun run) const {
    const char* path = std::getenv("PATH");
    run.cwd = dir_ / run.cwd;
    if (run.home.empty()) run.home = dir_ / "home";
    run.env.emplace("QUORVANE_NO_UPDATE_CHECK", "1");
    run.env.emplace("PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : ""));
    return runTool(run);
  }
  // As quorvane(), but a command still running after a minute is killed (status 137), so
  // that one that waits forever fails the test instead of hanging it.
  ToolResult quorvaneBounded(std::vector<std::string> args, const std::string& cwd) const {
    const char* path = std::getenv("PATH");
    args.insert(args.begin(), {"-s", "KILL", "60", QUORVANE_BINARY});
    return runProgram(
        "timeout",
        {.args = std::move(args),
         .cwd = dir_ / cwd,
         .home = dir_ / "home",
         .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"},
                 {"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "")}}});
  }
  // Makes the workspace root `root` with `quorvane init` and checks that it worked.
  void init(const std::string& root) const {
    auto r = quorvane({"init", workspace_, root}, ".");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  httplib::Headers headers() const {
    return {{"Authorization", "ApiKey " + key_}, {"X-Workspace-Id", workspace_}};
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  // The stored content of `name`, or nullopt when the server does not hold it.
  std::optional<std::string> download(const std::string& name) const {
    auto r = client().Get("/storage/download?filename=" + httplib::detail::encode_query_param(name),
                          headers());
    if (r && r->status == 404) return std::nullopt;
    if (!r || r->status != 200) throw std::runtime_error("download " + name + " failed");
    return r->body;
  }
  void upload(const std::string& name, const std::string& content) const {
    httplib::MultipartFormDataItems items{{"file", content, "edit.py", "application/octet-stream"},
                                          {"filename", name, "", ""}};
    auto r = client().Post("/storage/upload", headers(), items);
    if (!r || r->status != 200) throw std::runtime_error("upload " + name + " failed");
  }
  // Everything the server stores below "/models/", downloaded.
  Files remoteFiles() const {
    auto r = client().Get("/storage/list?prefix=%2Fmodels%2F", headers());
    if (!r || r->status != 200) throw std::runtime_error("listing failed");
    const auto doc = nlohmann::json::parse(r->body);
    Files files;
    for (const auto& item : doc["items"]) {
      const std::string name = item["fileName"];
      files[name] = download(name).value_or("<vanished>");
    }
    return files;
  }

 private:
  TempDir dir_;
  std::vector<std::string> extra_;
  std::unique_ptr<DevServerProcess> server_;
  std::string key_;
  std::string workspace_;
};

// What a push of a root holding only files below "pycodes/" leaves on the server.
Files remoteFormOf(const Files& local) {
  Files remote;
  for (const auto& [rel, content] : local) {
    if (rel.starts_with("pycodes/")) remote["/models/" + rel] = content;
  }
  return remote;
}

// The names whose content differs between `a` and `b`, or that only one of them holds.
std::vector<std::string> differences(const Files& a, const Files& b) {
  std::vector<std::string> out;
  for (const auto& [name, content] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != content) out.push_back(name);
  }
  for (const auto& [name, content] : b) {
    if (!a.contains(name)) out.push_back(name);
  }
  return out;
}

// Local contents of `before` that are neither in place in `after` nor in one of its backups
// ("PATH.local.bak", "PATH.local.bak.N").
std::vector<std::string> lostLocalContent(const Files& before, const Files& after) {
  std::vector<std::string> lost;
  for (const auto& [rel, content] : before) {
    bool kept = false;
    for (auto it = after.lower_bound(rel); it != after.end() && it->first.starts_with(rel); ++it) {
      const bool backup = it->first.substr(rel.size()).starts_with(".local.bak");
      kept = kept || (it->second == content && (it->first == rel || backup));
    }
    if (!kept) lost.push_back(rel);
  }
  return lost;
}

std::string numbered(const std::string& prefix, int i) {
  return prefix + std::to_string(i) + ".py";
}

TEST(ReliabilityTest, PushInterruptedByAServerCrashCompletesAfterRestart) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  for (int i = 0; i < 40; ++i)
    p.dir().write("ws/" + numbered("pycodes/base/f", i), "v1 " + std::to_string(i));
  ASSERT_EQ(p.quorvane({"push"}, "ws").status, 0);

  // 20 changed, 10 removed and 300 new files: the uploads come first, then the deletions.
  for (int i = 0; i < 20; ++i)
    p.dir().write("ws/" + numbered("pycodes/base/f", i), "v2 " + std::to_string(i));
  for (int i = 30; i < 40; ++i) fs::remove(p.dir() / ("ws/" + numbered("pycodes/base/f", i)));
  for (int i = 0; i < 300; ++i) {
    p.dir().write(
        "ws/" + numbered("pycodes/new/d" + std::to_string(i % 7) + "/f", i),
        "new " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i), 'x'));
  }
  const std::string stateBefore = p.dir().read("ws/.quorvane/file_state.json");

  p.server().markLog();
  ToolResult interrupted;
  std::thread push([&] { interrupted = p.quorvane({"push"}, "ws"); });
  const bool reached = p.server().waitForRequests("POST /storage/upload ", 50, kWait);
  p.kill();
  push.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(interrupted.status, 1);
  EXPECT_TRUE(interrupted.err.starts_with("push 失败: 上传 pycodes/")) << interrupted.err;
  // The uploads that reached the platform are remembered, so the next push sends the rest.
  EXPECT_NE(p.dir().read("ws/.quorvane/file_state.json"), stateBefore);

  p.start();
  auto r = p.quorvane({"push"}, "ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("即将上传 ")) << r.out;
  EXPECT_FALSE(r.out.starts_with("即将上传 320 个文件")) << r.out;
  EXPECT_TRUE(r.out.ends_with("push 完成。\n")) << r.out;
  EXPECT_EQ(p.remoteFiles(), remoteFormOf(localFiles(p.dir(), "ws")));
  EXPECT_EQ(p.quorvane({"push"}, "ws").out, "没有检测到本地修改。\n");
}

TEST(ReliabilityTest, PullInterruptedByAServerCrashKeepsEveryLocalVersion) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("writer"));
  const int kFiles = 300;
  auto name = [](int i) { return numbered("pycodes/pull/f", i); };
  for (int i = 0; i < kFiles; ++i)
    p.dir().write("writer/" + name(i), "remote v1 " + std::to_string(i));
  ASSERT_EQ(p.quorvane({"push"}, "writer").status, 0);
  ASSERT_NO_FATAL_FAILURE(p.init("reader"));

  // Two files in three change remotely, every other file changes locally, and the reader has a
  // file of its own: a file differs after the pull unless neither side touched it.
  auto remoteChanged = [](int i) { return i % 3 != 0; };
  auto localChanged = [](int i) { return i % 2 == 0; };
  for (int i = 0; i < kFiles; ++i) {
    if (remoteChanged(i)) p.dir().write("writer/" + name(i), "remote v2 " + std::to_string(i));
    if (localChanged(i)) p.dir().write("reader/" + name(i), "local " + std::to_string(i));
  }
  p.dir().write("reader/pycodes/mine.py", "only here");
  ASSERT_EQ(p.quorvane({"push"}, "writer").status, 0);
  const Files before = localFiles(p.dir(), "reader");
  const std::string stateBefore = p.dir().read("reader/.quorvane/file_state.json");

  p.server().markLog();
  ToolResult interrupted;
  std::thread pull([&] { interrupted = p.quorvane({"pull"}, "reader"); });
  const bool reached = p.server().waitForRequests("GET /storage/download ", 50, kWait);
  p.kill();
  pull.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(interrupted.status, 1);
  EXPECT_TRUE(interrupted.err.starts_with("pull 失败: ")) << interrupted.err;
  EXPECT_EQ(lostLocalContent(before, localFiles(p.dir(), "reader")), std::vector<std::string>{});
  EXPECT_EQ(p.dir().read("reader/.quorvane/file_state.json"), stateBefore);

  p.start();
  auto r = p.quorvane({"pull"}, "reader");
  ASSERT_EQ(r.status, 0) << r.err;
  const Files after = localFiles(p.dir(), "reader");
  EXPECT_EQ(lostLocalContent(before, after), std::vector<std::string>{});

  // Every remote file is in place, and each differing local file has exactly one backup: a file
  // already replaced by the first pull matches the platform and is left alone by the second.
  Files want = before;
  for (const auto& [remoteName, content] : p.remoteFiles()) {
    const std::string rel = remoteName.substr(std::string("/models/").size());
    if (want.count(rel) && want[rel] != content) want[rel + ".local.bak"] = want[rel];
    want[rel] = content;
  }
  EXPECT_EQ(after, want);
  int backups = 0;
  for (int i = 0; i < kFiles; ++i) backups += remoteChanged(i) || localChanged(i);
  EXPECT_EQ(after.size(), before.size() + static_cast<std::size_t>(backups));
}

// SIGINT or SIGTERM in the middle of a push or pull, through a slow link: the command starts no
// new request, cuts off what is in flight, stores what it knows (a push: what the platform
// confirmed; a pull: by its usual rule), says so and exits as a shell reports the signal. The
// next command completes the work and leaves no temporary file behind.
TEST(ReliabilityTest, InterruptedPushAndPullStopAtASafePoint) {
  using namespace std::chrono_literals;
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  LinkProxy link({.targetPort = p.server().port(), .delay = 10ms});
  p.pointAt(link.url());
  struct Case {
    std::string command;
    int signal;
  } cases[] = {{"push", SIGINT}, {"pull", SIGTERM}, {"push", SIGTERM}, {"pull", SIGINT}};
  const int kFiles = 120;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.signal));
    const std::string dir = "pycodes/r" + std::to_string(++round) + "/";
    auto name = [&](int i) { return numbered(dir + "f", i); };
    if (c.command == "push") {
      for (int i = 0; i < kFiles; ++i) p.dir().write("ws/" + name(i), "local " + name(i));
    } else {
      // New remote files; ten of them also exist locally with other content.
      for (int i = 0; i < kFiles; ++i) p.upload("/models/" + name(i), "remote " + name(i));
      for (int i = 0; i < 10; ++i) p.dir().write("ws/" + name(i * 7), "mine " + name(i * 7));
    }
    const Files before = localFiles(p.dir(), "ws");

    p.server().markLog();
    ChildSignal child;
    ToolResult stopped;
    std::thread run(
        [&] { stopped = p.quorvane({c.command}, "ws", [&](int pid) { child.attach(pid); }); });
    const bool reached = p.server().waitForRequests(
        c.command == "push" ? "POST /storage/upload " : "GET /storage/download ", 20, kWait);
    child.send(c.signal);
    run.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(stopped.status, 128 + c.signal);
    EXPECT_EQ(stopped.err, c.command + " 失败: 操作已中断\n");
    EXPECT_TRUE(stateParses(p.dir(), "ws"));
    EXPECT_EQ(lostLocalContent(before, localFiles(p.dir(), "ws")), std::vector<std::string>{});

    if (c.command == "push") {
      // Each upload the platform confirmed is stored (every one shown, at least); the uploads
      // cut off are not, and the next push sends exactly the rest.
      const auto state =
          nlohmann::json::parse(p.dir().read("ws/.quorvane/file_state.json"))["files"];
      int stored = 0, shown = 0;
      for (int i = 0; i < kFiles; ++i) stored += state.contains(name(i)) ? 1 : 0;
      for (auto at = stopped.out.find("  上传: "); at != std::string::npos;
           at = stopped.out.find("  上传: ", at + 1)) {
        ++shown;
      }
      EXPECT_GT(stored, 0);
      EXPECT_GE(stored, shown);
      EXPECT_LT(stored, kFiles);
      auto r = p.quorvane({"push"}, "ws");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("即将上传 " + std::to_string(kFiles - stored) + " 个文件"))
          << r.out;
      Files local;
      for (int i = 0; i < kFiles; ++i) local[name(i)] = "local " + name(i);
      Files remote = p.remoteFiles();
      std::erase_if(remote, [&](const auto& f) { return !f.first.starts_with("/models/" + dir); });
      EXPECT_EQ(differences(remote, remoteFormOf(local)), std::vector<std::string>{});
    } else {
      auto r = p.quorvane({"pull"}, "ws");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(lostLocalContent(before, localFiles(p.dir(), "ws")), std::vector<std::string>{});
      for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(p.dir().read("ws/" + name(i)), "remote " + name(i));
    }
    EXPECT_EQ(tempFiles(p.dir(), "ws"), std::vector<std::string>{});
  }
}

// A front end that passes every request on to the devserver, except that once armed for a kind
// of request ("POST /task/submit") it passes the next one on and then closes the connection
// without a byte of the answer: the platform acted on it, the tool never hears of it.
class LosingFrontEnd {
 public:
  explicit LosingFrontEnd(int serverPort)
      : port_(serverPort), server_([this](const WireRequest& r) { return forward(r); }) {}

  std::string url() const { return server_.url(); }
  RawHttpServer& server() { return server_; }
  void arm(std::string request) {
    std::lock_guard lock(mu_);
    armed_ = std::move(request);
  }

 private:
  Answer forward(const WireRequest& r) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers headers;
    std::string contentType;
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "content-type") contentType = value;
      if (lower != "host" && lower != "content-length" && lower != "connection" &&
          lower != "expect" && lower != "content-type") {
        headers.emplace(name, value);
      }
    }
    auto res = r.method == "GET" ? c.Get(r.target, headers)
                                 : c.Post(r.target, headers, r.body, contentType);
    if (!res) return Answer::text(502, "front end: no answer from the server");
    {
      std::lock_guard lock(mu_);
      if (!armed_.empty() && r.method + " " + r.path == armed_) {
        armed_.clear();
        Answer lost;
        lost.mode = Answer::Mode::Drop;
        return lost;
      }
    }
    Answer a;
    a.status = res->status;
    a.body = res->body;
    if (res->has_header("Content-Type")) {
      a.headers.emplace_back("Content-Type", res->get_header_value("Content-Type"));
    }
    return a;
  }

  int port_;
  std::mutex mu_;
  std::string armed_;
  RawHttpServer server_;
};

// The answer to each request that changes the platform is lost after the platform took it. An
// upload or deletion is sent again (the same bytes under the same name, a name gone either way)
// and the push completes; a submission is never sent twice: run fails, and the platform holds
// one task.
TEST(ReliabilityTest, LostAnswersToRequestsThatChangeThePlatform) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  p.dir().write("ws/pycodes/a.py", "a1");
  p.dir().write("ws/pycodes/gone.py", "gone");
  ASSERT_EQ(p.quorvane({"push"}, "ws").status, 0);
  LosingFrontEnd front(p.server().port());
  p.pointAt(front.url());
  struct Case {
    std::string request;
    std::function<void()> edit;
    std::vector<std::string> args;
    int status;
    std::string err;  // its start
    int sent;         // times the platform got the request
  } cases[] = {
      {"POST /storage/upload", [&] { p.dir().write("ws/pycodes/a.py", "a2"); }, {"push"}, 0, "", 2},
      {"POST /storage/delete",
       [&] { fs::remove(p.dir() / "ws/pycodes/gone.py"); },
       {"push"},
       0,
       "",
       2},
      // The workspace has no scenario s1: run says so first, then submits all the same.
      {"POST /task/submit",
       [] {},
       {"run", "s1"},
       1,
       "场景 s1 不存在，Workspace 中没有场景\nrun 失败: Post \"" + front.url(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    c.edit();
    p.server().markLog();
    front.arm(c.request);
    auto r = p.quorvane(c.args, "ws");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.err.ends_with(": Empty reply from server\n")) << r.err;
    }
    // The server logs a request after its answer has gone out, maybe after the tool ended.
    (void)p.server().waitForRequests(c.request + " ", c.sent, std::chrono::seconds(5));
    EXPECT_EQ(p.server().countRequests(c.request + " "), c.sent);
    EXPECT_EQ(p.remoteFiles(), remoteFormOf(localFiles(p.dir(), "ws")));
    EXPECT_EQ(p.quorvane({"push"}, "ws").out, "没有检测到本地修改。\n");
  }
}

// A file rewritten in place while its upload runs may reach the platform as a mix of two
// versions; the push must not take it for sent, so undoing the rewrite is a change to push.
TEST(ReliabilityTest, FileRewrittenDuringItsUploadIsSentAgain) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  LosingFrontEnd front(p.server().port());
  p.pointAt(front.url());
  // The front end reads little ahead, so the tool reads most of the file after the header.
  front.server().setReceiveBuffer(64 << 10);
  const std::string v1(8 << 20, '1'), v2(8 << 20, '2');
  p.dir().write("ws/pycodes/big.bin", v1);
  std::atomic<bool> rewritten{false};
  front.server().onHead([&](const WireRequest& r) {
    if (r.path != "/storage/upload" || rewritten.exchange(true)) return;
    const int fd = ::open((p.dir() / "ws/pycodes/big.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, v2.data(), v2.size(), 0), static_cast<ssize_t>(v2.size()));
    ::close(fd);
  });
  auto r = p.quorvane({"push"}, "ws");
  ASSERT_EQ(r.status, 0) << r.err;
  // A mix of both versions; or, in a slow (sanitized) build, all of the new one when the
  // rewrite came before the upload's first read. Either way the old version was not sent whole.
  const auto sent = p.download("/models/pycodes/big.bin");
  ASSERT_TRUE(sent && *sent != v1);

  p.dir().write("ws/pycodes/big.bin", v1);
  r = p.quorvane({"push"}, "ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\n  上传: pycodes/big.bin\npush 完成。\n");
  EXPECT_TRUE(p.download("/models/pycodes/big.bin") == v1);
  EXPECT_EQ(p.quorvane({"push"}, "ws").out, "没有检测到本地修改。\n");
}

// What a workspace unpacked from an archive may hold at the place of any metadata file: a link
// to a file outside the workspace, or a fifo. No command waits on one or writes through one,
// and no content is lost; once the entry is put right the workspace works as before.
TEST(ReliabilityTest, LinksAndFifosAtMetadataFilesNeitherBlockNorReachOutside) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  p.dir().write("ws/pycodes/mine.py", "mine");
  ASSERT_EQ(p.quorvane({"push"}, "ws").status, 0);
  p.dir().write("outside/.bashrc", "precious");
  int round = 0;
  for (const std::string name :
       {"workspace_id.json", "file_state.json", "ignore.txt", "stat_cache", "lock"}) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(name + (fifo ? " as a fifo" : " as a link"));
      const std::string meta = "ws/.quorvane/" + name;
      const std::string place = p.dir() / meta;
      const bool content = name != "stat_cache" && name != "lock";
      const std::string kept = content ? p.dir().read(meta) : "";
      ASSERT_EQ(::unlink(place.c_str()), 0);
      ASSERT_EQ(
          fifo ? ::mkfifo(place.c_str(), 0644) : ::symlink("../../outside/.bashrc", place.c_str()),
          0);
      const std::string edit = numbered("pycodes/edit", ++round);
      p.dir().write("ws/" + edit, "local " + edit);
      p.upload("/models/" + numbered("pycodes/remote", round), "remote");
      const Files before = localFiles(p.dir(), "ws");

      for (const std::string command : {"status", "push", "pull"}) {
        auto r = p.quorvaneBounded({command}, "ws");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << command << " " << r.status << r.err;
      }
      EXPECT_EQ(p.dir().read("outside/.bashrc"), "precious");
      EXPECT_EQ(
          std::distance(fs::directory_iterator(p.dir() / "outside"), fs::directory_iterator{}), 1);
      EXPECT_EQ(lostLocalContent(before, localFiles(p.dir(), "ws")), std::vector<std::string>{});

      if (!fs::is_regular_file(fs::symlink_status(place))) {
        ASSERT_EQ(::unlink(place.c_str()), 0);
        if (content) p.dir().write(meta, kept);
      }
      auto r = p.quorvane({"pull"}, "ws");
      ASSERT_EQ(r.status, 0) << r.err;
      r = p.quorvane({"push"}, "ws");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(p.download("/models/" + edit), "local " + edit);
      EXPECT_EQ(p.dir().read("ws/" + numbered("pycodes/remote", round)), "remote");
    }
  }
}

// Rounds of random edits on both sides, alternating pull and push. Every edit appends one unique
// line, so each version written is a prefix of its successors; a version survives when some file,
// local (in place or backup) or stored, starts with it. Remote edits are made before pulls only:
// a push by design replaces remote content it never saw, so that is not a loss to look for here.
TEST(ReliabilityTest, FiftyRoundsOfEditsOnBothSidesLoseNoContent) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  std::mt19937 rng(20240615);
  auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(numbered("pycodes/m", i));
  for (int i = 0; i < 8; ++i) names.push_back(numbered("pycodes/pkg/sub/m", i));

  std::vector<std::string> versions;  // every version written and not deleted on purpose
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool pullRound = round % 2 == 0;
    for (int e = 0; e < 3; ++e) {
      const std::string rel = names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
      const std::string path = "ws/" + rel;
      if (pick(8) == 0 && p.dir().exists(path)) {
        // The user deletes the file: its versions go with it on purpose.
        const std::string gone = p.dir().read(path);
        std::erase_if(versions, [&](const std::string& v) { return gone.starts_with(v); });
        fs::remove(p.dir() / path);
        continue;
      }
      const std::string old = p.dir().exists(path) ? p.dir().read(path) : "";
      versions.push_back(old + "local r" + std::to_string(round) + " e" + std::to_string(e) + "\n");
      p.dir().write(path, versions.back());
    }
    if (pullRound) {
      for (int e = 0; e < 3; ++e) {
        const std::string name =
            "/models/" + names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
        versions.push_back(p.download(name).value_or("") + "remote r" + std::to_string(round) +
                           " e" + std::to_string(e) + "\n");
        p.upload(name, versions.back());
      }
    }
    const std::string command = pullRound ? "pull" : "push";
    if (round % 5 == 4) {
      // Killed at a random moment: before it starts, half-way through, or after it is done.
      ChildSignal child;
      const auto delay = std::chrono::milliseconds(pick(250));
      std::thread killer;
      auto killed = p.quorvane({command}, "ws", [&](int pid) {
        child.attach(pid);
        killer = std::thread([&child, delay] {
          std::this_thread::sleep_for(delay);
          child.send(SIGKILL);
        });
      });
      killer.join();
      EXPECT_TRUE(killed.status == 0 || killed.status == 128 + SIGKILL) << killed.err;
      EXPECT_TRUE(stateParses(p.dir(), "ws"));
    } else if (round % 5 == 2) {
      // Two at once: either one finds the workspace taken and does nothing, or they run in turn.
      ToolResult first, second;
      std::thread other([&] { second = p.quorvane({command}, "ws"); });
      first = p.quorvane({command}, "ws");
      other.join();
      for (const auto* r : {&first, &second}) {
        EXPECT_TRUE(r->status == 0 || r->err.starts_with(command + " 失败: " + kBusy)) << r->err;
      }
      EXPECT_TRUE(first.status == 0 || second.status == 0);
      EXPECT_TRUE(stateParses(p.dir(), "ws"));
    }
    auto r = p.quorvane({command}, "ws");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(stateParses(p.dir(), "ws"));
    EXPECT_EQ(tempFiles(p.dir(), "ws"), std::vector<std::string>{});
  }

  std::vector<std::string> everything;
  for (const auto& [rel, content] : localFiles(p.dir(), "ws")) everything.push_back(content);
  for (const auto& [name, content] : p.remoteFiles()) everything.push_back(content);
  std::vector<std::string> lost;
  for (const auto& v : versions) {
    bool kept = false;
    for (const auto& content : everything) kept = kept || content.starts_with(v);
    if (!kept) lost.push_back(v);
  }
  EXPECT_EQ(lost, std::vector<std::string>{});
  EXPECT_GT(versions.size(), 100u);
}

// Runs the command `run` and sends it `signal` once `ready` holds (looked at, with the output
// so far, whenever output arrives and every few milliseconds). A command still running 15 s
// after its signal is killed, which shows as the exit status 137. `reached` tells whether the
// point came at all.
ToolResult interruptAt(const Platform& p, ToolRun run, int signal,
                       const std::function<bool(const std::string& out)>& ready,
                       bool* reached = nullptr) {
  ChildSignal child;
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  bool ended = false, came = false;
  run.started = [&](int pid) { child.attach(pid); };
  run.output = [&](const std::string& out, const std::string&) {
    std::lock_guard lock(mu);
    seen = out;
    cv.notify_all();
  };
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    while (!ended && !(came = ready(seen)) && std::chrono::steady_clock::now() < giveUp) {
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (ended) return;
    child.send(signal);
    if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return ended; })) child.send(SIGKILL);
  });
  ToolResult r = p.quorvane(std::move(run));
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  watcher.join();
  if (reached != nullptr) *reached = came;
  return r;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

const std::string kSetUpLine = "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n";

// An interrupt at any prompt ends the command with its failure line and the signal's status:
// no further prompt, no configuration written, no task submitted. On a terminal the key prompt
// gives the echo back.
TEST(ReliabilityTest, AnInterruptAtAPromptEndsTheCommand) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  p.dir().write("fresh/.keep", "");

  bool reached = false;
  auto r = interruptAt(
      p, {.args = {"push"}, .cwd = "ws", .home = p.dir() / "fresh", .holdInput = true}, SIGINT,
      [](const std::string& out) { return contains(out, "Veskarn服务器地址"); }, &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "push 失败: 操作已中断\n");
  EXPECT_TRUE(r.out.starts_with(kSetUpLine) && !contains(r.out, "API Key (")) << r.out;
  EXPECT_FALSE(p.dir().exists("fresh/.quorvane/config.json"));

  // The key prompt, read without echo from a terminal.
  const int tty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(::grantpt(tty), 0);
  ASSERT_EQ(::unlockpt(tty), 0);
  const int term = ::open(::ptsname(tty), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(term, 0);
  const std::string server = "http://127.0.0.1:1\n";
  ASSERT_EQ(::write(tty, server.data(), server.size()), static_cast<ssize_t>(server.size()));
  r = interruptAt(
      p, {.args = {"pull"}, .cwd = "ws", .home = p.dir() / "fresh", .stdinFd = term}, SIGTERM,
      [](const std::string& out) { return contains(out, "API Key ("); }, &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.err, "pull 失败: 操作已中断\n");
  struct termios t {};
  ASSERT_EQ(::tcgetattr(term, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  ::close(term);
  ::close(tty);
  EXPECT_FALSE(p.dir().exists("fresh/.quorvane/config.json"));

  // The question whether to push first: an interrupted answer is no "no".
  p.dir().write("ws/pycodes/new.py", "new");
  p.server().markLog();
  p.upload("/models/scenarios/s1.scen.m", R"({"statsFilters":[]})");
  // The devserver logs a request after answering it: count from after the scenario's own line.
  ASSERT_TRUE(p.server().waitForRequests("/storage/upload", 1, std::chrono::seconds(10)));
  p.server().markLog();
  r = interruptAt(
      p, {.args = {"run", "s1"}, .cwd = "ws", .holdInput = true}, SIGINT,
      [](const std::string& out) { return out.ends_with("[y/N]: "); }, &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "run 失败: 操作已中断\n");
  EXPECT_FALSE(contains(r.out, "继续使用")) << r.out;
  EXPECT_EQ(p.server().countRequests("/task/submit"), 0);
  EXPECT_EQ(p.server().countRequests("/storage/upload"), 0);
}

// Two copies of one workspace: a push never overwrites or deletes what the other copy pushed
// since its last sync (nothing is sent, exit status 3, local files and state untouched), nor
// does run's push; after a pull the push goes through; --force overwrites; deletions that would
// empty a category are refused without a terminal (exit status 4) and asked on one.
TEST(ReliabilityTest, PushNeverOverwritesOrDeletesWorkItHasNotSeen) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("a"));
  p.dir().write("a/pycodes/pkg/m1.py", "base\n");
  p.dir().write("a/procs/x.pr.m", "{}");
  p.dir().write("a/procs/y.pr.m", "{}");
  ASSERT_EQ(p.quorvane({"push"}, "a").status, 0);
  ASSERT_NO_FATAL_FAILURE(p.init("b"));
  p.dir().write("b/pycodes/pkg/m1.py", "B's work\n");
  ASSERT_EQ(p.quorvane({"push"}, "b").status, 0);

  p.dir().write("a/pycodes/pkg/m1.py", "A's work\n");
  const std::string state = p.dir().read("a/.quorvane/file_state.json");
  p.server().markLog();
  auto r = p.quorvane({"push"}, "a");
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.err, "  平台上已修改: pycodes/pkg/m1.py\n")) << r.err;
  EXPECT_EQ(p.server().countRequests("/storage/upload"), 0);
  EXPECT_EQ(p.dir().read("a/.quorvane/file_state.json"), state);
  EXPECT_EQ(p.download("/models/pycodes/pkg/m1.py"), "B's work\n");

  // run's push: the same check, and nothing submitted.
  p.upload("/models/scenarios/s1.scen.m", R"({"statsFilters":[]})");
  ASSERT_TRUE(p.server().waitForRequests("/storage/upload", 1, std::chrono::seconds(10)));
  p.server().markLog();
  r = p.quorvane({.args = {"run", "s1"}, .cwd = "a", .input = "y\n"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(p.server().countRequests("/task/submit"), 0);
  EXPECT_EQ(p.server().countRequests("/storage/upload"), 0);

  // A pull brings B's work (A's is kept as a backup and named), then the push goes through.
  r = p.quorvane({"pull"}, "a");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "pycodes/pkg/m1.py.local.bak")) << r.err;
  EXPECT_EQ(p.dir().read("a/pycodes/pkg/m1.py.local.bak"), "A's work\n");
  p.dir().write("a/pycodes/pkg/m1.py", "A and B\n");
  EXPECT_EQ(p.quorvane({"push"}, "a").status, 0);
  EXPECT_EQ(p.download("/models/pycodes/pkg/m1.py"), "A and B\n");

  // --force overwrites what B pushed since.
  p.dir().write("b/pycodes/pkg/m1.py", "B again\n");
  ASSERT_EQ(p.quorvane({"push", "--force"}, "b").status, 0);
  EXPECT_EQ(p.download("/models/pycodes/pkg/m1.py"), "B again\n");

  // Every process model gone locally: refused without a terminal, asked on one.
  fs::remove_all(p.dir() / "b/procs");
  p.server().markLog();
  r = p.quorvane({"push"}, "b");
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(contains(r.err, "--max-delete")) << r.err;
  EXPECT_EQ(p.server().countRequests("/storage/delete"), 0);
  const int tty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(::grantpt(tty), 0);
  ASSERT_EQ(::unlockpt(tty), 0);
  const int term = ::open(::ptsname(tty), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(term, 0);
  ASSERT_EQ(::write(tty, "y\n", 2), 2);
  r = p.quorvane({.args = {"push"}, .cwd = "b", .stdinFd = term});
  ::close(term);
  ::close(tty);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "确定要删除这些文件吗? [y/N]: ")) << r.out;
  EXPECT_EQ(p.server().countRequests("/storage/delete"), 2);
  EXPECT_EQ(p.download("/models/procs/x.pr.m"), std::nullopt);
}

// An interrupt ends every wait at once: the following of a task (in its pause or its query),
// a retry's wait as "Retry-After" asks, and a child process, which gets the signal passed on
// and whose ending is no success.
TEST(ReliabilityTest, AnInterruptEndsEveryWaitAtOnce) {
  Platform p({"--task-seconds", "600"});
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  p.upload("/models/scenarios/s1.scen.m", R"({"statsFilters":[]})");
  struct Case {
    std::string point;
    int signal;
  } follows[] = {{"任务已提交，ID = ", SIGTERM}, {" 状态: ", SIGINT}};
  for (const auto& c : follows) {
    SCOPED_TRACE(c.point);
    p.server().markLog();
    bool reached = false;
    auto r = interruptAt(
        p, {.args = {"run", "s1"}, .cwd = "ws"}, c.signal,
        [&](const std::string& out) { return contains(out, c.point); }, &reached);
    EXPECT_TRUE(reached);
    EXPECT_EQ(r.status, 128 + c.signal);
    // How to take the task up again, then the failure line.
    EXPECT_TRUE(r.err.starts_with("任务 ")) << r.err;
    EXPECT_TRUE(contains(r.err, " 仍在平台上继续；可以用 quorvane watch ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" 继续跟踪。\nrun 失败: 操作已中断\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "已完成")) << r.out;
    EXPECT_EQ(p.server().countRequests("/cancel"), 0);  // the task goes on on the platform
  }

  // A platform that asks to come back in 30 s. pull asks for its three listings at once; each
  // waits, and none is sent again.
  std::atomic<int> asked{0};
  httplib::Server busy;
  busy.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 503;
    res.set_header("Retry-After", "30");
  });
  const int port = busy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { busy.listen_after_bind(); });
  p.pointAt("http://127.0.0.1:" + std::to_string(port));
  auto r = interruptAt(p, {.args = {"pull"}, .cwd = "ws"}, SIGINT,
                       [&](const std::string&) { return asked.load() == 3; });
  busy.stop();
  serving.join();
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "pull 失败: 操作已中断\n");
  EXPECT_EQ(asked.load(), 3);

  // update-stub's uv: SIGTERM is passed on; uv's exit status 0 afterwards is no success.
  r = interruptAt(p, {.args = {"update-stub"}, .cwd = "ws", .env = {{"FAKE_UV_HANG", "1"}}},
                  SIGTERM, [](const std::string& out) { return contains(out, "uv waiting\n"); });
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.err, "update-stub 失败: 操作已中断\n");
  EXPECT_TRUE(contains(r.out, "uv stopped\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "更新完成")) << r.out;
}

// The first interrupt cuts off the transfers in flight instead of waiting for them: a download
// cut off leaves no file and no temporary file, an upload cut off is not recorded as sent, and
// the next command does the rest.
TEST(ReliabilityTest, AnInterruptCutsOffTransfersInFlight) {
  using namespace std::chrono_literals;
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("ws"));
  LinkProxy link({.targetPort = p.server().port(), .rateBytesPerSecond = 64 * 1024});
  const std::string big(2 << 20, 'b');  // 32 s on the link

  p.upload("/models/pycodes/down.py", big);
  p.pointAt(link.url());
  // The download is on its way once its temporary file exists (a file may vanish while the
  // tree is walked).
  auto downloading = [&](const std::string&) {
    try {
      return !tempFiles(p.dir(), "ws").empty();
    } catch (const fs::filesystem_error&) {
      return false;
    }
  };
  auto r = interruptAt(p, {.args = {"pull"}, .cwd = "ws"}, SIGINT, downloading);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "pull 失败: 操作已中断\n");
  EXPECT_FALSE(p.dir().exists("ws/pycodes/down.py"));
  EXPECT_EQ(tempFiles(p.dir(), "ws"), std::vector<std::string>{});
  p.pointAt(p.server().url());
  r = p.quorvane({"pull"}, "ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(p.dir().read("ws/pycodes/down.py") == big);

  p.dir().write("ws/pycodes/up.py", big);
  p.pointAt(link.url());
  r = interruptAt(p, {.args = {"push"}, .cwd = "ws"}, SIGTERM,
                  [](const std::string& out) { return contains(out, "即将上传 1 个文件"); });
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.err, "push 失败: 操作已中断\n");
  EXPECT_FALSE(contains(p.dir().read("ws/.quorvane/file_state.json"), "pycodes/up.py"));
  p.pointAt(p.server().url());
  r = p.quorvane({"push"}, "ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("即将上传 1 个文件")) << r.out;
  EXPECT_TRUE(p.download("/models/pycodes/up.py") == big);
}

// The devserver tags each download; a pull asks for each file the reader still holds as it
// came only if it changed since. A changed file comes whole, the others are answered "not
// modified", and the output is byte for byte that of a pull that downloads every file (the
// record of tags removed).
TEST(ReliabilityTest, APullSendsAgainOnlyWhatChanged) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("writer"));
  for (const char* name : {"a", "b", "c"}) {
    p.dir().write(std::string("writer/pycodes/") + name + ".py", std::string(name) + " v1");
  }
  ASSERT_EQ(p.quorvane({"push"}, "writer").status, 0);
  ASSERT_NO_FATAL_FAILURE(p.init("reader"));
  p.dir().write("writer/pycodes/b.py", "b v2");
  ASSERT_EQ(p.quorvane({"push"}, "writer").status, 0);

  const std::string lists =
      "从远端获取 /models/pycodes 前缀下的文件列表...\n"
      "从远端获取 /models/procs 前缀下的文件列表...\n"
      "从远端获取 /models/pipelines 前缀下的文件列表...\n";
  struct Case {
    std::string name;
    bool dropTags;  // the record of tags removed before the pull
    int whole, notModified;
    std::string out;
  } cases[] = {
      {"b changed", false, 1, 2,
       "从远端获取 /models/pycodes 前缀下的文件列表...\n"
       "  冲突: pycodes/b.py，本地版本已备份为 b.py.local.bak\n"
       "从远端获取 /models/procs 前缀下的文件列表...\n"
       "从远端获取 /models/pipelines 前缀下的文件列表...\npull 完成。\n"},
      {"nothing changed", false, 0, 3, lists + "pull 完成。\n"},
      {"nothing changed, no tags", true, 3, 0, lists + "pull 完成。\n"},
      {"nothing changed, tags again", false, 0, 3, lists + "pull 完成。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dropTags) fs::remove(p.dir() / "reader/.quorvane/download_tags.json");
    p.server().markLog();
    auto r = p.quorvane({"pull"}, "reader");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(p.server().countRequests("GET /storage/download 200"), c.whole);
    EXPECT_EQ(p.server().countRequests("GET /storage/download 304"), c.notModified);
    EXPECT_EQ(p.dir().read("reader/pycodes/b.py"), "b v2");
    EXPECT_EQ(p.dir().read("reader/pycodes/b.py.local.bak"), "b v1");
  }
}

// --bwlimit, or QUORVANE_BWLIMIT, holds all the transfers of a command together under one
// limit, up and down: a push of three files of 1 MiB sent at once, then a pull of them, each
// moves 3 MiB at 1 MiB a second. The limit is an upper bound (10 % allowed for the timing);
// the lower bound is loose, for a busy machine.
TEST(ReliabilityTest, ABandwidthLimitHoldsForAllTransfersTogether) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.init("writer"));
  ASSERT_NO_FATAL_FAILURE(p.init("reader"));
  constexpr double kLimit = 1 << 20;
  constexpr std::size_t kFile = 1 << 20;
  for (int i = 0; i < 3; ++i) {
    std::string content(kFile, static_cast<char>('a' + i));
    p.dir().write("writer/pycodes/f" + std::to_string(i) + ".bin", content);
  }
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"writer", {"push", "--bwlimit", "1M"}, {}},
      {"reader", {"pull"}, {{"QUORVANE_BWLIMIT", "1024KiB"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto start = std::chrono::steady_clock::now();
    auto r = p.quorvane(ToolRun{.args = c.args, .cwd = c.cwd, .env = c.env});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const double rate = 3 * kFile / seconds;
    EXPECT_LE(rate, kLimit * 1.10) << seconds << " s";
    EXPECT_GE(rate, kLimit * 0.5) << seconds << " s";
  }
  EXPECT_EQ(p.dir().read("reader/pycodes/f2.bin"), std::string(kFile, 'c'));
}

}  // namespace
}  // namespace quorvane::testing
