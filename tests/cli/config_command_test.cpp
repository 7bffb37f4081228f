// Linux only so far: not yet run under wine.
#ifndef _WIN32

#include "cli/config_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>

#include "cli/cli.hpp"
#include "testing/http_server.hpp"
#include "testing/test_context.hpp"

namespace quorvane::cli {
namespace {

using testing::HttpTestServer;
using testing::TestContext;

// A complete record that the tests compare byte for byte, to tell whether a command rewrote the
// file.
constexpr const char* kStored =
    "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"api_key\": "
    "\"old.key\"\n}";

// An interrupt while the key is typed stores nothing and ends the command as interrupted.
TEST(ConfigCommandTest, AnInterruptedKeyIsNotStored) {
  // A full key is waiting as input, so only the interrupt can explain that none is stored.
  TestContext t("new.key.0123456789\n");
  t.home.write(".quorvane/config.json", kStored);
  std::atomic<int> interrupt{0};
  t.ctx.interrupt = &interrupt;
  // The hook sets the flag during the read, as a signal handler would while the prompt waits;
  // returning true cuts that read short.
  t.console.cutRead = [&] {
    interrupt = SIGINT;
    return true;
  };
  // This is the shell's convention for a command ended by a signal: 128 plus 2 for SIGINT gives
  // 130.
  EXPECT_EQ(run({"config", "set", "api-key"}, t.ctx), 128 + SIGINT);
  EXPECT_EQ(t.console.errText(), "config 失败: 操作已中断\n");
  EXPECT_EQ(t.home.read(".quorvane/config.json"), kStored);
}

// What every request would refuse is refused before anything is stored, and a control byte is
// never echoed; a password in the address is never shown.
TEST(ConfigCommandTest, SetChecksAsRequestsDoAndShowsNoPassword) {
  // Ports 0 and 99999 are refused and 65535, the highest possible, is accepted. An escape byte
  // makes a key invalid, but a tab inside it does not: that key is stored, and the confirmation
  // shows the tab as `\x09` and masks what follows the dot.
  struct Case {
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
    // Whether config.json must differ from `kStored` afterwards; a refused value has to leave it
    // untouched.
    bool stored;
  } cases[] = {
      {{"set", "server-url", "http://h:99999"},
       "",
       "",
       "config 失败: 服务器地址无效: \"http://h:99999\"，应为 http://主机[:端口] 或 "
       "https://主机[:端口] 的形式\n",
       1,
       false},
      {{"set", "server-url", "http://h:0"},
       "",
       "",
       "config 失败: 服务器地址无效: \"http://h:0\"，应为 http://主机[:端口] 或 "
       "https://主机[:端口] 的形式\n",
       1,
       false},
      {{"set", "api-key"},
       "ab\x1b]0;x\x07.0123456789\n",
       "API Key (通过网页获取，格式类似 <id>.<secret>): \n",
       "config 失败: API Key 不能包含控制字符\n",
       1,
       false},
      {{"set", "server-url", "https://u:pw@h:65535/api"},
       "",
       "已保存服务器地址: https://u:xxxxx@h:65535/api\n",
       "",
       0,
       true},
      {{"set", "api-key"},
       "a\tb.0123456789\n",
       "API Key (通过网页获取，格式类似 <id>.<secret>): \n已保存 API Key: a\\x09b.****\n",
       "",
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.input);
    TestContext t(c.input);
    // Each row gets its own home with the same starting file, so a value saved by one row cannot
    // hide a missing write in the next.
    t.home.write(".quorvane/config.json", kStored);
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args, t.ctx), c.status);
    EXPECT_EQ(t.console.outText(), c.out);
    EXPECT_EQ(t.console.errText(), c.err);
    EXPECT_EQ(t.home.read(".quorvane/config.json") != kStored, c.stored);
  }

  // Here the values come straight from the file. The escape character in the address is printed as
  // `\x1b`, so it cannot act on the terminal, and a key without a dot is masked whole, with not
  // even its one letter shown.
  TestContext show;
  show.home.write(".quorvane/config.json",
                  R"({"server_url":"https://u:pw@h/\u001b[2J","api_key":"k"})");
  EXPECT_EQ(run({"config"}, show.ctx), 0);
  EXPECT_EQ(show.console.outText(),
            "配置文件: " + show.configPath() +
                "\n服务器地址: https://u:xxxxx@h/\\x1b[2J\nAPI Key: ****\n");
}

// "config check" calls the key accepted only when the configured server itself answered with
// a workspace list; anything else is reported with what came back.
TEST(ConfigCommandTest, CheckAcceptsOnlyAWorkspaceListFromTheServerItself) {
  // This server answers every path with a valid list, so a check that looked only at the final
  // body would wrongly accept the key after a redirect to it.
  HttpTestServer elsewhere;
  elsewhere.server().Get("/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"items":[]})", "application/json");
  });
  elsewhere.start();
  // The handler reads both strings by reference, so each row must set them before it runs the
  // command.
  std::string answer;
  std::string location;
  HttpTestServer server;
  server.server().Get("/.*", [&](const httplib::Request& req, httplib::Response& res) {
    // Only the exact path is redirected. The second row's target, `/workspaces/`, falls through to
    // the answer below, which avoids a loop and shows that a redirect within the same server is
    // accepted.
    if (!location.empty() && req.path == "/workspaces") {
      res.set_redirect(location);
      return;
    }
    // The content type is wrong on purpose, for good rows too: the verdict rests on the body, not
    // on this header.
    res.set_content(answer, "text/html");
  });
  server.start();
  const std::string prefix = "config 失败: 服务器 " + server.url();
  // An empty `err` marks a row that must succeed. In the last row the message names the other
  // server only up to `/login`: the query is dropped, so `s3cret` does not reach the terminal.
  struct Case {
    std::string answer, location, err;
  } cases[] = {
      {R"({"items":[{"id":"w","name":"n"}],"defaultId":"w"})", "", ""},
      {R"({"items":[]})", "/workspaces/", ""},
      {"<html>请登录</html>", "",
       prefix + " 对 GET /workspaces 回答了 HTTP 200，但内容不是 Workspace 列表，无法确认 API Key "
                "是否有效，请检查服务器地址: \"<html>请登录</html>\"\n"},
      {R"({"status":"ok"})", "",
       prefix + " 对 GET /workspaces 回答了 HTTP 200，但内容不是 Workspace 列表，无法确认 API Key "
                "是否有效，请检查服务器地址: \"{\"status\":\"ok\"}\"\n"},
      {"", "",
       prefix + " 对 GET /workspaces 回答了 HTTP 200，但内容不是 Workspace 列表，无法确认 API Key "
                "是否有效，请检查服务器地址: (空)\n"},
      {"", elsewhere.url() + "/login?next=%2Fworkspaces&sig=s3cret",
       prefix + " 把 GET /workspaces 重定向到了另一个服务器 (" + elsewhere.url() +
           "/login, HTTP 200)，无法确认 API Key 是否有效，请检查服务器地址\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.location);
    answer = c.answer;
    location = c.location;
    TestContext t;
    t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    t.home.write(".quorvane/config.json",
                 R"({"server_url":")" + server.url() + R"(","api_key":"id.secret"})");
    // The outcome decides the stream as well: success prints one line to standard output and
    // nothing to the error output, and a failure does the reverse.
    EXPECT_EQ(run({"config", "check"}, t.ctx), c.err.empty() ? 0 : 1);
    EXPECT_EQ(t.console.errText(), c.err);
    EXPECT_EQ(t.console.outText(),
              c.err.empty() ? "服务器 " + server.url() + " 可以访问，API Key 有效。\n" : "");
  }
}

}  // namespace
}  // namespace quorvane::cli

#endif  // _WIN32
