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

// Once the lock is held, the temporary files a killed command left in the metadata directory
// (exactly the form the tool makes) are removed, so every command that holds the workspace
// (update-stub and run included) clears them; a busy lock removes nothing, and other names stay.
TEST(LockTest, TakingTheLockRemovesLeftoverTemporaryFiles) {
  TempDir root;
  root.write(".quorvane/.quorvane-tmp-0123456789abcdef", "{");
  root.write(".quorvane/.quorvane-tmp-notes", "mine");
  root.write(".quorvane/ignore.txt", "x\n");
  {
    auto first = lockWorkspace(root.path());
    ASSERT_TRUE(first);
    root.write(".quorvane/.quorvane-tmp-00000000000000aa", "in use");
    auto second = lockWorkspace(root.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(root.exists(".quorvane/.quorvane-tmp-00000000000000aa"));
  }
  EXPECT_FALSE(root.exists(".quorvane/.quorvane-tmp-0123456789abcdef"));
  EXPECT_EQ(root.read(".quorvane/.quorvane-tmp-notes"), "mine");
  EXPECT_EQ(root.read(".quorvane/ignore.txt"), "x\n");
}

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
  // Asked not to make one, a missing lock file is left missing and nothing is held; an existing
  // one is taken as usual.
  TempDir meta;
  ASSERT_TRUE(support::mkdirAll(meta / ".quorvane", 0755));
  auto left = lockWorkspace(meta.path(), support::MissingLockFile::Leave);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->held());
  EXPECT_FALSE(meta.exists(".quorvane/lock"));
  ASSERT_TRUE(support::writeFile(meta / ".quorvane/lock", "", 0600));
  auto existing = lockWorkspace(meta.path(), support::MissingLockFile::Leave);
  ASSERT_TRUE(existing);
  EXPECT_TRUE(existing->held());

#ifndef _WIN32
  // A metadata directory that is a link, or a file, is refused: nothing is written through it.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "file");
    TempDir root;
    TempDir elsewhere;
    if (link) {
      ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root / ".quorvane").c_str()), 0);
    } else {
      ASSERT_TRUE(support::writeFile(root / ".quorvane", "", 0644));
    }
    auto lock = lockWorkspace(root.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(),
              "元数据目录不是普通目录 (可能是符号链接)，quorvane 不会写入其中: " + root.path() +
                  "/.quorvane");
    EXPECT_FALSE(elsewhere.exists("lock"));
  }
#endif

  TempDir plain;
  auto none = lockWorkspace(plain.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held());
  EXPECT_FALSE(plain.exists(".quorvane"));
}

}  // namespace
}  // namespace quorvane::workspace
