// Windows only: child processes on Windows.
#ifdef _WIN32

// Windows only: the process runner starts tests/windows/echo_args.exe, which reports what it
// was given.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/win32_text.hpp"
#include "testing/fakes.hpp"

namespace quorvane::support {
namespace {

namespace fs = std::filesystem;
using testing::MapEnv;

std::string utf8(const fs::path& p) { return toUtf8(p.wstring()); }

// The folder of this test program, where the build puts echo_args.exe beside it.
fs::path programDir() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

// A fresh folder, removed at the end.
class Folder {
 public:
  Folder() {
    static int n = 0;
    path_ =
        fs::temp_directory_path() /
        (L"quorvane-proc-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path operator/(const std::wstring& rel) const { return path_ / rel; }
  const fs::path& path() const { return path_; }
  void write(const std::wstring& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }
  std::string read(const std::wstring& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
};

// Runs `fn` with our standard handle `which` (STD_OUTPUT_HANDLE: the one children are given)
// sent to a file, and returns what was written there.
template <class Fn>
std::string capture(const Folder& dir, DWORD which, Fn fn) {
  const fs::path file = dir / L"captured";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  const HANDLE saved = GetStdHandle(which);
  SetStdHandle(which, h);
  fn();
  SetStdHandle(which, saved);
  CloseHandle(h);
  return dir.read(L"captured");
}
template <class Fn>
std::string captureStdout(const Folder& dir, Fn fn) {
  return capture(dir, STD_OUTPUT_HANDLE, fn);
}

std::string errorOf(const Result<void>& r) { return r ? "<ok>" : r.error().message(); }

// The environment with echo_args.exe's folder as the search path.
MapEnv echoEnv() {
  return MapEnv({{"PATH", utf8(programDir())}, {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}});
}

struct Outcome {
  std::string error, out;
};

Outcome runEcho(SpawnRunner& runner, const Folder& dir, const std::vector<std::string>& args,
                const std::string& workDir = "", ChildStdout mode = ChildStdout::Console) {
  Outcome o;
  o.out =
      captureStdout(dir, [&] { o.error = errorOf(runner.run("echo_args", args, workDir, mode)); });
  return o;
}

TEST(SpawnRunnerWin32Test, AwkwardArgumentsArriveIntact) {
  Folder dir;
  MapEnv env = echoEnv();
  SpawnRunner runner(env);
  const std::vector<std::string> args = {
      "plain",
      "",
      "a b",
      "say \"hi\"",
      "\"",
      "C:\\dir\\",
      "C:\\Program Files\\x\\",
      "a\\\\\"b",
      "trail \\\\",
      "\t",
      "数据 模型.py",
      "%PATH%",
      "a&b|c",
      "--index=http://h/simple",
  };
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  const Outcome o = runEcho(runner, dir, all);
  EXPECT_EQ(o.error, "<ok>");
  EXPECT_EQ(o.out, expected);
}

TEST(SpawnRunnerWin32Test, FindsProgramsOnPathWithPathext) {
  Folder dir;
  const fs::path echo = programDir() / L"echo_args.exe";
  fs::create_directories(dir / L"my bin");
  fs::copy_file(echo, dir / L"my bin/tool.exe");
  fs::create_directories(dir / L"bin/adir.exe");  // a directory: passed over
  dir.write(L"first/both.cmd", "@echo batch %1\r\n");
  fs::create_directories(dir / L"second");
  fs::copy_file(echo, dir / L"second/both.exe");
  fs::copy_file(echo, dir / L"second/noext");
  const std::string myBin = utf8(dir / L"my bin");
  const std::string notFound = "executable file not found in %PATH%";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string program, error, out;
  } cases[] = {
      {{{"PATH", myBin}, {"PATHEXT", ".COM;.EXE"}}, "tool", "<ok>", "[x]\n"},
      {{{"PATH", myBin}, {"PATHEXT", ".COM;.EXE"}}, "tool.exe", "<ok>", "[x]\n"},
      {{{"PATH", myBin}, {"PATHEXT", ".EXE"}}, "TOOL", "<ok>", "[x]\n"},
      // No PATHEXT: the system's default list; a quoted entry and an empty one.
      {{{"PATH", ";\"" + myBin + "\";"}}, "tool", "<ok>", "[x]\n"},
      // Entries are searched in order, each with every extension: the batch file comes first.
      {{{"PATH", utf8(dir / L"first") + ";" + utf8(dir / L"second")}},
       "both",
       "<ok>",
       "batch args\r\n"},
      {{{"PATH", utf8(dir / L"second")}}, "both", "<ok>", "[x]\n"},
      // A name without extension is looked for with the extensions only.
      {{{"PATH", utf8(dir / L"second")}}, "noext", "exec: \"noext\": " + notFound, ""},
      {{{"PATH", utf8(dir / L"bin")}}, "adir", "exec: \"adir\": " + notFound, ""},
      {{{"PATH", myBin}}, "uv", "exec: \"uv\": " + notFound, ""},
      // Relative entries would depend on the current directory: passed over.
      {{{"PATH", "my bin;.\\my bin"}}, "tool", "exec: \"tool\": " + notFound, ""},
      {{}, "tool", "exec: \"tool\": " + notFound, ""},
      // A path is used as it is.
      {{}, utf8(dir / L"my bin/tool.exe"), "<ok>", "[x]\n"},
      {{},
       utf8(dir / L"my bin/tool"),
       "fork/exec " + utf8(dir / L"my bin/tool") + ": No such file or directory",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " PATH=" + (c.vars.contains("PATH") ? c.vars.at("PATH") : ""));
    MapEnv env(c.vars);
    SpawnRunner runner(env);
    std::string error;
    const std::string out = captureStdout(dir, [&] {
      error = errorOf(runner.run(c.program, {"args", "x"}, utf8(dir.path()), ChildStdout::Console));
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out, c.out);
  }
}

// A uv.cmd shim (as some installers make) hands its arguments on with %*: they reach the
// program behind it intact, with nothing run by cmd.exe on the way. (What guards %NAME% is
// checked on the written line in command_line_test.cpp only: wine's cmd.exe, unlike Windows',
// expands variables once more in what %* gives.)
TEST(SpawnRunnerWin32Test, BatchFilesRunThroughCmdWithNothingExpanded) {
  Folder dir;
  dir.write(L"bin/uv.cmd", "@\"" + utf8(programDir() / L"echo_args.exe") + "\" args %*\r\n");
  MapEnv env({{"PATH", utf8(dir / L"bin")}, {"PATHEXT", ".EXE;.CMD"}});
  SpawnRunner runner(env);
  const std::vector<std::string> args = {
      "venv",       "--index=http://h/simple",
      "",           "a b",
      "say \"hi\"", "C:\\Program Files\\x\\",
      "a\\\"b",     "a&b|c>d",
      "^(x)!",      "数据 模型.py",
  };
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  std::string error;
  const std::string out = captureStdout(dir, [&] {
    error = errorOf(runner.run("uv", args, utf8(dir.path()), ChildStdout::Console));
  });
  EXPECT_EQ(error, "<ok>");
  EXPECT_EQ(out, expected);

  // Named as it was found: with the extension as PATHEXT spells it.
  const std::string shim = utf8(dir / L"bin") + "\\uv.CMD";
  EXPECT_EQ(errorOf(runner.run("uv", {"a\nb"}, "", ChildStdout::Console)),
            "fork/exec " + shim +
                ": an argument with a line break or a NUL cannot be passed to a batch file");
}

TEST(SpawnRunnerWin32Test, ExitStatusAndStandardStreams) {
  Folder dir;
  MapEnv env = echoEnv();
  SpawnRunner runner(env);
  struct Case {
    std::vector<std::string> args;
    std::string error, out;
  } cases[] = {
      {{"exit", "0"}, "<ok>", ""},
      {{"exit", "3"}, "exit status 3", ""},
      {{"exit", "3221225786"}, "exit status 3221225786", ""},
      {{"stdin"}, "<ok>", "read 0\n"},  // standard input is NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = runEcho(runner, dir, c.args);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, c.out);
  }
  // Standard error goes to ours, whatever happens to standard output.
  for (const auto mode : {ChildStdout::Console, ChildStdout::Discard}) {
    Result<void> r;
    EXPECT_EQ(capture(dir, STD_ERROR_HANDLE,
                      [&] {
                        r = runner.run("echo_args", {"stderr", "to stderr"}, "", mode);
                      }),
              "to stderr");
    EXPECT_TRUE(r);
  }
  const Outcome discarded = runEcho(runner, dir, {"args", "hidden"}, "", ChildStdout::Discard);
  EXPECT_EQ(discarded.error, "<ok>");
  EXPECT_EQ(discarded.out, "");
}

TEST(SpawnRunnerWin32Test, RunsInTheWorkingDirectory) {
  Folder dir;
  fs::create_directories(dir / L"工作 dir");
  dir.write(L"file", "");
  MapEnv env = echoEnv();
  SpawnRunner runner(env);
  const std::string work = utf8(dir / L"工作 dir");
  const Outcome o = runEcho(runner, dir, {"cwd"}, work);
  EXPECT_EQ(o.error, "<ok>");
  EXPECT_EQ(o.out, work + "\n");
  // The same folder written with "/" as the program sees it: with "\".
  std::string slashed = work;
  for (char& ch : slashed) ch = ch == '\\' ? '/' : ch;
  EXPECT_EQ(runEcho(runner, dir, {"cwd"}, slashed).out, work + "\n");

  const std::string gone = utf8(dir / L"gone");
  EXPECT_EQ(runEcho(runner, dir, {"cwd"}, gone).error,
            "chdir " + gone + ": No such file or directory");
  const std::string file = utf8(dir / L"file");
  EXPECT_EQ(runEcho(runner, dir, {"cwd"}, file).error, "chdir " + file + ": Not a directory");
}

// The child's environment is the Env's, sorted by name without regard to case.
TEST(SpawnRunnerWin32Test, TheEnvironmentComesFromTheEnv) {
  Folder dir;
  MapEnv env = echoEnv();
  env.set("b_var", "2");
  env.set("A_VAR", "数据 1");
  env.set("Z", "");
  SpawnRunner runner(env);
  const Outcome o = runEcho(runner, dir, {"env"});
  EXPECT_EQ(o.error, "<ok>");
  // Wine adds variables of its own after these; Windows adds none.
  const std::string expected =
      "A_VAR=数据 1\nb_var=2\nPATH=" + utf8(programDir()) + "\nPATHEXT=.COM;.EXE;.BAT;.CMD\nZ=\n";
  EXPECT_EQ(o.out.substr(0, expected.size()), expected);
  // Ours, not the Env's: not handed on.
  EXPECT_EQ(o.out.find("USERPROFILE="), std::string::npos) << o.out;
}

// An inheritable handle of ours stays ours: the child gets its three standard handles only.
TEST(SpawnRunnerWin32Test, NoOtherHandleLeaksIntoTheChild) {
  Folder dir;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  const fs::path secret = dir / L"secret";
  HANDLE h = CreateFileW(secret.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  MapEnv env = echoEnv();
  SpawnRunner runner(env);
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(h));
  const Outcome o = runEcho(runner, dir, {"handle", value});
  CloseHandle(h);
  EXPECT_EQ(o.error, "<ok>");
  EXPECT_EQ(o.out.find("secret"), std::string::npos) << o.out;
}

TEST(SpawnRunnerWin32Test, AnInterruptEndsTheChildAndItsChildren) {
  Folder dir;
  MapEnv env = echoEnv();
  std::atomic<int> interrupt{0};
  SpawnRunner runner(env, &interrupt);
  std::thread interrupter([&] {
    for (int i = 0; i < 4000 && !fs::exists(dir / L"pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    interrupt = 2;
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string error =
      errorOf(runner.run("echo_args", {"tree", utf8(dir / L"pid")}, "", ChildStdout::Console));
  interrupter.join();
  EXPECT_EQ(error, kInterruptedMessage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The grandchild went with it.
  const DWORD pid = static_cast<DWORD>(std::stoul(dir.read(L"pid")));
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
    CloseHandle(grandchild);
  }
  // No further child starts.
  EXPECT_EQ(runEcho(runner, dir, {"args", "again"}).out, "");
  EXPECT_EQ(errorOf(runner.run("echo_args", {"exit", "0"}, "", ChildStdout::Console)),
            kInterruptedMessage);
}

}  // namespace
}  // namespace quorvane::support

#endif  // _WIN32
