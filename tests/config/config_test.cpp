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
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace quorvane::config {
namespace {

using testing::TestContext;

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
    EXPECT_EQ(testing::permissionBits(file), 0600u);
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
