#include "support/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace quorvane::support {
namespace {

using testing::TempDir;

TEST(FsTest, CleanAndJoinFollowLexicalRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},       {"a//b", "a/b"}, {"a/./b/", "a/b"},        {"a/../../b", "../b"},
      {"/../a", "/a"}, {"/", "/"},      {"pycodes/.", "pycodes"}, {"./a/b/..", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
  EXPECT_EQ(joinPath("/root", "pycodes/a.py"), "/root/pycodes/a.py");
  EXPECT_EQ(baseName("/a/b.py"), "b.py");
  EXPECT_EQ(dirName("/a/b.py"), "/a");
  EXPECT_EQ(dirName("b.py"), ".");
}

TEST(FsTest, WriteKeepsModeOfExistingFileAndReadsBack) {
  TempDir d;
  std::string p = d / "f";
  ASSERT_TRUE(writeFile(p, "one", kPrivateFileMode));
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(writeFile(p, "two", kPrivateFileMode));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*readFile(p), "two");
  auto missing = readFile(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d / "nope" + ": No such file or directory");
}

TEST(FsTest, StatKindTellsMissingApartFromFailures) {
  TempDir d;
  d.write("f", "x");
  ASSERT_EQ(::symlink("f", (d / "l").c_str()), 0);
  EXPECT_EQ(*statKind(d / "nope", FollowLinks::No), FileKind::Missing);
  EXPECT_EQ(*statKind(d / "l", FollowLinks::No), FileKind::Symlink);
  EXPECT_EQ(*statKind(d / "l", FollowLinks::Yes), FileKind::Regular);
  EXPECT_FALSE(statKind(d / "f/under-a-file", FollowLinks::No));  // ENOTDIR is no "missing"
}

TEST(FsTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  TempDir d;
  ASSERT_TRUE(mkdirAll(d / "a/b/c", kDirMode));
  ASSERT_TRUE(mkdirAll(d / "a/b/c", kDirMode));
  d.write("file", "");
  EXPECT_FALSE(mkdirAll(d / "file/x", kDirMode));
}

TEST(FsTest, WalkVisitsInByteOrderAndCanSkip) {
  TempDir d;
  for (auto p : {"b/x", "B", "a.py", "a/z", "skip/inner"}) d.write(p, "");
  ASSERT_EQ(::symlink("b", (d / "link").c_str()), 0);
  std::vector<std::string> seen;
  auto r = walkTree(d.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
    seen.push_back(e.relPath + (e.kind == FileKind::Directory ? "/" : ""));
    return e.relPath == "skip" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"B", "a/", "a/z", "a.py", "b/", "b/x", "link", "skip/"}));
}

}  // namespace
}  // namespace quorvane::support
