/*
 * Prepares a test's surroundings and turns their state into text that a test can compare. The
 * constructor puts the test programs on the PATH, saves a configuration pointing at the fake
 * platform and adds one workspace to it. The helpers then describe file trees, modes, errors and
 * the uv log as plain values.
 */
#include "testing/init_pull_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "config/config.hpp"
#include "support/fs.hpp"

namespace quorvane::testing {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. `from` must not
  // be empty.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

InitPullFixture::InitPullFixture() : cwd(std::filesystem::canonical(work.path()).generic_string()) {
  prependPath(QUORVANE_TEST_BIN_DIR);
  t.env.set("FAKE_UV_LOG", logDir_ / "uv.log");
  t.env.set("QUORVANE_NO_UPDATE_CHECK", "1");
  t.ctx.workingDir = cwd;
  config::Config cfg = platform.config();
  EXPECT_TRUE(config::saveConfig(t.env, cfg));
  platform.addWorkspace("ws1", "Demo");
}

void InitPullFixture::prependPath(const std::string& dir) {
#ifdef _WIN32
  constexpr const char* kSeparator = ";";
#else
  constexpr const char* kSeparator = ":";
#endif
  // `dir` goes first, so its programs are found before others of the same name.
  t.env.set("PATH", dir + kSeparator + t.env.get("PATH").value_or(""));
}

std::string InitPullFixture::errorOf(const support::Result<void>& r) {
  return r ? "<ok>" : r.error().message();
}

mode_t InitPullFixture::modeOf(const std::string& path) {
#ifdef _WIN32
  // What the C runtime makes of the file's attributes (read-only or not).
  std::error_code ec;
  const auto perms = std::filesystem::symlink_status(path, ec).permissions();
  if (ec) return 0;
  return static_cast<mode_t>(static_cast<unsigned>(perms) & 07777);
#else
  struct stat st {};
  // lstat() looks at a link itself, not its target. The result is 0 when the path cannot be
  // examined.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
#endif
}

// Gives one entry per item, such as "a/" for a directory and "a/x=hi" for a file; unreadable files
// and a failed walk show up in the text instead of ending it.
std::string InitPullFixture::tree(const std::string& root) {
  std::string out;
  auto walked = support::walkTree(
      root, [&](const support::WalkEntry& e) -> support::Result<support::WalkAction> {
        switch (e.kind) {
          case support::FileKind::Directory:
            // Leaves out a directory of this name at any depth, with all it holds.
            if (e.name == ".quorvane") return support::WalkAction::SkipDir;
            out += e.relPath + "/\n";
            break;
          case support::FileKind::Regular:
            out += e.relPath + "=" + support::readFile(e.fullPath).value_or("<unreadable>") + "\n";
            break;
          case support::FileKind::Symlink: {
            std::error_code ec;
            out +=
                e.relPath + " -> " + std::filesystem::read_symlink(e.fullPath, ec).string() + "\n";
            break;
          }
          default:
            out += e.relPath + " |\n";
        }
        return support::WalkAction::Continue;
      });
  if (!walked) out += "<walk failed: " + walked.error().message() + ">\n";
  return out;
}

std::string InitPullFixture::uvCalls(const std::string& root) const {
  if (!logDir_.exists("uv.log")) return "";
  // The root differs between runs; with root "/tmp/x", "/tmp/x/a" becomes "R/a", which a test can
  // expect literally.
  return replaceAll(logDir_.read("uv.log"), root, "R");
}

void InitPullFixture::clearUvLog() const {
  std::error_code ec;
  // With the error code passed, a log that does not exist yet raises nothing.
  std::filesystem::remove(logDir_ / "uv.log", ec);
}

}  // namespace quorvane::testing
