#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>

#include "support/fs.hpp"
#include "testing/fakes.hpp"
#include "testing/test_context.hpp"

namespace quorvane::config {
namespace {

using testing::TestContext;

constexpr const char* kPrompts =
    "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n"
    "Veskarn服务器地址 (例如 http://127.0.0.1:8700): "
    "API Key (通过网页获取，格式类似 <id>.<secret>): ";

#ifndef _WIN32
mode_t fileMode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}
#endif

TEST(ConfigTest, PromptsStoresTrimmedAnswersAndReturnsThem) {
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
    EXPECT_EQ(fileMode(t.configPath()), 0600u);
    EXPECT_EQ(fileMode(t.home / ".quorvane"), 0755u);
#endif
  }
}

TEST(ConfigTest, EmptyKeyFailsAndLeavesTheFileAlone) {
  for (std::string input : {"http://a\n   \n", "http://a\n", ""}) {
    SCOPED_TRACE(input);
    TestContext t(input);
    t.home.write(".quorvane/config.json", R"({"server_url":"x"})");
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "API Key 不能为空");
    EXPECT_EQ(t.home.read(".quorvane/config.json"), R"({"server_url":"x"})");
  }
}

// An interrupt at either prompt ends the set-up at once: no further prompt, no file written.
TEST(ConfigTest, AnInterruptAtAPromptEndsTheSetUp) {
  const std::string serverPrompt =
      "配置本地Quorvane CLI 所需的服务器地址和 API Key。\n"
      "Veskarn服务器地址 (例如 http://127.0.0.1:8700): ";
  for (int atRead : {1, 2}) {
    SCOPED_TRACE(atRead);
    TestContext t("http://a\nid.secret\n");
    std::atomic<int> interrupt{0};
    t.ctx.interrupt = &interrupt;
    int reads = 0;
    t.console.cutRead = [&] {
      if (++reads != atRead) return false;
      interrupt = SIGINT;
      return true;
    };
    auto cfg = ensureConfigAndCheckVersion(t.ctx);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "操作已中断");
    EXPECT_EQ(t.console.outText(), atRead == 1 ? serverPrompt : std::string(kPrompts));
    EXPECT_FALSE(t.home.exists(".quorvane/config.json"));
  }
}

TEST(ConfigTest, CompleteFileIsUsedWithoutPrompting) {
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

TEST(ConfigTest, IncompleteOrDamagedFileIsReplacedByTheAnswers) {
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

TEST(ConfigTest, ServerAddressesAreCheckedForSchemeAndHost) {
  for (const std::string good :
       {"http://h", "https://h:8443", "HTTP://127.0.0.1:8700/", "https://[::1]:9/api"}) {
    EXPECT_TRUE(checkServerUrl(good)) << good;
  }
  for (const std::string bad :
       {"h:8700", "localhost", "ftp://h", "http://", "http:/h", "//h", "http://user:pw@"}) {
    auto r = checkServerUrl(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("应为 http://主机[:端口] 或 https://主机[:端口] 的形式"),
              std::string::npos);
  }
  EXPECT_EQ(checkServerUrl("ftp://u:secret@h").error().message().find("secret"), std::string::npos);
}

// The environment's values are used, and never stored: the daily check saves only the file's
// own record.
TEST(ConfigTest, EnvironmentValuesReplaceTheFileForTheProcessOnly) {
  TestContext t;
  t.home.write(".quorvane/config.json", R"({"server_url":"http://file","api_key":"file-key"})");
  t.env.set("QUORVANE_API_KEY", " env-key ");
  auto cfg = ensureConfigAndCheckVersion(t.ctx);  // the version check runs, and fails silently
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "http://file");
  EXPECT_EQ(cfg->APIKey, "env-key");
  EXPECT_EQ(t.console.outText(), "");
  EXPECT_EQ(t.home.read(".quorvane/config.json").find("env-key"), std::string::npos);

  TestContext fresh;
  fresh.env.set("QUORVANE_SERVER_URL", "http://env:1");
  auto missingKey = ensureConfigAndCheckVersion(fresh.ctx);
  ASSERT_FALSE(missingKey);
  EXPECT_FALSE(fresh.home.exists(".quorvane"));
  fresh.env.set("QUORVANE_SERVER_URL", "env:1");
  fresh.env.set("QUORVANE_API_KEY", "k");
  ASSERT_FALSE(ensureConfigAndCheckVersion(fresh.ctx));
  fresh.env.set("QUORVANE_SERVER_URL", "");  // blank: the default address
  cfg = ensureConfigAndCheckVersion(fresh.ctx);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerURL, "http://127.0.0.1:8700");
  EXPECT_FALSE(fresh.home.exists(".quorvane"));
}

TEST(ConfigTest, SaveWritesVersionOneAndOptionalFieldsOnlyWhenSet) {
  TestContext t;
  Config cfg{"0.9", "http://s", "k", 1700000000, "0.1.4"};
  ASSERT_TRUE(saveConfig(t.env, cfg));
  EXPECT_EQ(cfg.Version, "1.0");
  EXPECT_EQ(t.home.read(".quorvane/config.json"),
            "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://s\",\n  \"api_key\": \"k\",\n"
            "  \"last_version_check_time\": 1700000000,\n  \"last_known_latest_version\": "
            "\"0.1.4\"\n}");
  auto loaded = loadConfig(t.env);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->LastVersionCheckTime, 1700000000);
  EXPECT_EQ(loaded->LastKnownLatestVersion, "0.1.4");
}

#ifndef _WIN32
// POSIX only: permission bits. The file holds the key: it is written 0600 whatever bits the
// file it replaces had; a link at config.json is written through, and the file it names is
// replaced by one with those bits.
TEST(ConfigTest, TheKeyIsAlwaysStoredInAPrivateFile) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link);
    TestContext t;
    const std::string file = link ? t.home / "dotfiles/quorvane.json" : t.configPath();
    t.home.write(link ? "dotfiles/quorvane.json" : ".quorvane/config.json", "{}");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (link) {
      t.home.write(".quorvane/other", "");
      ASSERT_EQ(::symlink("../dotfiles/quorvane.json", t.configPath().c_str()), 0);
    }
    Config cfg{"1.0", "http://s", "id.secret", 0, ""};
    ASSERT_TRUE(saveConfig(t.env, cfg));
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_NE(
        t.home.read(link ? "dotfiles/quorvane.json" : ".quorvane/config.json").find("id.secret"),
        std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(t.configPath().c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), link);
  }
}

// A change of the record waits while another process holds the configuration lock and is
// made once it lets go; a holder that never lets go, or an interrupt, ends the wait with the
// change not made.
TEST(ConfigTest, ChangesWaitForTheConfigurationLock) {
  enum class Holder { LetsGo, Stays, Interrupted };
  for (Holder holder : {Holder::LetsGo, Holder::Stays, Holder::Interrupted}) {
    SCOPED_TRACE(static_cast<int>(holder));
    TestContext t;
    const std::string lockPath = t.home / ".quorvane/config.lock";
    t.home.write(".quorvane/config.lock", "");
    support::Fd held;
    ASSERT_EQ(*support::tryLockFile(lockPath, held), support::LockOutcome::Locked);
    std::atomic<int> interrupt{0};
    t.ctx.interrupt = &interrupt;
    int waits = 0;
    t.clock.duringSleep = [&](std::chrono::milliseconds) {
      ++waits;
      if (holder == Holder::LetsGo) held.reset();
      if (holder == Holder::Interrupted) interrupt = SIGINT;
    };
    bool ran = false;
    auto r = withConfigLock(t.ctx, [&]() -> support::Result<void> {
      ran = true;
      return {};
    });
    EXPECT_GE(waits, 1);
    EXPECT_EQ(ran, holder == Holder::LetsGo);
    const std::string want = holder == Holder::LetsGo  ? "ok"
                             : holder == Holder::Stays ? std::string(kConfigBusyMessage) + lockPath
                                                       : "操作已中断";
    EXPECT_EQ(r ? "ok" : r.error().message(), want);
  }
}
#endif

TEST(ConfigTest, LoadFailsWithoutHome) {
  testing::MapEnv env;
  auto cfg = loadConfig(env);
  ASSERT_FALSE(cfg);
#ifdef _WIN32
  // Windows keeps the home directory in USERPROFILE.
  EXPECT_EQ(cfg.error().message(), "%USERPROFILE% is not defined");
#else
  EXPECT_EQ(cfg.error().message(), "$HOME is not defined");
#endif
}

}  // namespace
}  // namespace quorvane::config
