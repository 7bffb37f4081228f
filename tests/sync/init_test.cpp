#include "sync/init.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "support/fs.hpp"
#include "testing/init_pull_fixture.hpp"
#include "workspace/lock.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {
namespace {

using testing::Answer;
using testing::Route;
using testing::TempDir;
using workspace::hashBytes;

const std::string kIndex = "--index=http://127.0.0.1:9/simple";
const std::string kCategoryLines =
    "拉取远端 /models/pycodes 下的所有文件...\n"
    "拉取远端 /models/procs 下的所有模型...\n"
    "拉取远端 /models/pipelines 下的所有模型...\n";
const std::string kNoPycodesTail =
    "创建 Python 虚拟环境 (.venv)...\n"
    "  提示: 当前目录下未找到 pycodes 目录，跳过 Python 包的可编辑安装。\n"
    "初始化完成。\n";

class InitTest : public testing::InitPullFixture {
 protected:
  std::string init(const std::vector<std::string>& args) { return errorOf(cmdInit(t.ctx, args)); }
  std::string headLine(const std::string& name, const std::string& id, const std::string& root) {
    return "正在将 Workspace " + name + " (" + id + ") 初始化到目录: " + root + "\n";
  }
};

TEST_F(InitTest, WithoutArgumentsFailsBeforeAnythingElse) {
  // A missing configuration would otherwise be prompted for.
  std::filesystem::remove(t.configPath());
  EXPECT_EQ(init({}), "用法: quorvane init <workspace_id> [target_dir]");
  EXPECT_EQ(t.console.outText(), "");
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(tree(cwd), "");
  EXPECT_FALSE(t.home.exists(".quorvane/config.json"));
}

// The directory comes from the workspace name when that is one plain path element, else from
// the ID; a target argument (trimmed) overrides both. The progress line keeps the name as given.
TEST_F(InitTest, ChoosesTheTargetDirectory) {
  TempDir elsewhere;
  const std::string abs = elsewhere / "abs/target";
  struct Case {
    std::string name;
    std::vector<std::string> extra;  // arguments after the ID
    std::string root;                // relative to cwd unless absolute
  } cases[] = {
      {"  Demo  ", {}, "Demo"},
      {"", {}, "<id>"},
      {"  ", {}, "<id>"},
      {"a/b", {}, "<id>"},
      {"a\\b", {}, "<id>"},
      {".", {}, "<id>"},
      {"..", {}, "<id>"},
      {".quorvane-tmp-init-team", {}, "<id>"},
      {"  .quorvane-tmp-x ", {}, "<id>"},
      {"Demo", {" \t "}, "Demo"},
      {"Demo", {" rel/dir/ ", "ignored"}, "rel/dir"},
      {"Demo", {"../up"}, "../up"},
      {"Demo", {abs}, abs},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("name '" + c.name + "' " + (c.extra.empty() ? "" : c.extra[0]));
    TempDir dir;
    const std::string sub = support::joinPath(dir.path(), "cwd");
    ASSERT_TRUE(support::mkdirAll(sub, 0755));
    t.ctx.workingDir = sub;
    const std::string id = "id-" + std::to_string(++n);
    platform.addWorkspace(id, c.name);
    std::vector<std::string> args{id};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string root = c.root == "<id>" ? id : c.root;
    if (!support::isAbsPath(root)) root = support::joinPath(sub, root);

    t.setInput("");
    EXPECT_EQ(init(args), "<ok>");
    EXPECT_EQ(t.console.outText(), headLine(c.name, id, root) + kCategoryLines + kNoPycodesTail);
    EXPECT_EQ(tree(root), "");
    EXPECT_TRUE(support::statKind(root + "/.quorvane/workspace_id.json", support::FollowLinks::No)
                    .value() == support::FileKind::Regular);
  }
}

#ifndef _WIN32
// POSIX only: a directory name with control characters. The target line shows the platform's
// workspace name, and the directory named after it, with control characters escaped.
TEST_F(InitTest, TheTargetLineShowsControlCharactersEscaped) {
  TempDir dir;
  const std::string sub = support::joinPath(dir.path(), "cwd");
  ASSERT_TRUE(support::mkdirAll(sub, 0755));
  t.ctx.workingDir = sub;
  platform.addWorkspace("id-c", "Demo\x1b]0;t\a");
  EXPECT_EQ(init({"id-c"}), "<ok>");
  EXPECT_EQ(t.console.outText(),
            headLine("Demo\\x1b]0;t\\x07", "id-c", support::joinPath(sub, "Demo\\x1b]0;t\\x07")) +
                kCategoryLines + kNoPycodesTail);
  EXPECT_EQ(tree(support::joinPath(sub, "Demo\x1b]0;t\a")), "");
}
#endif

// Every failure before the target is created leaves the disk as it was; besides the workspace
// lookup, only the listings asked for with it may have gone out.
TEST_F(InitTest, RefusesBeforeCreatingAnything) {
  ASSERT_TRUE(support::mkdirAll(work / "Demo", 0755));
  work.write("file", "x");
  // A NUL in the name from the platform must not cut the path short to "a".
  platform.addWorkspace("wsnul", std::string("a\0b", 3));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"ws1"}, "目标目录已存在，无法在该目录中初始化: " + cwd + "/Demo"},
      {{"ws1", "file"}, "目标路径已存在且不是目录: " + cwd + "/file"},
      {{"ws1", cwd + "/./Demo/"}, "目标目录已存在，无法在该目录中初始化: " + cwd + "/./Demo/"},
      {{"nope", "new"}, "未找到指定的 Workspace: nope"},
      {{"", "new"}, "workspace_id 不能为空"},
      {{"wsnul"}, "stat " + cwd + std::string("/a\0b", 4) + ": Invalid argument"},
      // A later init would take such a directory for one of its own build directories.
      {{"ws1", " .quorvane-tmp-init-mywork "},
       "目标目录名不能以 .quorvane-tmp- 开头 (quorvane 的临时目录使用此前缀): " + cwd +
           "/.quorvane-tmp-init-mywork"},
      {{"ws1", "sub/.quorvane-tmp-x/"},
       "目标目录名不能以 .quorvane-tmp- 开头 (quorvane 的临时目录使用此前缀): " + cwd +
           "/sub/.quorvane-tmp-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    t.setInput("");
    EXPECT_EQ(init(c.args), c.error);
    EXPECT_EQ(t.console.outText(), "");
    EXPECT_EQ(tree(cwd), "Demo/\nfile=x\n");
  }
  for (const auto& r : platform.requests()) {
    const Route route = platform.routeOf(r);
    EXPECT_TRUE(route == Route::Workspaces || route == Route::List) << r.target;
    if (route == Route::Workspaces) {
      EXPECT_EQ(r.header("X-Workspace-Id"), "<absent>");
    }
  }
  EXPECT_EQ(uvCalls(cwd), "");
}

TEST_F(InitTest, DownloadsEveryCategoryAndStoresTheFirstState) {
  platform.putFile("ws1", "/models/pycodes/pkg/pyproject.toml", "[project]\n");
  platform.putFile("ws1", "/models/pycodes/pkg/mod.py", "print(1)\n");
  // Listed names in places the snapshot never reads are not downloaded.
  platform.putFile("ws1", "/models/pycodes/x.pyc", "bytecode");
  platform.putFile("ws1", "/models/pycodes/pkg/.git/hooks/post-checkout", "hook");
  platform.putFile("ws1", "/models/procs/.venv/bin/python", "py");
  platform.putFile("ws1", "/models/procs/sub/tank.pr.m", "{\"t\":1}");
  platform.putFile("ws1", "/models/procs/readme.txt", "r");
  platform.putFile("ws1", "/models/pipelines-other/skip", "s");  // not below "/models/pipelines/"
  t.clock.set(1700000123);

  EXPECT_EQ(init({"ws1"}), "<ok>");
  const std::string root = cwd + "/Demo";
  EXPECT_EQ(t.console.outText(), headLine("Demo", "ws1", root) +
                                     "拉取远端 /models/pycodes 下的所有文件...\n"
                                     "  下载: pycodes/pkg/mod.py\n"
                                     "  下载: pycodes/pkg/pyproject.toml\n"
                                     "拉取远端 /models/procs 下的所有模型...\n"
                                     "  下载: procs/readme.txt\n"
                                     "  下载: procs/sub/tank.pr.m\n"
                                     "拉取远端 /models/pipelines 下的所有模型...\n"
                                     "创建 Python 虚拟环境 (.venv)...\n"
                                     "在虚拟环境中以可编辑模式安装目录 pycodes/pkg ... ✅ 成功\n"
                                     "初始化完成。\n");
  // No directory for the empty pipelines category.
  EXPECT_EQ(tree(root),
            "procs/\nprocs/readme.txt=r\nprocs/sub/\nprocs/sub/tank.pr.m={\"t\":1}\n"
            "pycodes/\npycodes/pkg/\npycodes/pkg/mod.py=print(1)\n\n"
            "pycodes/pkg/pyproject.toml=[project]\n\n");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(root + "/procs/sub"), 0755u);
  EXPECT_EQ(modeOf(root + "/procs/sub/tank.pr.m"), 0644u);
  EXPECT_EQ(modeOf(root + "/.quorvane"), 0755u);
#endif

  const std::string meta = root + "/.quorvane/";
  EXPECT_EQ(support::readFile(meta + "ignore.txt").value(),
            "# Patterns similar to .gitignore\n__pycache__/\n*.pyc\n");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(meta + "ignore.txt"), 0644u);
#endif
  EXPECT_EQ(support::readFile(meta + "workspace_id.json").value(),
            "{\n  \"workspace_id\": \"ws1\"\n}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(meta + "workspace_id.json"), 0600u);
#endif
  EXPECT_EQ(support::readFile(meta + "file_state.json").value(),
            "{\n  \"version\": \"1.0\",\n  \"last_sync_time\": 1700000123,\n  \"files\": {\n"
            "    \"procs/readme.txt\": \"" +
                hashBytes("r") + "\",\n    \"procs/sub/tank.pr.m\": \"" + hashBytes("{\"t\":1}") +
                "\",\n    \"pycodes/pkg/mod.py\": \"" + hashBytes("print(1)\n") +
                "\",\n    \"pycodes/pkg/pyproject.toml\": \"" + hashBytes("[project]\n") +
                "\"\n  }\n}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(meta + "file_state.json"), 0600u);
#endif

  // Only the lookup goes without the workspace header; all requests share at most eight
  // connections.
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 8u);  // lookup, 3 listings, 4 downloads
  for (const auto& r : requests) {
    const bool lookup = platform.routeOf(r) == Route::Workspaces;
    EXPECT_EQ(r.header("X-Workspace-Id"), lookup ? "<absent>" : "ws1") << r.target;
    EXPECT_EQ(r.header("Authorization"), "ApiKey test-key");
  }
  EXPECT_EQ(platform.requests(Route::Workspaces).size(), 1u);
  EXPECT_LE(platform.connectionCount(), 8u);
  EXPECT_EQ(uvCalls(root), "R|venv\nR/pycodes/pkg|pip install --no-deps -q -e .\nR|pip install " +
                               kIndex + " quorvane-stub\n");
}

// Under the Windows rules (switched on here, as on a Windows build), listed names Windows
// cannot hold, or that differ only in letter case from one listed before them, are not
// downloaded: init makes the workspace of the other files, with their state and its Python
// environment, and then fails naming the first one instead of reporting success.
TEST_F(InitTest, NamesTheLocalSystemCannotHoldAreLeftOut) {
  constexpr NameRules windows{.windowsNames = true, .foldsCase = true};
  platform.putFile("ws1", "/models/pycodes/a.py", "a");
  platform.putFile("ws1", "/models/pycodes/aux.py", "device");
  platform.putFile("ws1", "/models/procs/T.pr.m", "T");
  platform.putFile("ws1", "/models/procs/t.pr.m", "t");
  platform.putFile("ws1", "/models/procs/x?.pr.m", "x");

  t.setInput("");
  const std::string root = cwd + "/Demo";
  EXPECT_EQ(errorOf(cmdInit(t.ctx, {"ws1"}, windows)),
            "无法写入 " + root + "/pycodes/aux.py: 名称 \"aux.py\" 是 Windows 的设备名");
  EXPECT_EQ(t.console.outText(), headLine("Demo", "ws1", root) +
                                     "拉取远端 /models/pycodes 下的所有文件...\n"
                                     "  下载: pycodes/a.py\n"
                                     "拉取远端 /models/procs 下的所有模型...\n"
                                     "  下载: procs/T.pr.m\n"
                                     "拉取远端 /models/pipelines 下的所有模型...\n" +
                                     "创建 Python 虚拟环境 (.venv)...\n"
                                     "  提示: 在 pycodes/ 下的一级子目录中均未发现 "
                                     "pyproject.toml，跳过可编辑安装。\n");
  EXPECT_EQ(tree(root), "procs/\nprocs/T.pr.m=T\npycodes/\npycodes/a.py=a\n");
  auto state = workspace::loadFileState(root);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Files.size(), 2u);
  EXPECT_TRUE(state->Files.contains("procs/T.pr.m"));
  EXPECT_TRUE(state->Files.contains("pycodes/a.py"));
  EXPECT_EQ(platform.requests(Route::Download).size(), 2u);
  EXPECT_EQ(uvCalls(root), "R|venv\nR|pip install " + kIndex + " quorvane-stub\n");
}

// The lookup and the transfers go through one client: with one transfer at a time, one
// connection. Its agent names the version of the context's settings.
TEST_F(InitTest, EveryRequestGoesThroughOneClient) {
  t.env.set("QUORVANE_TRANSFERS", "1");
  t.ctx.settings.cliVersion = "9.8.7";
  platform.putFile("ws1", "/models/pycodes/a.py", "a");
  platform.putFile("ws1", "/models/procs/t.pr.m", "t");
  EXPECT_EQ(init({"ws1"}), "<ok>");
  auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 6u);  // lookup, 3 listings, 2 downloads
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "quorvane/9.8.7") << r.target;
  EXPECT_EQ(platform.connectionCount(), 1u);
}

// Model lines come before the write, Python code lines after it, so a failed write shows the
// model's line but not the Python file's, whichever way the files are flushed. Errors name the
// final paths; nothing is left behind (neither the target nor the hidden directory it was built in)
// and uv never runs.
#ifndef _WIN32
// POSIX only for now: the build directory's lock file is still open while it is removed, and
// where a deleted open file keeps its name until closed (wine, older Windows) the directory
// stays behind; the systems also word these errors differently.
TEST_F(InitTest, FailuresDuringDownloadLeaveNothingBehind) {
  platform.putFile("ws1", "/models/pycodes/a/b", "1");
  platform.putFile("ws1", "/models/pycodes/a", "x");
  platform.putFile("ws1", "/models/procs/t/x.pr.m", "2");
  platform.putFile("ws1", "/models/procs/t", "y");
  const std::string ab = R"({"fileName":"/models/pycodes/a/b"})";
  std::string deep;  // more levels than a path may hold
  for (int i = 0; i < 3000; ++i) deep += "d/";
  struct Case {
    std::string trace;
    std::string pycodes, procs;  // the listed items
    bool failDownload;
    std::string error, out;
  } cases[] = {
      {"pycodes write", ab + R"(,{"fileName":"/models/pycodes/a"})", "", false,
       "open R/pycodes/a: Is a directory",
       "拉取远端 /models/pycodes 下的所有文件...\n  下载: pycodes/a/b\n"},
      {"procs write", "", R"({"fileName":"/models/procs/t/x.pr.m"},{"fileName":"/models/procs/t"})",
       false, "open R/procs/t: Is a directory",
       "拉取远端 /models/pycodes 下的所有文件...\n"
       "拉取远端 /models/procs 下的所有模型...\n  下载: procs/t/x.pr.m\n  下载: procs/t\n"},
      {"download", ab, "", true, "GET /storage/download 失败: HTTP 500: internal error",
       "拉取远端 /models/pycodes 下的所有文件...\n"},
      {"deep name", R"({"fileName":"/models/pycodes/)" + deep + R"(x"})", "", false,
       "mkdir R/pycodes/" + deep.substr(0, deep.size() - 1) + ": File name too long",
       "拉取远端 /models/pycodes 下的所有文件...\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const std::string flush : {"", "each"}) {
      SCOPED_TRACE(c.trace + (flush.empty() ? "" : ", one flush per file"));
      t.env.set("QUORVANE_FLUSH", flush);
      const std::string target = "t" + std::to_string(++n);
      const std::string root = cwd + "/" + target;
      platform.answerFor(Route::List, "/models/pycodes/",
                         {Answer::json(R"({"items":[)" + c.pycodes + "]}")});
      platform.answerFor(Route::List, "/models/procs/",
                         {Answer::json(R"({"items":[)" + c.procs + "]}")});
      if (c.failDownload) {
        platform.failNth(Route::Download,
                         static_cast<int>(platform.requests(Route::Download).size()) + 1);
      }
      t.setInput("");
      EXPECT_EQ(init({"ws1", target}), testing::replaceAll(c.error, "R", root));
      EXPECT_EQ(t.console.outText(), headLine("Demo", "ws1", root) + c.out);
      EXPECT_EQ(tree(cwd), "");
    }
  }
  EXPECT_EQ(uvCalls(cwd), "");
}
#endif

// A build directory whose init was killed (its existing lock is free) is removed by the next
// init in the same directory. Left alone: one whose init still runs (its lock is held), one
// without a lock file (it is never made to take it), a name that is not exactly the one init
// makes (such as a workspace a user named so), and anything that is not a directory.
#ifndef _WIN32
// POSIX only for now: the orphan's lock file is still open while it is removed, and where a
// deleted open file keeps its name until closed (wine, older Windows) the orphan stays.
TEST_F(InitTest, RemovesBuildDirectoriesWhoseInitIsGone) {
  platform.putFile("ws1", "/models/pycodes/a.py", "1");
  const std::string dead = ".quorvane-tmp-init-0123456789abcdef";
  const std::string live = ".quorvane-tmp-init-00000000000000aa";
  const std::string unlocked = ".quorvane-tmp-init-00000000000000bb";
  work.write(dead + "/.quorvane/workspace_id.json", "{}");
  work.write(dead + "/.quorvane/lock", "");
  work.write(dead + "/pycodes/a.py", "1");
  work.write(live + "/.quorvane/workspace_id.json", "{}");
  work.write(unlocked + "/.quorvane/workspace_id.json", "{}");
  ASSERT_TRUE(support::mkdirAll(cwd + "/.quorvane-tmp-init-new", support::kDirMode));
  auto held = workspace::lockWorkspace(cwd + "/" + live);
  ASSERT_TRUE(held && held->held());
  // Not the exact form: a user's workspace (an older init accepted the name), a longer random
  // part, capital digits.
  const std::string kept[] = {".quorvane-tmp-init-mywork", ".quorvane-tmp-init-0123456789abcdef0",
                              ".quorvane-tmp-init-0123456789ABCDEF"};
  for (const auto& name : kept) {
    work.write(name + "/.quorvane/workspace_id.json", R"({"workspace_id":"ws1"})");
    work.write(name + "/.quorvane/lock", "");
    work.write(name + "/pycodes/a.py", "work");
  }

  EXPECT_EQ(init({"ws1"}), "<ok>");
  EXPECT_FALSE(work.exists(dead));
  EXPECT_TRUE(work.exists(live + "/.quorvane/workspace_id.json"));
  EXPECT_TRUE(work.exists(unlocked + "/.quorvane/workspace_id.json"));
  EXPECT_FALSE(work.exists(unlocked + "/.quorvane/lock"));
  EXPECT_TRUE(work.exists(".quorvane-tmp-init-new"));
  for (const auto& name : kept) {
    SCOPED_TRACE(name);
    EXPECT_EQ(work.read(name + "/pycodes/a.py"), "work");
  }
  EXPECT_EQ(work.read("Demo/pycodes/a.py"), "1");
}

// While an init runs, the directory it builds in bears the name other inits look for only with
// its lock held; if that directory is removed meanwhile, the init fails and names it.
TEST_F(InitTest, TheBuildDirectoryIsLockedWhileVisibleAndItsLossIsAnError) {
  platform.putFile("ws1", "/models/pycodes/a.py", "1");
  t.env.set("QUORVANE_TRANSFERS", "1");
  std::string seen;  // what the listing's request found in the working directory
  std::string removed;
  platform.server().onHead([&](const testing::WireRequest& req) {
    if (platform.routeOf(req) != Route::List || req.queryValue("prefix") != "/models/pycodes/") {
      return;
    }
    const auto entries = support::listDir(cwd);
    for (const auto& e : *entries) {
      seen += e.name.substr(0, 19) + ":";
      auto lock = workspace::lockWorkspace(cwd + "/" + e.name, support::MissingLockFile::Leave);
      seen += lock ? (lock->held() ? "free" : "no lock") : "busy";
      seen += "\n";
      if (e.name.starts_with(".quorvane-tmp-init-") && !lock) {
        removed = cwd + "/" + e.name;
        ASSERT_TRUE(support::removeAll(removed));
      }
    }
  });
  EXPECT_EQ(init({"ws1"}), "初始化用的临时目录在初始化期间被删除或替换: " + removed);
  platform.server().onHead({});
  EXPECT_EQ(seen, ".quorvane-tmp-init-:busy\n");
  EXPECT_EQ(tree(cwd), "");
}
#endif

// The Python environment steps only warn; a failed venv skips both installs.
TEST_F(InitTest, PythonEnvironmentFailuresAreWarnings) {
  platform.putFile("ws1", "/models/pycodes/pkg/pyproject.toml", "");
  const std::string editable = "在虚拟环境中以可编辑模式安装目录 pycodes/pkg ... ";
  struct Case {
    std::string fail;  // FAKE_UV_FAIL
    std::string tail, calls;
  } cases[] = {
      {"* venv", "  警告: 无法创建虚拟环境: exit status 7\n", "R|venv\n"},
      {"*/pkg pip install*", editable + "❌ 失败\n",
       "R|venv\nR/pycodes/pkg|pip install --no-deps -q -e .\nR|pip install " + kIndex +
           " quorvane-stub\n"},
      {"* pip install --index*",
       editable + "✅ 成功\n  警告: 无法安装 quorvane-stub: exit status 7\n",
       "R|venv\nR/pycodes/pkg|pip install --no-deps -q -e .\nR|pip install " + kIndex +
           " quorvane-stub\n"},
  };
  t.env.set("FAKE_UV_EXIT", "7");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    const std::string target = "t" + std::to_string(++n);
    const std::string root = cwd + "/" + target;
    t.env.set("FAKE_UV_FAIL", c.fail);
    t.setInput("");
    EXPECT_EQ(init({"ws1", target}), "<ok>");
    EXPECT_EQ(t.console.outText(), headLine("Demo", "ws1", root) +
                                       "拉取远端 /models/pycodes 下的所有文件...\n"
                                       "  下载: pycodes/pkg/pyproject.toml\n"
                                       "拉取远端 /models/procs 下的所有模型...\n"
                                       "拉取远端 /models/pipelines 下的所有模型...\n"
                                       "创建 Python 虚拟环境 (.venv)...\n" +
                                       c.tail + "初始化完成。\n");
    EXPECT_EQ(uvCalls(root), c.calls);
    clearUvLog();
  }
}

// The editable step itself fails (not one install) when "pycodes" cannot be queried: here a uv
// that makes it a link to itself while creating the environment.
#ifndef _WIN32
// POSIX only: a shell script as uv, and symbolic links.
TEST_F(InitTest, EditableStepFailureIsAWarning) {
  TempDir bin;
  bin.write("uv", "#!/bin/sh\n[ \"$1\" = venv ] && ln -s pycodes pycodes\nexit 0\n");
  ASSERT_EQ(::chmod((bin / "uv").c_str(), 0755), 0);
  prependPath(bin.path());
  EXPECT_EQ(init({"ws1"}), "<ok>");
  const std::string root = cwd + "/Demo";
  EXPECT_EQ(t.console.outText(), headLine("Demo", "ws1", root) + kCategoryLines +
                                     "创建 Python 虚拟环境 (.venv)...\n"
                                     "  警告: 无法以可编辑模式安装 pycodes 下的 Python 包: stat " +
                                     root +
                                     "/pycodes: Too many levels of symbolic links\n"
                                     "初始化完成。\n");
}
#endif

}  // namespace
}  // namespace quorvane::sync
