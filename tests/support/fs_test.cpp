#include "support/fs.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif
#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/unprivileged.hpp"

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

#ifdef _WIN32
// Windows only: "\" separates too, and a drive or share is a root that ".." stays below.
TEST(FsTest, WindowsPathsHaveDrivesSharesAndBackslashes) {
  struct Case {
    std::string in, clean, dir, base;
    bool absolute;
  } cases[] = {
      {"C:\\ws\\models\\a.py", "C:/ws/models/a.py", "C:/ws/models", "a.py", true},
      {"C:/ws/../..", "C:/", "C:/", "..", true},
      {"c:/", "c:/", "c:/", "c:/", true},
      {"//server/share/ws/x", "//server/share/ws/x", "//server/share/ws", "x", true},
      {"//server/share/../x", "//server/share/x", "//server/share/", "x", true},
      {"models\\sub\\..\\a.py", "models/a.py", "models", "a.py", false},
      {"C:ws", "C:ws", "C:", "ws", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
    EXPECT_EQ(isAbsPath(c.in), c.absolute);
  }
  EXPECT_EQ(joinPath("C:/ws", "pycodes\\a.py"), "C:/ws/pycodes/a.py");
}
#endif

TEST(FsTest, WriteKeepsModeOfExistingFileAndReadsBack) {
  TempDir d;
  std::string p = d / "f";
  ASSERT_TRUE(writeFile(p, "one", kPrivateFileMode));
#ifndef _WIN32  // permission bits are POSIX only
  ::chmod(p.c_str(), 0640);
#endif
  ASSERT_TRUE(writeFile(p, "two", kPrivateFileMode));
#ifndef _WIN32
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
  EXPECT_EQ(*readFile(p), "two");
  auto missing = readFile(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d / "nope" + ": No such file or directory");
}

TEST(FsTest, StatKindTellsMissingApartFromFailures) {
  TempDir d;
  d.write("f", "x");
  EXPECT_EQ(*statKind(d / "nope", FollowLinks::No), FileKind::Missing);
  EXPECT_EQ(*statKind(d / "f", FollowLinks::No), FileKind::Regular);
  EXPECT_EQ(*statKind(d.path(), FollowLinks::No), FileKind::Directory);
#ifndef _WIN32  // links: POSIX only
  ASSERT_EQ(::symlink("f", (d / "l").c_str()), 0);
  EXPECT_EQ(*statKind(d / "l", FollowLinks::No), FileKind::Symlink);
  EXPECT_EQ(*statKind(d / "l", FollowLinks::Yes), FileKind::Regular);
#endif
#ifndef _WIN32  // Windows reports a path below a file as not found
  EXPECT_FALSE(statKind(d / "f/under-a-file", FollowLinks::No));  // ENOTDIR is no "missing"
#endif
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
  // No two names differ in letter case only: Windows would take them for one.
  for (auto p : {"c/x", "B", "a.py", "a/z", "skip/inner"}) d.write(p, "");
  std::vector<std::string> expected{"B", "a/", "a/z", "a.py", "c/", "c/x", "skip/"};
#ifndef _WIN32  // links: POSIX only
  ASSERT_EQ(::symlink("c", (d / "link").c_str()), 0);
  expected.insert(expected.begin() + 6, "link");
#endif
  std::vector<std::string> seen;
  auto r = walkTree(d.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
    seen.push_back(e.relPath + (e.kind == FileKind::Directory ? "/" : ""));
    return e.relPath == "skip" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, expected);
}

// Where the listing gives a file's version (Windows), it is exactly the one a look at the file
// itself gives, and moves with it: the stat cache compares one with the other. Elsewhere the
// listing gives none. Directories never carry one.
TEST(FsTest, ListedVersionsAreTheFilesOwn) {
  TempDir d;
  d.write("a.txt", "AAAA");
  d.write("dir/b", "");
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto entries = listDir(d.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].name, "a.txt");
    EXPECT_FALSE((*entries)[1].version);
    auto own = fileVersionAt(d / "a.txt", FollowLinks::No);
    ASSERT_TRUE(own);
#ifdef _WIN32
    ASSERT_TRUE((*entries)[0].version);
    EXPECT_EQ(*(*entries)[0].version, *own);
#else
    EXPECT_FALSE((*entries)[0].version);
#endif
  };
  check("written");
  d.write("a.txt", "BBBBBBBB");
  check("rewritten");
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = listDir(dir);
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

TEST(FsTest, AtomicFileReplacesTargetOnlyOnCommit) {
  TempDir d;
  d.write("f", "old");
  auto file = AtomicFile::create(d / "f", kPublicFileMode);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("content"));
  EXPECT_EQ(dirName(file->tempPath()), d.path());
  EXPECT_TRUE(isTempName(baseName(file->tempPath())));
  EXPECT_EQ(d.read("f"), "old");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(d.read("f"), "new content");
  EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"f"});
}

TEST(FsTest, AtomicFileDroppedUncommittedLeavesNothing) {
  TempDir d;
  d.write("f", "old");
  {
    auto file = AtomicFile::create(d / "f", kPublicFileMode);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    auto moved = std::move(*file);
    EXPECT_EQ(file->fd(), -1);
  }
  auto other = AtomicFile::create(d / "g", kPublicFileMode);
  ASSERT_TRUE(other);
  other->discard();
  EXPECT_EQ(d.read("f"), "old");
  EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"f"});
}

// The steps of a commit run apart: placed unflushed, flushed after a placement found its
// place taken, placed again once the place is free, written again from the start.
TEST(FsTest, AtomicFileStepsRunApart) {
  TempDir d;
  auto file = AtomicFile::createIn(d / "spare", d / "sub/f", kPublicFileMode);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + d / "sub/f" + ": No such file or directory");
  ASSERT_TRUE(mkdirAll(d / "spare", kDirMode));
  file = AtomicFile::createIn(d / "spare", d / "f", kPublicFileMode);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("draft"));
  ASSERT_TRUE(file->rewind());
  ASSERT_TRUE(file->write("final"));
  d.write("f", "taken");
  auto placed = file->placeIfFree();
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_FALSE(*placed);
  EXPECT_EQ(file->fd(), -1);
  EXPECT_EQ(d.read("f"), "taken");
  ASSERT_TRUE(file->flush());
  ASSERT_TRUE(removeFile(d / "f"));
  placed = file->placeIfFree();
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(d.read("f"), "final");
  EXPECT_TRUE(namesIn(d / "spare").empty());

  auto unflushed = AtomicFile::create(d / "g", kPublicFileMode);
  ASSERT_TRUE(unflushed && unflushed->write("g"));
  ASSERT_TRUE(unflushed->place());
  EXPECT_EQ(d.read("g"), "g");
  EXPECT_FALSE(unflushed->place());
}

// Each failed step names the target (never the temporary file) with one word, and leaves no
// temporary file behind.
TEST(FsTest, AtomicFileFailuresNameTheTarget) {
  TempDir d;
  ASSERT_TRUE(mkdirAll(d / "dir/sub", kDirMode));
  const std::string longName(300, 'n');
  struct Case {
    std::string name;
    std::function<Result<void>(const std::string& target)> run;
    std::string target, error;
  } cases[] = {
      {"no directory for the temporary file",
       [](const std::string& t) -> Result<void> {
         TRY(AtomicFile::create(t, kPublicFileMode));
         return {};
       },
       d / "missing/f", "open " + d / "missing/f" + ": No such file or directory"},
      {"a directory at the target",
       [&](const std::string& t) -> Result<void> {
         TRY_ASSIGN(auto f, AtomicFile::createIn(d.path(), t, kPublicFileMode));
         return f.commit();
       },
       d / "dir", "open " + d / "dir" + ": Is a directory"},
      {"a name too long",
       [&](const std::string& t) -> Result<void> {
         TRY_ASSIGN(auto f, AtomicFile::createIn(d.path(), t, kPublicFileMode));
         TRY(f.flush());
         TRY(f.placeIfFree());
         return {};
       },
       d / longName, "open " + d / longName + ": File name too long"},
      {"a parent that is gone",
       [&](const std::string& t) -> Result<void> {
         TRY_ASSIGN(auto f, AtomicFile::createIn(d.path(), t, kPublicFileMode));
         return f.place();
       },
       d / "gone/f", "rename " + d / "gone/f" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"dir"});
  }
}

#ifndef _WIN32  // permission bits, links and fifos: POSIX only
TEST(FsTest, AtomicWriteGivesNewFilesTheirModeAndKeepsExistingBits) {
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d / "new", "x", kPrivateFileMode));
  EXPECT_EQ(testing::permissionBits(d / "new"), 0600u);
  d.write("kept", "x");
  ::chmod((d / "kept").c_str(), 0751);
  ASSERT_TRUE(writeFileAtomic(d / "kept", "y", kPublicFileMode));
  EXPECT_EQ(testing::permissionBits(d / "kept"), 0751u);
  EXPECT_EQ(d.read("kept"), "y");
}

TEST(FsTest, AtomicWriteThroughLinkReplacesTheFileItNames) {
  TempDir d;
  d.write("real/config.json", "old");
  ASSERT_EQ(::symlink("real/config.json", (d / "link.json").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(d / "link.json", "new", kPrivateFileMode));
  EXPECT_EQ(*statKind(d / "link.json", FollowLinks::No), FileKind::Symlink);
  EXPECT_EQ(d.read("real/config.json"), "new");
}

// The tool's own files are replaced as directory entries: a link, fifo or dangling link at
// the place is replaced, never written through, and lends the new file nothing.
TEST(FsTest, AtomicWriteReplacingLinksNeverWritesWhereTheyPoint) {
  TempDir d;
  d.write("outside/.bashrc", "precious");
  ::chmod((d / "outside/.bashrc").c_str(), 0644);
  ASSERT_TRUE(mkdirAll(d / "meta", kDirMode));
  ASSERT_EQ(::symlink("../outside/.bashrc", (d / "meta/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/missing", (d / "meta/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "meta/fifo").c_str(), 0644), 0);
  for (std::string name : {"link", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(
        writeFileAtomic(d / ("meta/" + name), "state", kPrivateFileMode, LinkAtTarget::Replace));
    EXPECT_EQ(*statKind(d / ("meta/" + name), FollowLinks::No), FileKind::Regular);
    EXPECT_EQ(testing::permissionBits(d / ("meta/" + name)), 0600u);
    EXPECT_EQ(d.read("meta/" + name), "state");
  }
  EXPECT_EQ(d.read("outside/.bashrc"), "precious");
  EXPECT_EQ(namesIn(d / "outside"), std::vector<std::string>{".bashrc"});
}

#endif

// A commit that must find the file it read leaves any other version alone: one saved in place
// (its size changes), one saved by rename (a new inode), and a removed one.
TEST(FsTest, AtomicCommitLeavesAFileChangedSinceItWasRead) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> save;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"in place", [](const TempDir& d) { d.write("m", "saved in place"); }, "saved in place"},
      {"by rename",
       [](const TempDir& d) {
         ASSERT_TRUE(writeFileAtomic(d / "m", "saved by rename", kPublicFileMode));
       },
       "saved by rename"},
      {"removed", [](const TempDir& d) { ASSERT_TRUE(removeFile(d / "m")); }, "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("m", "read");
    FileVersion read;
    ASSERT_TRUE(readRegularFile(d / "m", &read));
    auto file = AtomicFile::create(d / "m", kPublicFileMode);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("rewritten"));
    c.save(d);
    auto r = file->commit(&read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "rename " + d / "m" + ": file changed while it was being rewritten");
    EXPECT_EQ(d.read("m"), c.left);
    EXPECT_EQ(namesIn(d.path()).size(), c.left == "<missing>" ? 0u : 1u);
  }
  TempDir d;
  d.write("m", "read");
  FileVersion read;
  ASSERT_TRUE(readRegularFile(d / "m", &read));
  auto file = AtomicFile::create(d / "m", kPublicFileMode);
  ASSERT_TRUE(file && file->write("rewritten"));
  ASSERT_TRUE(file->commit(&read));
  EXPECT_EQ(d.read("m"), "rewritten");
}

#ifndef _WIN32  // a file size limit: POSIX only
// A write that fails part-way (here the file size limit, as a full disk would) leaves the
// target as it was and no temporary file behind.
TEST(FsTest, FailedAtomicWriteKeepsOriginal) {
  TempDir d;
  d.write("model.pr.m", "original");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = writeFileAtomic(d / "model.pr.m", std::string(100000, 'x'), kPublicFileMode);
    bool ok = !r && r.error().message() == "write " + d / "model.pr.m" + ": File too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(d.read("model.pr.m"), "original");
  EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"model.pr.m"});
}
#endif

TEST(FsTest, RenameNoReplaceNeverReplaces) {
  TempDir d;
  d.write("a", "A");
  d.write("b", "B");
  auto taken = renameNoReplace(d / "a", d / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "rename " + d / "a" + ": File exists");
  EXPECT_EQ(d.read("a"), "A");
  EXPECT_EQ(d.read("b"), "B");
  ASSERT_TRUE(renameNoReplace(d / "a", d / "c"));
  EXPECT_EQ(d.read("c"), "A");
  EXPECT_FALSE(d.exists("a"));
}

// Directories and links move too (a workspace into place, a link aside to a backup), and are
// never moved over something either.
TEST(FsTest, RenameNoReplaceMovesDirectoriesAndLinksThemselves) {
  struct Case {
    std::string name, from, to;
    bool moves;
  } cases[] = {
      {"directory to a free name", "dir", "free", true},
      {"directory onto an empty directory", "dir", "empty", false},
      {"file onto an empty directory", "file", "empty", false},
#ifndef _WIN32  // links: POSIX only
      {"link to a free name", "link", "free", true},
      {"dangling link to a free name", "dangling", "free", true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("dir/inside", "x");
    d.write("file", "f");
    ASSERT_TRUE(mkdirAll(d / "empty", kDirMode));
#ifndef _WIN32
    ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (d / "dangling").c_str()), 0);
#endif
    const FileKind kindBefore = *statKind(d / c.from, FollowLinks::No);
    auto r = renameNoReplace(d / c.from, d / c.to);
    EXPECT_EQ(r.has_value(), c.moves);
    if (c.moves) {
      EXPECT_EQ(statKind(d / c.from, FollowLinks::No), FileKind::Missing);
      EXPECT_EQ(statKind(d / c.to, FollowLinks::No), kindBefore);
    } else {
      EXPECT_EQ(r.error().message(), "rename " + d / c.from + ": File exists");
      EXPECT_EQ(statKind(d / c.to, FollowLinks::No), FileKind::Directory);
      EXPECT_TRUE(namesIn(d / c.to).empty());
    }
    EXPECT_EQ(d.read("file"), "f");
  }
}

#ifndef _WIN32
// removeAll removes a tree without following links and stops at a file system mounted below
// it: the mount point and what the other file system holds stay, and the failure names it.
TEST(FsTest, RemoveAllNeverEntersAnotherFileSystem) {
  TempDir d;
  d.write("tree/a/file", "1");
  d.write("outside/kept", "2");
  ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "tree/link").c_str()), 0);
  ASSERT_TRUE(mkdirAll(d / "tree/b/mnt", kDirMode));
  const std::string out = testing::runWithPrivateMounts([&]() -> std::string {
    if (std::string r = testing::mountTmpfs(d / "tree/b/mnt"); !r.empty()) return "skip: " + r;
    if (!writeFileAtomic(d / "tree/b/mnt/other", "3", kPublicFileMode)) return "write failed";
    auto r = removeAll(d / "tree");
    std::string seen = r ? "<ok>" : r.error().message();
    seen += "|" + (readFile(d / "tree/b/mnt/other").value_or("gone"));
    return seen;
  });
  if (out.starts_with("skip: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "remove " + (d / "tree/b/mnt") + ": Invalid cross-device link|3");
  EXPECT_EQ(d.read("outside/kept"), "2");
  EXPECT_TRUE(d.exists("tree/b/mnt"));

  ASSERT_TRUE(removeAll(d / "tree"));
  EXPECT_FALSE(d.exists("tree"));
  EXPECT_TRUE(removeAll(d / "tree"));  // nothing there is fine
}
#endif

#ifndef _WIN32
// OpenDir::openInside never follows a link on the way: with MissingDirs::Make it fails there
// (and makes nothing where the link points), with Nearest it stops before it; a file on the
// way fails as a directory made there would.
TEST(FsTest, OpenInsideFollowsNoLinkOnTheWay) {
  TempDir d;
  d.write("root/a/file", "");
  d.write("outside/kept", "");
  ASSERT_EQ(::symlink("../../outside", (d / "root/a/link").c_str()), 0);
  struct Case {
    std::string rel;
    MissingDirs missing;
    std::string result;  // the opened path below "root", or the error with R for the root
  } cases[] = {
      {"a/link/new", MissingDirs::Make, "mkdir R/a/link: Too many levels of symbolic links"},
      {"a/file/new", MissingDirs::Make, "mkdir R/a/file: Not a directory"},
      {"a/new/deeper", MissingDirs::Make, "a/new/deeper"},
      {"a/link/new", MissingDirs::Nearest, "a"},
      {"a/missing/x", MissingDirs::Nearest, "a"},
      {"", MissingDirs::Nearest, ""},
  };
  const std::string root = d / "root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = OpenDir::openInside(root, c.rel, c.missing);
    const std::string want = c.result.find(' ') != std::string::npos
                                 ? c.result.substr(0, c.result.find(" R/") + 1) + root +
                                       c.result.substr(c.result.find(" R/") + 2)
                                 : joinPath(root, c.result);
    EXPECT_EQ(dir ? dir->path() : dir.error().message(), want);
  }
  EXPECT_EQ(namesIn(d / "outside"), std::vector<std::string>{"kept"});
}
#endif

#ifdef _WIN32
// Windows only: a workspace deeper than the 260 characters of MAX_PATH works all the same.
TEST(FsTest, DeepPathsWork) {
  TempDir d;
  std::string deep = d.path();
  for (int i = 0; i < 40; ++i) deep += "/directory-" + std::to_string(i);
  ASSERT_GT(deep.size(), 400u);
  ASSERT_TRUE(mkdirAll(deep, kDirMode));
  ASSERT_TRUE(writeFileAtomic(deep + "/model.py", "deep", kPublicFileMode));
  EXPECT_EQ(*readRegularFile(deep + "/model.py"), "deep");
  EXPECT_EQ(namesIn(deep), std::vector<std::string>{"model.py"});
  std::size_t files = 0;
  ASSERT_TRUE(walkTree(d.path(), [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == FileKind::Regular) ++files;
    return WalkAction::Continue;
  }));
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(removeAll(d / "directory-0"));
  EXPECT_TRUE(namesIn(d.path()).empty());
}

// Windows only: a file another program holds open (with the sharing an editor or a scanner
// allows) is still removed, and replaced where the system renames with POSIX semantics (current
// Windows 10 and 11 on NTFS; wine has only the older rename, which refuses).
TEST(FsTest, FilesHeldOpenByOthersAreReplacedAndRemoved) {
  TempDir d;
  d.write("gone", "old");
  auto holder = openRegularFile(d / "gone");
  ASSERT_TRUE(holder);
  auto removed = removeFile(d / "gone");
  ASSERT_TRUE(removed) << removed.error().message();
  d.write("held", "old");
  holder = openRegularFile(d / "held");
  ASSERT_TRUE(holder);
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine renames without POSIX semantics";
  }
  auto replaced = writeFileAtomic(d / "held", "new", kPublicFileMode);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(d.read("held"), "new");
}
#else  // name limits of POSIX file systems
TEST(FsTest, MkdirAllFailsCleanlyOnNamesTheFileSystemCannotHold) {
  TempDir d;
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a/";
  auto r = mkdirAll(d / deep, kDirMode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(": File name too long"));
  auto longName = mkdirAll(d / std::string(256, 'x') + "/y", kDirMode);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().message(),
            "mkdir " + d / std::string(256, 'x') + "/y: File name too long");
  ASSERT_TRUE(mkdirAll(d / "p/q/r/s", kDirMode));
  EXPECT_EQ(*statKind(d / "p/q/r/s", FollowLinks::No), FileKind::Directory);
}
#endif

// Every name is its own entry: one ending in a dot or a space, and one that Windows' ordinary
// path form takes for a device ("CON.txt", "nul", "aux"), are written, read, listed, replaced,
// looked up and removed as themselves, never as "x.py" or a device.
TEST(FsTest, NamesEndingInADotOrNamingADeviceAreTheirOwnEntries) {
  TempDir d;
  const std::string names[] = {"x.py", "x.py.", "x.py..", "x.py ", "CON.txt", "nul", "aux"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(writeFile(d / name, "bytes of " + name, kPublicFileMode));
  }
  ASSERT_TRUE(mkdirAll(d / "dir./sub ", kDirMode));
  ASSERT_TRUE(writeFileAtomic(d / "dir./sub /com1.py", "deep", kPublicFileMode));
  std::vector<std::string> listed;
  auto entries = listDir(d.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) listed.push_back(e.name);
  std::vector<std::string> want(std::begin(names), std::end(names));
  want.push_back("dir.");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readRegularFile(d / name).value_or("<error>"), "bytes of " + name);
    EXPECT_EQ(statKind(d / name, FollowLinks::No).value_or(FileKind::Other), FileKind::Regular);
    EXPECT_EQ(storedNameAt(d / name).value_or("<error>"), name);
  }
  EXPECT_EQ(readFile(d / "dir./sub /com1.py").value_or("<error>"), "deep");
  ASSERT_TRUE(writeFileAtomic(d / "x.py.", "new", kPublicFileMode));
  ASSERT_TRUE(removeFile(d / "x.py "));
  EXPECT_EQ(readFile(d / "x.py").value_or("<error>"), "bytes of x.py");
  EXPECT_EQ(readFile(d / "x.py.").value_or("<error>"), "new");
  EXPECT_EQ(statKind(d / "x.py ", FollowLinks::No).value_or(FileKind::Other), FileKind::Missing);
  EXPECT_EQ(storedNameAt(d / "x.py ").value_or("<error>"), std::nullopt);
  ASSERT_TRUE(removeAll(d / "dir."));
  EXPECT_EQ(statKind(d / "dir.", FollowLinks::No).value_or(FileKind::Other), FileKind::Missing);
}

#ifdef _WIN32
// Windows only: short (8.3) names.
// A file or folder reached in another letter case or through its short alias is told by the name
// it is stored under; a file opened in another letter case is read, one opened through its short
// alias is refused rather than read under a name that is not its own.
TEST(FsTest, ShortAliasesAreToldAndNeverReadAsTheirOwnName) {
  TempDir d;
  ASSERT_TRUE(mkdirAll(d / "LongFolderName", kDirMode));
  ASSERT_TRUE(writeFile(d / "LongFolderName/LongFileName.py", "long", kPublicFileMode));
  auto shortNameOf = [&](const std::string& rel) {
    const std::wstring longPath = L"\\\\?\\" + std::filesystem::path(d / rel).wstring();
    std::wstring shortPath(MAX_PATH, L'\0');
    const DWORD n = GetShortPathNameW(longPath.c_str(), shortPath.data(), MAX_PATH);
    shortPath.resize(n < MAX_PATH ? n : 0);
    return std::filesystem::path(shortPath).filename().string();
  };
  EXPECT_EQ(storedNameAt(d / "LONGFOLDERNAME").value_or("<error>"), "LongFolderName");
  EXPECT_EQ(storedNameAt(d / "Long*").value_or("<error>"), std::nullopt);
  EXPECT_EQ(readFile(d / "longfoldername/LONGFILENAME.PY").value_or("<error>"), "long");
  const std::string shortDir = shortNameOf("LongFolderName");
  const std::string shortFile = shortNameOf("LongFolderName/LongFileName.py");
  if (shortDir.empty() || shortDir == "LongFolderName" || shortFile.empty() ||
      shortFile == "LongFileName.py") {
    GTEST_SKIP() << "this volume makes no short names";
  }
  EXPECT_EQ(storedNameAt(d / shortDir).value_or("<error>"), "LongFolderName");
  EXPECT_EQ(storedNameAt(d / ("LongFolderName/" + shortFile)).value_or("<error>"),
            "LongFileName.py");
  const std::string viaAlias = d / ("LongFolderName/" + shortFile);
  auto read = readFile(viaAlias);
  EXPECT_EQ(read ? *read : read.error().message(),
            "open " + viaAlias + ": Windows opens another entry under this name");
}
#endif

TEST(FsTest, ReadRegularFileRefusesFifoAndDirectoryAtOnce) {
  TempDir d;
  std::vector<std::string> names{"dir"};
#ifndef _WIN32  // fifos: POSIX only
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  names.emplace_back("fifo");
#endif
  ASSERT_TRUE(mkdirAll(d / "dir", kDirMode));
  d.write("file", "data");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto r = readRegularFile(d / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + d / name + ": Not a regular file");
  }
  EXPECT_EQ(*readRegularFile(d / "file"), "data");
}

}  // namespace
}  // namespace quorvane::support
