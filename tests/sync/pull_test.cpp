#include "sync/pull.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "sync/push.hpp"
#include "sync/status.hpp"
#include "testing/init_pull_fixture.hpp"
#include "testing/printers.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {
namespace {

using testing::Answer;
using testing::replaceAll;
using testing::Route;
using testing::TempDir;
using workspace::hashBytes;

const std::string kPycodesLine = "从远端获取 /models/pycodes 前缀下的文件列表...\n";
const std::string kProcsLine = "从远端获取 /models/procs 前缀下的文件列表...\n";
const std::string kPipelinesLine = "从远端获取 /models/pipelines 前缀下的文件列表...\n";
const std::string kDone = "pull 完成。\n";

// A workspace root (`root`, below the fixture's directory so that escapes can be seen) and
// its remote side in the fake platform's workspace "ws1".
class PullTest : public testing::InitPullFixture {
 protected:
  PullTest() : root(cwd + "/ws") { EXPECT_TRUE(support::mkdirAll(root, 0755)); }

  std::string pull(const std::string& workspaceID = "ws1") {
    t.setInput("");
    return errorOf(cmdPull(t.ctx, root, platform.config(), {workspaceID}));
  }
  void remote(const std::string& rel, std::string content, const std::string& ws = "ws1") {
    platform.putFile(ws, "/models/" + rel, std::move(content));
  }
  void local(const std::string& rel, const std::string& content) {
    std::string path = root + "/" + rel;
    ASSERT_TRUE(support::mkdirAll(support::dirName(path), 0755));
    ASSERT_TRUE(support::writeFile(path, content, 0644));
  }
  std::string stateText() const {
    return support::readFile(root + "/.quorvane/file_state.json").value_or("<missing>");
  }
  void setStateText(const std::string& text) {
    ASSERT_TRUE(support::mkdirAll(root + "/.quorvane", 0755));
    ASSERT_TRUE(support::writeFile(root + "/.quorvane/file_state.json", text, 0600));
  }
  // The stored state's files as rel → hash text.
  std::map<std::string, std::string> storedFiles() const {
    auto st = workspace::loadFileState(root);
    if (!st) return {{"<unreadable>", ""}};
    std::map<std::string, std::string> out;
    for (const auto& [rel, hash] : st->Files) out.emplace(rel, hash.hex());
    return out;
  }
  // rel → hash of the given contents.
  static std::map<std::string, std::string> hashed(
      const std::map<std::string, std::string>& contents) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, content] : contents) out[rel] = hashBytes(content);
    return out;
  }
  std::string conflictLine(const std::string& rel, const std::string& backup) {
    return "  冲突: " + rel + "，本地版本已备份为 " + backup + "\n";
  }

  std::string root;
};

TEST_F(PullTest, AllEqualWritesOnlyTheState) {
  const std::map<std::string, std::string> files{
      {"pycodes/a.py", "a"}, {"procs/t.pr.m", "t"}, {"pipelines/l.ps.m", "l"}};
  for (const auto& [rel, content] : files) {
    remote(rel, content);
    local(rel, content);
    testing::makeOld(root + "/" + rel);
  }
  setStateText(R"({"version": "0.9", "last_sync_time": 5, "files": {"pycodes/a.py": "x"}})");
  t.clock.set(1700000999);

  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + kProcsLine + kPipelinesLine + kDone);
  for (const auto& [rel, content] : files) {
    EXPECT_EQ(testing::mtimeNs(root + "/" + rel), 1'000'000'000'000'000'000) << rel;
  }
  EXPECT_EQ(stateText(),
            "{\n  \"version\": \"1.0\",\n  \"last_sync_time\": 1700000999,\n"
            "  \"files\": {\n    \"pipelines/l.ps.m\": \"" +
                hashBytes("l") + "\",\n    \"procs/t.pr.m\": \"" + hashBytes("t") +
                "\",\n    \"pycodes/a.py\": \"" + hashBytes("a") + "\"\n  }\n}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(root + "/.quorvane/file_state.json"), 0600u);
#endif
  // The three listings go out at once, each on a connection of its own over HTTP/1.1, and the
  // downloads reuse those connections.
  EXPECT_LE(platform.connectionCount(), 3u);
}

// A platform that tags its downloads is asked, for each file whose local content is still what
// came with the tag, only for another content: a 304 writes nothing, backs nothing up and
// leaves the file's stored state as it was, and the output is the same as for a download of
// the same bytes. A local edit, a remote change and a weak tag each bring the file whole.
TEST_F(PullTest, UnchangedFilesAreAskedForOnlyIfChanged) {
  platform.sendETags();
  for (const char* name : {"a", "b", "c"}) remote(std::string("pycodes/") + name + ".py", name);
  // d.py comes once with a weak tag, which says nothing about its bytes.
  platform.answerFor(Route::Download, "/models/pycodes/d.py",
                     {Answer{.body = "d", .headers = {{"ETag", "W/\"weak\""}}}});
  remote("pycodes/d.py", "d");
  ASSERT_EQ(pull(), "<ok>");
  for (const char* name : {"a", "b", "c", "d"}) testing::makeOld(root + "/pycodes/" + name + ".py");
  const auto tags = workspace::loadDownloadTags(root);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags.at("/models/pycodes/a.py").SHA256, hashBytes("a"));
  EXPECT_EQ(tags.at("/models/pycodes/a.py").ETag, "\"" + hashBytes("a") + "\"");

  // The tag each download was asked with, by file name.
  auto askedWith = [&](std::size_t from) {
    std::map<std::string, std::string> out;
    auto reqs = platform.requests(Route::Download);
    for (std::size_t i = from; i < reqs.size(); ++i) {
      out[support::baseName(reqs[i].queryValue("filename"))] = reqs[i].header("If-None-Match");
    }
    return out;
  };
  auto tagOf = [](const std::string& content) { return "\"" + hashBytes(content) + "\""; };

  local("pycodes/b.py", "mine");  // a local edit
  remote("pycodes/c.py", "c2");   // a remote change
  auto from = platform.requests(Route::Download).size();
  t.setInput("");
  ASSERT_EQ(errorOf(cmdPullDryRun(t.ctx, root, platform.config(), {"ws1"}, {})), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  冲突: pycodes/b.py，本地版本将备份为 b.py.local.bak\n" +
                "  冲突: pycodes/c.py，本地版本将备份为 c.py.local.bak\n" + kProcsLine +
                kPipelinesLine +
                "pull 演练: 将新建 0 个文件，替换 2 个文件 (本地版本先备份)；没有写入任何文件。\n");
  const std::map<std::string, std::string> second{
      {"a.py", tagOf("a")}, {"b.py", "<absent>"}, {"c.py", tagOf("c")}, {"d.py", "<absent>"}};
  EXPECT_EQ(askedWith(from), second);

  from = platform.requests(Route::Download).size();
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + conflictLine("pycodes/b.py", "b.py.local.bak") +
                                     conflictLine("pycodes/c.py", "c.py.local.bak") + kProcsLine +
                                     kPipelinesLine + kDone);
  EXPECT_EQ(askedWith(from), second);
  EXPECT_EQ(testing::mtimeNs(root + "/pycodes/a.py"), 1'000'000'000'000'000'000);
  EXPECT_EQ(tree(root + "/pycodes"),
            "a.py=a\nb.py=b\nb.py.local.bak=mine\nc.py=c2\nc.py.local.bak=c\nd.py=d\n");
  EXPECT_EQ(storedFiles(), hashed({{"pycodes/a.py", "a"},
                                   {"pycodes/b.py", "b"},
                                   {"pycodes/b.py.local.bak", "mine"},
                                   {"pycodes/c.py", "c2"},
                                   {"pycodes/c.py.local.bak", "c"},
                                   {"pycodes/d.py", "d"}}));

  // Now every file is as it came with a strong tag (d.py's second download had one): none
  // travels, and the stored state stays as it was.
  from = platform.requests(Route::Download).size();
  const auto state = storedFiles();
  const std::string before = tree(root);
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + kProcsLine + kPipelinesLine + kDone);
  EXPECT_EQ(askedWith(from), (std::map<std::string, std::string>{{"a.py", tagOf("a")},
                                                                 {"b.py", tagOf("b")},
                                                                 {"c.py", tagOf("c2")},
                                                                 {"d.py", tagOf("d")}}));
  EXPECT_EQ(storedFiles(), state);
  EXPECT_EQ(tree(root), before);

  // A file the platform no longer lists is forgotten; a damaged record of tags is no record.
  platform.removeFile("ws1", "/models/pycodes/a.py");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_FALSE(workspace::loadDownloadTags(root).contains("/models/pycodes/a.py"));
  ASSERT_TRUE(support::writeFile(workspace::downloadTagsPath(root), "{\"files\": 7}", 0600));
  EXPECT_TRUE(workspace::loadDownloadTags(root).empty());
  from = platform.requests(Route::Download).size();
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(askedWith(from),
            (std::map<std::string, std::string>{
                {"b.py", "<absent>"}, {"c.py", "<absent>"}, {"d.py", "<absent>"}}));
  EXPECT_EQ(workspace::loadDownloadTags(root).size(), 3u);
}

// The three listings are asked for together, so the later ones arrive while the first category
// is downloaded; with one request at a time they go one by one. The output is the same.
TEST_F(PullTest, ListingsAreAskedForTogetherUnlessOneRequestAtATime) {
  remote("pycodes/a.py", "a");
  remote("procs/t.pr.m", "t");
  const std::string out = kPycodesLine + "  新建: pycodes/a.py\n" + kProcsLine +
                          "  新建: procs/t.pr.m\n" + kPipelinesLine + kDone;
  // The first download is answered only once the other two listings arrived, or after 5 s.
  std::mutex mu;
  std::condition_variable cv;
  int later = 0;
  bool together = false;
  platform.server().onHead([&](const testing::WireRequest& req) {
    std::unique_lock lock(mu);
    if (platform.routeOf(req) == Route::List && req.queryValue("prefix") != "/models/pycodes/") {
      ++later;
      cv.notify_all();
    } else if (req.queryValue("filename") == "/models/pycodes/a.py") {
      together = cv.wait_for(lock, std::chrono::seconds(5), [&] { return later == 2; });
    }
  });
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), out);
  EXPECT_TRUE(together);

  // One at a time: each listing, then its downloads.
  platform.server().onHead({});
  platform.server().clearRequests();
  ASSERT_TRUE(support::removeAll(root));
  ASSERT_TRUE(support::mkdirAll(root, 0755));
  t.env.set("QUORVANE_TRANSFERS", "1");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), out);
  std::vector<std::string> order;
  for (const auto& req : platform.requests()) {
    order.push_back(platform.routeOf(req) == Route::List ? req.queryValue("prefix")
                                                         : req.queryValue("filename"));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"/models/pycodes/", "/models/pycodes/a.py", "/models/procs/",
                                      "/models/procs/t.pr.m", "/models/pipelines/"}));
}

// A download that fails ends the pull at once, without waiting for a later category's listing
// that is still on its way.
TEST_F(PullTest, AFailedDownloadDoesNotWaitForLaterListings) {
  remote("pycodes/a.py", "a");
  Answer silent;
  silent.mode = Answer::Mode::Silent;
  platform.answerFor(Route::List, "/models/procs/", {silent});
  platform.failNth(Route::Download, 1, 404, "gone");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pull(), "下载 a.py 失败: GET /storage/download 失败: HTTP 404: gone");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(t.console.outText(), kPycodesLine);
}

// A differing local file goes to the first free backup name, counting from 1 each time.
TEST_F(PullTest, ConflictMovesTheLocalFileToTheFirstFreeBackupName) {
  remote("pycodes/a.py", "theirs");
  struct Case {
    std::vector<std::string> taken;
    std::string backup;
  } cases[] = {
      {{}, "a.py.local.bak"},
      {{"a.py.local.bak"}, "a.py.local.bak.1"},
      {{"a.py.local.bak", "a.py.local.bak.1"}, "a.py.local.bak.2"},
      {{"a.py.local.bak", "a.py.local.bak.2"}, "a.py.local.bak.1"},
      {{"a.py.local.bak/"}, "a.py.local.bak.1"},  // a directory counts as taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    ASSERT_TRUE(support::mkdirAll(root + "/pycodes", 0755));
    for (const auto& e : std::filesystem::directory_iterator(root + "/pycodes")) {
      std::filesystem::remove_all(e.path());
    }
    local("pycodes/a.py", "mine");
    std::string expected;
    for (const auto& name : c.taken) {
      if (name.ends_with('/')) {
        ASSERT_TRUE(support::mkdirAll(root + "/pycodes/" + name, 0755));
      } else {
        local("pycodes/" + name, "old " + name);
      }
    }
    EXPECT_EQ(pull(), "<ok>");
    EXPECT_EQ(t.console.outText(), kPycodesLine + conflictLine("pycodes/a.py", c.backup) +
                                       kProcsLine + kPipelinesLine + kDone);
    EXPECT_EQ(support::readFile(root + "/pycodes/a.py").value_or(""), "theirs");
#ifndef _WIN32
    // POSIX only: permission bits.
    EXPECT_EQ(modeOf(root + "/pycodes/a.py"), 0644u);
#endif
    EXPECT_EQ(support::readFile(root + "/pycodes/" + c.backup).value_or(""), "mine");
    for (const auto& name : c.taken) {
      if (!name.ends_with('/')) {
        EXPECT_EQ(support::readFile(root + "/pycodes/" + name).value_or(""), "old " + name);
      }
    }
  }
}

// New remote files are created with their directories; no suffix is tested from remote to
// local; local files the platform does not list stay.
TEST_F(PullTest, CreatesNewFilesAndKeepsUnlistedOnes) {
  remote("procs/sub/tank.pr.m", "tank");
  remote("procs/readme.txt", "readme");
  remote("pipelines/l.ps.m", "line");
  local("procs/mine.pr.m", "mine");
  local("notes.txt", "notes");

  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + kProcsLine +
                                     "  新建: procs/readme.txt\n  新建: procs/sub/tank.pr.m\n" +
                                     kPipelinesLine + "  新建: pipelines/l.ps.m\n" + kDone);
  EXPECT_EQ(tree(root),
            "notes.txt=notes\npipelines/\npipelines/l.ps.m=line\nprocs/\nprocs/mine.pr.m=mine\n"
            "procs/readme.txt=readme\nprocs/sub/\nprocs/sub/tank.pr.m=tank\n");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(modeOf(root + "/procs/sub"), 0755u);
  EXPECT_EQ(modeOf(root + "/procs/sub/tank.pr.m"), 0644u);
#endif
}

// An entry at the target that the snapshot does not hold (ignored, a link, a fifo) is never
// written through or silently replaced: it is moved aside as it is, unless it is a regular file
// with exactly the platform's content.
TEST_F(PullTest, EntriesOutsideTheSnapshotAreKept) {
  remote("pycodes/x.dat", "new");
  local(".quorvane/ignore.txt", "*.dat\n");
  TempDir outside;
  outside.write("target", "keep");
  const std::string link = outside / "target";
  struct Case {
    std::string trace;
    std::function<void(const std::string& path)> make;
    std::string out, tree;
    std::map<std::string, std::string> state;  // rel → content of the stored state
  } cases[] = {
      {"ignored, different",
       [](const std::string& p) { ASSERT_TRUE(support::writeFile(p, "old", 0600)); },
       "  冲突: pycodes/x.dat，本地版本已备份为 x.dat.local.bak\n",
       "pycodes/\npycodes/x.dat=new\npycodes/x.dat.local.bak=old\n",
       {{"pycodes/x.dat.local.bak", "old"}}},
      {"ignored, same content",
       [](const std::string& p) { ASSERT_TRUE(support::writeFile(p, "new", 0600)); },
       "",
       "pycodes/\npycodes/x.dat=new\n",
       {}},
#ifndef _WIN32
      // POSIX only: symbolic links and named pipes.
      {"link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(link.c_str(), p.c_str()), 0); },
       "  冲突: pycodes/x.dat，本地版本已备份为 x.dat.local.bak\n",
       "pycodes/\npycodes/x.dat=new\npycodes/x.dat.local.bak -> " + link + "\n",
       {}},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); },
       "  冲突: pycodes/x.dat，本地版本已备份为 x.dat.local.bak\n",
       "pycodes/\npycodes/x.dat=new\npycodes/x.dat.local.bak -> gone\n",
       {}},
      {"fifo",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "  冲突: pycodes/x.dat，本地版本已备份为 x.dat.local.bak\n",
       "pycodes/\npycodes/x.dat=new\npycodes/x.dat.local.bak |\n",
       {}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    std::filesystem::remove_all(root + "/pycodes");
    ASSERT_TRUE(support::mkdirAll(root + "/pycodes", 0755));
    c.make(root + "/pycodes/x.dat");
    EXPECT_EQ(pull(), "<ok>");
    EXPECT_EQ(t.console.outText(), kPycodesLine + c.out + kProcsLine + kPipelinesLine + kDone);
    EXPECT_EQ(tree(root), c.tree);
#ifndef _WIN32
    // POSIX only: permission bits.
    EXPECT_EQ(modeOf(root + "/pycodes/x.dat"), c.trace == "ignored, same content" ? 0600u : 0644u);
#endif
    EXPECT_EQ(storedFiles(), hashed(c.state));
    EXPECT_EQ(outside.read("target"), "keep");
  }
}

// The stored state marks as synchronised only what now equals the platform's content and the
// backups the pull made; other local files keep their previous entry or get none, so the next
// push still sends unpushed work. A state that cannot be loaded counts as empty.
TEST_F(PullTest, StoredStateKeepsUnpushedWorkChanged) {
  const std::string previous = R"({"version": "1.0", "last_sync_time": 5, "files": {)"
                               R"("pycodes/equal.py": "stale", "pycodes/edited.py": ")" +
                               hashBytes("E1") + R"(", "pycodes/synced.py": ")" + hashBytes("S") +
                               R"(", "pycodes/gone.py": "x"}})";
  const std::map<std::string, std::string> common{{"pycodes/equal.py", "E"},
                                                  {"pycodes/conflict.py", "theirs"},
                                                  {"pycodes/conflict.py.local.bak", "mine"},
                                                  {"pycodes/new.py", "N"}};
  struct Case {
    std::string trace, stateText;
    std::map<std::string, std::string> want;
    std::string push;
  } cases[] = {
      {"stored state", previous,
       [&] {
         // edited.py, changed here and gone from the platform, is new to the next push.
         auto s = hashed(common);
         s["pycodes/synced.py"] = hashBytes("S");
         return s;
       }(),
       "即将上传 2 个文件，删除 0 个文件。\n  上传: pycodes/edited.py\n"
       "  上传: pycodes/unpushed.py\npush 完成。\n"},
      {"unreadable state", "{not json", hashed(common),
       "即将上传 3 个文件，删除 0 个文件。\n  上传: pycodes/edited.py\n"
       "  上传: pycodes/synced.py\n  上传: pycodes/unpushed.py\npush 完成。\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::string ws = "ws-" + std::to_string(++n);  // a remote side untouched by pushes
    remote("pycodes/equal.py", "E", ws);
    remote("pycodes/conflict.py", "theirs", ws);
    remote("pycodes/new.py", "N", ws);
    std::filesystem::remove_all(root + "/pycodes");
    local("pycodes/equal.py", "E");
    local("pycodes/conflict.py", "mine");
    local("pycodes/unpushed.py", "U");
    local("pycodes/edited.py", "E2");
    local("pycodes/synced.py", "S");
    setStateText(c.stateText);

    EXPECT_EQ(pull(ws), "<ok>");
    EXPECT_EQ(storedFiles(), c.want);
    t.setInput("");
    EXPECT_EQ(errorOf(cmdPush(t.ctx, root, platform.config(), {ws})), "<ok>");
    EXPECT_EQ(t.console.outText(), c.push);
  }
}

// A backup of a file that held work never pushed is named on standard error at the end, and
// status lists it until it is removed or restored; a backup of a synced file that only the
// platform changed is not.
TEST_F(PullTest, BackupsOfUnsentWorkAreNamed) {
  remote("pycodes/synced.py", "S");
  remote("pycodes/edited.py", "E");
  ASSERT_EQ(pull(), "<ok>");
  remote("pycodes/synced.py", "S2");   // changed on the platform only
  local("pycodes/edited.py", "mine");  // changed here too
  remote("pycodes/edited.py", "theirs");
  local("pycodes/never.py", "local only");  // never pushed, and now on the platform
  remote("pycodes/never.py", "N");
  ASSERT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.errText(),
            "注意: 以下备份保存着尚未 push 的本地修改，pull 已用平台上的版本替换了原文件: "
            "pycodes/edited.py.local.bak, pycodes/never.py.local.bak\n");

  auto status = [&] {
    testing::TestContext s;
    EXPECT_TRUE(cmdStatus(s.ctx, root));
    return s.console.outText();
  };
  const std::string listed =
      "以下备份保存着尚未 push 的本地修改 (恢复或删除后不再列出):\n"
      "  pycodes/edited.py.local.bak (pycodes/edited.py)\n"
      "  pycodes/never.py.local.bak (pycodes/never.py)\n";
  EXPECT_EQ(status(), "没有检测到本地修改。\n" + listed);
  // Restored (the original holds it again), or removed: no longer listed.
  local("pycodes/edited.py", "mine");
  std::filesystem::remove(root + "/pycodes/never.py.local.bak");
  EXPECT_EQ(status().find("  pycodes/never.py.local.bak ("), std::string::npos);
  EXPECT_EQ(status().find("  pycodes/edited.py.local.bak ("), std::string::npos);
}

// A failed download ends the pull with the remainder named; the state stays as it was; every
// file replaced so far has its backup, and the next pull completes the work.
TEST_F(PullTest, InterruptedPullLosesNothingAndCanBeRepeated) {
  for (const std::string rel : {"pycodes/a.py", "pycodes/b.py", "procs/sub/x.pr.m"}) {
    remote(rel, rel + " new");
    local(rel, rel + " old");
  }
  setStateText("{\"files\": {}}");
  platform.failNth(Route::Download, 3);

  EXPECT_EQ(pull(), "下载 sub/x.pr.m 失败: GET /storage/download 失败: HTTP 500: internal error");
  EXPECT_EQ(t.console.outText(), kPycodesLine + conflictLine("pycodes/a.py", "a.py.local.bak") +
                                     conflictLine("pycodes/b.py", "b.py.local.bak") + kProcsLine);
  EXPECT_EQ(stateText(), "{\"files\": {}}");
  EXPECT_EQ(tree(root),
            "procs/\nprocs/sub/\nprocs/sub/x.pr.m=procs/sub/x.pr.m old\n"
            "pycodes/\npycodes/a.py=pycodes/a.py new\npycodes/a.py.local.bak=pycodes/a.py old\n"
            "pycodes/b.py=pycodes/b.py new\npycodes/b.py.local.bak=pycodes/b.py old\n");

  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + kProcsLine +
                                     conflictLine("procs/sub/x.pr.m", "x.pr.m.local.bak") +
                                     kPipelinesLine + kDone);
  EXPECT_EQ(tree(root),
            "procs/\nprocs/sub/\nprocs/sub/x.pr.m=procs/sub/x.pr.m new\n"
            "procs/sub/x.pr.m.local.bak=procs/sub/x.pr.m old\n"
            "pycodes/\npycodes/a.py=pycodes/a.py new\npycodes/a.py.local.bak=pycodes/a.py old\n"
            "pycodes/b.py=pycodes/b.py new\npycodes/b.py.local.bak=pycodes/b.py old\n");
}

// The local file vanishes while its download is under way, so the move to the backup fails.
TEST_F(PullTest, RenameFailureNamesBothPaths) {
  local("pycodes/a.py", "mine");
  setStateText("{}");
  Answer slow = Answer::text(200, "theirs");
  slow.delay = std::chrono::milliseconds(1000);
  platform.answerNth(Route::Download, 1, slow);
  std::thread remover([&] {
    for (int i = 0; i < 5000 && platform.requests(Route::Download).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::error_code ec;
    std::filesystem::remove(root + "/pycodes/a.py", ec);
  });
  remote("pycodes/a.py", "theirs");
  EXPECT_EQ(pull(), replaceAll("重命名本地备份失败 (R/pycodes/a.py -> R/pycodes/a.py.local.bak): "
                               "rename R/pycodes/a.py: No such file or directory",
                               "R", root));
  remover.join();
  EXPECT_TRUE(storedFiles().empty());
}

#ifndef _WIN32
// POSIX only for now: the systems word these failures differently.
// A listed file whose place is a directory cannot be written; one below a local file cannot
// get its directory; a name element may be too long for the file system. The pull still
// places every other entry, stores its state and fails at the end with the first such error.
TEST_F(PullTest, WriteAndDirectoryFailuresDoNotStopThePull) {
  const std::string longName(256, 'n');
  struct Case {
    std::string listed, localFile, error, tree;
  } cases[] = {
      {"pycodes/d", "pycodes/d/inner.py", "open R/pycodes/d: Is a directory",
       "pycodes/d/\npycodes/d/inner.py=local\n"},
      {"pycodes/f/x.py", "pycodes/f", "mkdir R/pycodes/f: Not a directory", "pycodes/f=local\n"},
      {"pycodes/" + longName, "pycodes/keep.py",
       "open R/pycodes/" + longName + ": File name too long", "pycodes/keep.py=local\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    const std::string ws = "ws-" + std::to_string(++n);
    remote(c.listed, "remote", ws);
    remote("procs/later.pr.m", "L", ws);
    ASSERT_EQ(std::system(("rm -rf " + root + "/pycodes " + root + "/procs").c_str()), 0);
    local(c.localFile, "local");
    setStateText("{}");
    EXPECT_EQ(pull(ws), replaceAll(c.error, "R", root));
    EXPECT_EQ(tree(root), "procs/\nprocs/later.pr.m=L\npycodes/\n" + c.tree);
    EXPECT_EQ(storedFiles(), hashed({{"procs/later.pr.m", "L"}}));
  }
}
#endif

#ifndef _WIN32
// POSIX only: the system's words for a file on the way.
// The dry run says what the pull will do with a listed file it cannot place (a local file on its
// way, a directory at its place), never that it would be created; the pull then fails that entry
// with the same words, places the others and fails at the end.
TEST_F(PullTest, DryRunShowsWhatThePullCannotPlace) {
  struct Case {
    std::string listed, localFile, reason, pullError;  // "R" stands for the root
  } cases[] = {
      {"pycodes/a.py/x.py", "pycodes/a.py", "mkdir R/pycodes/a.py: Not a directory",
       "mkdir R/pycodes/a.py: Not a directory"},
      {"pycodes/a.py/sub/x.py", "pycodes/a.py", "mkdir R/pycodes/a.py: Not a directory",
       "mkdir R/pycodes/a.py: Not a directory"},
      {"pycodes/d", "pycodes/d/inner.py", "此处是目录", "open R/pycodes/d: Is a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    const std::string ws = "dry-" + std::to_string(++n);
    remote(c.listed, "remote", ws);
    remote("pycodes/z.py", "z", ws);
    ASSERT_EQ(std::system(("rm -rf " + root + "/pycodes").c_str()), 0);
    local(c.localFile, "local");
    t.setInput("");
    ASSERT_EQ(errorOf(cmdPullDryRun(t.ctx, root, platform.config(), {ws}, {})), "<ok>");
    EXPECT_EQ(
        t.console.outText(),
        kPycodesLine + "  无法写入: " + c.listed + " (" + replaceAll(c.reason, "R", root) +
            ")\n  新建: pycodes/z.py\n" + kProcsLine + kPipelinesLine +
            "pull 演练: 将新建 1 个文件，替换 0 个文件 (本地版本先备份)；没有写入任何文件。\n");
    EXPECT_EQ(pull(ws), replaceAll(c.pullError, "R", root));
    EXPECT_EQ(work.read("ws/" + c.localFile), "local");
    EXPECT_EQ(work.read("ws/pycodes/z.py"), "z");
  }
}
#endif

#ifndef _WIN32
// A listed place whose way passes through a symbolic link below the root (to a folder outside
// the workspace, or to ".git") is refused like a name that cannot be placed: nothing is written
// where the link points, the other entries are pulled, and the pull fails at the end naming the
// first one; the dry run shows each at its place.
TEST_F(PullTest, NothingIsWrittenThroughALinkOnTheWay) {
  work.write("outside/existing.py", "mine");
  local(".git/config", "git config");
  local("pycodes/a.py", "a");
  ASSERT_EQ(::symlink("../../outside", (root + "/pycodes/lib").c_str()), 0);
  ASSERT_EQ(::symlink("../.git", (root + "/pycodes/g").c_str()), 0);
  remote("pycodes/a.py", "a");
  remote("pycodes/g/config", "[core]\n\tfsmonitor = evil\n");
  remote("pycodes/lib/existing.py", "platform");
  remote("pycodes/lib/new/x.py", "new");
  remote("pycodes/z.py", "z");
  const std::string reason = "是符号链接, 不会写入它指向的位置";

  t.setInput("");
  ASSERT_EQ(errorOf(cmdPullDryRun(t.ctx, root, platform.config(), {"ws1"}, {})), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  无法写入: pycodes/g/config (路径中的 \"pycodes/g\" " + reason +
                ")\n" + "  无法写入: pycodes/lib/existing.py (路径中的 \"pycodes/lib\" " + reason +
                ")\n" + "  无法写入: pycodes/lib/new/x.py (路径中的 \"pycodes/lib\" " + reason +
                ")\n" + "  新建: pycodes/z.py\n" + kProcsLine + kPipelinesLine +
                "pull 演练: 将新建 1 个文件，替换 0 个文件 (本地版本先备份)；没有写入任何文件。\n");

  EXPECT_EQ(pull(), "无法写入 " + root + "/pycodes/g/config: 路径中的 \"pycodes/g\" " + reason);
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/z.py\n" + kProcsLine + kPipelinesLine);
  EXPECT_EQ(tree(cwd + "/outside"), "existing.py=mine\n");
  EXPECT_EQ(tree(root + "/.git"), "config=git config\n");
  EXPECT_EQ(work.read("ws/pycodes/z.py"), "z");
}
#endif

// A download whose folder is still to be made waits in the nearest folder on its way that
// exists, not in the metadata folder: there it is on the file system that will hold it, even
// when that folder is another file system (a mount at pycodes/).
TEST_F(PullTest, ADownloadWaitsOnTheFileSystemOfItsPlace) {
  local("pycodes/old.py", "old");
  remote("pycodes/new/sub/x.py", "x");
  std::string waiting;
  platform.server().onHead([&](const testing::WireRequest& req) {
    if (platform.routeOf(req) != Route::Download) return;
    for (const std::string dir : {"", "/.quorvane", "/pycodes"}) {
      for (const auto& e :
           support::listDir(root + dir).value_or(std::vector<support::DirEntry>{})) {
        if (support::isTempName(e.name)) waiting += (dir.empty() ? "." : dir.substr(1)) + "\n";
      }
    }
  });
  EXPECT_EQ(pull(), "<ok>");
  platform.server().onHead({});
  EXPECT_EQ(waiting, "pycodes\n");
  EXPECT_EQ(work.read("ws/pycodes/new/sub/x.py"), "x");
}

// Under the Windows rules (switched on here, as on a Windows build), a listed name Windows
// cannot hold, or one that differs only in letter case from a name listed before it or from a
// local entry, is neither downloaded nor placed: the dry run shows it at its place, and the
// pull places the others, keeps the local entry, stores its state and fails at the end naming
// the first one.
TEST_F(PullTest, NamesTheLocalSystemCannotHoldAreNotPlaced) {
  constexpr NameRules windows{.windowsNames = true, .foldsCase = true};
  const std::vector<std::string> listed{"ok.py", "CON.py",   "A.txt",     "a.txt",
                                        "b.py",  "Pkg/c.py", "sub./x.py", "later.py"};
  std::string items;
  for (const auto& name : listed) {
    remote("pycodes/" + name, name);
    items +=
        std::string(items.empty() ? "" : ",") + R"({"fileName":"/models/pycodes/)" + name + R"("})";
  }
  const Answer listing = Answer::json(R"({"items":[)" + items + "]}");
  platform.answerFor(Route::List, "/models/pycodes/", {listing, listing});
  remote("procs/t.pr.m", "t");
  local("pycodes/B.py", "mine");
  local("pycodes/pkg/d.py", "mine too");
  setStateText("{}");

  t.setInput("");
  ASSERT_EQ(errorOf(cmdPullDryRun(t.ctx, root, platform.config(), {"ws1"}, windows)), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/ok.py\n" +
                "  无法写入: pycodes/CON.py (名称 \"CON.py\" 是 Windows 的设备名)\n" +
                "  新建: pycodes/A.txt\n" +
                "  无法写入: pycodes/a.txt (与 \"pycodes/A.txt\" 只有大小写不同)\n" +
                "  无法写入: pycodes/b.py (与本地的 \"pycodes/B.py\" 只有大小写不同)\n" +
                "  无法写入: pycodes/Pkg/c.py (与本地的 \"pycodes/pkg\" 只有大小写不同)\n" +
                "  无法写入: pycodes/sub./x.py (名称 \"sub.\" 以点或空格结尾, Windows 不允许)\n" +
                "  新建: pycodes/later.py\n" + kProcsLine + "  新建: procs/t.pr.m\n" +
                kPipelinesLine +
                "pull 演练: 将新建 4 个文件，替换 0 个文件 (本地版本先备份)；没有写入任何文件。\n");

  t.setInput("");
  EXPECT_EQ(errorOf(cmdPull(t.ctx, root, platform.config(), {"ws1"}, windows)),
            "无法写入 " + root + "/pycodes/CON.py: 名称 \"CON.py\" 是 Windows 的设备名");
  EXPECT_EQ(t.console.outText(), kPycodesLine + "  新建: pycodes/ok.py\n  新建: pycodes/A.txt\n" +
                                     "  新建: pycodes/later.py\n" + kProcsLine +
                                     "  新建: procs/t.pr.m\n" + kPipelinesLine);
  EXPECT_EQ(tree(root),
            "procs/\nprocs/t.pr.m=t\npycodes/\npycodes/A.txt=A.txt\npycodes/B.py=mine\n"
            "pycodes/later.py=later.py\npycodes/ok.py=ok.py\npycodes/pkg/\n"
            "pycodes/pkg/d.py=mine too\n");
  EXPECT_EQ(storedFiles(), hashed({{"procs/t.pr.m", "t"},
                                   {"pycodes/A.txt", "A.txt"},
                                   {"pycodes/later.py", "later.py"},
                                   {"pycodes/ok.py", "ok.py"}}));
  std::vector<std::string> downloaded;
  for (const auto& r : platform.requests(Route::Download)) {
    downloaded.push_back(r.queryValue("filename"));
  }
  const std::vector<std::string> placeable{"/models/pycodes/ok.py", "/models/pycodes/A.txt",
                                           "/models/pycodes/later.py", "/models/procs/t.pr.m"};
  EXPECT_EQ(downloaded.size(), 2 * placeable.size());  // dry run and pull
  for (const auto& name : placeable)
    EXPECT_EQ(std::count(downloaded.begin(), downloaded.end(), name), 2) << name;
}

// The pull fails with the first entry in listing order that it could not place, whether it was
// refused by name or failed to be written.
TEST_F(PullTest, TheFirstEntryThatCannotBePlacedIsReported) {
  constexpr NameRules windows{.windowsNames = true, .foldsCase = true};
  const std::string dirError = "open " + root + "/pycodes/d: Is a directory";
  const std::string nameError =
      "无法写入 " + root + "/pycodes/nul: 名称 \"nul\" 是 Windows 的设备名";
  struct Case {
    std::vector<std::string> listed;
    std::string error;
  } cases[] = {
      {{"d", "nul"}, dirError},
      {{"nul", "d"}, nameError},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed[0]);
    const std::string ws = "ws-" + std::to_string(++n);
    for (const auto& name : c.listed) remote("pycodes/" + name, name, ws);
    platform.answerFor(
        Route::List, "/models/pycodes/",
        {Answer::json(R"({"items":[{"fileName":"/models/pycodes/)" + c.listed[0] +
                      R"("},{"fileName":"/models/pycodes/)" + c.listed[1] + R"("}]})")});
    local("pycodes/d/inner.py", "local");
    t.setInput("");
    EXPECT_EQ(errorOf(cmdPull(t.ctx, root, platform.config(), {ws}, windows)), c.error);
  }
}

// Names that would land outside their category directory, on the directory itself, or be cut
// short at a NUL byte are skipped without a word and without a download.
TEST_F(PullTest, HostileListingNamesAreSkipped) {
  remote("pycodes/ok.py", "ok");
  platform.answerFor(Route::List, "/models/pycodes/",
                     {Answer::json(R"({"items":[)"
                                   R"({"fileName":"/models/pycodes/../x.py"},)"
                                   R"({"fileName":"/models/pycodes/a/../../../../y.py"},)"
                                   R"({"fileName":"/models/pycodes/.."},)"
                                   R"({"fileName":"/models/pycodes/."},)"
                                   R"({"fileName":"/models/pycodes/"},)"
                                   R"({"fileName":"/models/pycodes/a/.."},)"
                                   R"({"fileName":"/models/pycodes/n\u0000.py"},)"
                                   R"({"fileName":"/models/procs/z.pr.m"},)"
                                   R"({"fileName":"/Models/pycodes/c.py"},)"
                                   R"({"fileName":"/models/pycodes/ok.py"}]})")});
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/ok.py\n" + kProcsLine + kPipelinesLine + kDone);
  auto downloads = platform.requests(Route::Download);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].queryValue("filename"), "/models/pycodes/ok.py");
  EXPECT_EQ(tree(cwd), "ws/\nws/pycodes/\nws/pycodes/ok.py=ok\n");
}

// A backslash in a listed name is tested as listed, before any cleaning could make it a
// separator, on every system: such an entry is neither downloaded nor placed (no other file's
// place is taken through "sub\..\dup.py", nothing leaves the category through
// "a\..\..\out.py"), the others are, and the pull fails at the end naming the first one.
TEST_F(PullTest, BackslashNamesAreRefusedAndReported) {
  const std::vector<std::string> listed{"dup.py", "sub\\..\\dup.py", "x\\y.py", "a\\..\\..\\out.py",
                                        "later.py"};
  std::string items;
  for (const auto& name : listed) {
    remote("pycodes/" + name, "bytes of " + name);
    std::string quoted = replaceAll(name, "\\", "\\\\");
    items += std::string(items.empty() ? "" : ",") + R"({"fileName":"/models/pycodes/)" + quoted +
             R"("})";
  }
  const Answer listing = Answer::json(R"({"items":[)" + items + "]}");
  platform.answerFor(Route::List, "/models/pycodes/", {listing, listing});
  local("pycodes/dup.py", "bytes of dup.py");
  const std::string reason = " 含有反斜杠 \"\\\", Windows 和 push 都把它当作路径分隔符";

  t.setInput("");
  ASSERT_EQ(errorOf(cmdPullDryRun(t.ctx, root, platform.config(), {"ws1"})), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  无法写入: pycodes/sub\\..\\dup.py (名称 \"sub\\..\\dup.py\"" +
                reason + ")\n" + "  无法写入: pycodes/x\\y.py (名称 \"x\\y.py\"" + reason + ")\n" +
                "  无法写入: pycodes/a\\..\\..\\out.py (名称 \"a\\..\\..\\out.py\"" + reason +
                ")\n" + "  新建: pycodes/later.py\n" + kProcsLine + kPipelinesLine +
                "pull 演练: 将新建 1 个文件，替换 0 个文件 (本地版本先备份)；没有写入任何文件。\n");

  EXPECT_EQ(pull(),
            "无法写入 " + root + "/pycodes/sub\\..\\dup.py: 名称 \"sub\\..\\dup.py\"" + reason);
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/later.py\n" + kProcsLine + kPipelinesLine);
  EXPECT_EQ(tree(cwd),
            "ws/\nws/pycodes/\nws/pycodes/dup.py=bytes of dup.py\n"
            "ws/pycodes/later.py=bytes of later.py\n");
  EXPECT_EQ(storedFiles(), hashed({{"pycodes/dup.py", "bytes of dup.py"},
                                   {"pycodes/later.py", "bytes of later.py"}}));
  for (const auto& r : platform.requests(Route::Download)) {
    EXPECT_EQ(r.queryValue("filename").find('\\'), std::string::npos);
  }
}

// A listed name holding an unpaired surrogate (or bytes that are not UTF-8) reads with U+FFFD
// in its place, a name the platform never listed: it is not asked for, the entries after it are
// placed, and the pull fails at the end naming it.
TEST_F(PullTest, NamesThatDoNotReadAsListedAreRefused) {
  remote("pycodes/later.py", "later");
  remote("procs/t.pr.m", "t");
  platform.answerFor(Route::List, "/models/pycodes/",
                     {Answer::json(R"({"items":[{"fileName":"/models/pycodes/a\ud800.py"},)"
                                   R"({"fileName":"/models/pycodes/later.py"}]})")});
  EXPECT_EQ(pull(),
            "无法写入 " + root +
                "/pycodes/a\uFFFD.py: 名称含有无法表示的字符 (不成对的代理项或非 UTF-8 字节)");
  EXPECT_EQ(t.console.outText(), kPycodesLine + "  新建: pycodes/later.py\n" + kProcsLine +
                                     "  新建: procs/t.pr.m\n" + kPipelinesLine);
  EXPECT_EQ(tree(root), "procs/\nprocs/t.pr.m=t\npycodes/\npycodes/later.py=later\n");
  std::vector<std::string> downloaded;
  for (const auto& r : platform.requests(Route::Download)) {
    downloaded.push_back(r.queryValue("filename"));
  }
  EXPECT_EQ(downloaded,
            (std::vector<std::string>{"/models/pycodes/later.py", "/models/procs/t.pr.m"}));
}

#ifdef _WIN32
// Windows only: short (8.3) names and the volume's upper-case table.
// A listed name that the volume resolves to a local entry stored under another name (the short
// alias of a long folder name), and one that differs from a name listed before it only in a
// letter case the volume folds (Ǎ, ǎ), are refused like any case clash: nothing is written into
// the long-named folder through its alias, and the first file is not pushed aside.
TEST_F(PullTest, NamesTheVolumeResolvesToAnotherEntryAreRefused) {
  local("pycodes/LongFolderName/x.py", "mine");
  const std::wstring longPath =
      L"\\\\?\\" + std::filesystem::path(root + "/pycodes/LongFolderName").wstring();
  std::wstring shortPath(MAX_PATH, L'\0');
  const DWORD n = GetShortPathNameW(longPath.c_str(), shortPath.data(), MAX_PATH);
  shortPath.resize(n < MAX_PATH ? n : 0);
  const std::string alias = std::filesystem::path(shortPath).filename().string();
  if (alias.empty() || alias == "LongFolderName")
    GTEST_SKIP() << "this volume makes no short names";

  const std::vector<std::string> listed{alias + "/x.py", "\u01CD.py", "\u01CE.py", "later.py"};
  std::string items;
  for (const auto& name : listed) {
    remote("pycodes/" + name, name);
    items +=
        std::string(items.empty() ? "" : ",") + R"({"fileName":"/models/pycodes/)" + name + R"("})";
  }
  platform.answerFor(Route::List, "/models/pycodes/",
                     {Answer::json(R"({"items":[)" + items + "]}")});
  constexpr NameRules windows{.windowsNames = true, .foldsCase = true};
  t.setInput("");
  EXPECT_EQ(errorOf(cmdPull(t.ctx, root, platform.config(), {"ws1"}, windows)),
            "无法写入 " + root + "/pycodes/" + alias +
                "/x.py: 本地的 \"pycodes/LongFolderName\" 也叫这个名称");
  EXPECT_EQ(tree(root),
            "pycodes/\npycodes/LongFolderName/\npycodes/LongFolderName/x.py=mine\n"
            "pycodes/later.py=later.py\npycodes/\u01CD.py=\u01CD.py\n");
  EXPECT_EQ(platform.requests(Route::Download).size(), 2u);
}
#endif

#ifndef _WIN32
// POSIX only: names Windows cannot hold (control characters).
// Names from the platform may hold control characters: the files get their names as they are,
// and the lines show those characters escaped.
TEST_F(PullTest, ControlCharactersInNamesAreShownEscaped) {
  remote("pycodes/a\x1B]0;title\x07.py", "new");
  remote(
      "pycodes/b\xC2\x9B"
      "2J.py",
      "theirs");
  local(
      "pycodes/b\xC2\x9B"
      "2J.py",
      "mine");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/a\\x1b]0;title\\x07.py\n" +
                conflictLine("pycodes/b\\u009b2J.py", "b\\u009b2J.py.local.bak") + kProcsLine +
                kPipelinesLine + kDone);
  EXPECT_EQ(tree(root + "/pycodes"),
            "a\x1B]0;title\x07.py=new\nb\xC2\x9B"
            "2J.py=theirs\nb\xC2\x9B"
            "2J.py.local.bak=mine\n");
}
#endif

// The temporary files a killed (or twice interrupted) command left, in exactly the form the
// tool makes, are removed by the next pull: in the folders its walk reads, in a folder the
// ignore rules skip that it places into, and in .quorvane. A user's file whose name is merely
// like theirs stays, and is neither snapshotted nor pulled over.
TEST_F(PullTest, LeftoverTemporaryFilesAreRemoved) {
  const std::string own = ".quorvane-tmp-0123456789abcdef";
  remote("pycodes/skipped/a.py", "a");
  local(".quorvane/ignore.txt", "pycodes/skipped/\n");
  const std::string stale[] = {own, "pycodes/" + own, "pycodes/skipped/" + own, ".quorvane/" + own};
  std::vector<std::string> kept = {"pycodes/.quorvane-tmp-0123456789abcdef0",
                                   "pycodes/skipped/.quorvane-tmp-notes",
                                   ".quorvane/.quorvane-tmp-"};
  // Upper-case hex digits are not the form the tool makes; on Windows that name is the stale
  // file itself.
#ifndef _WIN32
  kept.push_back("pycodes/.quorvane-tmp-0123456789ABCDEF");
#endif
  for (const auto& rel : stale) local(rel, "half");
  for (const auto& rel : kept) local(rel, "mine");
  EXPECT_EQ(pull(), "<ok>");
  for (const auto& rel : stale) EXPECT_FALSE(work.exists("ws/" + rel)) << rel;
  for (const auto& rel : kept) EXPECT_EQ(work.read("ws/" + rel), "mine") << rel;
  EXPECT_EQ(work.read("ws/pycodes/skipped/a.py"), "a");
}

TEST_F(PullTest, BackupNameSearchIsBounded) {
  const std::string path = root + "/a.py";
  ASSERT_TRUE(support::writeFile(path + ".local.bak", "", 0644));
  for (int n = 1; n < kMaxBackupCandidates - 1; ++n) {
    std::ofstream made(path + ".local.bak." + std::to_string(n));
    ASSERT_TRUE(made);
  }
  auto last = nextBackupPath(path);
  EXPECT_EQ(last.value_or("<error>"), path + ".local.bak.9999");
  ASSERT_TRUE(support::writeFile(*last, "", 0644));
  auto none = nextBackupPath(path);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法为 " + path + " 找到可用的备份文件名 (已尝试 10000 个)");
}

// A backup name that would pass 255 bytes is shortened in its stem, never inside a UTF-8
// character; the extension and the suffix stay.
TEST(BackupNameTest, LongNamesAreShortenedToFit) {
  const std::string han = "\xe6\xb1\x89";  // one character, three bytes
  std::string hans;
  for (int i = 0; i < 84; ++i) hans += han;  // 252 bytes
  struct Case {
    std::string name, suffix, want;
  } cases[] = {
      {"a.py", ".local.bak", "a.py.local.bak"},
      {std::string(245, 'n'), ".local.bak", std::string(245, 'n') + ".local.bak"},
      {std::string(250, 'n'), ".local.bak", std::string(245, 'n') + ".local.bak"},
      {std::string(250, 'n'), ".local.bak.12", std::string(242, 'n') + ".local.bak.12"},
      {std::string(250, 'n') + ".py", ".local.bak", std::string(242, 'n') + ".py.local.bak"},
      {std::string(200, 'n') + "." + std::string(50, 'e'), ".local.bak",
       std::string(200, 'n') + "." + std::string(44, 'e') + ".local.bak"},
      // 245 bytes of room: 81 whole characters (243 bytes), not 81 and two thirds.
      {hans, ".local.bak", hans.substr(0, 243) + ".local.bak"},
      {hans + ".py", ".local.bak", hans.substr(0, 240) + ".py.local.bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string got = backupName(c.name, c.suffix);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 255u);
  }
}

// A local file whose name is too long for the file system with ".local.bak" is still backed up
// in a conflict: under a shortened name that fits, which the state records like any backup.
TEST_F(PullTest, ALongLocalNameIsBackedUpUnderANameThatFits) {
  const std::string name(250, 'n');
  const std::string backup = std::string(245, 'n') + ".local.bak";
  remote("pycodes/" + name, "theirs");
  local("pycodes/" + name, "mine");
  setStateText("{}");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(), kPycodesLine + conflictLine("pycodes/" + name, backup) +
                                     kProcsLine + kPipelinesLine + kDone);
  EXPECT_EQ(tree(root), "pycodes/\npycodes/" + backup + "=mine\npycodes/" + name + "=theirs\n");
  EXPECT_EQ(storedFiles(), hashed({{"pycodes/" + name, "theirs"}, {"pycodes/" + backup, "mine"}}));
  // Both taken: the next one, shortened further for its longer suffix.
  remote("pycodes/" + name, "again");
  t.setInput("");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(support::readFile(root + "/pycodes/" + std::string(243, 'n') + ".local.bak.1")
                .value_or("<missing>"),
            "theirs");
}

#ifndef _WIN32
// POSIX only: Windows reports an overlong path as absent, so the rename fails instead.
// A status query that fails other than by "not found" ends the search at once.
TEST_F(PullTest, BackupNameSearchEndsOnAStatusFailure) {
  std::string path = root;
  while (path.size() < 4200) path += "/" + std::string(200, 'd');
  path += "/a.py";
  auto backup = nextBackupPath(path);
  EXPECT_EQ(backup ? "<ok>" : backup.error().message(),
            "检查备份文件名失败: lstat " + path + ".local.bak: File name too long");
}
#endif

// Listed names in places the snapshot never reads (".git", ".venv", "__pycache__",
// ".quorvane" at any depth, "*.pyc") are skipped without a word and without a download; a
// name matched only by the user's own patterns is still pulled.
TEST_F(PullTest, BuiltInIgnoredPlacesAreNeverWritten) {
  for (const char* rel :
       {"pycodes/.git/config", "pycodes/pkg/.git/hooks/pre-commit",
        "pycodes/__pycache__/m.cpython-311.pyc", "pycodes/x.pyc", "pycodes/.venv/bin/python",
        "procs/.quorvane/file_state.json", "pipelines/a/__pycache__/z.py"}) {
    remote(rel, "planted");
  }
  remote("pycodes/notes.log", "n");
  local(".quorvane/ignore.txt", "*.log\n");
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(t.console.outText(),
            kPycodesLine + "  新建: pycodes/notes.log\n" + kProcsLine + kPipelinesLine + kDone);
  EXPECT_EQ(tree(root), "pycodes/\npycodes/notes.log=n\n");
  EXPECT_EQ(platform.requests(Route::Download).size(), 1u);
}

}  // namespace
}  // namespace quorvane::sync

namespace quorvane::sync {
namespace {

// Whatever the number of transfers: the same output, the same failure (the first in listing
// order), the same files; with one transfer, the requests of one at a time.
TEST_F(PullTest, ConcurrentDownloadsBehaveAsOneAtATime) {
  struct Case {
    std::string name;
    bool failing;  // whether the download of c.py fails
    std::string error, out, tree;
  } cases[] = {
      {"all arrive", false, "<ok>",
       kPycodesLine +
           "  新建: pycodes/a.py\n  新建: pycodes/b.py\n  冲突: pycodes/c.py，本地版本已备份为 "
           "c.py.local.bak\n  新建: pycodes/d/e.py\n" +
           kProcsLine + kPipelinesLine + kDone,
       "pycodes/\npycodes/a.py=A\npycodes/b.py=B\npycodes/c.py=C\npycodes/c.py.local.bak=mine\n"
       "pycodes/d/\npycodes/d/e.py=E\n"},
      {"third fails", true, "下载 c.py 失败: GET /storage/download 失败: HTTP 500: internal error",
       kPycodesLine + "  新建: pycodes/a.py\n  新建: pycodes/b.py\n",
       "pycodes/\npycodes/a.py=A\npycodes/b.py=B\npycodes/c.py=mine\n"},
  };
  // Each way of flushing (whole file system in groups, or each file) gives the same result.
  for (const auto& c : cases) {
    for (const std::string n : {"1", "8", "8 each"}) {
      SCOPED_TRACE(c.name + ", QUORVANE_TRANSFERS=" + n);
      t.env.set("QUORVANE_FLUSH", n.ends_with(" each") ? "each" : "");
      std::filesystem::remove_all(root);
      ASSERT_TRUE(std::filesystem::create_directory(root));
      for (const char* f : {"a.py=A", "b.py=B", "c.py=C", "d/e.py=E"}) {
        std::string s = f;
        remote("pycodes/" + s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
      }
      local("pycodes/c.py", "mine");
      setStateText("{}");
      const auto first = platform.requests().size();
      platform.answerFor(Route::Download, "/models/pycodes/c.py",
                         c.failing ? std::vector<Answer>{Answer::text(500, "internal error")}
                                   : std::vector<Answer>{});
      t.env.set("QUORVANE_TRANSFERS", n.substr(0, n.find(' ')));
      t.setInput("");
      EXPECT_EQ(errorOf(cmdPull(t.ctx, root, platform.config(), {"ws1"})), c.error);
      EXPECT_EQ(t.console.outText(), c.out);
      EXPECT_EQ(tree(root), c.tree);
      // No temporary file is left behind.
      EXPECT_EQ(tree(root + "/.quorvane").find(".quorvane-tmp-"), std::string::npos);
      if (n == "1") {
        std::string wire;
        auto reqs = platform.requests();
        for (std::size_t i = first; i < reqs.size(); ++i) {
          wire += reqs[i].method + " " + reqs[i].target + "\n";
        }
        const std::string dl = "GET /storage/download?filename=%2Fmodels%2Fpycodes%2F";
        std::string want = "GET /storage/list?prefix=%2Fmodels%2Fpycodes%2F\n" + dl + "a.py\n" +
                           dl + "b.py\n" + dl + "c.py\n";
        if (!c.failing) {
          want += dl +
                  "d%2Fe.py\nGET /storage/list?prefix=%2Fmodels%2Fprocs%2F\n"
                  "GET /storage/list?prefix=%2Fmodels%2Fpipelines%2F\n";
        }
        EXPECT_EQ(wire, want);
      }
    }
  }
}

// The first interrupt cuts off the downloads in flight and drops what arrived of them: nothing
// half-received is placed or stored, and the next pull brings it.
TEST_F(PullTest, AnInterruptCutsOffDownloadsInFlight) {
  remote("pycodes/a.py", "A");
  remote("pycodes/b.py", "B");
  Answer slow = Answer::text(200, "B");
  slow.delay = std::chrono::seconds(20);
  platform.answerFor(Route::Download, "/models/pycodes/b.py", {slow});
  std::atomic<int> interrupt{0};
  t.ctx.interrupt = &interrupt;
  std::thread interrupter([&] {
    // Once both downloads are on the wire (b.py's answer is 20 s away), as a signal would come.
    for (int i = 0; i < 2000 && platform.requests(Route::Download).size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    interrupt = SIGINT;
  });
  EXPECT_EQ(pull(), "interrupted by signal 2");
  interrupter.join();
  EXPECT_EQ(tree(root).find("b.py"), std::string::npos) << tree(root);
  EXPECT_EQ(tree(root).find(".quorvane-tmp-"), std::string::npos) << tree(root);
  EXPECT_EQ(tree(root + "/.quorvane").find(".quorvane-tmp-"), std::string::npos);
  EXPECT_FALSE(storedFiles().contains("pycodes/b.py"));

  t.ctx.interrupt = nullptr;
  EXPECT_EQ(pull(), "<ok>");
  EXPECT_EQ(tree(root), "pycodes/\npycodes/a.py=A\npycodes/b.py=B\n");
}

// An interrupt during the wait before a retry ends the wait at once, for a listing and for a
// download alike.
TEST_F(PullTest, AnInterruptEndsARetryWaitAtOnce) {
  Answer busy = Answer::text(503, "busy");
  busy.headers.emplace_back("Retry-After", "30");
  for (const Route route : {Route::List, Route::Download}) {
    SCOPED_TRACE(route == Route::List ? "listing" : "download");
    remote("pycodes/a.py", "A");
    if (route == Route::List) {
      platform.answerFor(Route::List, "/models/pycodes/", {busy});
    } else {
      platform.answerFor(Route::Download, "/models/pycodes/a.py", {busy});
    }
    std::atomic<int> interrupt{0};
    t.ctx.interrupt = &interrupt;
    std::vector<long long> waits;
    t.clock.duringSleep = [&](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      interrupt = SIGINT;
    };
    const auto before = t.clock.monotonic();
    EXPECT_EQ(pull(), "interrupted by signal 2");
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_LT((t.clock.monotonic() - before).count(), 1000);
    EXPECT_NE(support::statKind(root + "/pycodes/a.py", support::FollowLinks::No)
                  .value_or(support::FileKind::Missing),
              support::FileKind::Regular);
    t.clock.duringSleep = {};
  }
}

}  // namespace
}  // namespace quorvane::sync
