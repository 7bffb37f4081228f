// The first run at a terminal, and the line after a failure that says what to do: the built
// tool against the fake platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "testing/loopback.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::testing {
namespace {

// How many times `needle` occurs in `text`.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A pseudo-terminal as the tool's standard input, answering its prompts one by one: each
// answer is typed once the prompt it answers has appeared and the terminal reads in the mode
// that prompt reads in (echo off for the key: turning echo off drops what was typed before).
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("no pseudo-terminal");
  }
  ~Terminal() {
    ::close(slave_);
    ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  struct Answer {
    std::string prompt;  // typed after this prompt's next appearance
    std::string text;    // with its "\n", or "\x04" for the end of input
  };

  ToolResult run(ToolRun r, std::vector<Answer> answers) {
    r.stdinFd = slave_;
    std::size_t next = 0;
    std::map<std::string, std::size_t> answered;
    r.output = [&](const std::string& out, const std::string&) {
      while (next < answers.size()) {
        const Answer& a = answers[next];
        if (count(out, a.prompt) <= answered[a.prompt]) return;
        ++answered[a.prompt];
        waitForEcho(a.prompt.starts_with("API Key") ? false : true);
        if (::write(master_, a.text.data(), a.text.size()) < 0) return;
        ++next;
      }
    };
    return runTool(r);
  }

 private:
  // Waits (at most 10 s) until the terminal's echo is `on`.
  void waitForEcho(bool on) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (::tcgetattr(slave_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int master_ = -1;
  int slave_ = -1;
};

const std::string kAddressPrompt = "服务器地址 (例如 ";
const std::string kKeyPrompt = "API Key (通过网页获取";

// A mistyped address and a refused key are asked for again at a terminal; the first set-up
// ends with the key the platform took, and the command goes on with it.
TEST(FirstRunE2eTest, AMistypedAddressAndARefusedKeyAreAskedForAgain) {
  PlatformWorkspace w;
  TempDir home;
  Terminal term;
  const std::string bare = w.platform.url().substr(std::string("http://").size());
  auto r = term.run({.args = {"workspaces"},
                     .cwd = home.path(),
                     .home = home.path(),
                     .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}},
                    {{kAddressPrompt, bare + "\n"},
                     {kAddressPrompt, w.platform.url() + "\n"},
                     {kKeyPrompt, "wrong-key\n"},
                     {kKeyPrompt, "\n"},
                     {kKeyPrompt, w.platform.apiKey() + "\n"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, kAddressPrompt), 2U) << r.out;
  EXPECT_EQ(count(r.out, kKeyPrompt), 3U) << r.out;
  EXPECT_TRUE(r.out.ends_with("  ws-1  workspace ws-1\n")) << r.out;
  EXPECT_EQ(r.err, "服务器地址无效: \"" + bare +
                       "\"，应为 http://主机[:端口] 或 https://主机[:端口] 的形式\n"
                       "平台拒绝了这个 API Key (GET /workspaces 失败: HTTP 401: "
                       "{\"error\":\"invalid api key\"})，请重新输入。\n"
                       "API Key 不能为空\n");
  auto stored = support::readFile(home / ".quorvane/config.json");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"api_key\": \"" + w.platform.apiKey() + "\""), std::string::npos)
      << *stored;
}

// The end of input ends the set-up whatever was asked: nothing is stored.
TEST(FirstRunE2eTest, TheEndOfInputEndsTheSetUp) {
  PlatformWorkspace w;
  struct Case {
    std::string name;
    std::vector<Terminal::Answer> answers;
    std::string err;
  } cases[] = {
      {"after a mistyped address",
       {{kAddressPrompt, "nohost\n"}, {kAddressPrompt, "\x04"}},
       "服务器地址无效: \"nohost\"，应为 http://主机[:端口] 或 https://主机[:端口] 的形式\n"
       "加载配置失败: 服务器地址无效: \"nohost\"，应为 http://主机[:端口] 或 "
       "https://主机[:端口] 的形式\n"},
      {"after a refused key",
       {{kAddressPrompt, w.platform.url() + "\n"},
        {kKeyPrompt, "wrong-key\n"},
        {kKeyPrompt, "\x04"}},
       "平台拒绝了这个 API Key (GET /workspaces 失败: HTTP 401: {\"error\":\"invalid api "
       "key\"})，请重新输入。\n"
       "加载配置失败: API Key 不能为空\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Terminal term;
    auto r = term.run({.args = {"workspaces"},
                       .cwd = home.path(),
                       .home = home.path(),
                       .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}},
                      c.answers);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(support::readFile(home / ".quorvane/config.json"));
  }
}

// After the failure line, a line on what to do: a refused key names the commands that set and
// check it, a file too large names its size and the ignore file, and a server that never
// answered names how often and how long it was tried.
TEST(FirstRunE2eTest, AFailureLineIsFollowedByWhatToDo) {
  PlatformWorkspace w;
  TempDir home;
  w.writeUserConfig(home.path());
  auto tool = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["QUORVANE_NO_UPDATE_CHECK"] = "1";
    return runTool(
        {.args = std::move(args), .cwd = w.root.path(), .home = home.path(), .env = env});
  };
  const std::string keyHint =
      "提示: 平台不接受这个 API Key。用 quorvane config set api-key 重新输入，"
      "用 quorvane config check 检查服务器地址和 API Key\n";
  auto r = tool({"workspaces"}, {{"QUORVANE_API_KEY", "wrong-key"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "workspaces 失败: GET /workspaces 失败: HTTP 401: {\"error\":\"invalid api key\"}\n" +
                keyHint);
  // The refused request above was the first of its route.
  w.platform.failNth(Route::Workspaces, 2, 403, "forbidden");
  r = tool({"workspaces"});
  EXPECT_EQ(r.err, "workspaces 失败: GET /workspaces 失败: HTTP 403: forbidden\n" + keyHint);

  w.root.write("pycodes/big.py", std::string(1536 * 1024, 'x'));
  w.platform.failNth(Route::Upload, 1, 413, "request entity too large");
  r = tool({"push"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "HTTP 413: request entity too large\n"
      "提示: 这个文件有 1.5 MiB (1572864 字节)，平台不接受这么大的文件。不需要上传的文件可以写进 "
      ".quorvane/ignore.txt\n"))
      << r.err;

  // Nothing listens there: the connection is refused at every try.
  const LoopbackSocket bound = listenLoopback(0);
  ASSERT_GE(bound.fd, 0);
  r = tool({"workspaces"},
           {{"QUORVANE_SERVER_URL", "http://127.0.0.1:" + std::to_string(bound.port)}});
  ::close(bound.fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("^workspaces 失败: [^\n]*\n提示: 共尝试了 [1-9][0-9]* 次，历时 "
                        "[0-9]+\\.[0-9] 秒，都没有得到服务器的回答\n$")))
      << r.err;
}

}  // namespace
}  // namespace quorvane::testing
