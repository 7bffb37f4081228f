// Measures the workspace snapshot against the usual command-line tools on trees it builds
// itself in a temporary directory, and prints one row of the benchmark table per goal:
//   (a) 20,000 files of 4 KiB in 100 directories vs find | sort | xargs sha256sum (goal: ratio
//       of wall times at most 0.50);
//   (b) 1 GiB in 16 files of 64 MiB, page cache warm, vs openssl dgst -sha256 (goal: throughput
//       ratio at least 0.85);
//   (c) peak RSS of a snapshot of a 1 GiB file vs a 1 KiB file (goal: ratio about 1);
//   (d) reading a stored state of 200,000 entries in the form the tool writes vs the same
//       state with one more line end, which only the general JSON reader takes (goal: the
//       line reader for the tool's own form pays for itself, ratio at most 0.50).
// Each timing is the best of several runs after one warm-up run.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

extern char** environ;

namespace {

using namespace quorvane;

support::SystemClock wallClock;
using Clock = std::chrono::steady_clock;
using bench::bestSeconds;
using bench::die;
using bench::fmt;
using bench::pseudoRandom;
using bench::writeFile;

std::size_t snapshotOnce(const std::string& root) {
  auto snap = workspace::snapshotWorkspace(root, workspace::loadIgnoreMatcher(root), wallClock);
  if (!snap) die(snap.error().message());
  return snap->size();
}

// Runs argv and waits for it to succeed.
void runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + args[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(args[0] + " failed");
  }
}

void shell(const std::string& cmd) { runChild({"/bin/sh", "-c", cmd}); }

// Peak resident set (KiB) of a fresh process that snapshots `root`, as the process itself
// reports it: the rusage of a spawned child also counts the parent's high-water mark.
long peakRssOfSnapshot(const std::string& self, const std::string& root) {
  FILE* p = popen(("'" + self + "' --snapshot '" + root + "'").c_str(), "r");
  if (p == nullptr) die("cannot start " + self);
  long kib = 0;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = 0;
  if (pclose(p) != 0 || kib == 0) die("snapshot child failed");
  return kib;
}

void line(const char* name, const std::string& figure, const std::string& anchor, double ratio,
          const char* goal) {
  bench::printRow(name, figure, anchor, ratio, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode for the memory figure: snapshot one root and exit.
  if (argc == 3 && std::string(argv[1]) == "--snapshot") {
    snapshotOnce(argv[2]);
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("VmHWM:")) std::printf("%ld\n", std::stol(l.substr(6)));
    }
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapshot-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  const std::string base = tmpl;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // (a) many small files.
  const std::string small = base + "/small";
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 200; ++f) {
      writeFile(small + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".py",
                pseudoRandom(4096, static_cast<std::uint64_t>(d * 1000 + f)));
    }
  }
  double ours = bestSeconds(5, [&] {
    if (snapshotOnce(small) != 20000) die("wrong file count");
  });
  double theirs = bestSeconds(5, [&] {
    shell("cd '" + small + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null");
  });
  line("snapshot 20000 x 4 KiB", fmt("%.3f s", ours),
       fmt("%.3f s find|sort|xargs sha256sum", theirs), ours / theirs, "<= 0.50");
  std::filesystem::remove_all(small);

  // (b) large files, page cache warm.
  const std::string large = base + "/large";
  std::string chunk = pseudoRandom(64u << 20, 42);
  std::string files;
  for (int i = 0; i < 16; ++i) {
    chunk[0] = static_cast<char>(i);
    std::string p = large + "/f" + std::to_string(i) + ".bin";
    writeFile(p, chunk);
    files += " '" + p + "'";
  }
  chunk = std::string();
  const double gib = 1.0;
  ours = bestSeconds(5, [&] {
    if (snapshotOnce(large) != 16) die("wrong file count");
  });
  theirs = bestSeconds(5, [&] { shell("openssl dgst -sha256" + files + " >/dev/null"); });
  line("snapshot 16 x 64 MiB, warm", fmt("%.2f GiB/s", gib / ours),
       fmt("%.2f GiB/s openssl dgst -sha256", gib / theirs), theirs / ours, ">= 0.85 (throughput)");

  // (c) peak memory does not grow with the file size: the 16 files become one 1 GiB file.
  const std::string one = base + "/one";
  const std::string tiny = base + "/tiny";
  shell("mkdir -p '" + one + "' && cat" + files + " > '" + one + "/big.bin'");
  std::filesystem::remove_all(large);
  writeFile(tiny + "/small.bin", pseudoRandom(1024, 7));
  long rssBig = peakRssOfSnapshot(self, one);
  long rssSmall = peakRssOfSnapshot(self, tiny);
  line("snapshot peak RSS, 1 GiB file", fmt("%.0f KiB", static_cast<double>(rssBig)),
       fmt("%.0f KiB with a 1 KiB file", static_cast<double>(rssSmall)),
       static_cast<double>(rssBig) / static_cast<double>(rssSmall), "~1.00");

  // (d) the stored state, in the tool's own form and in another one.
  const std::string stateRoot = base + "/state";
  workspace::SnapshotBuilder entries;
  for (int i = 0; i < 200000; ++i) {
    const std::string rel =
        "d" + std::to_string(i / 200) + "/pycodes/module_" + std::to_string(i) + ".py";
    entries.add(rel, std::string_view(workspace::hashBytes(rel)));
  }
  workspace::FileState state{
      .Version = "1.0", .LastSyncTime = 1700000000, .Files = std::move(entries).take()};
  const std::string text = workspace::encodeFileState(state);
  auto loadState = [&] {
    auto loaded = workspace::loadFileState(stateRoot);
    if (!loaded || loaded->Files.size() != 200000) die("cannot read the stored state");
  };
  writeFile(workspace::workspaceStatePath(stateRoot), text);
  ours = bestSeconds(5, loadState);
  writeFile(workspace::workspaceStatePath(stateRoot), text + "\n");
  theirs = bestSeconds(5, loadState);
  line("stored state, 200000 entries", fmt("%.3f s", ours),
       fmt("%.3f s general JSON reader", theirs), ours / theirs, "<= 0.50");

  std::filesystem::remove_all(base);
  return 0;
}
