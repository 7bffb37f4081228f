/*
 * Checks how version strings compare and what the automatic and the explicit update check print,
 * return and store. A local HTTP server stands in for the update server: a test sets its answer,
 * runs a check on a TestContext whose settings point at that server, then compares the console
 * text with the record read back from the context's own home. Most expectations rest on the
 * running CLI being version 0.1.3 and on the clock being set to a known second.
 */
#include "config/version_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "testing/http_server.hpp"
#include "testing/test_context.hpp"

namespace quorvane::config {
namespace {

using testing::HttpTestServer;
using testing::TestContext;

// Components compare as numbers, so 0.1.10 is above 0.1.3, and an absent or empty one counts as 0:
// "1..2" reads as 1.0.2, which is not below 1.0.1. The rows fit a component without a usable
// number counting as 0 too: "v1.0.0" falls below 0.0.1, and the twenty-digit number falls below 1
// instead of wrapping to something large. A sign is read, so "2.-1" is below "2.0".
TEST(VersionLessTest, Table) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"0.1.3", "0.1.4", true},
      {"0.1.3", "0.1.10", true},
      {"0.2", "0.1.9", false},
      {"1.2", "1.2.0", false},
      {"1.2.3.4", "1.2.3", false},
      {"1.2.3-beta", "1.2.3", false},
      {"0.1.3", "release-1", false},
      {"2.-1", "2.0", true},
      {" 0.1.3 \n", "0.1.3", false},
      {"0.1.3", "0.1.3", false},
      {"v1.0.0", "0.0.1", true},
      {"0.0.1", "v1.0.0", false},
      {"1.+2.0", "1.3", true},
      {"1.\n5", "1.1", true},
      {"1.\u00a05", "1.1", false},  // no-break space after the dot is skipped
      {"99999999999999999999", "1", true},
      {"", "0.0.1", true},
      {"1..2", "1.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(versionLess(c.a, c.b), c.less);
  }
}

// An update server whose version document is set per test.
class VersionServer {
 public:
  // The handler captures `this` and reads the fields when a request arrives, so a test may change
  // them after the server has started, but the object must stay at its address.
  VersionServer() {
    server_.server().Get("/quorvane-cli/latest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::this_thread::sleep_for(delay);
                           // Runs before the answer is filled in, so whatever it stores is in
                           // place by the time the client can see a response.
                           if (during) during();
                           res.status = status;
                           res.set_content(body, "application/json");
                         });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::size_t hits() const { return server_.requests().size(); }

  std::string body = R"({"latest":"0.1.3"})";
  int status = 200;
  std::chrono::milliseconds delay{0};
  // Run while the request waits for its answer (another command's work meanwhile).
  std::function<void()> during;

 private:
  // Declared last and therefore destroyed first, while the fields that the handler reads still
  // exist.
  HttpTestServer server_;
};

struct UpdateFixture : ::testing::Test {
  UpdateFixture() {
    t.ctx.settings.updateBaseUrl = server.url();
    // The fixed "now", in seconds, from which the tests count back.
    t.clock.set(1'800'000'000);
  }
  VersionServer server;
  TestContext t;
};

// A check is due once the stored time is at least 86400 seconds old: at 86399 no request goes out,
// at exactly 86400 one does. A stored time 500 seconds ahead gives a negative age, which is below
// a day as well.
TEST_F(UpdateFixture, AutomaticCheckRunsAtMostOncePerDay) {
  struct Case {
    std::int64_t last;
    bool asks;
  } cases[] = {
      {0, true},
      {1'800'000'000 - 86399, false},
      {1'800'000'000 - 86400, true},
      {1'800'000'000 + 500, false},  // in the future: counts as recent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    // The server is shared by the rows and its count keeps growing, so the row is judged by the
    // difference.
    std::size_t before = server.hits();
    // The fields are filled by position: version, server URL, API key, time of the last check,
    // last known version.
    Config cfg{"1.0", "http://s", "k", c.last, ""};
    maybeCheckCLIUpdate(t.ctx, &cfg);
    EXPECT_EQ(server.hits() - before, c.asks ? 1u : 0u);
    EXPECT_EQ(cfg.LastVersionCheckTime, c.asks ? 1'800'000'000 : c.last);
  }
}

TEST_F(UpdateFixture, AutomaticCheckIsOffWhenTheVariableIsSet) {
  t.env.set("QUORVANE_NO_UPDATE_CHECK", "yes");
  Config cfg{"1.0", "http://s", "k", 0, ""};
  maybeCheckCLIUpdate(t.ctx, &cfg);
  EXPECT_EQ(server.hits(), 0u);
  t.env.set("QUORVANE_NO_UPDATE_CHECK", "");  // empty counts as unset
  // The same cfg still holds time 0. Had the switched-off call recorded a time, this one would not
  // be due and the count would stay at 0.
  maybeCheckCLIUpdate(t.ctx, &cfg);
  EXPECT_EQ(server.hits(), 1u);
}

// A notice appears just for versions above 0.1.3, yet a lower or blank version is stored as
// received, spaces included. The key matches in another letter case, text after the object is
// ignored, and a missing url falls back to the server's own /quorvane-cli/ page.
TEST_F(UpdateFixture, AutomaticNoticeTable) {
  struct Case {
    std::string body;
    std::string out;
    std::string stored;
  } cases[] = {
      {R"({"latest":"0.1.4","url":"https://dl/x","message":"  fixes \n"})",
       "提示: 检测到新的Quorvane CLI 版本 0.1.4（当前为 0.1.3）。\n"
       "      建议前往 https://dl/x 下载并更新 CLI。\n"
       "      更新说明: fixes\n",
       "0.1.4"},
      {R"({"Latest":"0.2.0"} trailing)",
       "提示: 检测到新的Quorvane CLI 版本 0.2.0（当前为 0.1.3）。\n"
       "      建议前往 " +
           server.url() + "/quorvane-cli/ 下载并更新 CLI。\n",
       "0.2.0"},
      {R"({"latest":"0.1.3"})", "", "0.1.3"},
      {R"({"latest":"0.1.2"})", "", "0.1.2"},
      {R"({"latest":"  "})", "", "  "},
      {R"({"latest":""})", "", ""},
      {"not json", "", ""},
      {R"({"latest":5})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh context keeps one row's console text and saved record out of the next.
    TestContext local;
    local.ctx.settings.updateBaseUrl = server.url();
    local.clock.set(1'800'000'000);
    server.body = c.body;
    Config cfg{"1.0", "http://s", "k", 0, ""};
    maybeCheckCLIUpdate(local.ctx, &cfg);
    EXPECT_EQ(local.console.outText(), c.out);
    EXPECT_EQ(cfg.LastKnownLatestVersion, c.stored);
    auto saved = loadConfig(local.env);
    ASSERT_TRUE(saved);
    // The time is saved even for an unreadable answer, so a broken document is not asked for again
    // until a day has passed.
    EXPECT_EQ(saved->LastVersionCheckTime, 1'800'000'000);
  }
}

TEST_F(UpdateFixture, UnreachableServerIsSilentButRecordsTheTime) {
  // The test relies on nothing listening on this loopback port, so that connecting fails.
  t.ctx.settings.updateBaseUrl = "http://127.0.0.1:9";
  Config cfg{"1.0", "http://s", "k", 0, ""};
  maybeCheckCLIUpdate(t.ctx, &cfg);
  EXPECT_EQ(t.console.outText(), "");
  EXPECT_EQ(loadConfig(t.env)->LastVersionCheckTime, 1'800'000'000);
}

// An interrupt cuts the check off at once; it records nothing, so the check stays due.
TEST_F(UpdateFixture, AnInterruptCutsTheCheckOffAndRecordsNothing) {
  // Set before the check starts, so the check meets an interrupt that is already pending. The
  // context holds a pointer to this local, which must outlive the call.
  std::atomic<int> interrupt{SIGINT};
  t.ctx.interrupt = &interrupt;
  Config cfg{"1.0", "http://s", "k", 0, ""};
  maybeCheckCLIUpdate(t.ctx, &cfg);
  EXPECT_EQ(t.console.outText(), "");
  EXPECT_EQ(cfg.LastVersionCheckTime, 0);
  EXPECT_FALSE(loadConfig(t.env));
}

// What another command stores while a check waits for the update server stays: the check
// reads the record again under the configuration lock and changes only its own two fields.
TEST_F(UpdateFixture, ChecksKeepWhatAnotherCommandStoredMeanwhile) {
  // The automatic check is handed the old cfg while the command loads the record itself; both have
  // to end with the same file.
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    TestContext local;
    local.ctx.settings.updateBaseUrl = server.url();
    local.clock.set(1'800'000'000);
    Config cfg{"1.0", "http://old", "old.key", 0, "0.1.3"};
    ASSERT_TRUE(saveConfig(local.env, cfg));
    server.body = R"({"latest":"0.1.4"})";
    server.during = [&] {
      Config other{"1.0", "http://new", "new.key", 0, "0.1.3"};
      // This runs on the server's side during the request. The lambda returns nothing, as
      // ASSERT_TRUE needs, and a failure leaves the lambda, not the test.
      ASSERT_TRUE(saveConfig(local.env, other));
    };
    if (automatic) {
      maybeCheckCLIUpdate(local.ctx, &cfg);
    } else {
      ASSERT_TRUE(cmdCheckUpdate(local.ctx));
    }
    // The hook refers to `local`, which ends with this round, so it is dropped first.
    server.during = nullptr;
    EXPECT_EQ(local.home.read(".quorvane/config.json"),
              "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://new\",\n  \"api_key\": "
              "\"new.key\",\n  \"last_version_check_time\": 1800000000,\n  "
              "\"last_known_latest_version\": \"0.1.4\"\n}");
  }
}

TEST_F(UpdateFixture, CheckUpdateOutcomes) {
  const std::string head = "当前Quorvane CLI 版本: 0.1.3\n正在检查服务器上的最新版本信息...\n";
  struct Case {
    std::string body;
    std::string out;
  } cases[] = {
      {R"({"latest":"0.1.3"})", head + "当前版本已是最新版本 (0.1.3)。\n"},
      {R"({"latest":" 0.1.2 "})", head + "当前版本 0.1.3 高于服务器记录的最新版本 0.1.2。\n"},
      {R"({"latest":" 0.1.4 ","url":"  ","message":" note "})",
       head + "检测到新版本: 0.1.4（当前为 0.1.3）。\n请前往以下页面下载并更新 CLI: " +
           server.url() + "/quorvane-cli/\n更新说明: note\n"},
      {R"({"latest":"1.0","url":" https://x "})",
       head + "检测到新版本: 1.0（当前为 0.1.3）。\n请前往以下页面下载并更新 CLI:  https://x \n"},
      {R"({"latest":"   "})", head + "服务器未返回有效的最新版本号。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestContext local;
    local.ctx.settings.updateBaseUrl = server.url();
    server.body = c.body;
    auto r = cmdCheckUpdate(local.ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(local.console.outText(), c.out);
    EXPECT_FALSE(local.home.exists(".quorvane/config.json"));  // no record: nothing saved
  }
}

TEST_F(UpdateFixture, CheckUpdateUsesAndRenewsTheRecord) {
  // With a record present the command prints one more line, naming the version stored last time.
  // The remark that it equals the current one is left out when it differs, as the second half
  // shows with 0.1.5.
  Config cfg{"1.0", "http://s", "k", 5, "0.1.3"};
  ASSERT_TRUE(saveConfig(t.env, cfg));
  server.body = R"({"latest":"0.1.5"})";
  ASSERT_TRUE(cmdCheckUpdate(t.ctx));
  EXPECT_EQ(t.console.outText(),
            "当前Quorvane CLI 版本: 0.1.3\n上次检查记录的最新版本为 0.1.3（与当前一致）。\n"
            "正在检查服务器上的最新版本信息...\n检测到新版本: 0.1.5（当前为 0.1.3）。\n"
            "请前往以下页面下载并更新 CLI: " +
                server.url() + "/quorvane-cli/\n");
  auto saved = loadConfig(t.env);
  EXPECT_EQ(saved->LastKnownLatestVersion, "0.1.5");
  EXPECT_EQ(saved->LastVersionCheckTime, 1'800'000'000);

  TestContext again;
  again.ctx.settings.updateBaseUrl = server.url();
  Config other{"1.0", "http://s", "k", 5, "0.1.5"};
  ASSERT_TRUE(saveConfig(again.env, other));
  ASSERT_TRUE(cmdCheckUpdate(again.ctx));
  EXPECT_NE(again.console.outText().find("上次检查记录的最新版本为 0.1.5。\n"), std::string::npos);
}

TEST_F(UpdateFixture, CheckUpdateFailures) {
  Config cfg{"1.0", "http://s", "k", 5, ""};
  ASSERT_TRUE(saveConfig(t.env, cfg));
  server.status = 404;
  auto r = cmdCheckUpdate(t.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法获取最新版本信息: unexpected status: 404");
  EXPECT_EQ(loadConfig(t.env)->LastVersionCheckTime, 1'800'000'000);  // renewed all the same

  server.status = 200;
  // 2 << 20 is 2,097,152 spaces ahead of a valid object. The error has to start with the request's
  // own prefix, so the transfer is what fails, not the parsing; rfind with position 0 tests for a
  // prefix.
  server.body = std::string(2 << 20, ' ') + "{}";  // far larger than any version document
  r = cmdCheckUpdate(t.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("无法获取最新版本信息: Get \"" + server.url(), 0), 0u);

  // 100,000 open brackets have to end in a depth error from the parser.
  server.body = std::string(100000, '[');
  r = cmdCheckUpdate(t.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法获取最新版本信息: json: exceeded max depth");
}

TEST_F(UpdateFixture, DeadlineCoversTheWholeExchange) {
  t.ctx.settings.versionCheckTimeout = std::chrono::milliseconds(300);
  server.delay = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto r = fetchLatestCLIVersion(t.ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The bound lies between the 300 ms timeout and the 1500 ms delay, so it holds only if the call
  // gave up before the server answered.
  EXPECT_LT(took, std::chrono::milliseconds(1400));
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quorvane::config
