// The status line of init, pull and push on a terminal: the built tool runs with standard
// error on a pseudo-terminal and standard output on a pipe, against the fake platform behind
// a link with some delay, so that the transfers take long enough for the line to be drawn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_platform.hpp"
#include "testing/link_proxy.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

struct TerminalRun {
  int status = -1;
  std::string out;       // standard output (a pipe)
  std::string terminal;  // what reached the terminal (standard error)
};

// Runs the tool in `cwd` with `env` as its whole environment, standard output on a pipe and
// standard input and error on a new pseudo-terminal.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          const std::map<std::string, std::string>& env) {
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{QUORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  for (auto& e : envStrings) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  TerminalRun r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.terminal};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // a closed terminal reads as EIO
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ProgressE2eTest : public ::testing::Test {
 protected:
  ProgressE2eTest() {
    platform.addWorkspace("ws1", "Demo");
    const std::string url = platform.url();
    link = std::make_unique<LinkProxy>(LinkOptions{
        .targetPort = std::atoi(url.substr(url.rfind(':') + 1).c_str()), .delay = 10ms});
    dir.write("home/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                link->url() + "\",\n  \"api_key\": \"" +
                                                platform.apiKey() + "\"\n}");
    ::chmod((dir / "home/.quorvane/config.json").c_str(), 0600);
  }

  TerminalRun quorvane(std::vector<std::string> args, const std::string& cwd,
                       std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"HOME", dir / "home"},
        {"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":/usr/bin:/bin"},
        {"QUORVANE_NO_UPDATE_CHECK", "1"},
        {"QUORVANE_TRANSFERS", "1"},
        {"TERM", "xterm"}};
    for (auto& [k, v] : extra) env[k] = v;
    return runOnTerminal(args, dir / cwd, env);
  }

  FakePlatform platform;
  std::unique_ptr<LinkProxy> link;
  TempDir dir;
};

// The line shows up on the terminal while files move and is erased at the end; standard output
// holds exactly the lines it holds without a terminal. QUORVANE_PROGRESS=0 keeps the terminal
// quiet.
TEST_F(ProgressE2eTest, StatusLineOnTheTerminalOnly) {
  const int kFiles = 30;
  std::string pushOut = "即将上传 30 个文件，删除 0 个文件。\n";
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "pycodes/f" + std::to_string(10 + i) + ".py";
    platform.putFile("ws1", "/models/" + rel, std::string(4096, 'a'));
    pushOut += "  上传: " + rel + "\n";
  }
  pushOut += "push 完成。\n";
  auto r = quorvane({"init", "ws1", "root"}, ".");
  ASSERT_EQ(r.status, 0) << r.out << r.terminal;
  EXPECT_NE(r.terminal.find("\r"), std::string::npos);
  EXPECT_NE(r.terminal.find("/30 个文件  "), std::string::npos) << r.terminal;
  EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K")) << r.terminal;

  for (const std::string progress : {"1", "0"}) {
    SCOPED_TRACE(progress);
    for (int i = 0; i < kFiles; ++i)
      dir.write("root/pycodes/f" + std::to_string(10 + i) + ".py",
                std::string(4096, 'c') + progress);
    r = quorvane({"push"}, "root", {{"QUORVANE_PROGRESS", progress}});
    ASSERT_EQ(r.status, 0) << r.out << r.terminal;
    EXPECT_EQ(r.out, pushOut);
    if (progress == "0") {
      EXPECT_EQ(r.terminal, "");
    } else {
      EXPECT_NE(r.terminal.find("/30 个文件  "), std::string::npos) << r.terminal;
      EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K")) << r.terminal;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
