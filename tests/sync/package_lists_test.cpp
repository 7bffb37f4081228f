/*
 * Checks the walk that fills pythonPackageFiles in model files with the files of their package
 * directories under pycodes. The walk tests build a throwaway workspace, run walk() on it and read
 * the model files back. A package is found by name, so procs/engine.pr.m takes its list from
 * pycodes/engine and pipelines/flow.ps.m from pycodes/qvps_flow. A file is rewritten only if its
 * stored list, once normalised, differs from the collected one; the last test calls the helpers
 * for those two steps directly.
 */
#include "sync/package_lists.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/unprivileged.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace/ignore.hpp"

namespace quorvane::sync {
namespace {

using testing::TempDir;

// Turns the result into text, so one comparison checks both success and the exact error. The
// ignore rules are loaded on each call, so a test must write ignore.txt before it walks.
std::string walk(const std::string& root) {
  auto r = updateModelPythonFileLists(root, workspace::loadIgnoreMatcher(root));
  return r ? "ok" : r.error().message();
}

// Files that a package directory may hold but that are never listed.
void writeUnlisted(const TempDir& dir, const std::string& pkg) {
  // Writing these files also creates the package directory itself, which the cases without listed
  // files depend on.
  dir.write(pkg + "/core.pyc", "");
  dir.write(pkg + "/sub/MOD.PYC", "");
  dir.write(pkg + "/__pycache__/x.py", "");
  dir.write(pkg + "/sub/__pycache__/y.py", "");
  dir.write(pkg + "/.venv/lib/site.py", "");
  dir.write(pkg + "/.git/config", "");
  dir.write(pkg + "/.quorvane/state", "");
}

TEST(PackageListsTest, ListsThePackageFilesInByteOrder) {
  TempDir dir;
  dir.write("procs/engine.pr.m", R"({"name":"engine"})");
  dir.write("pycodes/engine/pyproject.toml", "");
  dir.write("pycodes/engine/engine/core.py", "");
  dir.write("pycodes/engine/engine/core.pyc", "");
  dir.write("pycodes/engine/__pycache__/x", "");
  dir.write("pipelines/deep/flow.ps.m", "{}");
  dir.write("pycodes/qvps_flow/a.py", "");
  dir.write("pycodes/qvps_flow/B.py", "");
  dir.write("pycodes/qvps_flow/a/b.py", "");
  writeUnlisted(dir, "pycodes/qvps_flow");
  // Ignore rules hide files from the snapshot, not from a package list.
  dir.write(".quorvane/ignore.txt", "*.toml\n");
  EXPECT_EQ(walk(dir.path()), "ok");
  EXPECT_EQ(dir.read("procs/engine.pr.m"),
            R"({"name":"engine","pythonPackageFiles":["engine/core.py","pyproject.toml"]})");
  EXPECT_EQ(dir.read("pipelines/deep/flow.ps.m"),
            R"({"pythonPackageFiles":["B.py","a.py","a/b.py"]})");
}

// The package name is the category's prefix plus the stem in its own letter case; folders below
// procs or pipelines play no part. With an empty stem, as in procs/.pr.m, the package is pycodes
// itself.
TEST(PackageListsTest, ModelFilesAndTheirPackageDirectories) {
  struct Case {
    std::string model;
    std::string pkg;  // empty: not a model file, so nothing is written
  } cases[] = {
      {"procs/engine.pr.m", "pycodes/engine"},
      {"procs/a/b/engine.pr.m", "pycodes/engine"},
      {"procs/Engine.PR.M", "pycodes/Engine"},
      {"pipelines/flow.ps.m", "pycodes/qvps_flow"},
      {"pipelines/x/Flow.Ps.M", "pycodes/qvps_Flow"},
      {"procs/.pr.m", "pycodes"},
#ifndef _WIN32
      // POSIX only: on Windows "Procs" is the folder "procs".
      {"Procs/engine.pr.m", ""},
#endif
      {"procs/flow.ps.m", ""},
      {"pipelines/engine.pr.m", ""},
      {"engine.pr.m", ""},
      {"procs/engine.pr.m.bak", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    dir.write(c.model, "{}");
    // The candidate packages exist in every row, so an unchanged {} means the path was not taken
    // for a model file, not that its package was missing.
    for (const char* pkg : {"pycodes/engine", "pycodes/Engine", "pycodes/qvps_flow",
                            "pycodes/qvps_Flow", "pycodes/engine"}) {
      dir.write(std::string(pkg) + "/m.py", "");
    }
    EXPECT_EQ(walk(dir.path()), "ok");
    std::string want = "{}";
    if (c.pkg == "pycodes") {
#ifdef _WIN32
      // Windows: names that differ only in letter case are one folder, the first one made.
      want = R"({"pythonPackageFiles":["engine/m.py","qvps_flow/m.py"]})";
#else
      want =
          R"({"pythonPackageFiles":["Engine/m.py","engine/m.py","qvps_Flow/m.py","qvps_flow/m.py"]})";
#endif
    } else if (!c.pkg.empty()) {
      want = R"({"pythonPackageFiles":["m.py"]})";
    }
    EXPECT_EQ(dir.read(c.model), want);
  }
}

// Without a want, neither the bytes nor the time of the file may change. That covers a missing
// package, stored values that amount to an empty list, and documents that cannot be read as one
// JSON object; the walk still succeeds. A list that had entries and becomes empty is written as
// null.
TEST(PackageListsTest, RewritesOnlyWhenTheListDiffers) {
  enum class Pkg { Dir, None, File };
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> files;   // listed files of the package directory
    std::optional<std::string> want;  // nullopt: the file is not written at all
    Pkg pkg = Pkg::Dir;
  };
  // The brackets balance, so it is the depth of 100000 levels that must get this document passed
  // over, without exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Normalising trims, turns backslashes into slashes, drops what is not a non-empty string and
  // sorts, so the eight stored entries of that row shrink to a.py, b.py and sub/c.py and count as
  // equal. Duplicates stay, so a.py twice against once means a rewrite. A rewrite reserialises the
  // whole document: keys sorted, the last duplicate key kept, 1E3 as 1000. 9007199254740993 is
  // 2^53 + 1, which a double would round.
  const Case cases[] = {
      {"key absent", R"({"a":1})", {"x.py"}, R"({"a":1,"pythonPackageFiles":["x.py"]})"},
      {"no package directory",
       R"({ "a" : 1.0, "pythonPackageFiles": ["x.py"] })",
       {},
       std::nullopt,
       Pkg::None},
      {"package path is a file",
       R"({ "a" : 1.0, "pythonPackageFiles": ["x.py"] })",
       {},
       std::nullopt,
       Pkg::File},
      {"list emptied",
       R"({"pythonPackageFiles":["old.py"]})",
       {},
       R"({"pythonPackageFiles":null})"},
      {"stored null, nothing to list",
       R"({"pythonPackageFiles":null, "x": 1.0})",
       {},
       std::nullopt},
      {"stored string, nothing to list", R"({"pythonPackageFiles":"a.py"})", {}, std::nullopt},
      {"stored empty array", R"({"pythonPackageFiles":[] })", {}, std::nullopt},
      {"equal after normalising",
       R"({"pythonPackageFiles":["sub\\c.py"," b.py\t",7,"","a.py",null,"  ",{}]})",
       {"a.py", "b.py", "sub/c.py"},
       std::nullopt},
      {"duplicate entry",
       R"({"pythonPackageFiles":["a.py","a.py"]})",
       {"a.py"},
       R"({"pythonPackageFiles":["a.py"]})"},
      {"missing entry",
       R"({"pythonPackageFiles":["a.py"]})",
       {"a.py", "b.py"},
       R"({"pythonPackageFiles":["a.py","b.py"]})"},
      {"compact, sorted, escaped",
       "{ \"z\": {\"b\": 1.0, \"a\": \"x&y<\\u003e\\u00e9\"},\n \"n\": 1E3, \"k\": 1, \"k\": 2,"
       " \"arr\": [3, {\"d\": 0.50, \"c\": true, \"e\": null}, 1e21, 1.5e-7, -0.0,"
       " 0.000001, 12345678901234567890, \"\\u0001\\n\\t\\u2028\\/\\\"\\\\\"],"
       " \"pythonPackageFiles\": [] }",
       {"a.py"},
       "{\"arr\":[3,{\"c\":true,\"d\":0.5,\"e\":null},1e+21,1.5e-7,-0,0.000001,"
       "12345678901234567890,\"\\u0001\\n\\t\\u2028/\\\"\\\\\"],\"k\":2,\"n\":1000,"
       "\"pythonPackageFiles\":[\"a.py\"],\"z\":{\"a\":\"x\\u0026y\\u003c\\u003e\xc3\xa9\",\"b\":1}"
       "}"},
      // Integer literals keep their exact value; other numbers take the double form.
      {"big integers",
       R"({"seed": 12345678901234567890, "a": 9007199254740993, "b": -9223372036854775809,)"
       R"( "c": 123456789012345678901234567890, "d": 1.0, "e": 2E2, "f": -0})",
       {"a.py"},
       R"({"a":9007199254740993,"b":-9223372036854775809,"c":123456789012345678901234567890,)"
       R"("d":1,"e":200,"f":0,"pythonPackageFiles":["a.py"],"seed":12345678901234567890})"},
      {"white space only", " \n\t ", {"a.py"}, std::nullopt},
      {"empty", "", {"a.py"}, std::nullopt},
      {"null", "null", {"a.py"}, std::nullopt},
      {"array", "[{}]", {"a.py"}, std::nullopt},
      {"string", R"("{}")", {"a.py"}, std::nullopt},
      {"invalid JSON", R"({"a":)", {"a.py"}, std::nullopt},
      {"trailing value", "{} {}", {"a.py"}, std::nullopt},
      {"deep nesting", R"({"a":)" + deep + "}", {"a.py"}, std::nullopt},
      {"number out of range", R"({"a":1e400})", {"a.py"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string model = dir / "procs/m.pr.m";
    dir.write("procs/m.pr.m", c.doc);
    if (c.pkg == Pkg::Dir) {
      for (const auto& f : c.files) dir.write("pycodes/m/" + f, "");
      // With no listed files, this makes pycodes/m exist with nothing to list, which is a
      // different case from Pkg::None.
      writeUnlisted(dir, "pycodes/m");
    } else if (c.pkg == Pkg::File) {
      dir.write("pycodes/m", "not a directory");
    }
#ifndef _WIN32
    ::chmod(model.c_str(), 0640);
#endif
    // An old time makes a rewrite visible even when the walk follows the write within one clock
    // tick.
    testing::makeOld(model);
    const auto before = testing::mtimeNs(model);
    ASSERT_EQ(walk(dir.path()), "ok");
    if (!c.want) {
      EXPECT_EQ(dir.read("procs/m.pr.m"), c.doc);
      EXPECT_EQ(testing::mtimeNs(model), before);
      continue;
    }
    EXPECT_EQ(dir.read("procs/m.pr.m"), *c.want);
#ifndef _WIN32
    // POSIX only: a rewritten file keeps its own permission bits.
    struct stat st {};
    ::stat(model.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
    // The list is now up to date: the next walk writes nothing.
    testing::makeOld(model);
    ASSERT_EQ(walk(dir.path()), "ok");
    // makeOld sets a fixed time, so the value read before the first walk still serves: equality
    // means the second walk did not write.
    EXPECT_EQ(testing::mtimeNs(model), before);
    EXPECT_EQ(dir.read("procs/m.pr.m"), *c.want);
  }
}

// Each model has a package to list, so only the rules explain the two files left at {}. The
// pattern old/ also matches the folder below procs.
TEST(PackageListsTest, IgnoredModelFilesAreNeverTouched) {
  TempDir dir;
  dir.write(".quorvane/ignore.txt", "procs/skip.pr.m\nold/\n");
  dir.write("procs/skip.pr.m", "{}");
  dir.write("procs/old/keep.pr.m", "{}");
  dir.write("procs/live.pr.m", "{}");
  for (const char* pkg : {"pycodes/skip", "pycodes/keep", "pycodes/live"}) {
    dir.write(std::string(pkg) + "/m.py", "");
  }
  EXPECT_EQ(walk(dir.path()), "ok");
  EXPECT_EQ(dir.read("procs/skip.pr.m"), "{}");
  EXPECT_EQ(dir.read("procs/old/keep.pr.m"), "{}");
  EXPECT_EQ(dir.read("procs/live.pr.m"), R"({"pythonPackageFiles":["m.py"]})");
}

#ifndef _WIN32
// POSIX only: permission bits.
TEST(PackageListsTest, ReadFailuresEndTheWalkAndEarlierRewritesStay) {
  // Models are handled in name order: a is rewritten, b fails, and c is not reached.
  TempDir dir;
  for (std::string m : {"a", "b", "c"}) {
    dir.write("procs/" + m + ".pr.m", "{}");
    dir.write("pycodes/" + m + "/m.py", "");
  }
  dir.write(".quorvane/ignore.txt", "secret/\n");
  dir.write("procs/secret/x.pr.m", "{}");
  // The walk runs as an unprivileged user, since root could open files of mode 0; that user needs
  // the tree to be its own to rewrite the models.
  testing::giveToUnprivileged(dir.path());
  auto run = [&] { return testing::runUnprivileged([&] { return walk(dir.path()); }); };
  const std::string b = dir / "procs/b.pr.m";
  ::chmod(b.c_str(), 0);
  // An unreadable ignored directory is never opened.
  ::chmod((dir / "procs/secret").c_str(), 0);
  EXPECT_EQ(run(), "open " + b + ": Permission denied");
  EXPECT_EQ(dir.read("procs/a.pr.m"), R"({"pythonPackageFiles":["m.py"]})");
  EXPECT_EQ(dir.read("procs/c.pr.m"), "{}");

  // An unreadable directory inside a package fails its collection.
  ::chmod(b.c_str(), 0644);
  // In this round b is readable and gets its list, while c fails during collection and stays as it
  // was. The new folder came after the first handover, so it needs its own.
  dir.write("pycodes/c/sub/n.py", "");
  testing::giveToUnprivileged(dir / "pycodes/c/sub");
  ::chmod((dir / "pycodes/c/sub").c_str(), 0);
  EXPECT_EQ(run(), "open " + (dir / "pycodes/c/sub") + ": Permission denied");
  EXPECT_EQ(dir.read("procs/b.pr.m"), R"({"pythonPackageFiles":["m.py"]})");
  EXPECT_EQ(dir.read("procs/c.pr.m"), "{}");
  ::chmod((dir / "pycodes/c/sub").c_str(), 0755);
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(dir.read("procs/c.pr.m"), R"({"pythonPackageFiles":["m.py","sub/n.py"]})");
}
#endif

#ifndef _WIN32
// POSIX only: a path through a regular file fails with "Not a directory"; Windows reports it as
// a path that is not there, so the package counts as absent.
TEST(PackageListsTest, AFailedStatusQueryOfThePackageEndsTheWalk) {
  // Here a parent of the package is a regular file, so stat fails with ENOTDIR instead of ENOENT;
  // this does not count as an absent package, and the model stays untouched.
  TempDir dir;
  dir.write("procs/engine.pr.m", "{}");
  dir.write("pycodes", "a file where the package directories should be");
  EXPECT_EQ(walk(dir.path()), "stat " + (dir / "pycodes/engine") + ": Not a directory");
  EXPECT_EQ(dir.read("procs/engine.pr.m"), "{}");
}
#endif

TEST(PackageListsTest, NormalisesTheStoredList) {
  auto doc = support::parseJson(R"({"l":[" b ","a\\c",1,"",true,"a","a"]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(normalizePythonPackageFiles(doc->find("l")),
            (std::vector<std::string>{"a", "a", "a/c", "b"}));
  EXPECT_TRUE(normalizePythonPackageFiles(nullptr).empty());
  EXPECT_TRUE(stringSliceEqual({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(stringSliceEqual({"a", "b"}, {"a"}));
  // The comparison goes position by position, so both lists must be sorted first.
  EXPECT_FALSE(stringSliceEqual({"a", "b"}, {"b", "a"}));
}

}  // namespace
}  // namespace quorvane::sync
