/*
 * Exercises the step that gives a command its server address and API key, taken from the stored
 * file, the environment or two prompts. Each test puts typed input, environment and stored file in
 * place before the call, then compares the returned values or error, the printed text and what is
 * left on disk. The file counts as much as the result: answers are saved, while failures and
 * environment values must leave no trace in it.
 */
#include "config/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <string>

#include "support/fs.hpp"
#include "testing/fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace quorvane::config {
namespace {

using testing::TestContext;

// The prompts end without a line break and typed input is not part of the captured output, so the
// two run together on one line.
constexpr const char* kPrompts =
    "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n"
    "Veskarn服务器地址 (例如 http://127.0.0.1:8700): "
    "API Key (通过网页获取，格式类似 <id>.<secret>): ";

// Blanks, tabs and carriage returns around an answer are dropped before it is used or stored. An
// empty server answer selects the default address, and the key may end with the input instead of a
// line break.
TEST(SetupTest, PromptsStoresTrimmedAnswersAndReturnsThem) {
  struct Case {
    std::string input, server, key;
  } cases[] = {
      {"http://srv:1\nid.secret\n", "http://srv:1", "id.secret"},
      {"  http://srv:1 \r\n\t id.secret \r\n", "http://srv:1", "id.secret"},
      {"\nk", "http://127.0.0.1:8700", "k"},  // empty server answer; key without line end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestContext t(c.input);
    // Without this the daily version check would run too and could add its own fields to the file,
    // which is compared whole below.
    t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, c.server);
    EXPECT_EQ(cfg->APIKey, c.key);
    EXPECT_EQ(t.console.outText(), kPrompts);
    EXPECT_EQ(t.home.read(".quorvane/config.json"),
              "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" + c.server +
                  "\",\n  \"api_key\": \"" + c.key + "\"\n}");
#ifndef _WIN32
    // POSIX only: permission bits.
    EXPECT_EQ(testing::permissionBits(t.configPath()), 0600u);
    // Only the file is private; the directory around it keeps ordinary permissions.
    EXPECT_EQ(testing::permissionBits(t.home / ".quorvane"), 0755u);
#endif
  }
}

// The inputs are a blank key, input that ends before the key, and no input at all. In the last
// case the missing server answer is not the error: the default covers it, and the key is what
// fails.
TEST(SetupTest, EmptyKeyFailsAndLeavesTheFileAlone) {
  for (std::string input : {"http://a\n   \n", "http://a\n", ""}) {
    SCOPED_TRACE(input);
    TestContext t(input);
    // The record lacks a key, so the prompts appear; it must survive as it is although it is
    // incomplete.
    t.home.write(".quorvane/config.json", R"({"server_url":"x"})");
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "API Key 不能为空");
    EXPECT_EQ(t.home.read(".quorvane/config.json"), R"({"server_url":"x"})");
  }
}

// An interrupt at either prompt ends the set-up at once: no further prompt, no file written.
TEST(SetupTest, AnInterruptAtAPromptEndsTheSetUp) {
  const std::string serverPrompt =
      "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n"
      "Veskarn服务器地址 (例如 http://127.0.0.1:8700): ";
  // Read 1 is the server address and read 2 is the key.
  for (int atRead : {1, 2}) {
    SCOPED_TRACE(atRead);
    // Both answers are available, so nothing but the interrupt can stop the set-up.
    TestContext t("http://a\nid.secret\n");
    std::atomic<int> interrupt{0};
    t.ctx.interrupt = &interrupt;
    int reads = 0;
    t.console.cutRead = [&] {
      // Returning false lets the read go on, so with `atRead` 2 the server address is answered
      // normally before the key is interrupted.
      if (++reads != atRead) return false;
      interrupt = SIGINT;
      return true;
    };
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "操作已中断");
    // An interrupt at the first read must end things before the key prompt is printed; at the
    // second, both prompts are already out.
    EXPECT_EQ(t.console.outText(), atRead == 1 ? serverPrompt : std::string(kPrompts));
    EXPECT_FALSE(t.home.exists(".quorvane/config.json"));
  }
}

TEST(SetupTest, CompleteFileIsUsedWithoutPrompting) {
  // No input is supplied, so an unexpected prompt would end in the empty-key error.
  TestContext t;
  t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
  // Only emptiness is tested: blanks count as values; keys match without regard to case.
  t.home.write(".quorvane/config.json", R"({"SERVER_URL":" ","Api_Key":" ","extra":1})");
  auto cfg = ensureConfigAndCheckVersion(t.ctx);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerURL, " ");
  EXPECT_EQ(cfg->APIKey, " ");
  EXPECT_EQ(t.console.outText(), "");
}

TEST(SetupTest, IncompleteOrDamagedFileIsReplacedByTheAnswers) {
  for (
      std::string stored :
      {R"({"server_url":"http://old","last_version_check_time":5,"last_known_latest_version":"9"})",
       "{\"server_url\": \"http://old\"", "not json", R"({"api_key": 12})", "[]", ""}) {
    SCOPED_TRACE(stored);
    TestContext t("\nnew.key\n");
    t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    t.home.write(".quorvane/config.json", stored);
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(t.home.read(".quorvane/config.json"),
              "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://127.0.0.1:8700\",\n  "
              "\"api_key\": \"new.key\"\n}");
  }
}
// The environment's values are used, and never stored: the daily check saves only the file's
// own record.
TEST(SetupTest, EnvironmentValuesReplaceTheFileForTheProcessOnly) {
  // The two sources are combined value by value: the address comes from the file and the key from
  // the environment, with its surrounding blanks removed.
  TestContext t;
  t.home.write(".quorvane/config.json", R"({"server_url":"http://file","api_key":"file-key"})");
  t.env.set("QUORVANE_API_KEY", " env-key ");
  auto cfg = ensureConfigAndCheckVersion(t.ctx);  // the version check runs, and fails silently
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "http://file");
  EXPECT_EQ(cfg->APIKey, "env-key");
  EXPECT_EQ(t.console.outText(), "");
  EXPECT_EQ(t.home.read(".quorvane/config.json").find("env-key"), std::string::npos);

  // With no file, an address from the environment is not enough: the missing key is still an
  // error, and not even the directory is created.
  TestContext fresh;
  fresh.env.set("QUORVANE_SERVER_URL", "http://env:1");
  auto missingKey = ensureConfigAndCheckVersion(fresh.ctx);
  ASSERT_FALSE(missingKey);
  EXPECT_FALSE(fresh.home.exists(".quorvane"));
  // The key is now present, so this failure comes from the address, which has no scheme;
  // environment values are checked too.
  fresh.env.set("QUORVANE_SERVER_URL", "env:1");
  fresh.env.set("QUORVANE_API_KEY", "k");
  ASSERT_FALSE(ensureConfigAndCheckVersion(fresh.ctx));
  fresh.env.set("QUORVANE_SERVER_URL", "");  // blank: the default address
  cfg = ensureConfigAndCheckVersion(fresh.ctx);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerURL, "http://127.0.0.1:8700");
  // Even the successful call leaves nothing on disk, since both values came from the environment
  // or the default.
  EXPECT_FALSE(fresh.home.exists(".quorvane"));
}

}  // namespace
}  // namespace quorvane::config
