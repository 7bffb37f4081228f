/*
 * Drives whole commands against a fake platform and a temporary workspace, and checks exit status,
 * output, local files and the requests the platform received. Most tests go through Tool, which
 * keeps one workspace, platform and home for all its calls, so the order of calls within a test
 * matters: an early push sets the synced state that later edits are measured against. tree takes
 * snapshots that show a dry run wrote nothing, and complete asks the generated bash script for its
 * suggestions. Tests that need another directory or home call runTool themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir` with its content ("<dir>" for a directory), to show that a command
// wrote nothing.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Keys are paths relative to dir, and the map is sorted, so two snapshots compare equal whatever
  // order the directory is read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.starts_with(".quorvane/stat_cache")) continue;  // a cache of hashes, no content
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      // Binary mode keeps line endings as they are, so a change in them alone also shows.
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

// A configured user in a workspace. Each call starts the tool in the workspace root with the same
// home, so files, synced state and platform contents carry over from call to call.
struct Tool {
  PlatformWorkspace w;
  TempDir home;
  Tool() { w.writeUserConfig(home.path()); }
  ToolResult operator()(std::vector<std::string> args, std::string input = {},
                        std::map<std::string, std::string> env = {}) {
    // emplace does not replace an existing key, so a caller can still pass its own value for this
    // variable.
    env.emplace("QUORVANE_NO_UPDATE_CHECK", "1");
    return runTool({.args = std::move(args),
                    .cwd = w.root.path(),
                    .home = home.path(),
                    .input = std::move(input),
                    .env = std::move(env)});
  }
};

// Every workspace command works from any folder of the workspace (its root is found above, as
// git finds a repository), "-C DIR" runs a command as if started in DIR, and the options of the
// workspace commands may stand before the command word. Paths in the output stay relative to
// the root. An init inside a workspace warns and goes on.
TEST(CommandsE2eTest, AnyFolderOfTheWorkspaceGlobalOptionsAndNestedInit) {
  Tool tool;
  tool.w.root.write("pycodes/sub/a.py", "a");
  const std::string root = tool.w.root.path();
  // The root is split into parent and name so that "-C" can be given a relative directory.
  const std::string parent = fs::path(root).parent_path().string();
  const std::string name = fs::path(root).filename().string();
  // Tool's own call always starts in the root; here the starting directory is what varies.
  auto run = [&](std::vector<std::string> args, const std::string& cwd) {
    return runTool({.args = std::move(args),
                    .cwd = cwd,
                    .home = tool.home.path(),
                    .env = {{"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  };
  // The output the other starting places must reproduce. It is asserted to list the file first,
  // since matching a failed run would prove nothing.
  const auto atRoot = run({"status"}, root);
  ASSERT_EQ(atRoot.status, 0) << atRoot.err;
  ASSERT_NE(atRoot.out.find("pycodes/sub/a.py"), std::string::npos) << atRoot.out;
  // The last row starts in "/" and gives "-C" twice: the second directory is taken relative to the
  // first, so the command runs in pycodes below the root.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
  } same[] = {
      {{"status"}, root + "/pycodes/sub"},
      {{"-C", name, "status"}, parent},
      {{"-C", parent, "-C", name + "/pycodes", "status"}, "/"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.args.front() + " in " + c.cwd);
    const auto r = run(c.args, c.cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, atRoot.out);
    EXPECT_EQ(r.err, "");
  }

  // Has to come after the status comparisons, because it uploads the pending file they expect to
  // see. The remote path follows from the workspace root and not from the folder push was started
  // in.
  const auto pushed = run({"--verbose", "-q", "push"}, root + "/pycodes/sub");
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.out.find("上传:"), std::string::npos) << pushed.out;        // -q
  EXPECT_NE(pushed.err.find("请求: POST "), std::string::npos) << pushed.err;  // --verbose
  EXPECT_EQ(tool.w.remoteFiles().count("/models/pycodes/sub/a.py"), 1u);

  // A directory that cannot be entered is a failure, status 1; "-C" with no directory after it is
  // a usage error, status 2.
  const auto missing = run({"-C", "nosuch", "status"}, root);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "quorvane: 无法进入目录 nosuch: No such file or directory\n");
  const auto noDir = run({"-C"}, root);
  EXPECT_EQ(noDir.status, 2);
  EXPECT_EQ(noDir.err, "quorvane: -C 后缺少目录\n");
  // An option before the command word is still judged by the command itself, and status does not
  // take this one.
  const auto refused = run({"--verbose", "status"}, root);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("quorvane status: 不支持的选项: --verbose\n")) << refused.err;

  // The target is relative to the starting folder, giving pycodes/inner. Comparing the position
  // with 0 requires the warning to be the first thing on standard error.
  const auto nested = run({"init", "ws-1", "inner"}, root + "/pycodes");
  EXPECT_EQ(nested.err.find("警告: 目标目录位于 Workspace " + root +
                            " 之内，在那里执行 push 会把新 Workspace 的文件也上传到外层的 "
                            "Workspace\n"),
            0u)
      << nested.err;
  EXPECT_TRUE(tool.w.root.exists("pycodes/inner/.quorvane/workspace_id.json"));
}

#ifndef _WIN32
// POSIX only: a symbolic link in the workspace.
// A pull that placed all it could but skipped entries this system cannot place (here: a link
// on the way) ends with its own status, 5; one where an entry failed to be written ends with 1.
TEST(CommandsE2eTest, APullThatSkippedEntriesEndsWithItsOwnStatus) {
  Tool tool;
  TempDir outside;
  fs::create_directories(tool.w.root / "pycodes");
  // Following this link would put lib/x.py into the outside directory, which must still be empty
  // after the pull.
  fs::create_directory_symlink(outside.path(), tool.w.root / "pycodes/lib");
  tool.w.platform.putFile("ws-1", "/models/pycodes/lib/x.py", "x");
  tool.w.platform.putFile("ws-1", "/models/pycodes/ok.py", "ok");
  auto skipped = tool({"pull"});
  EXPECT_EQ(skipped.status, 5) << skipped.err;
  EXPECT_EQ(tool.w.root.read("pycodes/ok.py"), "ok");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A plain file now stands where the platform has a directory, so f/y.py cannot be written. The
  // link is still there as well, so this pull both skips and fails, and the failure decides the
  // status.
  tool.w.root.write("pycodes/f", "a file");
  tool.w.platform.putFile("ws-1", "/models/pycodes/f/y.py", "y");
  auto failed = tool({"pull"});
  EXPECT_EQ(failed.status, 1) << failed.err;
}
#endif

TEST(CommandsE2eTest, PushDryRunIsStatusAndChangesNothing) {
  Tool tool;
  tool.w.root.write("a.py", "a");
  // Records the synced state; without it a.py would be reported as new and not as modified.
  ASSERT_EQ(tool({"push"}).status, 0);
  tool.w.root.write("a.py", "a2");
  tool.w.root.write("b.py", "b");
  // Deleting and recreating the file must still count as one modification: it is compared with
  // what was pushed, not by its history on disk.
  std::filesystem::remove(tool.w.root / "a.py");
  tool.w.root.write("a.py", "a2");
  const auto before = tree(tool.w.root.path());
  // The first push has already made requests, so the count is compared and not expected to be
  // zero.
  const auto requests = tool.w.platform.requests().size();
  TempDir emptyHome;  // a dry run asks for no configuration
  // The second spelling runs on what the first left behind, so its equal output also shows that
  // nothing was recorded.
  for (const std::string flag : {"--dry-run", "-n"}) {
    auto r = runTool({.args = {"push", flag}, .cwd = tool.w.root.path(), .home = emptyHome.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "  修改: a.py\n  新增: b.py\n"
              "下次 push 将上传 2 个文件（新增 1 个，修改 1 个），删除 0 个文件。\n"
              "push 演练: 没有上传、删除或改写任何文件。\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(tool.w.platform.requests().size(), requests);
  EXPECT_EQ(tree(tool.w.root.path()), before);
  EXPECT_TRUE(fs::is_empty(emptyHome.path()));
}

// push --dry-run --check looks at the platform and says what push would refuse, with push's
// exit status, sending nothing; without a conflict it is the dry run.
TEST(CommandsE2eTest, PushDryRunCheckReportsWhatPushWouldRefuse) {
  Tool tool;
  tool.w.root.write("pycodes/a.py", "a");
  ASSERT_EQ(tool({"push"}).status, 0);
  tool.w.root.write("pycodes/a.py", "mine");
  auto r = tool({"push", "--dry-run", "--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "  修改: pycodes/a.py\n"
            "下次 push 将上传 1 个文件（新增 0 个，修改 1 个），删除 0 个文件。\n"
            "push 演练: 没有上传、删除或改写任何文件。\n");

  // Now three contents differ: "a" was last synced, "mine" is local and "theirs" is on the
  // platform. That makes the conflict; the check above had only a local change.
  tool.w.platform.putFile("ws-1", "/models/pycodes/a.py", "theirs");
  // Only uploads are counted, since the check has to send other requests to look at the platform.
  const auto uploads = tool.w.platform.requests(Route::Upload).size();
  r = tool({"push", "-n", "--check"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("push 失败: 平台上有 1 个文件在上次同步后被改动")) << r.err;
  EXPECT_NE(r.err.find("\n  平台上已修改: pycodes/a.py\n"), std::string::npos) << r.err;
  EXPECT_EQ(tool.w.platform.requests(Route::Upload).size(), uploads);
  EXPECT_EQ(tool.w.root.read("pycodes/a.py"), "mine");
}

TEST(CommandsE2eTest, PullDryRunSaysWhatWouldBeCreatedAndBackedUpAndWritesNothing) {
  // After the setup, same.py is equal on both sides and must not be mentioned, mine.py differs,
  // and new.py and tank.pr.m exist on the platform alone. That gives the expected totals of two
  // created and one replaced.
  Tool tool;
  tool.w.root.write("pycodes/same.py", "same");
  tool.w.root.write("pycodes/mine.py", "local edit");
  ASSERT_EQ(tool({"push"}).status, 0);
  tool.w.platform.putFile("ws-1", "/models/pycodes/mine.py", "platform edit");
  tool.w.platform.putFile("ws-1", "/models/pycodes/new.py", "new");
  tool.w.platform.putFile("ws-1", "/models/procs/tank.pr.m", "{}");
  // Takes the usual backup name, so the planned backup has to move on to mine.py.local.bak.1 and
  // leave this one alone.
  tool.w.root.write("pycodes/mine.py.local.bak", "an older backup");
  const auto before = tree(tool.w.root.path());
  // Not even the cache of hashes is rewritten, though the dry run hashed a new file.
  const std::string cache = tool.w.root.read(".quorvane/stat_cache");
  // tree leaves this file out, so it is compared separately; the time also catches a rewrite with
  // the same bytes.
  const auto cacheTime = fs::last_write_time(tool.w.root / ".quorvane/stat_cache");
  for (const std::string flag : {"--dry-run", "-n"}) {
    auto r = tool({"pull", flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "从远端获取 /models/pycodes 前缀下的文件列表...\n"
              "  冲突: pycodes/mine.py，本地版本将备份为 mine.py.local.bak.1\n"
              "  新建: pycodes/new.py\n"
              "从远端获取 /models/procs 前缀下的文件列表...\n"
              "  新建: procs/tank.pr.m\n"
              "从远端获取 /models/pipelines 前缀下的文件列表...\n"
              "pull 演练: 将新建 2 个文件，替换 1 个文件 (本地版本先备份)；没有写入任何文件。\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(tree(tool.w.root.path()), before);
  EXPECT_EQ(tool.w.root.read(".quorvane/stat_cache"), cache);
  EXPECT_EQ(fs::last_write_time(tool.w.root / ".quorvane/stat_cache"), cacheTime);

  // Quiet drops the lines for new files but keeps the conflicts and the totals.
  auto r = tool({"pull", "-n", "-q"});
  EXPECT_EQ(r.out,
            "从远端获取 /models/pycodes 前缀下的文件列表...\n"
            "  冲突: pycodes/mine.py，本地版本将备份为 mine.py.local.bak.1\n"
            "从远端获取 /models/procs 前缀下的文件列表...\n"
            "从远端获取 /models/pipelines 前缀下的文件列表...\n"
            "pull 演练: 将新建 2 个文件，替换 1 个文件 (本地版本先备份)；没有写入任何文件。\n");
}

// The porcelain form, read back by a parser the way a script would, and the exit status that
// tells whether anything is pending.
TEST(CommandsE2eTest, StatusPorcelainIsParsedAndExitCodeTellsWhetherSomethingIsPending) {
  // After the push, one file stays as it was, one is deleted, one is edited and two are added, so
  // each status letter is expected and keep.py must not appear.
  Tool tool;
  tool.w.root.write("keep.py", "k");
  tool.w.root.write("gone.py", "g");
  tool.w.root.write("edit.py", "e");
  ASSERT_EQ(tool({"push"}).status, 0);
  fs::remove(tool.w.root / "gone.py");
  tool.w.root.write("edit.py", "e2");
  tool.w.root.write("new \"x\".py", "n");
  tool.w.root.write("line\nbreak.py", "n");

  auto r = tool({"status", "--porcelain", "--exit-code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // A multimap, because two entries share the letter A. Equal keys keep the order they were
  // inserted in, so the comparison also pins the order of those two lines.
  std::multimap<char, std::string> entries;
  std::istringstream in(r.out);
  // Splitting on newlines works only because a newline inside a name is written as an escape
  // within quotes.
  for (std::string line; std::getline(in, line);) {
    // The shortest entry is a letter, a space and one character of path; "M edit.py" splits into
    // 'M' and "edit.py".
    ASSERT_GE(line.size(), 3u);
    ASSERT_EQ(line[1], ' ');
    entries.emplace(line[0], line.substr(2));
  }
  EXPECT_EQ(entries, (std::multimap<char, std::string>{{'A', R"("line\nbreak.py")"},
                                                       {'A', R"("new \"x\".py")"},
                                                       {'D', "gone.py"},
                                                       {'M', "edit.py"}}));

  // Pending changes alter the status only when --exit-code is given; a plain status still ends
  // with 0.
  EXPECT_EQ(tool({"status", "--exit-code"}).status, 1);
  EXPECT_EQ(tool({"status"}).status, 0);
  // Two new files and the edited one make three uploads, and gone.py is the one deletion. Asserted
  // because the checks below need nothing left pending.
  ASSERT_EQ(tool({"push", "--quiet"}).out, "即将上传 3 个文件，删除 1 个文件。\npush 完成。\n");
  // With nothing pending, the porcelain form prints nothing at all, while the ordinary form says
  // so in a sentence.
  r = tool({"status", "--porcelain", "--exit-code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = tool({"status", "--exit-code"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "没有检测到本地修改。\n");
}

TEST(CommandsE2eTest, ConfigShowsSetsAndChecks) {
  Tool tool;
  const std::string path = tool.home / ".quorvane/config.json";
  auto r = tool({"config"});
  EXPECT_EQ(r.status, 0);
  // This key is masked whole, while the one set below shows its first four characters.
  EXPECT_EQ(r.out,
            "配置文件: " + path + "\n服务器地址: " + tool.w.platform.url() + "\nAPI Key: ****\n");

  r = tool({"config", "check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "服务器 " + tool.w.platform.url() + " 可以访问，API Key 有效。\n");

  // The key is read from input and not from the command line. It is stored without asking the
  // server, so a wrong one is accepted here and only found by the check that follows.
  r = tool({"config", "set", "api-key"}, "wrong-key.0123456789\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "API Key (通过网页获取，格式类似 <id>.<secret>): \n已保存 API Key: wron****\n");
  EXPECT_NE(tool.home.read(".quorvane/config.json").find("\"api_key\": \"wrong-key.0123456789\""),
            std::string::npos);
  r = tool({"config", "check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "config 失败: 服务器 " + tool.w.platform.url() +
                       " 可以访问，但拒绝了 API Key (HTTP 401)\n");

  // In turn: no scheme, a scheme other than http or https, no host, and a bare host name.
  for (const std::string bad : {"localhost:8700", "ftp://h", "http://", "example.com"}) {
    SCOPED_TRACE(bad);
    r = tool({"config", "set", "server-url", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "config 失败: 服务器地址无效: \"" + bad +
                         "\"，应为 http://主机[:端口] 或 https://主机[:端口] 的形式\n");
  }
  // Changing the address must leave the stored key as it was. The check after it relies on nothing
  // listening on this local port.
  r = tool({"config", "set", "server-url", "http://127.0.0.1:9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool.home.read(".quorvane/config.json"),
            "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://127.0.0.1:9\",\n  "
            "\"api_key\": \"wrong-key.0123456789\"\n}");
  r = tool({"config", "check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("config 失败: 无法连接服务器 http://127.0.0.1:9: ")) << r.err;

  // An unknown setting is a usage error with status 2, unlike a bad value for a known one, which
  // ends with 1.
  r = tool({"config", "set", "colour", "red"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("quorvane config: 不认识的配置项: colour")) << r.err;
}

// The environment's server URL and key take the file's place for the process: no prompt, no
// file written; a typed server address is checked before anything is stored.
TEST(CommandsE2eTest, EnvironmentOverridesTheFileAndTypedAddressesAreChecked) {
  Tool tool;
  // With no stored configuration here, the address and key of the first push can come only from
  // the environment.
  TempDir emptyHome;
  tool.w.root.write("a.py", "a");
  auto r = runTool({.args = {"push", "-q"},
                    .cwd = tool.w.root.path(),
                    .home = emptyHome.path(),
                    .env = {{"QUORVANE_SERVER_URL", tool.w.platform.url()},
                            {"QUORVANE_API_KEY", tool.w.platform.apiKey()},
                            {"QUORVANE_NO_UPDATE_CHECK", "1"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\npush 完成。\n");
  EXPECT_TRUE(fs::is_empty(emptyHome.path()));

  // Only the key is overridden: the address still comes from the file, and the output names the
  // variable the key was taken from.
  r = runTool({.args = {"config"},
               .cwd = tool.w.root.path(),
               .home = tool.home.path(),
               .env = {{"QUORVANE_API_KEY", "from-env.0123456789"}}});
  EXPECT_EQ(r.out, "配置文件: " + (tool.home / ".quorvane/config.json") +
                       "\n服务器地址: " + tool.w.platform.url() +
                       "\nAPI Key: from**** (来自环境变量 QUORVANE_API_KEY)\n");

  // No variables and an empty home, so the tool asks. The typed address has no scheme and is
  // refused, and neither answer may be stored.
  r = runTool({.args = {"pull"},
               .cwd = tool.w.root.path(),
               .home = emptyHome.path(),
               .input = "localhost:8700\nkey\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "加载配置失败: 服务器地址无效: \"localhost:8700\"，应为 http://主机[:端口] 或 "
            "https://主机[:端口] 的形式\n");
  EXPECT_TRUE(fs::is_empty(emptyHome.path()));
}

// One line per request attempt on standard error, retries with their wait; never the key.
TEST(CommandsE2eTest, VerboseTracesEveryRequestWithoutTheKey) {
  Tool tool;
  tool.w.root.write("a.py", "a");
  // The first upload is answered with 503, so the push can succeed only by trying again, which
  // puts a retry into the trace.
  tool.w.platform.failNth(Route::Upload, 1, 503, "busy");
  // Tracing is turned on by the option for push and by the variable for pull. Push runs first and
  // uses up the planned failure.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"push", "--verbose"}, {}}, {{"pull"}, {{"QUORVANE_DEBUG", "1"}}}}) {
    SCOPED_TRACE(args[0]);
    auto r = tool(args, "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(tool.w.platform.apiKey()), std::string::npos) << r.err;
    std::istringstream in(r.err);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_TRUE(line.starts_with("请求: ")) << line;
      EXPECT_NE(line.find(" 字节, 接收 "), std::string::npos) << line;
      // A finished attempt ends with its duration, while one that will be repeated tells the wait
      // before the retry.
      EXPECT_TRUE(line.ends_with(" ms") || line.find("后重试") != std::string::npos) << line;
    }
    // Push makes at least the failed upload and its repeat; pull lists three prefixes, so it makes
    // at least three requests.
    EXPECT_GE(lines, args[0] == "push" ? 2 : 3);
    if (args[0] == "push") {
      const std::string upload = "请求: POST " + tool.w.platform.url() + "/storage/upload -> ";
      EXPECT_NE(r.err.find(upload + "503, "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("后重试 (第 1 次重试，最多 3 次)"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(upload + "200, 发送 "), std::string::npos) << r.err;
    }
  }
}

TEST(CommandsE2eTest, WatchFollowsASubmittedTask) {
  Tool tool;
  tool.w.platform.putFile("ws-1", "/models/scenarios/s1.scen.m", "{}");
  // The task is already completed when first asked about, so watch prints its one piece of output
  // and ends without waiting.
  tool.w.platform.setTaskScript({{"COMPLETED"}, {"step 1\n"}});
  // Submits task-1, which the watch without an ID has to find again.
  ASSERT_EQ(tool({"run", "s1"}).status, 0);
  auto r = tool({"watch", "task-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "跟踪任务，ID = task-1\n\n任务 task-1 状态: COMPLETED\nstep 1\n\n任务 task-1 "
            "已完成。\n");
  // Without an ID: the latest task the workspace submitted.
  r = tool({"watch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("跟踪任务，ID = task-1\n")) << r.out;
}

// The words of the bash completion script, asked as bash asks them.
std::string complete(const std::string& script, const std::string& words, int cword) {
  // The script is sourced from a file and its function called directly, with COMP_WORDS and
  // COMP_CWORD set by hand. words is pasted into the array as shell text, so quotes in it count
  // and '' makes an empty word. The suggestions come back joined by spaces.
  TempDir dir;
  dir.write("c.bash", script);
  auto r = runProgram("bash", {.args = {"-c", "source " + (dir / "c.bash") + "; COMP_WORDS=(" +
                                                  words + "); COMP_CWORD=" + std::to_string(cword) +
                                                  "; _quorvane; echo \"${COMPREPLY[*]}\""}});
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(CommandsE2eTest, CompletionScriptsComeFromTheCommandTable) {
  TempDir home;
  auto bash = runTool({.args = {"completion", "bash"}, .cwd = home.path(), .home = home.path()});
  ASSERT_EQ(bash.status, 0);
  // The position counts from 0 with "quorvane" itself, so 1 is the word "pu".
  EXPECT_EQ(complete(bash.out, "quorvane pu", 1), "push pull\n");
  EXPECT_EQ(complete(bash.out, "quorvane push --d", 2), "--dry-run\n");
  EXPECT_EQ(complete(bash.out, "quorvane status --", 2), "--porcelain --exit-code --json --help\n");
  // The empty word at position 3 matches everything, so both settings are offered.
  EXPECT_EQ(complete(bash.out, "quorvane config set ''", 3), "server-url api-key\n");
  EXPECT_EQ(complete(bash.out, "quorvane help wa", 2), "watch\n");
  EXPECT_EQ(complete(bash.out, "quorvane completion p", 2), "powershell\n");
  // These scripts are searched for command words and not run, so only bash has to be installed for
  // this test.
  for (const std::string shell : {"zsh", "fish"}) {
    auto r = runTool({.args = {"completion", shell}, .cwd = home.path(), .home = home.path()});
    EXPECT_EQ(r.status, 0);
    for (const std::string word : {"init", "push", "status", "pull", "run", "watch", "config"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << shell << " " << word;
    }
  }
  auto r = runTool({.args = {"completion", "tcsh"}, .cwd = home.path(), .home = home.path()});
  EXPECT_EQ(r.status, 2);
}

// Every command of the overview has its section in the man page.
TEST(CommandsE2eTest, ManPageHasASectionForEveryCommand) {
  // QUORVANE_SOURCE_DIR has to be defined by the build as a string with the source root.
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/docs/quorvane.1");
  std::stringstream man;
  man << in.rdbuf();
  // A file that could not be opened leaves the text empty, and this stops the test with a clear
  // cause.
  ASSERT_FALSE(man.str().empty());
  TempDir home;
  auto r = runTool({.args = {"help"}, .cwd = home.path(), .home = home.path()});
  std::istringstream overview(r.out);
  int commands = 0;
  for (std::string line; std::getline(overview, line);) {
    if (!line.starts_with("  quorvane ")) continue;
    // "  quorvane " is 11 characters long, so the word runs from position 11 to the next space: "
    // quorvane init <workspace_id>" gives "init".
    const std::string word = line.substr(11, line.find(' ', 11) - 11);
    EXPECT_NE(man.str().find("\n.SS " + word + "\n"), std::string::npos) << word;
    ++commands;
  }
  // If the layout of the overview changed, the loop could skip every line and check nothing; this
  // minimum catches that.
  EXPECT_GE(commands, 10);
  // Checked by itself, so it does not depend on the overview having a line for help.
  EXPECT_NE(man.str().find("\n.SS help\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
