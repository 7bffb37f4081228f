// The packages that CPack makes from the install rules: the .deb unpacked into a scratch root
// (as dpkg would place it, without installing it on this machine) and run from there, and the
// .tar.gz's file list.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

// The one file in `dir` whose name starts with `prefix` and ends with `suffix`; empty when there
// is not exactly one.
std::string onlyFileEndingWith(const std::string& dir, const std::string& suffix,
                               const std::string& prefix = "") {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(e.path().string());
  }
  return found.size() == 1 ? found.front() : std::string();
}

// Lines of `text` that end with `suffix`, sorted.
std::vector<std::string> linesEndingWith(const std::string& text, const std::string& suffix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with(suffix)) lines.push_back(line);
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Two packages from one build: the tool, which needs only the C library, and the devserver with
// its own dependencies; each with its copyright, README and changelog, the man page compressed,
// bash-completion recommended, and no error from lintian.
TEST(PackageTest, DebInstallsARunnableToolWithManPageAndCompletions) {
  TempDir dir;
  auto made =
      runProgram(QUORVANE_CPACK,
                 {.args = {"--config", QUORVANE_CPACK_CONFIG, "-B", dir / "out", "-G", "DEB;TGZ"},
                  .cwd = dir.path()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string deb = onlyFileEndingWith(dir / "out", ".deb", "quorvane_");
  const std::string devDeb = onlyFileEndingWith(dir / "out", ".deb", "quorvane-devserver_");
  const std::string tgz = onlyFileEndingWith(dir / "out", ".tar.gz");
  ASSERT_NE(deb, "");
  ASSERT_NE(devDeb, "");
  ASSERT_NE(tgz, "");

  auto fields = runProgram(
      "dpkg-deb", {.args = {"--field", deb, "Package", "Version", "Depends", "Recommends"}});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_TRUE(fields.out.starts_with("Package: quorvane\nVersion: " QUORVANE_VERSION "\n"))
      << fields.out;
  EXPECT_NE(fields.out.find("\nRecommends: bash-completion"), std::string::npos) << fields.out;
  // The shared libraries the binaries need are named as dependencies; a build with the static
  // libcurl and OpenSSL needs neither, and only the devserver needs SQLite and cpp-httplib.
  for (const char* library : {"libcurl4", "libssl3"}) {
    EXPECT_EQ(fields.out.find(library) != std::string::npos, !QUORVANE_STATIC_DEPS)
        << library << " in " << fields.out;
  }
  EXPECT_EQ(fields.out.find("libsqlite3-0"), std::string::npos) << fields.out;
  EXPECT_EQ(fields.out.find("libcpp-httplib"), std::string::npos) << fields.out;
  auto devFields = runProgram("dpkg-deb", {.args = {"--field", devDeb, "Package", "Depends"}});
  ASSERT_EQ(devFields.status, 0) << devFields.err;
  EXPECT_TRUE(devFields.out.starts_with("Package: quorvane-devserver\n")) << devFields.out;
  EXPECT_NE(devFields.out.find("libsqlite3-0"), std::string::npos) << devFields.out;

  // No error from lintian, the check Debian applies to a package.
  if (std::filesystem::exists("/usr/bin/lintian")) {
    auto lint = runProgram("lintian", {.args = {"--fail-on", "error", deb, devDeb}});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  }

  for (const auto& package : {deb, devDeb}) {
    auto unpacked = runProgram("dpkg", {.args = {"-x", package, dir / "root"}});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  }
  for (const std::string name : {"quorvane", "quorvane-devserver"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dir.exists("root/usr/share/doc/" + name + "/copyright"));
    EXPECT_TRUE(dir.exists("root/usr/share/doc/" + name + "/changelog.gz"));
    EXPECT_EQ(dir.read("root/usr/share/doc/" + name + "/README.md"),
              support::readFile(QUORVANE_SOURCE_DIR "/README.md").value_or("<missing source>"));
  }
  const std::string usr = dir / "root/usr";
  auto version = runProgram(usr + "/bin/quorvane", {.args = {"version"}, .home = dir / "home"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Quorvane CLI 版本: " QUORVANE_VERSION "\n");
  EXPECT_EQ(version.err, "");
  auto devserver = runProgram(usr + "/bin/quorvane-devserver", {.args = {"--help"}});
  EXPECT_EQ(devserver.status, 0);
  EXPECT_TRUE(devserver.out.starts_with("usage: quorvane-devserver")) << devserver.out;
  if (std::string(QUORVANE_MAN_PAGE).empty()) {
    EXPECT_FALSE(dir.exists("root/usr/share/man/man1/quorvane.1.gz"));
  } else {
    auto man = runProgram("gzip", {.args = {"-dc", dir / "root/usr/share/man/man1/quorvane.1.gz"}});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.out, support::readFile(QUORVANE_MAN_PAGE).value_or("<missing source>"));
  }

  std::vector<std::string> completions;
#if QUORVANE_HAS_COMPLETION
  struct Case {
    const char* shell;
    std::string installed;
  } cases[] = {
      {"bash", "root/usr/share/bash-completion/completions/quorvane"},
      {"zsh", "root/usr/share/zsh/vendor-completions/_quorvane"},
      {"fish", "root/usr/share/fish/vendor_completions.d/quorvane.fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto printed =
        runProgram(usr + "/bin/quorvane", {.args = {"completion", c.shell}, .home = dir / "home"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out, "");
    EXPECT_EQ(dir.read(c.installed), printed.out);
    completions.push_back("./usr/share/" +
                          c.installed.substr(std::string("root/usr/share/").size()));
  }
  // The installed bash completion registers a function for the command, which completes the
  // command words.
  auto completed = runProgram(
      "bash", {.args = {"-c",
                        "source \"$0\" && COMP_WORDS=(quorvane pu) && COMP_CWORD=1 && "
                        "fn=$(complete -p quorvane | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p') && "
                        "\"$fn\" && printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
                        dir / "root/usr/share/bash-completion/completions/quorvane"}});
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(completed.out, "pull\npush\n");
#endif

  // dpkg-deb lists every file the package would place; the .tar.gz holds the same below one
  // top directory.
  auto contents = runProgram("dpkg-deb", {.args = {"--contents", deb}});
  ASSERT_EQ(contents.status, 0) << contents.err;
  std::vector<std::string> want = {"./usr/bin/quorvane", "./usr/share/doc/quorvane/README.md",
                                   "./usr/share/doc/quorvane/changelog.gz",
                                   "./usr/share/doc/quorvane/copyright",
                                   "./usr/share/lintian/overrides/quorvane"};
  if (!std::string(QUORVANE_MAN_PAGE).empty()) {
    want.push_back("./usr/share/man/man1/quorvane.1.gz");
  }
  want.insert(want.end(), completions.begin(), completions.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> listed;
  for (const auto& line : linesEndingWith(contents.out, "")) {
    if (!line.empty() && line.front() == '-') listed.push_back(line.substr(line.find("./")));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);

  auto tarList = runProgram("tar", {.args = {"-tzf", tgz}});
  ASSERT_EQ(tarList.status, 0) << tarList.err;
  EXPECT_EQ(linesEndingWith(tarList.out, "/bin/quorvane").size(), 1u) << tarList.out;
  EXPECT_EQ(linesEndingWith(tarList.out, "/bin/quorvane-devserver").size(), 1u) << tarList.out;
}

// The Windows zip, packed from a stand-in program: the program, the README, the copyright and
// the PowerShell completion, each as it was given; an input that is missing leaves no zip.
TEST(PackageTest, WindowsZipHoldsProgramReadmeCopyrightAndPowerShellCompletion) {
  TempDir dir;
  dir.write("quorvane.exe", "MZ stand-in");
  auto completion = runTool({.args = {"completion", "powershell"}, .home = dir.path()});
  ASSERT_EQ(completion.status, 0);
  dir.write("quorvane.ps1", completion.out);
  const std::string pack = std::string(QUORVANE_SOURCE_DIR) + "/scripts/pack-windows";
  auto packed =
      runProgram(pack, {.args = {dir / "out/q.zip", dir / "quorvane.exe", dir / "quorvane.ps1"}});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  auto unpacked =
      runProgram("python3", {.args = {"-m", "zipfile", "-e", dir / "out/q.zip", dir / "unzip"}});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "unzip")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"README.md", "copyright", "quorvane.exe", "quorvane.ps1"}));
  EXPECT_EQ(dir.read("unzip/quorvane.exe"), "MZ stand-in");
  EXPECT_EQ(dir.read("unzip/quorvane.ps1"), completion.out);
  EXPECT_EQ(dir.read("unzip/README.md"),
            support::readFile(QUORVANE_SOURCE_DIR "/README.md").value_or("<missing source>"));
  EXPECT_EQ(dir.read("unzip/copyright"),
            support::readFile(QUORVANE_SOURCE_DIR "/docs/copyright").value_or("<missing source>"));

  auto refused =
      runProgram(pack, {.args = {dir / "out/none.zip", dir / "quorvane.exe", dir / "missing.ps1"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/none.zip"));
}

}  // namespace
}  // namespace quorvane::testing
