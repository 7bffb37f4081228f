#include "support/env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fakes.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#endif

namespace quorvane::support {
namespace {

using testing::MapEnv;

TEST(EnvTest, HomeDirectoryComesFromTheSystemsVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string home;  // empty: an error
  };
#ifdef _WIN32
  // Windows: USERPROFILE; a HOME set by a shell is not the system's home.
  const std::string error = "%USERPROFILE% is not defined";
  const std::vector<Case> cases = {
      {{{"USERPROFILE", "C:\\Users\\ana"}, {"HOME", "/home/ana"}}, "C:\\Users\\ana"},
      {{{"HOME", "/home/ana"}}, ""},
      {{{"USERPROFILE", ""}}, ""},
  };
#else
  const std::string error = "$HOME is not defined";
  const std::vector<Case> cases = {
      {{{"HOME", "/home/ana"}, {"USERPROFILE", "C:\\Users\\ana"}}, "/home/ana"},
      {{{"USERPROFILE", "C:\\Users\\ana"}}, ""},
      {{{"HOME", ""}}, ""},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    auto home = MapEnv(c.vars).homeDir();
    if (c.home.empty()) {
      ASSERT_FALSE(home.has_value());
      EXPECT_EQ(home.error().message(), error);
    } else {
      EXPECT_EQ(home.value_or(""), c.home);
    }
  }
}

// What a child is handed is what get() reads: every entry is NAME=value with a name.
TEST(EnvTest, ProcessEntriesAgreeWithGet) {
  ProcessEnv env;
  const auto entries = env.entries();
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    SCOPED_TRACE(e);
    const auto eq = e.find('=');
    ASSERT_NE(eq, std::string::npos);
    ASSERT_GT(eq, 0U);
    EXPECT_EQ(env.get(e.substr(0, eq)).value_or("<unset>"), e.substr(eq + 1));
  }
  EXPECT_FALSE(env.get("QUORVANE_SURELY_UNSET_VARIABLE").has_value());
}

#ifdef _WIN32
// Sets the current user's proxy settings for the life of the object, as Internet Options
// stores them (the binary DefaultConnectionSettings value, which WinHTTP reads), and puts the
// old value back afterwards.
class ScopedUserProxySettings {
 public:
  ScopedUserProxySettings(const std::string& proxy, const std::string& bypass) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                    nullptr);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size, '\0');
      RegQueryValueExW(key_, kValue, nullptr, &type, old_->data(), &size);
    }
    std::vector<BYTE> blob;
    auto dword = [&](std::uint32_t v) {
      const auto* b = reinterpret_cast<const BYTE*>(&v);
      blob.insert(blob.end(), b, b + sizeof v);
    };
    auto text = [&](const std::string& t) {
      dword(static_cast<std::uint32_t>(t.size()));
      blob.insert(blob.end(), t.begin(), t.end());
    };
    dword(0x46);                       // the format's mark
    dword(1);                          // a counter of changes
    dword(proxy.empty() ? 0x1 : 0x3);  // direct; through the proxy below
    text(proxy);
    text(bypass);
    text("");  // no configuration script
    blob.resize(blob.size() + 32, 0);
    RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
  }
  ~ScopedUserProxySettings() {
    if (old_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  ScopedUserProxySettings(const ScopedUserProxySettings&) = delete;
  ScopedUserProxySettings& operator=(const ScopedUserProxySettings&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

TEST(EnvTest, SystemProxySettingsAreTheUsers) {
  {
    ScopedUserProxySettings set("http=web.corp:80;https=secure.corp:8443", "*.corp;<local>");
    auto got = systemProxySettings();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->proxy, "http=web.corp:80;https=secure.corp:8443");
    EXPECT_EQ(got->bypass, "*.corp;<local>");
  }
  {
    ScopedUserProxySettings set("", "");
    EXPECT_FALSE(systemProxySettings().has_value());
  }
}
#endif

}  // namespace
}  // namespace quorvane::support
