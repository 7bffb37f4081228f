/*
 * Checks the text cmdDiff prints, byte for byte, against a fake platform. Both tests first push a
 * local workspace so that the two sides match, then change files on one or both sides and diff
 * again. The output is compared with literal text in the first test and fed to the system's patch
 * program in the second.
 */
#include "sync/diff.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/error.hpp"
#include "sync/push.hpp"
#include "testing/fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::sync {
namespace {

using testing::PlatformWorkspace;
using testing::TestContext;

struct Shown {
  std::string result;  // "same", "differs" or the error
  std::string out;
};

bool pushed(PlatformWorkspace& w) {
  TestContext t;
  return cmdPush(t.ctx, w.root.path(), w.cfg, w.info).has_value();
}

// Each call gets its own TestContext, so the output holds this diff alone, without the push or an
// earlier diff. Error text on the console fails the test whatever the result is.
Shown diff(PlatformWorkspace& w, DiffOptions options = {}) {
  TestContext t;
  auto r = cmdDiff(t.ctx, w.root.path(), w.cfg, w.info, options);
  EXPECT_EQ(t.console.errText(), "");
  return {r ? (*r ? "differs" : "same") : r.error().message(), t.console.outText()};
}

// A workspace in step with the platform, then changed on both sides: each kind of difference
// (modified, only local, only on the platform, binary, carriage returns, a missing last line
// feed, a non-ASCII path) in path order, platform side first.
TEST(DiffTest, EachKindOfDifference) {
  PlatformWorkspace w;
  w.root.write("pycodes/a.py", "one\ntwo\n");
  w.root.write("pycodes/crlf.py", "x\r\ny\r\n");
  w.root.write("pycodes/end.py", "last\n");
  w.root.write("pycodes/数据.py", "旧\n");
  w.root.write("pycodes/same.py", "same\n");
  w.root.write("procs/sub/tank.pr.m", "{}\n");
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  w.root.write("pycodes/bin.dat", std::string("\0\1", 2));
  ASSERT_TRUE(pushed(w));
  // Proves the push left no difference, so what shows up later comes from the edits below.
  EXPECT_EQ(diff(w).result, "same");

  w.root.write("pycodes/a.py", "one\n2\n");
  w.root.write("pycodes/crlf.py", "x\r\ny\n");
  w.root.write("pycodes/end.py", "last");
  w.root.write("pycodes/数据.py", "新\n");
  w.root.write("pycodes/local.py", "mine\n");
  w.root.write("pycodes/bin.dat", std::string("\0\2", 2));
  w.platform.putFile("ws-1", "/models/pipelines/p.ps.m", "{\"p\":1}\n");
  // The platform path has no "sub", yet the diff pairs it with procs/sub/tank.pr.m and prints the
  // local path on both sides.
  w.platform.putFile("ws-1", "/models/procs/tank.pr.m", "{\"changed\":true}\n");

  auto r = diff(w);
  EXPECT_EQ(r.result, "differs");
  // The unchanged same.py is absent, and 数据.py comes last because its UTF-8 bytes sort after ASCII
  // letters. A side without the file counts as 0,0 in the hunk header.
  EXPECT_EQ(r.out,
            "--- platform/pipelines/p.ps.m\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-{\"p\":1}\n"
            "--- platform/procs/sub/tank.pr.m\n+++ local/procs/sub/tank.pr.m\n@@ -1,1 +1,1 @@\n"
            "-{\"changed\":true}\n+{}\n"
            "--- platform/pycodes/a.py\n+++ local/pycodes/a.py\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n"
            "二进制文件 platform/pycodes/bin.dat 与 local/pycodes/bin.dat 不同\n"
            "--- platform/pycodes/crlf.py\n+++ local/pycodes/crlf.py\n@@ -1,2 +1,2 @@\n x\r\n"
            "-y\r\n+y\n"
            "--- platform/pycodes/end.py\n+++ local/pycodes/end.py\n@@ -1,1 +1,1 @@\n-last\n"
            "+last\n\\ No newline at end of file\n"
            "--- /dev/null\n+++ local/pycodes/local.py\n@@ -0,0 +1,1 @@\n+mine\n"
            "--- platform/pycodes/数据.py\n+++ local/pycodes/数据.py\n@@ -1,1 +1,1 @@\n-旧\n+新\n");

  // The letters read from platform to local: D exists only on the platform, A only locally.
  EXPECT_EQ(diff(w, {.nameOnly = true}).out,
            "D pipelines/p.ps.m\nM procs/sub/tank.pr.m\nM pycodes/a.py\nM pycodes/bin.dat\n"
            "M pycodes/crlf.py\nM pycodes/end.py\nA pycodes/local.py\nM pycodes/数据.py\n");
  // A leading "./" and a trailing slash are accepted, and the output keeps path order, not
  // argument order: procs comes before a.py.
  EXPECT_EQ(diff(w, {.paths = {"./pycodes/a.py", "procs/"}, .nameOnly = true}).out,
            "M procs/sub/tank.pr.m\nM pycodes/a.py\n");
}

#ifndef _WIN32
// The diff is a patch: applied to the platform's files it gives the local ones.
TEST(DiffTest, TheOutputIsAPatch) {
  PlatformWorkspace w;
  std::string big;
  for (int i = 0; i < 40; ++i) big += "line " + std::to_string(i) + "\n";
  w.root.write("pycodes/big.py", big);
  w.root.write("pycodes/gone.py", "bye\n");
  ASSERT_TRUE(pushed(w));
  std::string edited = big;
  edited.replace(edited.find("line 3\n"), 7, "three\n");
  edited.replace(edited.find("line 30\n"), 8, "");
  // Without a final line feed, the patch must also carry the "No newline" marker correctly.
  edited += "tail";
  w.root.write("pycodes/big.py", edited);
  w.root.write("pycodes/new.py", "fresh\n");
  w.root.remove("pycodes/gone.py");

  // Holds the files as they were pushed; new.py is left out because the patch has to create it.
  testing::TempDir platform;
  platform.write("pycodes/big.py", big);
  platform.write("pycodes/gone.py", "bye\n");
  platform.write("diff.patch", diff(w).out);
  // -p1 strips the leading "platform/" or "local/" so the names resolve inside this directory.
  const std::string cmd = "cd '" + platform.path() + "' && patch -s -p1 < diff.patch";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(platform.read("pycodes/big.py"), edited);
  EXPECT_EQ(platform.read("pycodes/new.py"), "fresh\n");
  EXPECT_FALSE(platform.exists("pycodes/gone.py"));
}
#endif

}  // namespace
}  // namespace quorvane::sync
