#include "workspace/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/clock.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::workspace {
namespace {

using quorvane::testing::TempDir;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string describe(const support::Result<Snapshot>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& [k, v] : *r) out += k + " " + (v == kEmptyHash ? "<empty>" : v) + "\n";
  return out;
}

std::string snapshotOf(const std::string& root) {
  return describe(snapshotWorkspace(root, loadIgnoreMatcher(root)));
}

// A temporary root that another user may enter (mkdtemp makes it 0700).
struct SharedRoot {
  TempDir dir;
  SharedRoot() { ::chmod(dir.path().c_str(), 0755); }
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
  EXPECT_EQ(describe(snapshotWorkspace(other / "root", loadIgnoreMatcher(dir.path()))), want);
}

TEST(SnapshotTest, MissingRootFails) {
  TempDir dir;
  EXPECT_EQ(snapshotOf(dir / "gone"),
            "error: stat " + (dir / "gone") + ": No such file or directory");
}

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

TEST(SnapshotTest, NamesRoundTripThroughFileState) {
  TempDir dir;
  const std::vector<std::string> names = {"a b.py",         "x&y.py",          "#c.py",
                                          "back\\slash.py", "\xE4\xB8\xAD.py", "<t>.py"};
  for (const auto& n : names) dir.write("pycodes/" + n, n);
  dir.write("pycodes/bad\xff.py", "bad");
  auto snap = snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path()));
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->count("pycodes/back\\slash.py"), 1u);

  FileState st;
  st.Files = *snap;
  support::FakeClock clock(1700000000);
  ASSERT_TRUE(saveFileState(dir.path(), st, clock));
  std::string text = dir.read(".quorvane/file_state.json");
  for (const char* escaped :
       {"\"pycodes/x\\u0026y.py\"", "\"pycodes/back\\\\slash.py\"", "\"pycodes/bad\\ufffd.py\"",
        "\"pycodes/\\u003ct\\u003e.py\"", "\"pycodes/a b.py\"", "\"pycodes/#c.py\""}) {
    EXPECT_NE(text.find(escaped), std::string::npos) << escaped;
  }

  auto loaded = loadFileState(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Valid UTF-8 names come back unchanged; an invalid byte comes back as U+FFFD, as the JSON
  // form writes it.
  Snapshot want = *snap;
  want.erase("pycodes/bad\xff.py");
  want["pycodes/bad\xEF\xBF\xBD.py"] = hashBytes("bad");
  EXPECT_EQ(loaded->Files, want);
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
  Snapshot stored = snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path())).value();
  dir.write(".quorvane/ignore.txt", "logs/\n");
  FileChanges d =
      diffFiles(stored, snapshotWorkspace(dir.path(), loadIgnoreMatcher(dir.path())).value());
  EXPECT_EQ(d.changed, std::vector<std::string>{});
  EXPECT_EQ(d.deleted, std::vector<std::string>{"logs/run.txt"});
}

}  // namespace
}  // namespace quorvane::workspace
