// Benchmarks of the built quorvane binary on large workspace roots, whole processes with
// start-up included, printed as rows of the benchmark table:
//   - push with nothing to send on 20,000 files of 4 KiB (stat cache warm) vs
//     `git status --porcelain` on the same tree, a git repository made here, best of 5 each;
//   - the same push on 200,000 files of 4 KiB vs 10.5 times the 20,000 figure, its peak RSS vs
//     80 MiB, and the memory it takes per file beyond the 20,000-file run vs 300 bytes;
//   - hashing throughput of a push that finds nothing to send over 16 files of 64 MiB with no
//     stat cache (page cache warm) vs one `openssl dgst -sha256` process over the same files;
//   - `quorvane status` on the 20,000 files vs the push with nothing to send.
// The stored state is made in-process from a snapshot, as init or a push would leave it; no
// platform is contacted (the configured server does not exist). Needs about 2.5 GiB under
// ${TMPDIR:-/tmp}. Usage: large_workspace_bench QUORVANE
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "support/clock.hpp"
#include "support/fs.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::die;
using bench::fmt;

std::string quorvaneBin, base, home;

struct RunResult {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs argv in `cwd` with HOME set, output to `out`, and returns its wall time and peak RSS;
// dies when it does not exit with status 0.
RunResult run(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& out = "/dev/null") {
  auto r = bench::spawnTimed(args, cwd, {"HOME=" + home, "QUORVANE_NO_UPDATE_CHECK=1"}, out);
  if (!r.ok()) die(args[0] + " " + args[1] + " failed");
  return {r.seconds, r.peakMiB};
}

// The best of `runs` runs (by time), after one warm-up run.
RunResult best(int runs, const std::function<RunResult()>& fn) {
  fn();
  RunResult b{1e30, 0};
  for (int i = 0; i < runs; ++i) {
    RunResult r = fn();
    if (r.seconds < b.seconds) b = r;
  }
  return b;
}

// A workspace root of `files` files of `size` bytes in directories of 200, with its identity
// and a stored state equal to its content. The files are made a few seconds before the state,
// so that the stat cache written with the state may be used by the next run.
std::string makeRoot(const std::string& name, int files, std::size_t size) {
  const std::string root = base + "/" + name;
  const std::string seed = bench::pseudoRandom(size + 4096, 7);
  for (int i = 0; i < files; ++i) {
    std::string content = seed.substr(static_cast<std::size_t>(i) % 4096, size);
    std::memcpy(content.data(), &i, sizeof i);  // every file differs
    bench::writeFile(
        root + "/pycodes/d" + std::to_string(i / 200) + "/f" + std::to_string(i) + ".py", content);
  }
  if (!workspace::saveWorkspaceInfo(root, "ws-bench")) die("cannot write the identity");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  support::SystemClock clock;
  auto snap = workspace::snapshotWorkspace(root, workspace::loadIgnoreMatcher(root), clock);
  if (!snap || snap->size() != static_cast<std::size_t>(files)) die("snapshot failed");
  workspace::FileState st;
  st.Files = std::move(*snap);
  if (!workspace::saveFileState(root, st, clock)) die("cannot write the state");
  return root;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) die("cannot remove " + path + ": " + ec.message());
}

RunResult noopPush(const std::string& root) {
  const std::string out = base + "/push.out";
  RunResult r = run({quorvaneBin, "push"}, root, out);
  if (support::readFile(out).value_or("") != "没有检测到本地修改。\n") {
    die("push had something to send");
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: large_workspace_bench QUORVANE");
  quorvaneBin = fs::absolute(argv[1]).string();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/large-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  base = tmpl;
  home = base + "/home";
  bench::writeFile(home + "/.quorvane/config.json",
                   "{\n  \"version\": \"1.0\",\n  \"server_url\": \"http://127.0.0.1:9\",\n"
                   "  \"api_key\": \"bench\"\n}");

  // 20,000 files: push with nothing to send against git status on the same tree.
  const std::string small = makeRoot("small", 20'000, 4096);
  // No automatic gc: it would go on in the background while the tree is measured and removed.
  run({"git", "init", "-q"}, small);
  run({"git", "config", "gc.auto", "0"}, small);
  bench::writeFile(small + "/.git/info/exclude", ".quorvane/\n");
  run({"git", "add", "-A"}, small);
  run({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "x"}, small);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const RunResult git = best(5, [&] { return run({"git", "status", "--porcelain"}, small); });
  const RunResult push20k = best(5, [&] { return noopPush(small); });
  bench::printRow("push, nothing to send, 20000 x 4 KiB", fmt("%.3f s", push20k.seconds),
                  fmt("%.3f s git status --porcelain", git.seconds), push20k.seconds / git.seconds,
                  "<= 1.00");

  const std::string statusOut = base + "/status.out";
  const RunResult status20k = best(5, [&] {
    return run({quorvaneBin, "status"}, small, statusOut);
  });
  if (support::readFile(statusOut).value_or("") != "没有检测到本地修改。\n") {
    die("status found something to send");
  }
  bench::printRow("status, 20000 x 4 KiB", fmt("%.3f s", status20k.seconds),
                  fmt("%.3f s push, nothing to send", push20k.seconds),
                  status20k.seconds / push20k.seconds, "<= 1.10");
  removeTree(small);

  // 200,000 files: time against ten and a half times the 20,000 figure, and memory.
  const std::string big = makeRoot("big", 200'000, 4096);
  const RunResult push200k = best(3, [&] { return noopPush(big); });
  bench::printRow("push, nothing to send, 200000 x 4 KiB", fmt("%.3f s", push200k.seconds),
                  fmt("%.3f s = 10.5 x the 20000 push", 10.5 * push20k.seconds),
                  push200k.seconds / (10.5 * push20k.seconds), "<= 1.00");
  bench::printRow("peak RSS, push 200000 x 4 KiB", fmt("%.1f MiB", push200k.peakMiB), "80 MiB",
                  push200k.peakMiB / 80.0, "<= 1.00");
  const double perFile = (push200k.peakMiB - push20k.peakMiB) * 1024 * 1024 / 180'000;
  bench::printRow("memory per file, push 200000 vs 20000", fmt("%.0f B", perFile), "300 B",
                  perFile / 300.0, "<= 1.00");
  removeTree(big);

  // 16 x 64 MiB with no stat cache: every byte is hashed, on every core.
  const std::string large = makeRoot("large", 16, 64u << 20);
  std::vector<std::string> dgst = {"openssl", "dgst", "-sha256"};
  for (int i = 0; i < 16; ++i) {
    dgst.push_back("pycodes/d0/f" + std::to_string(i) + ".py");
  }
  const RunResult openssl = best(3, [&] { return run(dgst, large); });
  const RunResult cold = best(3, [&] {
    fs::remove(large + "/.quorvane/stat_cache");
    return noopPush(large);
  });
  const double gib = 16.0 * 64 / 1024;
  bench::printRow("hashing, push 16 x 64 MiB, no stat cache", fmt("%.2f GiB/s", gib / cold.seconds),
                  fmt("%.2f GiB/s one openssl dgst -sha256", gib / openssl.seconds),
                  openssl.seconds / cold.seconds, ">= 1.60");

  removeTree(base);
  return 0;
}
