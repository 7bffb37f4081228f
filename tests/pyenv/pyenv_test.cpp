/*
 * Runs the uv-related functions of pyenv against a fake uv program, so child processes really
 * start but the real uv is not involved. The tests about packages first build a `pycodes` tree
 * under a temporary root; each test then passes a context and that root to the functions it
 * covers. It checks the returned error as text, the exact console output and the calls found in
 * the fake's log. Variables in env_ steer the fake's log file, failures and exit status, so
 * changing env_ between calls changes how the next child behaves.
 */
#include "pyenv/pyenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "testing/fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unprivileged.hpp"

namespace quorvane::pyenv {
namespace {

using testing::TempDir;

// The host is the third Settings value given to ctx_ in PyenvTest, with `/simple` added by the
// code under test. Change both together.
const std::string kIndex = "--index=http://updates.test/simple";
const std::string kEditable = "pip install --no-deps -q -e .";

testing::MapEnv withPath(const std::string& path) {
  return testing::MapEnv(std::map<std::string, std::string>{{"PATH", path}});
}

// A workspace in a temporary directory, with the fake uv first on the runner's search path.
// The fake logs each call to a file named by FAKE_UV_LOG in the child's environment, which is
// built from env_: the runner hands its Env to the child.
class PyenvTest : public ::testing::Test {
 protected:
  // Canonicalising the root matters because calls() finds it in the log by plain text: a path
  // spelled through a symbolic link would not match and would stay in the output.
  PyenvTest()
#ifdef _WIN32
      : env_(withPath(QUORVANE_TEST_BIN_DIR)),
#else
      : env_(withPath(std::string(QUORVANE_TEST_BIN_DIR) + ":/usr/bin:/bin")),
#endif
        runner_(env_),
        ctx_{console_, clock_, env_, runner_, support::Settings{"0.1.3", "", "http://updates.test"},
             {}},
        root_(std::filesystem::canonical(dir_.path()).generic_string()) {
    // The runner already exists here, so the log only works because the runner reads env_ when it
    // starts a child.
    env_.set("FAKE_UV_LOG", dir_ / "uv.log");
  }

  // The fake uv's calls, one "<dir>|<args>" line each, with the workspace root shown as "R".
  std::string calls() const {
    // No log file means that no child ever ran, which is what tests expecting "" rely on.
    if (!dir_.exists("uv.log")) return "";
    std::string log = dir_.read("uv.log"), out;
    // Each round moves the text before the next root, plus "R", to `out` and erases both from
    // `log`, so the search can restart at the front. With root /tmp/x, "/tmp/x|venv\n" becomes
    // "R|venv\n".
    for (std::size_t pos = 0; (pos = log.find(root_)) != std::string::npos;) {
      out += log.substr(0, pos) + "R";
      log.erase(0, pos + root_.size());
    }
    return out + log;
  }
  // Mapping success to "<ok>" lets one EXPECT_EQ cover both outcomes and show the message on a
  // mismatch.
  std::string errorOf(const support::Result<void>& r) { return r ? "<ok>" : r.error().message(); }
  void makePackage(const std::string& name, bool withProject) {
    // Writing mod.py creates the directory even when no pyproject.toml follows.
    dir_.write("pycodes/" + name + "/mod.py", "");
    if (withProject) dir_.write("pycodes/" + name + "/pyproject.toml", "[project]\n");
  }

  // The order of the fields matters: runner_ is built from env_, ctx_ from the four fields before
  // it, and root_ from dir_.
  TempDir dir_;
  testing::BufferConsole console_;
  testing::FakeClock clock_;
  testing::MapEnv env_;
  support::SpawnRunner runner_;
  support::Context ctx_;
  std::string root_;
};

TEST_F(PyenvTest, NoPycodesGivesOneHintAndNoChild) {
  EXPECT_EQ(errorOf(installEditableIfPyproject(ctx_, root_)), "<ok>");
  EXPECT_EQ(console_.outText(),
            "  提示: 当前目录下未找到 pycodes 目录，跳过 Python 包的可编辑安装。\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(PyenvTest, PycodesNotADirectory) {
  dir_.write("pycodes", "");
  EXPECT_EQ(errorOf(installEditableIfPyproject(ctx_, root_)), "<ok>");
  EXPECT_EQ(console_.outText(), "  提示: 路径 pycodes 不是目录，跳过 Python 包的可编辑安装。\n");
  EXPECT_EQ(calls(), "");
}

// Names starting with a dot, nested packages and plain files are passed over without a word; only
// a first-level directory without pyproject.toml gets a hint. "Zeta" precedes "alpha" because 'Z'
// is 0x5A and 'a' is 0x61.
TEST_F(PyenvTest, InstallsFirstLevelPackagesInByteOrder) {
  makePackage(".cache", true);
  makePackage("alpha", true);
  makePackage("beta", false);
  makePackage("Zeta", true);  // upper case sorts first in byte order
  makePackage("alpha/nested", true);
  dir_.write("pycodes/plain.py", "");
  // A link to a package is no directory of its own; a dangling pyproject.toml still counts.
  dir_.write("pycodes/gamma/mod.py", "");
#ifdef _WIN32
  // POSIX only: the links; here gamma's pyproject.toml is a plain file.
  dir_.write("pycodes/gamma/pyproject.toml", "");
#else
  ASSERT_EQ(::symlink((dir_ / "pycodes/alpha").c_str(), (dir_ / "pycodes/link").c_str()), 0);
  // The target does not exist, so an existence check that follows links would miss this file and
  // gamma would get the hint instead.
  ASSERT_EQ(::symlink("nowhere", (dir_ / "pycodes/gamma/pyproject.toml").c_str()), 0);
#endif

  EXPECT_EQ(errorOf(installEditableIfPyproject(ctx_, root_)), "<ok>");
  EXPECT_EQ(console_.outText(),
            "在虚拟环境中以可编辑模式安装目录 pycodes/Zeta ... ✅ 成功\n"
            "在虚拟环境中以可编辑模式安装目录 pycodes/alpha ... ✅ 成功\n"
            "  提示: 目录 pycodes/beta 下没有 pyproject.toml，跳过可编辑安装。\n"
            "在虚拟环境中以可编辑模式安装目录 pycodes/gamma ... ✅ 成功\n");
  EXPECT_EQ(calls(), "R/pycodes/Zeta|" + kEditable + "\nR/pycodes/alpha|" + kEditable +
                         "\nR/pycodes/gamma|" + kEditable + "\n");
}

// A failed install is reported on the console only; the function still returns success and tries
// the next package.
TEST_F(PyenvTest, FailedInstallIsShownAndTheLoopGoesOn) {
  makePackage("alpha", true);
  makePackage("beta", true);
  struct Case {
    std::string failPattern, out;
  } cases[] = {
      {"*/alpha pip *",
       "在虚拟环境中以可编辑模式安装目录 pycodes/alpha ... ❌ 失败\n"
       "在虚拟环境中以可编辑模式安装目录 pycodes/beta ... ✅ 成功\n"},
      // Every install failing still counts as packages found: no closing hint.
      {"* pip *",
       "在虚拟环境中以可编辑模式安装目录 pycodes/alpha ... ❌ 失败\n"
       "在虚拟环境中以可编辑模式安装目录 pycodes/beta ... ❌ 失败\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failPattern);
    testing::BufferConsole console;
    // A fresh console for each case keeps the outputs apart, while env_, the runner and the log
    // stay shared.
    support::Context ctx{console, clock_, env_, runner_, ctx_.settings, {}};
    env_.set("FAKE_UV_FAIL", c.failPattern);
    EXPECT_EQ(errorOf(installEditableIfPyproject(ctx, root_)), "<ok>");
    EXPECT_EQ(console.outText(), c.out);
  }
  // The log spans both cases, hence four calls: the failed ones are logged too.
  EXPECT_EQ(calls(), "R/pycodes/alpha|" + kEditable + "\nR/pycodes/beta|" + kEditable +
                         "\nR/pycodes/alpha|" + kEditable + "\nR/pycodes/beta|" + kEditable + "\n");
}

// The hidden directory has a pyproject.toml but is not considered, so no package counts as found
// and the closing hint follows beta's own.
TEST_F(PyenvTest, NoPackageFoundGivesClosingHint) {
  makePackage("beta", false);
  dir_.write("pycodes/.hidden/pyproject.toml", "");
  EXPECT_EQ(errorOf(installEditableIfPyproject(ctx_, root_)), "<ok>");
  EXPECT_EQ(console_.outText(),
            "  提示: 目录 pycodes/beta 下没有 pyproject.toml，跳过可编辑安装。\n"
            "  提示: 在 pycodes/ 下的一级子目录中均未发现 pyproject.toml，跳过可编辑安装。\n");
  EXPECT_EQ(calls(), "");
}

#ifndef _WIN32
// POSIX only: permission bits.
TEST_F(PyenvTest, UnreadablePackageDirectoryStopsTheLoop) {
  makePackage("alpha", true);
  makePackage("beta", true);
  // Root ignores permission bits, so the call has to run as another user, who must own the tree
  // first.
  testing::giveToUnprivileged(dir_.path());
  ::chmod((dir_ / "pycodes/alpha").c_str(), 0);
  // Error and console text come back as one string, and the mode is restored before anything is
  // compared.
  auto outcome = testing::runUnprivileged([&] {
    auto r = installEditableIfPyproject(ctx_, root_);
    return errorOf(r) + "\n" + console_.outText();
  });
  ::chmod((dir_ / "pycodes/alpha").c_str(), 0755);
  // Nothing follows the error line, so no progress was printed. Unlike a failed install, a failed
  // look at pyproject.toml ends the loop, and beta is not installed.
  EXPECT_EQ(outcome, "lstat " + root_ + "/pycodes/alpha/pyproject.toml: Permission denied\n");
  EXPECT_EQ(calls(), "");
}
#endif

// Only cmdUpdateStub prints anything and adds `--upgrade`; the other two stay silent on success.
TEST_F(PyenvTest, VenvAndStubCommandLines) {
  EXPECT_EQ(errorOf(runUVVenv(ctx_, root_)), "<ok>");
  EXPECT_EQ(errorOf(installOrUpdateQuorvaneStub(ctx_, root_, Upgrade::No)), "<ok>");
  EXPECT_EQ(errorOf(cmdUpdateStub(ctx_, root_)), "<ok>");
  EXPECT_EQ(console_.outText(), "更新虚拟环境中的 quorvane-stub ...\nquorvane-stub 更新完成。\n");
  EXPECT_EQ(calls(), "R|venv\nR|pip install " + kIndex + " quorvane-stub\nR|pip install " + kIndex +
                         " --upgrade quorvane-stub\n");
}

// The opening line of cmdUpdateStub appears before uv runs, the closing one only after success.
TEST_F(PyenvTest, FailingUvIsReturned) {
  env_.set("FAKE_UV_FAIL", "*");
  env_.set("FAKE_UV_EXIT", "2");
  EXPECT_EQ(errorOf(runUVVenv(ctx_, root_)), "exit status 2");
  EXPECT_EQ(errorOf(installOrUpdateQuorvaneStub(ctx_, root_, Upgrade::No)), "exit status 2");
  EXPECT_EQ(errorOf(cmdUpdateStub(ctx_, root_)), "exit status 2");
  EXPECT_EQ(console_.outText(), "更新虚拟环境中的 quorvane-stub ...\n");
}

TEST_F(PyenvTest, UvMissing) {
  // This environment has its own runner, because runner_ would still find the fake through env_.
  testing::MapEnv empty = withPath("");
  support::SpawnRunner runner(empty);
  support::Context ctx{console_, clock_, empty, runner, ctx_.settings, {}};
  makePackage("alpha", true);
  makePackage("beta", true);
#ifdef _WIN32
  // Windows names the variable as its shell writes it.
  const std::string notFound = "exec: \"uv\": executable file not found in %PATH%";
#else
  const std::string notFound = "exec: \"uv\": executable file not found in $PATH";
#endif
  EXPECT_EQ(errorOf(runUVVenv(ctx, root_)), notFound);
  EXPECT_EQ(errorOf(installOrUpdateQuorvaneStub(ctx, root_, Upgrade::No)), notFound);
  // Even a uv that cannot be started counts as a failed install for each package, not as an error
  // of the whole call.
  EXPECT_EQ(errorOf(installEditableIfPyproject(ctx, root_)), "<ok>");
  EXPECT_EQ(errorOf(cmdUpdateStub(ctx, root_)), notFound);
  EXPECT_EQ(console_.outText(),
            "在虚拟环境中以可编辑模式安装目录 pycodes/alpha ... ❌ 失败\n"
            "在虚拟环境中以可编辑模式安装目录 pycodes/beta ... ❌ 失败\n"
            "更新虚拟环境中的 quorvane-stub ...\n");
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace quorvane::pyenv
