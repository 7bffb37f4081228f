#include "workspace/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "testing/temp_dir.hpp"

namespace quorvane::workspace {
namespace {

using testing::TempDir;

// The lock file is made on first use and kept; anything else at its place fails at once
// without being waited on or followed, and a directory that is no workspace needs no lock.
TEST(LockTest, OnlyARegularLockFileIsTaken) {
  struct Case {
    std::string name;
    void (*make)(const std::string& lockPath);
    std::string error;  // "L" stands for the lock path; empty: taken
    bool held;
  } cases[] = {
      {"first use", [](const std::string&) {}, "", true},
      {"existing file", [](const std::string& p) { ASSERT_TRUE(support::writeFile(p, "", 0600)); },
       "", true},
#ifndef _WIN32
      // POSIX only: named pipes and symbolic links in the file system.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "open L: Not a regular file", false},
      {"link", [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0); },
       "open L: Too many levels of symbolic links", false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_TRUE(support::mkdirAll(root / ".quorvane", 0755));
    const std::string path = workspaceLockPath(root.path());
    c.make(path);
    auto lock = lockWorkspace(root.path());
    if (c.error.empty()) {
      ASSERT_TRUE(lock);
      EXPECT_EQ(lock->held(), c.held);
      EXPECT_TRUE(root.exists(".quorvane/lock"));
    } else {
      ASSERT_FALSE(lock);
      std::string want = c.error;
      want.replace(want.find('L'), 1, path);
      EXPECT_EQ(lock.error().message(), want);
    }
  }
  TempDir plain;
  auto none = lockWorkspace(plain.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  EXPECT_FALSE(plain.exists(".quorvane"));
}

}  // namespace
}  // namespace quorvane::workspace
