// Measures push and pull in-process against an in-memory platform on loopback, on trees it
// builds itself in a temporary directory, and prints one "figure  anchor  ratio" line per goal:
//   (a) a push with nothing to send on 20,000 files of 4 KiB in 100 directories, plus model
//       files with packages, vs a bare snapshot of the same tree (goal: time ratio <= 1.2: the
//       model-file upkeep walk reads only model files and package listings);
//   (b) a push of 2,000 new small files and a pull of 2,000 files: wall time and the number of
//       TCP connections used (goal: at most 16 over HTTP/1.1 by default, kept alive for
//       the whole command).
// Each timing of (a) is the best of several runs after one warm-up run.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench_util.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "sync/transfers.hpp"
#include "testing/fake_platform.hpp"
#include "testing/test_context.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/stat_cache.hpp"

namespace {

using namespace quorvane;

support::SystemClock wallClock;
using Clock = std::chrono::steady_clock;
using bench::bestSeconds;
using bench::die;
using bench::fmt;
using bench::pseudoRandom;
using bench::seconds;
using bench::writeFile;

void line(const char* name, const std::string& figure, const std::string& anchor, double ratio,
          const char* goal) {
  std::printf("%-30s %-22s %-34s %6.2f   %s\n", name, figure.c_str(), anchor.c_str(), ratio, goal);
}

// A workspace root of `id` on the fake platform.
std::string makeRoot(const std::string& path, const std::string& id) {
  std::filesystem::create_directories(path);
  if (auto r = workspace::saveWorkspaceInfo(path, id); !r) die(r.error().message());
  return path;
}

void push(testing::FakePlatform& fake, const std::string& root, const std::string& expectOut) {
  testing::TestContext t;
  // The real time, so that the stat cache is used as in a real command.
  t.clock.set(wallClock.nowUnix());
  if (auto r = sync::cmdPush(t.ctx, root, fake.config(), {"ws-1"}); !r) die(r.error().message());
  if (!expectOut.empty() && t.console.outText() != expectOut) {
    die("unexpected push output: " + t.console.outText().substr(0, 200));
  }
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/push-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  const std::string base = tmpl;

  std::printf("%-30s %-22s %-34s %6s   %s\n", "figure", "value", "anchor", "ratio", "goal");

  testing::FakePlatform fake;
  fake.addWorkspace("ws-1", "bench");

  // (a) a large tree with nothing to send.
  const std::string big = makeRoot(base + "/big", "ws-1");
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 200; ++f) {
      writeFile(big + "/pycodes/d" + std::to_string(d) + "/f" + std::to_string(f) + ".py",
                pseudoRandom(4096, static_cast<std::uint64_t>(d * 1000 + f)));
    }
  }
  for (int m = 0; m < 5; ++m) {
    const std::string name = "m" + std::to_string(m);
    writeFile(big + "/procs/" + name + ".pr.m", R"({"name":")" + name + R"(","steps":[1,2,3]})");
    writeFile(big + "/pipelines/" + name + ".ps.m", R"({"name":")" + name + R"("})");
    for (int f = 0; f < 10; ++f) {
      writeFile(big + "/pycodes/" + name + "/mod" + std::to_string(f) + ".py", "x = 1\n");
      writeFile(big + "/pycodes/qvps_" + name + "/mod" + std::to_string(f) + ".py", "x = 1\n");
    }
  }
  // Files younger than the stat cache's safety margin are hashed again by every snapshot;
  // a real tree is older than that.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(workspace::kRacyMarginNs / 1'000'000 + 100));
  push(fake, big, "");  // stores the state and brings the model lists up to date
  const auto requestsBefore = fake.requests().size();
  const auto matcher = workspace::loadIgnoreMatcher(big);
  double pushTime = bestSeconds(5, [&] { push(fake, big, "没有检测到本地修改。\n"); });
  double snapTime = bestSeconds(5, [&] {
    auto snap = workspace::snapshotWorkspace(big, workspace::loadIgnoreMatcher(big), wallClock);
    if (!snap || snap->size() != 20000 + 10 + 100) die("wrong snapshot");
  });
  if (fake.requests().size() != requestsBefore) die("a push with nothing to send made requests");
  line("(a) push, nothing to send", fmt("%.3f s", pushTime), fmt("%.3f s bare snapshot", snapTime),
       pushTime / snapTime, "time ratio <= 1.20");
  std::filesystem::remove_all(big);

  // (b) 2,000 small files each way, each against a fresh fake so its connection count is its own.
  {
    testing::FakePlatform up;
    up.addWorkspace("ws-1", "bench");
    const std::string root = makeRoot(base + "/up", "ws-1");
    for (int f = 0; f < 2000; ++f) {
      writeFile(root + "/pycodes/d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".py",
                pseudoRandom(1024, static_cast<std::uint64_t>(f)));
    }
    double t = seconds([&] { push(up, root, ""); });
    if (up.files("ws-1").size() != 2000) die("push stored the wrong number of files");
    line("(b) push 2000 x 1 KiB", fmt("%.3f s", t),
         fmt("%.0f TCP connection(s)", static_cast<double>(up.connectionCount())),
         static_cast<double>(up.connectionCount()) / sync::kDefaultConnections,
         "connections <= 16 (HTTP/1.1 default)");
  }
  {
    testing::FakePlatform down;
    down.addWorkspace("ws-1", "bench");
    for (int f = 0; f < 2000; ++f) {
      down.putFile("ws-1",
                   "/models/pycodes/d" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".py",
                   pseudoRandom(1024, static_cast<std::uint64_t>(f)));
    }
    const std::string root = makeRoot(base + "/down", "ws-1");
    testing::TestContext ctx;
    double t = seconds([&] {
      if (auto r = sync::cmdPull(ctx.ctx, root, down.config(), {"ws-1"}); !r) {
        die(r.error().message());
      }
    });
    auto snap = workspace::snapshotWorkspace(root, workspace::loadIgnoreMatcher(root), wallClock);
    if (!snap || snap->size() != 2000) die("pull wrote the wrong number of files");
    line("(b) pull 2000 x 1 KiB", fmt("%.3f s", t),
         fmt("%.0f TCP connection(s)", static_cast<double>(down.connectionCount())),
         static_cast<double>(down.connectionCount()) / sync::kDefaultConnections,
         "connections <= 16 (HTTP/1.1 default)");
  }

  std::filesystem::remove_all(base);
  return 0;
}
