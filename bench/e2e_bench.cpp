// End-to-end benchmarks of the built quorvane binary against the devserver binary on loopback,
// printed as rows of the benchmark table (transfers best of three runs, alternating with the
// anchor):
//   - push of 2,000 new files of 1 KiB vs one curl process making the same 2,000 multipart
//     uploads over one keep-alive connection (curl -K with --next between requests);
//   - pull of those 2,000 files into a fresh workspace root vs one curl process downloading them
//     into files;
//   - init of those 2,000 files (every file durable) vs one `curl --parallel --parallel-max 8`
//     process downloading them with no flush;
//   - pull of the 2,000 files where every local file differs (backed up and replaced) vs the
//     same pull with flushing turned off (eatmydata), and the same with one flush per file;
//   - push with nothing to send on that root vs find | sort | xargs sha256sum of the same files;
//   - start-up time of `quorvane version` vs /bin/true, best of 50 runs each.
// Usage: e2e_bench QUORVANE DEVSERVER
#include <fcntl.h>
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
#include "net/url.hpp"
#include "support/fs.hpp"
#include "testing/devserver_process.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 2000;

using bench::die;
using bench::writeFile;

std::string quorvaneBin, devserverBin, base, home, pathEnv;

// Runs argv in `cwd` with HOME and PATH set for the tool, output to `out` (a file), and returns
// the wall time in seconds; dies when it does not exit with status 0.
double run(const std::vector<std::string>& args, const std::string& cwd = "",
           const std::string& out = "/dev/null", const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env{"HOME=" + home, "PATH=" + pathEnv, "QUORVANE_NO_UPDATE_CHECK=1"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto r = bench::spawnTimed(args, cwd, env, out);
  if (!r.ok()) die(args[0] + " " + args[1] + " failed");
  return r.seconds;
}

double best(int runs, const std::function<double()>& fn) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) b = std::min(b, fn());
  return b;
}

std::string readFile(const std::string& path) { return support::readFile(path).value_or(""); }

std::string pseudoRandomText(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

std::string rel(int i) {
  return "pycodes/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".py";
}

// A curl config line value in double quotes.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) q += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
  return q + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: e2e_bench QUORVANE DEVSERVER");
  quorvaneBin = fs::absolute(argv[1]).string();
  devserverBin = fs::absolute(argv[2]).string();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/e2e-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  base = tmpl;
  home = base + "/home";
  const char* path = std::getenv("PATH");
  pathEnv = std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "");

  // A second workspace takes the curl uploads, so both sides write the same rows on the server.
  const std::string data = base + "/data";
  run({devserverBin, "--data", data, "workspace", "add", "anchor"}, "", base + "/anchor-id");
  std::string anchorWs = readFile(base + "/anchor-id");
  anchorWs = anchorWs.substr(0, anchorWs.find('\n'));
  testing::DevServerProcess server(devserverBin, data, base + "/server.log");
  const std::string key = testing::devServerApiKey(devserverBin, data);
  const std::string ws = server.defaultWorkspace();
  writeFile(home + "/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                 server.url() + "\",\n  \"api_key\": \"" + key +
                                                 "\"\n}");
  run({quorvaneBin, "init", ws, "up"}, base);
  run({quorvaneBin, "init", ws, "down"}, base);
  for (int i = 0; i < kFiles; ++i) {
    writeFile(base + "/up/" + rel(i), pseudoRandomText(1024, static_cast<std::uint64_t>(i)));
  }
  // curl sends what the tool sends: uploads and downloads ask for no compressed answer.
  const std::string headers = "header = " + quoted("Authorization: ApiKey " + key) + "\n";

  // Push of 2,000 files vs the same uploads by one curl process.
  {
    std::ofstream cfg(base + "/up.curl");
    for (int i = 0; i < kFiles; ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "silent\nfail\noutput = \"/dev/null\"\n"
          << headers << "header = " << quoted("X-Workspace-Id: " + anchorWs) << "\n"
          << "url = " << quoted(server.url() + "/storage/upload") << "\n"
          << "form = " << quoted("file=@" + base + "/up/" + rel(i)) << "\n"
          << "form = " << quoted("filename=/models/" + rel(i)) << "\n";
    }
  }
  // Best of three, alternating; without its state file the root uploads everything again.
  double curlUp = 1e30, oursUp = 1e30;
  for (int round = 0; round < 3; ++round) {
    curlUp = std::min(curlUp, run({"curl", "-K", base + "/up.curl"}));
    fs::remove(base + "/up/.quorvane/file_state.json");
    oursUp = std::min(oursUp, run({quorvaneBin, "push"}, base + "/up"));
  }
  bench::printRow("push 2000 x 1 KiB via devserver", bench::fmt("%.2f s", oursUp),
                  bench::fmt("%.2f s one curl -K process", curlUp), oursUp / curlUp, "<= 1.30");

  // Pull of the 2,000 files into the empty root vs the same downloads by one curl process.
  {
    std::ofstream cfg(base + "/down.curl");
    cfg << "silent\nfail\ncreate-dirs\n"
        << headers << "header = " << quoted("X-Workspace-Id: " + ws) << "\n";
    for (int i = 0; i < kFiles; ++i) {
      cfg << "url = "
          << quoted(server.url() +
                    "/storage/download?filename=" + net::queryEscape("/models/" + rel(i)))
          << "\noutput = " << quoted(base + "/curl-down/" + rel(i)) << "\n";
    }
  }
  // Best of three, alternating; each pull starts from a root without files or state.
  double curlDown = 1e30, oursDown = 1e30;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(base + "/curl-down");
    curlDown = std::min(curlDown, run({"curl", "-K", base + "/down.curl"}));
    fs::remove_all(base + "/down/pycodes");
    fs::remove(base + "/down/.quorvane/file_state.json");
    oursDown = std::min(oursDown, run({quorvaneBin, "pull"}, base + "/down"));
  }
  if (readFile(base + "/down/" + rel(kFiles - 1)) != readFile(base + "/up/" + rel(kFiles - 1))) {
    die("pull did not bring the files");
  }
  bench::printRow("pull 2000 x 1 KiB via devserver", bench::fmt("%.2f s", oursDown),
                  bench::fmt("%.2f s one curl -K process", curlDown), oursDown / curlDown,
                  "<= 1.30");

  // Durable init of the 2,000 files vs curl with 8 transfers at once writing them unflushed.
  double curlInit = 1e30, oursInit = 1e30;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(base + "/curl-down");
    curlInit = std::min(curlInit, run({"curl", "-s", "--parallel", "--parallel-max", "8", "-K",
                                       base + "/down.curl"}));
    fs::remove_all(base + "/fresh");
    oursInit = std::min(oursInit, run({quorvaneBin, "init", ws, "fresh"}, base));
  }
  if (readFile(base + "/fresh/" + rel(kFiles - 1)) != readFile(base + "/up/" + rel(kFiles - 1))) {
    die("init did not bring the files");
  }
  fs::remove_all(base + "/fresh");
  bench::printRow("init 2000 x 1 KiB, durable", bench::fmt("%.2f s", oursInit),
                  bench::fmt("%.2f s curl --parallel 8, no flush", curlInit), oursInit / curlInit,
                  "<= 1.20");

  // Pull where every local file differs from the platform's: each is backed up and replaced.
  // The same pull with every flush turned off (eatmydata) is the anchor.
  auto pullReplacing = [&](const std::vector<std::string>& prefix,
                           const std::vector<std::string>& env) {
    fs::remove_all(base + "/down/pycodes");
    for (int i = 0; i < kFiles; ++i) writeFile(base + "/down/" + rel(i), "local " + rel(i));
    std::vector<std::string> args = prefix;
    args.push_back(quorvaneBin);
    args.push_back("pull");
    return run(args, base + "/down", "/dev/null", env);
  };
  double pullFlushed = 1e30, pullUnflushed = 1e30, pullEach = 1e30;
  for (int round = 0; round < 3; ++round) {
    pullUnflushed = std::min(pullUnflushed, pullReplacing({"eatmydata"}, {}));
    pullFlushed = std::min(pullFlushed, pullReplacing({}, {}));
    pullEach = std::min(pullEach, pullReplacing({}, {"QUORVANE_FLUSH=each"}));
  }
  if (!fs::exists(base + "/down/" + rel(kFiles - 1) + ".local.bak")) die("pull made no backup");
  bench::printRow("pull 2000 x 1 KiB, every file replaced", bench::fmt("%.2f s", pullFlushed),
                  bench::fmt("%.2f s same pull, flushes off", pullUnflushed),
                  pullFlushed / pullUnflushed, "<= 1.20");
  bench::printRow("  the same, one flush per file", bench::fmt("%.2f s", pullEach),
                  bench::fmt("%.2f s same pull, flushes off", pullUnflushed),
                  pullEach / pullUnflushed, "(per-file mode)");

  // Push with nothing to send, as a whole process (start-up included): the snapshot of 2,000
  // files against the stored state must cost no more than hashing them with coreutils. The
  // in-process comparison with a bare snapshot is push_bench's row (a).
  const std::string pushOut = base + "/noop.out";
  const double oursNoop = best(5, [&] {
    return run({quorvaneBin, "push"}, base + "/up", pushOut);
  });
  if (readFile(pushOut) != "没有检测到本地修改。\n") die("push had something to send");
  const double hashNoop = best(5, [&] {
    return run({"/bin/sh", "-c", "find pycodes -type f -print0 | sort -z | xargs -0 sha256sum"},
               base + "/up");
  });
  bench::printRow("push, nothing to send, 2000 files", bench::fmt("%.1f ms", oursNoop * 1000),
                  bench::fmt("%.1f ms find|sort|xargs sha256sum", hashNoop * 1000),
                  oursNoop / hashNoop, "<= 1.00");

  // Start-up: the whole process life of `quorvane version`.
  const double oursStart = best(50, [&] { return run({quorvaneBin, "version"}); });
  const double trueStart = best(50, [&] { return run({"/bin/true", "x"}); });
  bench::printRow("start-up, quorvane version", bench::fmt("%.2f ms", oursStart * 1000),
                  bench::fmt("%.2f ms /bin/true", trueStart * 1000), oursStart / trueStart,
                  "<= 1.50");

  server.stop();
  fs::remove_all(base);
  return 0;
}
