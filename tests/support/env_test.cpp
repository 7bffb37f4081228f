#include "support/env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fakes.hpp"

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

}  // namespace
}  // namespace quorvane::support
