// The Windows build of the tool side by side with this one: a day of work against the devserver
// gives the same standard output, exit statuses and files from both binaries, paths aside. The
// Windows binary runs under wine64. Runs when QUORVANE_WINDOWS_BUILD names a Windows build
// directory (with quorvane.exe, and fake-bin/uv.exe as the stand-in for uv); scripts/build-windows
// runs it so after it built one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/devserver_process.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string wine64() {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/lib/x86_64-linux-gnu/wine/wine64"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Every file below `root`, the tool's own metadata aside.
Files filesBelow(const std::string& root) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".quorvane" || rel == ".venv") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

// One side of the comparison: a devserver of its own, and a way to run the binary under test
// with the configuration pointing at it.
class Side {
 public:
  virtual ~Side() = default;
  Side() : server_(QUORVANE_DEVSERVER_BINARY, dir_ / "data", dir_ / "server.log") {
    key_ = devServerApiKey(QUORVANE_DEVSERVER_BINARY, dir_ / "data");
    fs::create_directories(dir_ / "work");
  }
  const std::string& workspace() const { return server_.defaultWorkspace(); }
  std::string work() const { return dir_ / "work"; }
  std::string configJson() const {
    return "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" + server_.url() +
           "\",\n  \"api_key\": \"" + key_ + "\"\n}";
  }
  // Stores `content` as the remote file `name`, as another user's upload would.
  void upload(const std::string& name, const std::string& content) const {
    httplib::Client client(server_.url());
    httplib::MultipartFormDataItems items{{"file", content, "f", "application/octet-stream"},
                                          {"filename", name, "", ""}};
    auto r =
        client.Post("/storage/upload",
                    {{"Authorization", "ApiKey " + key_}, {"X-Workspace-Id", workspace()}}, items);
    if (!r || r->status != 200) throw std::runtime_error("upload " + name + " failed");
  }
  // Runs the binary under test in `cwd` (relative to work()).
  virtual ToolResult quorvane(std::vector<std::string> args, const std::string& cwd) = 0;
  // The form in which the binary prints work().
  virtual std::string printedWork() const = 0;

 protected:
  TempDir dir_;
  DevServerProcess server_;
  std::string key_;
};

class LinuxSide final : public Side {
 public:
  LinuxSide() {
    fs::create_directories(dir_ / "home/.quorvane");
    dir_.write("home/.quorvane/config.json", configJson());
  }
  ToolResult quorvane(std::vector<std::string> args, const std::string& cwd) override {
    return runTool({.args = std::move(args),
                    .cwd = work() + "/" + cwd,
                    .home = dir_ / "home",
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"},
                            {"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + env("PATH")}}});
  }
  std::string printedWork() const override { return work(); }
};

// Wine keeps its own profile folder (%USERPROFILE% is not taken from the environment), so the
// configuration goes there, in a wine prefix kept for these tests.
class WindowsSide final : public Side {
 public:
  WindowsSide(std::string build, std::string wine)
      : build_(std::move(build)), wine_(std::move(wine)) {
    prefix_ = env("QUORVANE_WINE_PREFIX");
    if (prefix_.empty()) prefix_ = env("HOME") + "/.cache/quorvane/wine-e2e";
    fs::create_directories(prefix_);
    // The first start makes the prefix; the answer names the profile folder.
    auto r = wineRun({"cmd", "/c", "echo %USERPROFILE%"}, dir_.path());
    std::string profile = r.out.substr(0, r.out.find_first_of("\r\n"));
    if (!profile.starts_with("C:\\")) throw std::runtime_error("no wine profile: " + r.out + r.err);
    profile = prefix_ + "/drive_c/" + profile.substr(3);
    replaceAll(profile, "\\", "/");
    fs::create_directories(profile + "/.quorvane");
    std::ofstream(profile + "/.quorvane/config.json", std::ios::trunc) << configJson();
  }
  ToolResult quorvane(std::vector<std::string> args, const std::string& cwd) override {
    args.insert(args.begin(), build_ + "/quorvane.exe");
    return wineRun(std::move(args), work() + "/" + cwd);
  }
  // Wine shows the Linux root as drive Z:.
  std::string printedWork() const override { return "Z:" + work(); }

 private:
  ToolResult wineRun(std::vector<std::string> args, const std::string& cwd) const {
    std::string fakeBin = "Z:" + build_ + "/fake-bin";
    replaceAll(fakeBin, "/", "\\");
    return runProgram(wine_, {.args = std::move(args),
                              .cwd = cwd,
                              .home = env("HOME"),
                              .env = {{"WINEPREFIX", prefix_},
                                      {"WINEDEBUG", "-all"},
                                      {"WINEPATH", fakeBin},
                                      {"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  }
  std::string build_, wine_, prefix_;
};

struct Step {
  std::string name;
  int status;
  std::string out;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << s.name << " -> " << s.status << "\n" << s.out;
}

// The day: init, edits (a new folder with a non-ASCII name, Windows line ends, an ignored file),
// status, push, another user's change, a conflicting local edit, pull with its backup, and a
// run. Paths, the IDs the server makes and the task's status lines (which depend on when each
// poll lands) are taken out of what is compared.
std::pair<std::vector<Step>, Files> dayOfWork(Side& side) {
  std::vector<Step> steps;
  auto step = [&](const std::string& name, std::vector<std::string> args, const std::string& cwd) {
    ToolResult r = side.quorvane(std::move(args), cwd);
    std::string out = r.out;
    replaceAll(out, side.printedWork(), "<work>");
    replaceAll(out, side.workspace(), "<workspace>");
    steps.push_back({name, r.status, out});
    return r;
  };
  side.upload("/models/pycodes/model.py", "print('v1')\n");
  side.upload("/models/procs/tank.pr.m", "{\"tank\":1}\n");
  side.upload("/models/scenarios/s1.scen.m", "{\"statsFilters\":[]}");
  step("init", {"init", side.workspace(), "ws"}, ".");
  const std::string ws = side.work() + "/ws";
  std::ofstream(ws + "/pycodes/model.py", std::ios::trunc) << "print('v2')\r\n";
  fs::create_directories(ws + "/pycodes/数据");
  std::ofstream(ws + "/pycodes/数据/表 1.csv") << "a,b\n1,2\n";
  std::ofstream(ws + "/procs/pump.pr.m") << "{\"pump\":2}\n";
  std::ofstream(ws + "/.quorvane/ignore.txt") << "*.tmp\r\n";
  std::ofstream(ws + "/pycodes/scratch.tmp") << "ignored\n";
  step("status", {"status"}, "ws");
  step("push", {"push"}, "ws");
  step("push again", {"push"}, "ws");
  side.upload("/models/pycodes/model.py", "print('theirs')\n");
  std::ofstream(ws + "/pycodes/model.py", std::ios::trunc) << "print('mine')\n";
  step("pull", {"pull"}, "ws");
  step("run", {"run", "s1"}, "ws");
  // Only the lines that do not depend on timing: the first two and the last. The task's ID is
  // the server's own.
  std::string& out = steps.back().out;
  const std::string submitted = "任务已提交，ID = ";
  if (const std::size_t at = out.find(submitted); at != std::string::npos) {
    const std::size_t start = at + submitted.size();
    replaceAll(out, out.substr(start, out.find('\n', start) - start), "<task>");
  }
  const std::size_t second = out.find('\n', out.find('\n') + 1);
  const std::size_t last = out.rfind('\n', out.size() - 2);
  if (second != std::string::npos && last != std::string::npos && last > second) {
    out = out.substr(0, second + 1) + "..." + out.substr(last);
  }
  return {steps, filesBelow(ws)};
}

TEST(WindowsE2eTest, ADayOfWorkGivesTheSameOutputAsTheLinuxBinary) {
  const std::string build = env("QUORVANE_WINDOWS_BUILD");
  const std::string wine = wine64();
  if (build.empty() || wine.empty()) {
    GTEST_SKIP() << "QUORVANE_WINDOWS_BUILD (a Windows build directory) and wine64 are needed";
  }
  LinuxSide linux;
  WindowsSide windows(fs::absolute(build).string(), wine);
  auto [linuxSteps, linuxFiles] = dayOfWork(linux);
  auto [windowsSteps, windowsFiles] = dayOfWork(windows);
  EXPECT_EQ(windowsSteps, linuxSteps);
  EXPECT_EQ(windowsFiles, linuxFiles);
  EXPECT_EQ(linuxFiles.at("pycodes/model.py.local.bak"), "print('mine')\n");
  EXPECT_EQ(linuxFiles.at("pycodes/model.py"), "print('theirs')\n");
  for (const Step& s : linuxSteps) EXPECT_EQ(s.status, 0) << s.name << "\n" << s.out;
}

}  // namespace
}  // namespace quorvane::testing
