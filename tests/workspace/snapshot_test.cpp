#include "workspace/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/clock.hpp"
#include "testing/fakes.hpp"
#include "testing/printers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unprivileged.hpp"
#include "workspace/metadata.hpp"
#include "workspace/stat_cache.hpp"

namespace quorvane::workspace {
namespace {

using quorvane::testing::TempDir;

support::SystemClock wallClock;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string describe(const support::Result<Snapshot>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& [k, v] : *r) {
    out += std::string(k) + " " + (v == kEmptyHash ? "<empty>" : v.hex()) + "\n";
  }
  return out;
}

std::string snapshotOf(const std::string& root) {
  return describe(snapshotWorkspace(root, loadIgnoreMatcher(root), wallClock));
}

// A temporary root that another user may enter (mkdtemp makes it 0700).
struct SharedRoot {
  TempDir dir;
  SharedRoot() { std::filesystem::permissions(dir.path(), std::filesystem::perms(0755)); }
  const std::string& path() const { return dir.path(); }
};

TEST(SnapshotTest, HashesKnownAnswers) {
  EXPECT_EQ(hashBytes(""), kEmptyHash);
  EXPECT_EQ(hashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  // Larger than the read buffer, and not a multiple of it.
  std::string big;
  for (int i = 0; big.size() < 600 * 1024 + 7; ++i) big += std::to_string(i) + ",";
  dir.write("big", big);
  dir.write("empty", "");
  EXPECT_EQ(hashFile(dir / "big").value(), hashBytes(big));
  EXPECT_EQ(hashFile(dir / "empty").value(), kEmptyHash);
  EXPECT_EQ(hashFile(dir / "missing").error().message(),
            "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(hashFile(dir.path()).error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(SnapshotTest, KeysAndIgnoredEntries) {
  TempDir dir;
  for (const char* rel :
       {"pycodes/pkg/a.py", "README.md", "procs/tank.pr.m", ".git/config", ".venv/bin/python",
        "pycodes/pkg/__pycache__/a.cpython.pyc", "pycodes/x.pyc", ".quorvane/workspace_id.json",
        "build/out.txt", "sub/build/keep.txt", "notes/__pycache__"}) {
    dir.write(rel, rel);
  }
  dir.write("empty.txt", "");
  dir.write(".quorvane/ignore.txt", "/build/\nbuild/\n");
  EXPECT_EQ(snapshotOf(dir.path()), "README.md " + hashBytes("README.md") + "\n" +
                                        "empty.txt <empty>\n"
                                        "notes/__pycache__ " +
                                        hashBytes("notes/__pycache__") + "\n" + "procs/tank.pr.m " +
                                        hashBytes("procs/tank.pr.m") + "\n" + "pycodes/pkg/a.py " +
                                        hashBytes("pycodes/pkg/a.py") + "\n");
}

TEST(SnapshotTest, OnlyMetadataGivesEmptySnapshot) {
  TempDir dir;
  dir.write(".quorvane/file_state.json", "{}");
  EXPECT_EQ(snapshotOf(dir.path()), "");
}

#ifndef _WIN32
// POSIX only: symbolic links and named pipes in the workspace.
TEST(SnapshotTest, LinksAndSpecialEntriesAreNeverEntries) {
  TempDir dir;
  dir.write("real/a.py", "a");
  dir.write("real/sub/b.py", "b");
  ASSERT_EQ(::symlink("real/a.py", (dir / "file-link").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dir / "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir / "real/sub/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string want =
      "real/a.py " + hashBytes("a") + "\nreal/sub/b.py " + hashBytes("b") + "\n";
  EXPECT_EQ(snapshotOf(dir.path()), want);

  // A root reached through a link is read as the directory it leads to.
  TempDir other;
  ASSERT_EQ(::symlink(dir.path().c_str(), (other / "root").c_str()), 0);
  EXPECT_EQ(describe(snapshotWorkspace(other / "root", loadIgnoreMatcher(dir.path()), wallClock)),
            want);
}
#endif

TEST(SnapshotTest, MissingRootFails) {
  TempDir dir;
  EXPECT_EQ(snapshotOf(dir / "gone"),
            "error: stat " + (dir / "gone") + ": No such file or directory");
}

#ifndef _WIN32
// POSIX only: permission bits.
TEST(SnapshotTest, UnreadableEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> locked;  // made unreadable (mode 000)
    std::string want;                 // with ROOT standing for the root
  } cases[] = {
      {"ignored directories are never read",
       {"ok.py", ".venv/lib/x.py", "pycodes/__pycache__/m.pyc"},
       {".venv", "pycodes/__pycache__"},
       "ok.py " + hashBytes("ok.py") + "\n"},
      {"directory",
       {"ok.py", "pycodes/a.py"},
       {"pycodes"},
       "error: open ROOT/pycodes: Permission denied"},
      {"file",
       {"ok.py", "pycodes/a.py"},
       {"pycodes/a.py"},
       "error: open ROOT/pycodes/a.py: Permission denied"},
      // Names in byte order within each directory, a directory before what follows it:
      // "Z" < "a", and "a" with its contents before "a.b".
      {"first failure in walk order",
       {"a/x", "a.b", "Z", "pycodes/a.py"},
       {"a.b", "a/x", "Z", "pycodes/a.py"},
       "error: open ROOT/Z: Permission denied"},
      {"depth first", {"a/x", "a.b"}, {"a.b", "a/x"}, "error: open ROOT/a/x: Permission denied"},
      {"first failure while many are hashed at once",
       [] {
         std::vector<std::string> files = {"m1", "m2", "z"};
         for (int i = 0; i < 64; ++i) files.push_back("f" + std::to_string(100 + i));
         return files;
       }(),
       {"z", "m2", "m1"},
       "error: open ROOT/m1: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRoot root;
    for (const auto& rel : c.files) root.dir.write(rel, rel);
    for (const auto& rel : c.locked) ::chmod((root.dir / rel).c_str(), 0);
    std::string want = c.want;
    if (auto pos = want.find("ROOT"); pos != std::string::npos) want.replace(pos, 4, root.path());
    EXPECT_EQ(testing::runUnprivileged([&] { return snapshotOf(root.path()); }), want);
  }
}
#endif

TEST(SnapshotTest, NamesRoundTripThroughFileState) {
  TempDir dir;
  const std::vector<std::string> names = {
      "a b.py", "x&y.py", "#c.py", "\xE4\xB8\xAD.py",
#ifndef _WIN32
      // POSIX only: names Windows cannot hold (a backslash, "<" and ">", bytes not UTF-8).
      "back\\slash.py", "<t>.py"
#endif
  };
  for (const auto& n : names) dir.write("pycodes/" + n, n);
#ifndef _WIN32
  dir.write("pycodes/bad\xff.py", "bad");
#endif
  auto snap = snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path()), wallClock);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(snap->contains("pycodes/\xE4\xB8\xAD.py"));
#ifndef _WIN32
  EXPECT_TRUE(snap->contains("pycodes/back\\slash.py"));
#endif

  FileState st;
  st.Files = *snap;
  testing::FakeClock clock(1700000000);
  ASSERT_TRUE(saveFileState(dir.path(), st, clock));
  std::string text = dir.read(".quorvane/file_state.json");
  for (const char* escaped : {"\"pycodes/x\\u0026y.py\"", "\"pycodes/a b.py\"", "\"pycodes/#c.py\"",
#ifndef _WIN32
                              "\"pycodes/back\\\\slash.py\"", "\"pycodes/bad\\ufffd.py\"",
                              "\"pycodes/\\u003ct\\u003e.py\"",
#endif
                              "\"pycodes/\xE4\xB8\xAD.py\""}) {
    EXPECT_NE(text.find(escaped), std::string::npos) << escaped;
  }

  auto loaded = loadFileState(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Valid UTF-8 names come back unchanged; an invalid byte comes back as U+FFFD, as the JSON
  // form writes it.
  SnapshotBuilder want;
  for (const auto& [path, hash] : *snap) {
    if (path != "pycodes/bad\xff.py") want.add(path, hash);
  }
#ifndef _WIN32
  want.add("pycodes/bad\xEF\xBF\xBD.py", std::string_view(hashBytes("bad")));
#endif
  EXPECT_EQ(loaded->Files, std::move(want).take());
}

TEST(SnapshotTest, DiffFiles) {
  struct Case {
    std::string name;
    Snapshot prev, curr;
    std::vector<std::string> changed, deleted;
  } cases[] = {
      {"changed and new",
       {{"a", "1"}, {"b", "2"}},
       {{"a", "1"}, {"b", "3"}, {"c", "4"}},
       {"b", "c"},
       {}},
      {"deleted", {{"a", "1"}}, {}, {}, {"a"}},
      {"nothing stored", {}, {{"b", "1"}, {"a", "2"}}, {"a", "b"}, {}},
      {"rename with equal content",
       {{"old", "1"}, {"same", "1"}},
       {{"new", "1"}, {"same", "1"}},
       {"new"},
       {"old"}},
      {"hash compared exactly", {{"a", "ABC"}}, {{"a", "abc"}}, {"a"}, {}},
      {"byte order",
       {{"Z", "1"}, {"\xff", "1"}},
       {{"a", "1"}, {"B", "1"}},
       {"B", "a"},
       {"Z", "\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot prev = c.prev, curr = c.curr;
    FileChanges d = diffFiles(prev, curr);
    EXPECT_EQ(d.changed, c.changed);
    EXPECT_EQ(d.deleted, c.deleted);
    EXPECT_EQ(prev, c.prev);
    EXPECT_EQ(curr, c.curr);
  }
}

TEST(SnapshotTest, NewIgnorePatternTurnsStoredPathIntoDeleted) {
  TempDir dir;
  dir.write("a.py", "a");
  dir.write("logs/run.txt", "r");
  Snapshot stored = snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path()), wallClock).value();
  dir.write(".quorvane/ignore.txt", "logs/\n");
  FileChanges d = diffFiles(
      stored, snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path()), wallClock).value());
  EXPECT_EQ(d.changed, std::vector<std::string>{});
  EXPECT_EQ(d.deleted, std::vector<std::string>{"logs/run.txt"});
}

TEST(SnapshotTest, HashesManyFilesOfManySizesInWalkOrder) {
  TempDir dir;
  std::string want;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string content(static_cast<std::size_t>(i) * 37'001 % 700'000 + 1,
                        static_cast<char>('a' + i % 26));
    files["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = content;
  }
  for (const auto& [rel, content] : files) dir.write(rel, content);
  for (const auto& [rel, content] : files) want += rel + " " + hashBytes(content) + "\n";
  EXPECT_EQ(snapshotOf(dir.path()), want);
}

// A workspace root with a file, snapshotted by a clock far enough ahead of the file's times
// that its cache entries count as old enough to be reused.
struct CachedRoot {
  TempDir dir;
  testing::FakeClock later{wallClock.nowUnix() + 100};

  CachedRoot() { dir.write(".quorvane/workspace_id.json", "{}"); }
  std::string snapshot() {
    return describe(snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path()), later));
  }
  RootIdentity identity() const {
#ifdef _WIN32
    // The volume's serial number and the directory's file index.
    auto v = support::fileVersionAt(dir.path(), support::FollowLinks::Yes);
    return v ? RootIdentity{v->dev, v->ino} : RootIdentity{};
#else
    struct stat st {};
    ::stat(dir.path().c_str(), &st);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
  }
  // The cache's entries as "path size hash" lines, or "stale" when it fails its checks.
  std::string cacheEntries() const {
    auto r = StatCacheReader::open(dir.path(), identity());
    std::string out;
    while (auto e = r.next()) {
      out += e->path + " " + std::to_string(e->stat.size) + " " + digestHex(e->digest) + "\n";
    }
    return r.stale() ? "stale" : out;
  }
  // Rewrites the cache with every entry's hash replaced by that of `content`, as made by a
  // snapshot that started at `startNs`.
  void forgeCache(const std::string& content, std::int64_t startNs) const {
    auto r = StatCacheReader::open(dir.path(), identity());
    std::vector<StatCacheEntry> entries;
    while (auto e = r.next()) entries.push_back(*e);
    ASSERT_FALSE(entries.empty());
    auto sink = StatCacheSink::create(dir.path(), identity(), startNs);
    ASSERT_TRUE(sink);
    for (auto& e : entries) {
      ASSERT_TRUE(sink->add(e.path, e.stat, *parseDigestHex(hashBytes(content))));
    }
    ASSERT_TRUE(sink->commit());
  }
};

#ifdef _WIN32
// Windows: the file's last write time as the file clock gives it.
using FileTime = std::filesystem::file_time_type;
void setTimes(const std::string& path, FileTime mtime) {
  std::error_code ec;
  std::filesystem::last_write_time(path, mtime, ec);
  ASSERT_FALSE(ec) << ec.message();
}
FileTime mtimeOf(const std::string& path) { return std::filesystem::last_write_time(path); }
void touch(const std::string& path) { setTimes(path, FileTime::clock::now()); }
void renameOver(const std::string& from, const std::string& to) {
  std::filesystem::rename(from, to);
}
std::uint64_t fileNumber(const std::string& path) {
  auto v = support::fileVersionAt(path, support::FollowLinks::No);
  return v ? v->ino : 0;
}
#else
void setTimes(const std::string& path, const struct timespec& mtime) {
  struct timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}
void touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }
void renameOver(const std::string& from, const std::string& to) {
  ::rename(from.c_str(), to.c_str());
}
std::uint64_t fileNumber(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}
#endif

TEST(SnapshotTest, CacheReusesOnlyHashesOlderThanItsSnapshotByTheMargin) {
  CachedRoot w;
  w.dir.write("a.txt", "real");
  ASSERT_EQ(w.snapshot(), "a.txt " + hashBytes("real") + "\n");
  EXPECT_EQ(w.cacheEntries(), "a.txt 4 " + hashBytes("real") + "\n");

  // An entry whose status still matches is taken from the cache without reading the file:
  // a forged hash shows through.
  w.forgeCache("forged", w.later.nowUnix() * 1'000'000'000);
  EXPECT_EQ(w.snapshot(), "a.txt " + hashBytes("forged") + "\n");

  // The same entry made by a snapshot less than the margin after the file's last change is
  // racy: the file is read again.
  const auto version = support::fileVersionAt(w.dir / "a.txt", support::FollowLinks::No);
  ASSERT_TRUE(version);
  const std::int64_t changedNs = fileStatOf(*version).ctimeNs;
  w.forgeCache("forged", changedNs + kRacyMarginNs);
  EXPECT_EQ(w.snapshot(), "a.txt " + hashBytes("real") + "\n");
  w.forgeCache("forged", changedNs + kRacyMarginNs + 1);
  EXPECT_EQ(w.snapshot(), "a.txt " + hashBytes("forged") + "\n");
}

TEST(SnapshotTest, CacheNeverHidesAChangeOfContent) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::string content;  // of a.txt afterwards
  } cases[] = {
      {"same size rewritten within the same second, mtime kept",
       [](const TempDir& d) {
         auto t = mtimeOf(d / "a.txt");
         d.write("a.txt", "BBBB");
         setTimes(d / "a.txt", t);
       },
       "BBBB"},
      {"mtime set back to a reference file's (touch -r), ctime still moves",
       [](const TempDir& d) {
         d.write("ref", "r");
         setTimes(d / "ref", mtimeOf(d / "a.txt"));
         d.write("a.txt", "CCCC");
         setTimes(d / "a.txt", mtimeOf(d / "ref"));
       },
       "CCCC"},
      {"replaced by rename with the old times",
       [](const TempDir& d) {
         auto t = mtimeOf(d / "a.txt");
         d.write("new.tmp", "DDDD");
         setTimes(d / "new.tmp", t);
         renameOver(d / "new.tmp", d / "a.txt");
       },
       "DDDD"},
      {"same content written again", [](const TempDir& d) { d.write("a.txt", "AAAA"); }, "AAAA"},
      {"only touched", [](const TempDir& d) { touch(d / "a.txt"); }, "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedRoot w;
    w.dir.write("a.txt", "AAAA");
    w.dir.write("b.txt", "bbbb");
    ASSERT_EQ(w.snapshot(), "a.txt " + hashBytes("AAAA") + "\nb.txt " + hashBytes("bbbb") + "\n");
    c.change(w.dir);
    std::string want = "a.txt " + hashBytes(c.content) + "\nb.txt " + hashBytes("bbbb") + "\n";
    if (w.dir.exists("ref")) want += "ref " + hashBytes("r") + "\n";
    EXPECT_EQ(w.snapshot(), want);
    EXPECT_EQ(w.snapshot(), want);
  }
}

// Two snapshots by the wall clock, as two pushes one right after the other: a file written and
// closed between them is seen by the second, with the same size and within the same tick of the
// file system's clock too, since no time that close to the start of the snapshot that cached it
// is trusted. On Windows the status compared comes from the directory listing.
TEST(SnapshotTest, FileRewrittenRightAfterASnapshotIsSeenByTheNext) {
  struct Case {
    std::string name;
    bool keepWriteTime;
  } cases[] = {{"same size", false}, {"same size and last-write time", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedRoot w;
    w.dir.write("a.txt", "AAAA");
    auto now = [&] {
      return describe(snapshotWorkspace(w.dir.path(), loadIgnoreMatcher(w.dir.path()), wallClock));
    };
    ASSERT_EQ(now(), "a.txt " + hashBytes("AAAA") + "\n");
    ASSERT_EQ(w.cacheEntries(), "a.txt 4 " + hashBytes("AAAA") + "\n");
    const auto t = mtimeOf(w.dir / "a.txt");
    w.dir.write("a.txt", "BBBB");
    if (c.keepWriteTime) setTimes(w.dir / "a.txt", t);
    EXPECT_EQ(now(), "a.txt " + hashBytes("BBBB") + "\n");
    EXPECT_EQ(now(), "a.txt " + hashBytes("BBBB") + "\n");
  }
}

TEST(SnapshotTest, DamagedOrForeignCachesAreIgnoredAndRebuilt) {
  // Each case damages the cache after a snapshot. The next snapshot must read the file again
  // (a flipped hash byte would otherwise show through) and leave a sound cache behind.
  struct Case {
    std::string name;
    std::function<void(const std::string& cachePath, std::string& bytes)> damage;
  } cases[] = {
      {"a flipped byte in an entry's hash",
       [](const std::string&, std::string& b) { b[b.size() - 40] ^= 1; }},
      {"a flipped byte in the header", [](const std::string&, std::string& b) { b[20] ^= 1; }},
      {"cut short", [](const std::string&, std::string& b) { b.resize(b.size() / 2); }},
      {"empty", [](const std::string&, std::string& b) { b.clear(); }},
      {"another format", [](const std::string&, std::string& b) { b = "{\"files\": {}}"; }},
      {"another version", [](const std::string&, std::string& b) { b[12] ^= 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedRoot w;
    w.dir.write("a.txt", "AAAA");
    ASSERT_EQ(w.snapshot(), "a.txt " + hashBytes("AAAA") + "\n");
    std::string bytes = w.dir.read(".quorvane/stat_cache");
    c.damage(statCachePath(w.dir.path()), bytes);
    w.dir.write(".quorvane/stat_cache", bytes);
    EXPECT_EQ(w.snapshot(), "a.txt " + hashBytes("AAAA") + "\n");
    EXPECT_EQ(w.cacheEntries(), "a.txt 4 " + hashBytes("AAAA") + "\n");
  }
}

// A link, fifo or link to a fifo at the cache's place (a workspace that came as an archive)
// is neither followed nor waited on: the snapshot reads the files, and the rebuilt cache
// replaces the entry itself. Run in a child that an alarm ends, so that a wait fails the test.
#ifndef _WIN32
// POSIX only: symbolic links and named pipes, and a forked child.
TEST(SnapshotTest, LinksAndFifosAtTheCachePlaceAreReplacedNeverFollowed) {
  struct Case {
    std::string name;
    std::string linkTo;  // "" for a fifo at the place itself
  } cases[] = {{"link to a file outside", "../../home/.bashrc"},
               {"fifo", ""},
               {"link to a fifo outside", "../../home/fifo"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("home/.bashrc", "precious");
    ASSERT_EQ(::mkfifo((dir / "home/fifo").c_str(), 0644), 0);
    dir.write("root/.quorvane/workspace_id.json", "{}");
    dir.write("root/a.txt", "AAAA");
    const std::string cache = statCachePath(dir / "root");
    ASSERT_EQ(c.linkTo.empty() ? ::mkfifo(cache.c_str(), 0644)
                               : ::symlink(c.linkTo.c_str(), cache.c_str()),
              0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      testing::FakeClock later(wallClock.nowUnix() + 100);
      const std::string got =
          describe(snapshotWorkspace(dir / "root", loadIgnoreMatcher(dir / "root"), later));
      ::_exit(got == "a.txt " + hashBytes("AAAA") + "\n" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat st {};
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.read("home/.bashrc"), "precious");
  }
}
#endif

TEST(SnapshotTest, CacheCopiedFromAnotherWorkspaceIsNotUsed) {
  CachedRoot a, b;
  a.dir.write("pycodes/m.py", "AAAA");
  b.dir.write("pycodes/m.py", "BBBB");
  setTimes(b.dir / "pycodes/m.py", mtimeOf(a.dir / "pycodes/m.py"));
  ASSERT_EQ(a.snapshot(), "pycodes/m.py " + hashBytes("AAAA") + "\n");
  std::filesystem::copy_file(statCachePath(a.dir.path()), statCachePath(b.dir.path()));
  EXPECT_EQ(b.snapshot(), "pycodes/m.py " + hashBytes("BBBB") + "\n");
  EXPECT_EQ(b.cacheEntries(), "pycodes/m.py 4 " + hashBytes("BBBB") + "\n");
}

TEST(SnapshotTest, CacheIsWrittenOnlyWhenItChanged) {
  CachedRoot w;
  w.dir.write("a.txt", "AAAA");
  w.snapshot();
  const std::string cache = statCachePath(w.dir.path());
  const std::uint64_t before = fileNumber(cache);
  w.snapshot();
  EXPECT_EQ(before, fileNumber(cache));  // every write replaces the file by rename
  w.dir.write("b.txt", "b");
  w.snapshot();
  EXPECT_NE(before, fileNumber(cache));
  EXPECT_EQ(w.cacheEntries(),
            "a.txt 4 " + hashBytes("AAAA") + "\nb.txt 1 " + hashBytes("b") + "\n");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.dir / ".quorvane"),
                          std::filesystem::directory_iterator{}),
            2);
}

// Many files in many directories: their status is looked up on several threads while the
// walk goes on, and each entry still gets its own. Unchanged, every file comes from the cache
// (which is then not written again); changed ones anywhere in the walk are hashed afresh.
TEST(SnapshotTest, ManyFilesLookedUpBesideTheWalkKeepTheirOwnStatus) {
  CachedRoot w;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1500; ++i) {
    files["d" + std::to_string(i % 37) + "/f" + std::to_string(i)] = "content " + std::to_string(i);
  }
  files["top.txt"] = "at the root";
  for (const auto& [rel, content] : files) w.dir.write(rel, content);
  auto expected = [&] {
    std::string want;
    for (const auto& [rel, content] : files) want += rel + " " + hashBytes(content) + "\n";
    return want;
  };
  ASSERT_EQ(w.snapshot(), expected());
  const std::string cache = statCachePath(w.dir.path());
  const std::uint64_t before = fileNumber(cache);
  EXPECT_EQ(w.snapshot(), expected());
  EXPECT_EQ(before, fileNumber(cache));
  for (const std::string rel : {"d0/f0", "d19/f759", "d36/f1479", "top.txt"}) {
    files[rel] = "changed " + rel;
    w.dir.write(rel, files[rel]);
  }
  EXPECT_EQ(w.snapshot(), expected());
}

// A file the command wrote itself takes the hash it recorded while its status is the one
// recorded; any other status, or a file it does not know, is read. The cache keeps only what
// was read.
TEST(SnapshotTest, KnownFilesTakeTheirRecordedHashOnlyWhileUnchanged) {
  CachedRoot w;
  w.dir.write("a.txt", "AAAA");
  w.dir.write("b.txt", "bbbb");
  w.dir.write("c.txt", "cccc");
  auto statOf = [&](const std::string& rel) {
    auto v = support::fileVersionAt(w.dir / rel, support::FollowLinks::No);
    EXPECT_TRUE(v);
    return v ? fileStatOf(*v) : FileStat{};
  };
  // The recorded hashes are of other text, so that using them shows.
  KnownFiles known;
  known["a.txt"] = {statOf("a.txt"), *parseDigestHex(hashBytes("recorded a"))};
  FileStat other = statOf("b.txt");
  ++other.size;
  known["b.txt"] = {other, *parseDigestHex(hashBytes("recorded b"))};
  auto snap = [&] {
    return describe(snapshotWorkspace(w.dir.path(), loadIgnoreMatcher(w.dir.path()), w.later,
                                      StaleTempFiles::Keep, StatCacheWrite::Update, &known));
  };
  EXPECT_EQ(snap(), "a.txt " + hashBytes("recorded a") + "\nb.txt " + hashBytes("bbbb") +
                        "\nc.txt " + hashBytes("cccc") + "\n");
  EXPECT_EQ(w.cacheEntries(),
            "b.txt 4 " + hashBytes("bbbb") + "\nc.txt 4 " + hashBytes("cccc") + "\n");
  w.dir.write("a.txt", "AAAAA");
  EXPECT_EQ(snap(), "a.txt " + hashBytes("AAAAA") + "\nb.txt " + hashBytes("bbbb") + "\nc.txt " +
                        hashBytes("cccc") + "\n");
}

TEST(SnapshotTest, WalkOrder) {
  std::vector<std::string> paths = {"a/x", "a.b", "Z", "a/b/c", "a", "ab", "a-", "\xff"};
  std::sort(paths.begin(), paths.end(), walkOrderLess);
  EXPECT_EQ(paths, (std::vector<std::string>{"Z", "a", "a/b/c", "a/x", "a-", "a.b", "ab", "\xff"}));
}

}  // namespace
}  // namespace quorvane::workspace
