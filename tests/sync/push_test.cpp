#include "sync/push.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "sync/layout.hpp"
#include "sync/transfers.hpp"
#include "testing/fakes.hpp"
#include "testing/printers.hpp"
#include "testing/test_context.hpp"
#include "testing/unprivileged.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {
namespace {

using testing::PlatformWorkspace;
using testing::Route;
using testing::TestContext;

struct PushOutcome {
  std::string result;  // "ok" or the error message
  std::string out;
};

PushOutcome push(PlatformWorkspace& w) {
  TestContext t;
  auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info);
  EXPECT_EQ(t.console.errText(), "");
  return {r ? "ok" : r.error().message(), t.console.outText()};
}

PushOutcome pushWith(PlatformWorkspace& w, const std::string& transfers,
                     const std::atomic<int>* interrupt = nullptr,
                     RemoteCheck check = RemoteCheck::On) {
  TestContext t;
  t.env.set("QUORVANE_TRANSFERS", transfers);
  t.ctx.interrupt = interrupt;
  auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info, {.check = check});
  EXPECT_EQ(t.console.errText(), "");
  return {r ? "ok" : r.error().message(), t.console.outText()};
}

std::vector<Route> routesSince(const PlatformWorkspace& w, std::size_t from) {
  std::vector<Route> out;
  auto reqs = w.platform.requests();
  for (std::size_t i = from; i < reqs.size(); ++i)
    out.push_back(testing::FakePlatform::routeOf(reqs[i]));
  return out;
}

// The remote store a push of the current local files should leave behind.
std::map<std::string, std::string> expectedRemote(const PlatformWorkspace& w) {
  std::map<std::string, std::string> out;
  testing::FakeClock clock;
  auto snap = workspace::snapshotWorkspace(w.root.path(),
                                           workspace::loadIgnoreMatcher(w.root.path()), clock);
  for (const auto& [rel, hash] : snap.value()) out[remotePath(rel)] = w.root.read(rel);
  return out;
}

TEST(PushTest, NothingToSendPrintsOneLineAndStoresNothing) {
  PlatformWorkspace w;
  w.root.write("a.py", "a");
  ASSERT_EQ(push(w).result, "ok");
  const std::string state = w.root / ".quorvane/file_state.json";
  const std::string before = w.root.read(".quorvane/file_state.json");
  testing::makeOld(state);
  const auto mtime = testing::mtimeNs(state);
  const auto requests = w.platform.requests().size();

  // A change undone before the push is no change.
  w.root.write("a.py", "changed");
  w.root.write("a.py", "a");
  w.cfg.ServerURL = "http://[::1";  // would fail the client, which is never made
  TestContext probe;
  ASSERT_FALSE(makeClient(probe.ctx, w.cfg, w.info.WorkspaceID));
  auto r = push(w);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out, "没有检测到本地修改。\n");
  EXPECT_EQ(w.root.read(".quorvane/file_state.json"), before);
  EXPECT_EQ(testing::mtimeNs(state), mtime);
  EXPECT_EQ(w.platform.requests().size(), requests);
}

TEST(PushTest, WithoutUsableStateEverythingIsUploaded) {
  struct Case {
    std::string name;
    std::optional<std::string> state;
    std::string version;
  } cases[] = {
      {"absent", std::nullopt, "1.0"},
      {"not JSON", "{\"files\":", "1.0"},
      {"wrong type", R"({"files":["a.py"]})", "1.0"},
      {"loaded, version kept", R"({"version":"0.9","last_sync_time":5,"files":{}})", "0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformWorkspace w;
    if (c.state) w.root.write(".quorvane/file_state.json", *c.state);
    w.root.write("README.md", "readme");
    w.root.write("pycodes/pkg/mod.py", "mod");
    w.root.write("procs/sub/tank.pr.m", R"({"a":1})");
    w.root.write("pipelines/flow.ps.m", "{}");
    w.root.write("pycodes/pkg/__pycache__/mod.cpython.pyc", "junk");
    auto r = push(w);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(w.remoteFiles(), (std::map<std::string, std::string>{
                                   {"/models/pipelines/flow.ps.m", "{}"},
                                   {"/models/procs/tank.pr.m", R"({"a":1})"},
                                   {"/models/pycodes/README.md", "readme"},
                                   {"/models/pycodes/pkg/mod.py", "mod"},
                               }));
    EXPECT_TRUE(w.platform.requests(Route::Delete).empty());
    auto st = workspace::loadFileState(w.root.path());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Version, c.version);
    EXPECT_EQ(st->LastSyncTime, 1'700'000'000);
    testing::FakeClock clock;
    EXPECT_EQ(st->Files, workspace::snapshotWorkspace(
                             w.root.path(), workspace::loadIgnoreMatcher(w.root.path()), clock)
                             .value());
  }
}

// Names that Windows' ordinary path form bends (a trailing dot or space is dropped, "CON.txt",
// "nul" and "aux" become devices) are files of their own: push sends each one's own bytes, and
// a later edit of one of them is seen and sent.
TEST(PushTest, NamesEndingInADotOrNamingADeviceSendTheirOwnBytes) {
  PlatformWorkspace w;
  ASSERT_TRUE(support::mkdirAll(w.root / "pycodes", support::kDirMode));
  std::map<std::string, std::string> remote;
  for (const std::string name : {"x.py", "x.py.", "x.py ", "CON.txt", "nul", "aux"}) {
    ASSERT_TRUE(support::writeFile(w.root / ("pycodes/" + name), "bytes of " + name,
                                   support::kPublicFileMode));
    remote["/models/pycodes/" + name] = "bytes of " + name;
  }
  ASSERT_EQ(push(w).result, "ok");
  EXPECT_EQ(w.remoteFiles(), remote);

  ASSERT_TRUE(support::writeFile(w.root / "pycodes/x.py.", "edited", support::kPublicFileMode));
  const auto from = w.platform.requests(Route::Upload).size();
  ASSERT_EQ(push(w).result, "ok");
  EXPECT_EQ(w.platform.requests(Route::Upload).size(), from + 1);
  remote["/models/pycodes/x.py."] = "edited";
  EXPECT_EQ(w.remoteFiles(), remote);
}

TEST(PushTest, UploadsThenDeletesAndReportsEachFile) {
  PlatformWorkspace w;
  w.root.write("a.py", "a");
  w.root.write("b.py", "b");
  w.root.write("procs/sub/tank.pr.m", "{}");
  ASSERT_EQ(push(w).result, "ok");
  const auto from = w.platform.requests().size();

  w.root.write("b.py", "b2");
  w.root.write("c.py", "c");
  w.root.write("pycodes/d/e.py", "e");
  std::filesystem::remove(w.root / "procs/sub/tank.pr.m");
  auto r = push(w);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out,
            "即将上传 3 个文件，删除 1 个文件。\n"
            "  上传: b.py\n"
            "  上传: c.py\n"
            "  上传: pycodes/d/e.py\n"
            "  删除: procs/sub/tank.pr.m\n"
            "push 完成。\n");
  // The changes go out in this order, after the look at the platform (its lists and fetches).
  auto sent = routesSince(w, from);
  std::erase_if(sent, [](Route x) { return x != Route::Upload && x != Route::Delete; });
  EXPECT_EQ(sent, (std::vector<Route>{Route::Upload, Route::Upload, Route::Upload, Route::Delete}));
  EXPECT_EQ(w.platform.requests(Route::Delete).at(0).queryValue("filename"),
            "/models/procs/tank.pr.m");
  EXPECT_EQ(w.remoteFiles(), expectedRemote(w));
  EXPECT_EQ(push(w).out, "没有检测到本地修改。\n");
}

// The stored state keeps what reached the platform before the failure, so the next push sends
// only the rest.
TEST(PushTest, AFailedRequestEndsThePushAndTheNextPushSendsTheRest) {
  struct Case {
    Route route;
    int n;  // counted from the start of the fake
    std::string error;
    std::string out;
    std::string stored;  // the paths of the stored state after the failure
    std::string next;    // what the next push prints
  } cases[] = {
      {Route::Upload, 3, "上传 b.py 失败: POST /storage/upload 失败: HTTP 500: internal error",
       "即将上传 2 个文件，删除 1 个文件。\n  上传: a.py\n", "a.py,gone.py,",
       "即将上传 1 个文件，删除 1 个文件。\n  上传: b.py\n  删除: gone.py\npush 完成。\n"},
      {Route::Delete, 1,
       "删除远端文件 gone.py 失败: POST /storage/delete 失败: HTTP 500: internal error",
       "即将上传 2 个文件，删除 1 个文件。\n  上传: a.py\n  上传: b.py\n", "a.py,b.py,gone.py,",
       "即将上传 0 个文件，删除 1 个文件。\n  删除: gone.py\npush 完成。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PlatformWorkspace w;
    w.root.write("gone.py", "x");
    ASSERT_EQ(push(w).result, "ok");
    std::filesystem::remove(w.root / "gone.py");
    w.root.write("a.py", "a");
    w.root.write("b.py", "b");
    w.platform.failNth(c.route, c.n);
    // One request at a time: the failing request is the n-th in the order of the plan.
    auto r = pushWith(w, "1");
    EXPECT_EQ(r.result, c.error);
    EXPECT_EQ(r.out, c.out);
    std::string stored;
    const auto loaded = workspace::loadFileState(w.root.path());
    ASSERT_TRUE(loaded);
    for (const auto& [rel, hash] : loaded->Files) {
      stored += std::string(rel) + ",";
    }
    EXPECT_EQ(stored, c.stored);

    r = push(w);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.out, c.next);
    EXPECT_EQ(w.remoteFiles(), expectedRemote(w));
  }
}

TEST(PushTest, ANewlyIgnoredFileIsDeletedRemotely) {
  PlatformWorkspace w;
  w.root.write("keep.py", "k");
  w.root.write("notes/secret.txt", "s");
  ASSERT_EQ(push(w).result, "ok");
  w.root.write(".quorvane/ignore.txt", "*.txt\n");
  auto r = push(w);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out, "即将上传 0 个文件，删除 1 个文件。\n  删除: notes/secret.txt\npush 完成。\n");
  EXPECT_EQ(w.remoteFiles(),
            (std::map<std::string, std::string>{{"/models/pycodes/keep.py", "k"}}));
}

TEST(PushTest, ModelFilesAreRewrittenBeforeTheSnapshot) {
  PlatformWorkspace w;
  w.root.write("procs/engine.pr.m", "{ }");
  w.root.write("pycodes/engine/core.py", "c");
  ASSERT_EQ(push(w).result, "ok");
  EXPECT_EQ(w.platform.file("ws-1", "/models/procs/engine.pr.m"),
            R"({"pythonPackageFiles":["core.py"]})");
  EXPECT_EQ(push(w).out, "没有检测到本地修改。\n");

  w.root.write("pycodes/engine/util.py", "u");
  auto r = push(w);
  EXPECT_EQ(r.out,
            "即将上传 2 个文件，删除 0 个文件。\n  上传: procs/engine.pr.m\n"
            "  上传: pycodes/engine/util.py\npush 完成。\n");
  EXPECT_EQ(w.platform.file("ws-1", "/models/procs/engine.pr.m"),
            R"({"pythonPackageFiles":["core.py","util.py"]})");
}

#ifndef _WIN32
// POSIX only: permission bits.
TEST(PushTest, AFailedModelWalkSendsNothing) {
  PlatformWorkspace w;
  w.root.write("a.py", "a");
  for (std::string m : {"a", "b"}) {
    w.root.write("procs/" + m + ".pr.m", "{}");
    w.root.write("pycodes/" + m + "/m.py", "");
  }
  testing::giveToUnprivileged(w.root.path());
  const std::string b = w.root / "procs/b.pr.m";
  ::chmod(b.c_str(), 0);
  TestContext t;
  auto result = testing::runUnprivileged([&] {
    auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info);
    return (r ? "ok" : r.error().message()) + "|" + t.console.outText();
  });
  EXPECT_EQ(result, "open " + b + ": Permission denied|");
  EXPECT_EQ(w.root.read("procs/a.pr.m"), R"({"pythonPackageFiles":["m.py"]})");
  EXPECT_TRUE(w.platform.requests().empty());
  EXPECT_FALSE(w.root.exists(".quorvane/file_state.json"));
}
#endif

// A path that vanished while a current file maps to the same remote name (a model moved to
// another subfolder, a Python file moved to the root) is dropped from the state, not deleted.
TEST(PushTest, AMovedFileKeepsItsRemoteName) {
  struct Case {
    std::string from, to, remote;
  } cases[] = {
      {"procs/m.pr.m", "procs/sub/m.pr.m", "/models/procs/m.pr.m"},
      {"pycodes/tool.py", "tool.py", "/models/pycodes/tool.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    PlatformWorkspace w;
    w.root.write(c.from, "v1");
    w.root.write("gone.py", "g");
    ASSERT_EQ(push(w).result, "ok");
    std::filesystem::remove(w.root / c.from);
    std::filesystem::remove(w.root / "gone.py");
    w.root.write(c.to, "v2");
    auto r = push(w);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.out, "即将上传 1 个文件，删除 1 个文件。\n  上传: " + c.to +
                         "\n  删除: gone.py\npush 完成。\n");
    EXPECT_EQ(w.remoteFiles(), (std::map<std::string, std::string>{{c.remote, "v2"}}));
    EXPECT_EQ(push(w).out, "没有检测到本地修改。\n");
  }
}

// Temporary files a killed command left (exactly the form the tool makes) are removed by the
// next push and never sent; other files are not touched, and another name with the prefix is
// kept but never sent either.
TEST(PushTest, StaleTemporaryFilesAreRemovedAndNeverSent) {
  PlatformWorkspace w;
  w.root.write("a.py", "a");
  w.root.write("pkg/.quorvane-tmp-0123456789abcdef", "half");
  w.root.write(".quorvane/.quorvane-tmp-fedcba9876543210", "{");
  w.root.write("pkg/.quorvane-tm", "mine");
  w.root.write("pkg/.quorvane-tmp-0123", "mine too");
  auto r = push(w);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out,
            "即将上传 2 个文件，删除 0 个文件。\n  上传: a.py\n  上传: pkg/.quorvane-tm\n"
            "push 完成。\n");
  EXPECT_FALSE(w.root.exists("pkg/.quorvane-tmp-0123456789abcdef"));
  EXPECT_FALSE(w.root.exists(".quorvane/.quorvane-tmp-fedcba9876543210"));
  EXPECT_EQ(w.root.read("pkg/.quorvane-tm"), "mine");
  EXPECT_EQ(w.root.read("pkg/.quorvane-tmp-0123"), "mine too");
}

}  // namespace
}  // namespace quorvane::sync

namespace quorvane::sync {
namespace {

TEST(PushTest, TransferCountMustBeOneToSixtyFour) {
  const std::string bad = "QUORVANE_TRANSFERS 必须是 1 到 64 之间的整数: ";
  struct Case {
    std::string value, want;
  } cases[] = {
      {"1", "ok"},        {"64", "ok"},           {"0", bad + "\"0\""},   {"65", bad + "\"65\""},
      {"", bad + "\"\""}, {" 8", bad + "\" 8\""}, {"8x", bad + "\"8x\""}, {"-1", bad + "\"-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    PlatformWorkspace w;
    w.root.write("a.py", "a");
    EXPECT_EQ(pushWith(w, c.value).result, c.want);
    if (c.want != "ok") {
      EXPECT_TRUE(w.platform.requests().empty());
    }
  }
}

// Whatever the number of transfers, the output, the reported failure and the remote store are
// those of one request at a time; what reached the platform is stored, and the next push sends
// exactly the rest. With one transfer the requests are those of one at a time.
TEST(PushTest, ConcurrentUploadsBehaveAsOneAtATime) {
  for (const std::string n : {"1", "8"}) {
    SCOPED_TRACE("QUORVANE_TRANSFERS=" + n);
    PlatformWorkspace w;
    for (const char* f : {"a.py", "b.py", "c.py", "d.py", "e.py"}) w.root.write(f, f);
    w.platform.answerFor(Route::Upload, "/models/pycodes/c.py",
                         {testing::Answer::text(500, "internal error")});
    auto r = pushWith(w, n);
    EXPECT_EQ(r.result, "上传 c.py 失败: POST /storage/upload 失败: HTTP 500: internal error");
    EXPECT_EQ(r.out, "即将上传 5 个文件，删除 0 个文件。\n  上传: a.py\n  上传: b.py\n");
    const auto sent = w.platform.requests(Route::Upload).size();
    if (n == "1") {
      EXPECT_EQ(sent, 3u);
    }
    std::string stored;
    const auto state = workspace::loadFileState(w.root.path());
    ASSERT_TRUE(state);
    for (const auto& [rel, hash] : state->Files) stored += std::string(rel) + ",";
    // Each upload that succeeded is stored, the failed one is not.
    EXPECT_EQ(stored, n == "1" ? "a.py,b.py," : "a.py,b.py,d.py,e.py,");

    const auto before = w.platform.requests(Route::Upload).size();
    r = pushWith(w, n);
    EXPECT_EQ(r.result, "ok");
    auto uploads = w.platform.requests(Route::Upload);
    std::string again;
    for (std::size_t i = before; i < uploads.size(); ++i) {
      auto parts = testing::parseMultipart(uploads[i].header("Content-Type"), uploads[i].body);
      ASSERT_TRUE(parts);
      again += parts->back().content + ",";
    }
    EXPECT_EQ(again, n == "1" ? "/models/pycodes/c.py,/models/pycodes/d.py,/models/pycodes/e.py,"
                              : "/models/pycodes/c.py,");
    EXPECT_EQ(w.remoteFiles(), expectedRemote(w));
  }
}

// Without QUORVANE_TRANSFERS, uploads share at most 16 HTTP/1.1 connections (more than the
// old 8); the requests waiting for one of them are sent once one is free, and all arrive.
TEST(PushTest, DefaultTransfersShareSixteenConnections) {
  PlatformWorkspace w;
  for (int i = 0; i < 40; ++i) w.root.write("f" + std::to_string(i) + ".py", std::to_string(i));
  testing::Answer slow = testing::Answer::json("{}");
  slow.delay = std::chrono::milliseconds(100);
  w.platform.answerAll(Route::Upload, slow);
  TestContext t;
  auto r = cmdPush(t.ctx, w.root.path(), w.cfg, w.info);
  ASSERT_TRUE(r) << r.error().message();
  const auto uploads = w.platform.requests(Route::Upload);
  EXPECT_EQ(uploads.size(), 40u);
  int most = 0;
  for (const auto& u : uploads) most = std::max(most, u.connection);
  EXPECT_EQ(most, 16);
}

// The first interrupt cuts off the uploads in flight: one whose answer has not arrived is not
// recorded as sent, and the next push sends it again.
TEST(PushTest, AnInterruptCutsOffUploadsInFlight) {
  PlatformWorkspace w;
  for (const char* f : {"a.py", "b.py", "c.py"}) w.root.write(f, f);
  testing::Answer slow = testing::Answer::json("{}");
  slow.delay = std::chrono::seconds(20);
  w.platform.answerFor(Route::Upload, "/models/pycodes/b.py", {slow});
  std::atomic<int> signal{0};
  std::thread interrupter([&] {
    // Once every upload is on the wire (b.py's answer is 20 s away), as a signal would come.
    for (int i = 0; i < 2000 && w.platform.requests(Route::Upload).size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    signal = SIGINT;
  });
  auto r = pushWith(w, "8", &signal);
  interrupter.join();
  EXPECT_EQ(r.result, "interrupted by signal 2");
  const auto state = workspace::loadFileState(w.root.path());
  EXPECT_TRUE(!state || !state->Files.contains("b.py"));

  r = pushWith(w, "8");
  EXPECT_EQ(r.result, "ok");
  EXPECT_NE(r.out.find("  上传: b.py\n"), std::string::npos) << r.out;
  EXPECT_EQ(w.remoteFiles()["/models/pycodes/b.py"], "b.py");
}

TEST(PushTest, AnInterruptStartsNoRequest) {
  PlatformWorkspace w;
  w.root.write("a.py", "a");
  std::atomic<int> signal{SIGINT};
  auto r = pushWith(w, "8", &signal);
  EXPECT_EQ(r.result, "interrupted by signal 2");
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\n");
  EXPECT_TRUE(w.platform.requests().empty());
  const auto state = workspace::loadFileState(w.root.path());
  EXPECT_TRUE(!state || !state->Files.contains("a.py"));
}

// The platform holds what an upload sent. A file saved again between the snapshot and its
// upload goes out in its new form; undoing that save must count as a change, so that the
// platform gets the undone version too.
TEST(PushTest, StoredStateHoldsTheBytesAnUploadSent) {
  PlatformWorkspace w;
  w.root.write("a.py", "a1");
  w.root.write("b.py", "b-old");
  ASSERT_EQ(pushWith(w, "1").result, "ok");
  w.root.write("a.py", "a2");
  w.root.write("b.py", "b-one");
  std::atomic<bool> saved{false};
  // With one request at a time, b.py is opened only once a.py's upload has been answered.
  w.platform.server().onHead([&](const testing::WireRequest& r) {
    if (testing::FakePlatform::routeOf(r) == Route::Upload && !saved.exchange(true)) {
      w.root.write("b.py", "b-two");
    }
  });
  // Without the look at the platform first, the upload is the connection's first request, whose
  // head reaches the server before the client has read the file: the rewrite then lands in the
  // middle of what is sent.
  ASSERT_EQ(pushWith(w, "1", nullptr, RemoteCheck::Off).result, "ok");
  w.platform.server().onHead({});
  EXPECT_EQ(w.remoteFiles()["/models/pycodes/b.py"], "b-two");

  w.root.write("b.py", "b-one");  // the second save undone
  auto r = pushWith(w, "1");
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\n  上传: b.py\npush 完成。\n");
  EXPECT_EQ(w.remoteFiles(), expectedRemote(w));
}

// A file rewritten in place while its upload runs reaches the platform as a mix of both
// versions, which the stored state must not take for either of them.
TEST(PushTest, FileRewrittenDuringItsUploadIsNotTakenAsSent) {
  PlatformWorkspace w;
  // The server reads little ahead, so the client reads most of the file after the server has
  // seen the first bytes of the body: the rewrite lands in the middle of what is sent.
  w.platform.server().setReceiveBuffer(64 << 10);
  const std::string v1(8 << 20, '1'), v2(8 << 20, '2');
  w.root.write("big.bin", v1);
  w.platform.server().onBodyBytes(256 << 10, [&](const testing::WireRequest& r) {
    if (testing::FakePlatform::routeOf(r) != Route::Upload) return;
#ifdef _WIN32
    // Rewritten in place through the C runtime, which shares the file as an editor would.
    std::fstream f(w.root / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.write(v2.data(), static_cast<std::streamsize>(v2.size()));
    f.flush();
    ASSERT_TRUE(f);
#else
    const int fd = ::open((w.root / "big.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, v2.data(), v2.size(), 0), static_cast<ssize_t>(v2.size()));
    ::close(fd);
#endif
  });
  ASSERT_EQ(pushWith(w, "1").result, "ok");
  // Compared by hand: a failed comparison of 8 MiB strings would print them whole.
  const std::string sent = w.remoteFiles()["/models/pycodes/big.bin"];
  ASSERT_TRUE(sent != v1 && sent != v2) << "the rewrite did not land midway";

  w.root.write("big.bin", v1);  // the rewrite undone
  auto r = pushWith(w, "1");
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.out, "即将上传 1 个文件，删除 0 个文件。\n  上传: big.bin\npush 完成。\n");
  EXPECT_TRUE(w.remoteFiles()["/models/pycodes/big.bin"] == v1);
}

}  // namespace
}  // namespace quorvane::sync
