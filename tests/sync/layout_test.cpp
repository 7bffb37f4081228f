/*
 * Pins down how workspace paths and platform names map to each other. isModelFile and remotePath
 * work from a local path up to a remote name, localPlacement from a listed remote name down to a
 * local key, and kCategories ties both sides together. Apart from the first, each test walks a
 * table of literal cases and traces the row's input, so a failure names its row. The mapping up
 * flattens model folders while the mapping down keeps them, so the two are not inverses.
 */
#include "sync/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sync/local_names.hpp"

namespace quorvane::sync {
namespace {

// These references depend on the order of kCategories: reordering that table changes what the
// cases below mean.
const Category& pycodes = kCategories[0];
const Category& procs = kCategories[1];
const Category& pipelines = kCategories[2];

// The values are spelled out because the tables below rely on them. Only pipelines has a package
// prefix, which turns the stem flow into the package name qvps_flow.
TEST(LayoutTest, CategoryTable) {
  EXPECT_EQ(pycodes.localDir, "pycodes");
  EXPECT_EQ(pycodes.remotePrefix, "/models/pycodes/");
  EXPECT_EQ(pycodes.modelSuffix, "");
  EXPECT_EQ(pycodes.packagePrefix, "");
  EXPECT_EQ(procs.localDir, "procs");
  EXPECT_EQ(procs.remotePrefix, "/models/procs/");
  EXPECT_EQ(procs.modelSuffix, ".pr.m");
  EXPECT_EQ(procs.packagePrefix, "");
  EXPECT_EQ(pipelines.localDir, "pipelines");
  EXPECT_EQ(pipelines.remotePrefix, "/models/pipelines/");
  EXPECT_EQ(pipelines.modelSuffix, ".ps.m");
  EXPECT_EQ(pipelines.packagePrefix, "qvps_");
}

// The folder must match exactly, and the suffix must be that folder's own, in any letter case:
// procs/sub/tank.PR.M is a model file, Procs/tank.pr.m and procs/tank.ps.m are not. An empty stem
// still counts, as in procs/.pr.m.
TEST(LayoutTest, IsModelFile) {
  struct Case {
    std::string rel;
    bool model;
  } cases[] = {
      {"procs/tank.pr.m", true},       {"procs/sub/tank.PR.M", true},
      {"pipelines/line.ps.m", true},   {"pipelines/a/b/line.Ps.M", true},
      {"procs/.pr.m", true},           {"Procs/tank.pr.m", false},
      {"procs/tank.ps.m", false},      {"pipelines/line.pr.m", false},
      {"procsx/tank.pr.m", false},     {"procs.pr.m", false},
      {"pycodes/procs/a.pr.m", false}, {"/procs/tank.pr.m", false},
      {"procs/tank.pr.m.bak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(isModelFile(c.rel), c.model);
  }
}

// A model file loses its subfolders, so procs/sub/tank.pr.m and procs/tank.pr.m share one remote
// name. Other paths go under /models/pycodes/, with a leading pycodes/ dropped rather than
// doubled. Leading slashes go before the folder is looked at, so //procs/a/tank.pr.m is a model
// here although isModelFile refuses /procs/tank.pr.m.
TEST(LayoutTest, RemotePath) {
  struct Case {
    std::string rel, remote;
  } cases[] = {
      {"pycodes/pkg/mod.py", "/models/pycodes/pkg/mod.py"},
      {"pycodes//pkg/mod.py", "/models/pycodes/pkg/mod.py"},
      {"README.md", "/models/pycodes/README.md"},
      {"docs/notes.txt", "/models/pycodes/docs/notes.txt"},
      {"procs/tank.pr.m", "/models/procs/tank.pr.m"},
      {"procs/sub/tank.pr.m", "/models/procs/tank.pr.m"},
      {"procs/Tank.PR.M", "/models/procs/Tank.PR.M"},
      {"Procs/tank.pr.m", "/models/pycodes/Procs/tank.pr.m"},
      {"procs/notes.txt", "/models/pycodes/procs/notes.txt"},
      {"pipelines/line.ps.m", "/models/pipelines/line.ps.m"},
      {"pipelines/line.pr.m", "/models/pycodes/pipelines/line.pr.m"},
      {"/pycodes/a.py", "/models/pycodes/a.py"},
      {"//procs/a/tank.pr.m", "/models/procs/tank.pr.m"},
      {"pycodes", "/models/pycodes/pycodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(remotePath(c.rel), c.remote);
    // Replays the row with backslashes, as in procs\sub\tank.pr.m: they must act as separators
    // before the category is chosen.
    std::string back = c.rel;
    std::replace(back.begin(), back.end(), '/', '\\');
    EXPECT_EQ(remotePath(back), c.remote);
  }
}

TEST(LayoutTest, LocalRelPath) {
  struct Case {
    const Category* category;
    std::string fileName, rel, localRel;
    bool accepted;
    // Whether Windows can hold the local key; one it cannot is refused on Windows, with a
    // failure at the end of init or pull (the mapping itself takes it on every system).
    bool windowsHolds = true;
  } cases[] = {
      {&pycodes, "/models/pycodes/pkg/mod.py", "pkg/mod.py", "pycodes/pkg/mod.py", true},
      {&pycodes, "/models/pycodes/README.md", "README.md", "pycodes/README.md", true},
      {&pycodes, "/models/pycodes/a/./b.py", "a/./b.py", "pycodes/a/b.py", true},
      {&pycodes, "/models/pycodes//a.py", "/a.py", "pycodes/a.py", true},
      {&pycodes, "/models/pycodes/a/../b.py", "a/../b.py", "pycodes/b.py", true},
      {&pycodes, "/models/pycodes/", "", "", false},
      {&pycodes, "/models/pycodes/.", ".", "", false},
      {&pycodes, "/models/pycodes/../x.py", "../x.py", "", false},
      {&pycodes, "/models/procs/tank.pr.m", "", "", false},
      {&pycodes, "/Models/pycodes/a.py", "", "", false},
      {&procs, "/models/procs/tank.pr.m", "tank.pr.m", "procs/tank.pr.m", true},
      {&procs, "/models/procs/sub/tank.pr.m", "sub/tank.pr.m", "procs/sub/tank.pr.m", true},
      {&procs, "/models/procs/readme.txt", "readme.txt", "procs/readme.txt", true},
      {&pipelines, "/models/pipelines/line.ps.m", "line.ps.m", "pipelines/line.ps.m", true},
      // Names that would land outside the category directory, on it, or elsewhere.
      {&pycodes, "/models/pycodes/a/../../x.py", "a/../../x.py", "", false},
      {&pycodes, "/models/pycodes/a/..", "a/..", "", false},
      {&pycodes, "/models/pycodes/a/../..", "a/../..", "", false},
      {&pycodes, "/models/pycodes/../pycodes/a.py", "../pycodes/a.py", "pycodes/a.py", true},
      {&pycodes, "/models/pycodes/../procs/a.pr.m", "../procs/a.pr.m", "", false},
      {&pycodes, "/models/pycodes/../../../etc/passwd", "../../../etc/passwd", "", false},
      {&pycodes, "/models/pycodes//etc/passwd", "/etc/passwd", "pycodes/etc/passwd", true},
      {&pycodes, "/models/pycodes/.quorvane/../a.py", ".quorvane/../a.py", "pycodes/a.py", true},
      {&pycodes, std::string("/models/pycodes/a.py\0.sh", 24), std::string("a.py\0.sh", 8), "",
       false},
      // Names Windows cannot hold.
      {&pycodes, "/models/pycodes/CON.py", "CON.py", "pycodes/CON.py", true, false},
      {&pycodes, "/models/pycodes/aux/m.py", "aux/m.py", "pycodes/aux/m.py", true, false},
      {&procs, "/models/procs/sub./t.pr.m", "sub./t.pr.m", "procs/sub./t.pr.m", true, false},
      {&pipelines, "/models/pipelines/l .ps.m ", "l .ps.m ", "pipelines/l .ps.m ", true, false},
      {&pycodes, "/models/pycodes/a:b.py", "a:b.py", "pycodes/a:b.py", true, false},
      {&pycodes, "/models/pycodes/a\x01.py", "a\x01.py", "pycodes/a\x01.py", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    LocalPlacement p = localPlacement(*c.category, c.fileName);
    EXPECT_EQ(p.accepted, c.accepted);
    EXPECT_EQ(p.rel, c.rel);
    EXPECT_EQ(p.localRel, c.localRel);
    // A rejected name with an empty refusal is one that pull skips silently, unlike the backslash
    // names below, which it reports.
    EXPECT_EQ(p.refusal, "");
    if (p.accepted) {
      EXPECT_EQ(windowsNameProblem(p.localRel).empty(), c.windowsHolds);
    }
  }
}

// A backslash is a separator to Windows and to push, so a listed name holding one would land, or
// go back up, under another name: it is refused as listed, before any cleaning, on every system.
TEST(LayoutTest, BackslashNamesAreRefusedAsListed) {
  struct Case {
    const Category* category;
    std::string fileName, rel;
  } cases[] = {
      {&pycodes, "/models/pycodes/x\\y.py", "x\\y.py"},
      {&pycodes, "/models/pycodes/sub\\..\\dup.py", "sub\\..\\dup.py"},
      {&pycodes, "/models/pycodes/a\\..\\..\\out.py", "a\\..\\..\\out.py"},
      {&procs, "/models/procs/d/t\\.pr.m", "d/t\\.pr.m"},
      {&pipelines, "/models/pipelines/\\l.ps.m", "\\l.ps.m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    LocalPlacement p = localPlacement(*c.category, c.fileName);
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.rel, c.rel);
    // The key keeps backslashes and dots uncleaned, e.g. pycodes/sub\..\dup.py, so a report can
    // show the entry as it was listed.
    EXPECT_EQ(p.localRel, std::string(c.category->localDir) + "/" + c.rel);
    EXPECT_EQ(p.refusal,
              "名称 \"" + c.rel + "\" 含有反斜杠 \"\\\", Windows 和 push 都把它当作路径分隔符");
  }
}

}  // namespace
}  // namespace quorvane::sync
