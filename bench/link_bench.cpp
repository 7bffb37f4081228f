// Benchmarks of the built quorvane binary over emulated wide-area links (the loopback link
// proxy in front of the devserver binary), printed as rows of the benchmark table. Each figure
// is measured in the same run as its anchor:
//   - push and init of 400 files of 4 KiB at 20 ms and 50 ms round trip, against one
//     `curl --parallel --parallel-max 50` process making the same requests with the same
//     headers, and against the floor of 400 sequential round trips;
//   - the same over nghttpx (TLS, HTTP/2 offered), with the TCP connections the command opened;
//   - peak RSS of push and of pull of one 768 MiB file on loopback, against curl doing the same;
//   - a push of one 40 MiB file over a 1 MiB/s link (10 ms one way), against curl's upload;
//   - a pull with nothing changed of 200 files of 1 MiB over that link, asking with the tags the
//     platform sent with the last download, against the same pull without them (every file
//     sent again, as before the tool kept them).
// Usage: link_bench QUORVANE DEVSERVER [--quick|--large-only|--no-change-only]
//   --quick: smaller large files, for trying it out; --large-only: only the large-file rows;
//   --no-change-only: only the no-change pull.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "net/url.hpp"
#include "support/fs.hpp"
#include "testing/devserver_process.hpp"
#include "testing/link_proxy.hpp"
#include "testing/tls_front_end.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::die;
using bench::fmt;
using bench::writeFile;

constexpr int kSmallFiles = 400;
constexpr std::size_t kSmallSize = 4096;

std::string quorvaneBin, devserverBin, base, home, pathEnv;

struct Outcome {
  double seconds = 0;
  bool ok = false;
  std::string errTail;  // the last line of standard error
  long peakKiB = 0;     // with measureRss
};

// Runs argv in `cwd` with HOME and PATH set for the tool; with `measureRss` under
// /usr/bin/time -f %M. Standard output goes to `out`, standard error to a file whose last line
// is kept.
Outcome run(std::vector<std::string> args, const std::string& cwd = "", bool measureRss = false,
            const std::vector<std::string>& extraEnv = {}, const std::string& out = "/dev/null") {
  std::vector<std::string> env = {"HOME=" + home, "PATH=" + pathEnv, "QUORVANE_NO_UPDATE_CHECK=1"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const std::string rssFile = base + "/rss.txt";
  if (measureRss) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rssFile});
  const std::string errFile = base + "/stderr.txt";
  auto r = bench::spawnTimed(args, cwd, env, out, errFile);
  Outcome o;
  o.seconds = r.seconds;
  o.ok = r.ok();
  std::string err = support::readFile(errFile).value_or("");
  while (!err.empty() && err.back() == '\n') err.pop_back();
  o.errTail = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
  if (measureRss) {
    // After a failure, time writes "Command exited with non-zero status N" first.
    std::string rss = support::readFile(rssFile).value_or("0");
    while (!rss.empty() && rss.back() == '\n') rss.pop_back();
    o.peakKiB =
        std::atol(rss.c_str() + (rss.rfind('\n') == std::string::npos ? 0 : rss.rfind('\n') + 1));
  }
  return o;
}

// Throws unless the run succeeded (main reports it after the servers started here are
// stopped); returns its time.
double must(const Outcome& o, const std::string& what) {
  if (!o.ok) throw std::runtime_error(what + " failed: " + o.errTail);
  return o.seconds;
}

// A curl config line value in double quotes.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) q += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
  return q + "\"";
}

std::string rel(int i) {
  return "pycodes/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".py";
}

void writeConfig(const std::string& root, const std::string& url, const std::string& key) {
  writeFile(root + "/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                 url + "\",\n  \"api_key\": \"" + key + "\"\n}");
  fs::permissions(root + "/.quorvane/config.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

// The uploads and downloads of the small files as curl configs, with the tool's headers.
struct CurlConfigs {
  std::string up, down;
};

// Every transfer's section carries all its options: "next" resets them.
CurlConfigs writeCurlConfigs(const std::string& name, const std::string& url,
                             const std::string& key, const std::string& ws,
                             const std::string& downDir, const std::string& cert) {
  std::string common =
      "silent\nshow-error\nfail\ncompressed\nheader = " + quoted("Authorization: ApiKey " + key) +
      "\nheader = " + quoted("X-Workspace-Id: " + ws) + "\n";
  if (!cert.empty()) common += "cacert = " + quoted(cert) + "\n";
  std::ofstream up(base + "/" + name + "-up.curl");
  std::ofstream down(base + "/" + name + "-down.curl");
  for (int i = 0; i < kSmallFiles; ++i) {
    if (i > 0) up << "next\n", down << "next\n";
    up << common << "output = \"/dev/null\"\nurl = " << quoted(url + "/storage/upload") << "\n"
       << "form = " << quoted("file=@" + base + "/small/" + rel(i)) << "\n"
       << "form = " << quoted("filename=/models/" + rel(i)) << "\n";
    down << common << "create-dirs\nurl = "
         << quoted(url + "/storage/download?filename=" + net::queryEscape("/models/" + rel(i)))
         << "\noutput = " << quoted(downDir + "/" + rel(i)) << "\n";
  }
  return {base + "/" + name + "-up.curl", base + "/" + name + "-down.curl"};
}

struct Server {
  testing::DevServerProcess process;
  std::string key;
};

// A new workspace on the devserver; returns its ID.
std::string newWorkspace(const std::string& name) {
  const std::string idFile = base + "/ws-id";
  must(run({devserverBin, "--data", base + "/data", "workspace", "add", name}, "", false, {},
           idFile),
       "workspace add");
  std::string id = support::readFile(idFile).value_or("");
  return id.substr(0, id.find('\n'));
}

// How a run of ours went, for the "ours" column.
std::string outcomeText(const Outcome& o, const std::string& figure) {
  if (o.ok) return figure;
  return fmt("failed after %.1f s", o.seconds) + (o.peakKiB > 0 ? ", peak " + figure : "") + " (" +
         o.errTail + ")";
}

// What push's look at the platform costs, against push --force in the same run: every file
// changed (three listings and one download per file before the uploads), and as many new files
// (the listings only). Checked and forced pushes alternate, each on changes of its own.
void checkRows(const std::string& label, const std::string& up, const std::string& rttText,
               const std::vector<std::string>& env) {
  auto changeAll = [&](int round) {
    for (int i = 0; i < kSmallFiles; ++i) {
      writeFile(up + "/" + rel(i), bench::pseudoRandom(kSmallSize, 1000 + round * kSmallFiles + i));
    }
  };
  auto addNew = [&](const std::string& dir) {
    for (int i = 0; i < kSmallFiles; ++i) {
      writeFile(up + "/pycodes/" + dir + "/" + std::to_string(i) + ".py",
                bench::pseudoRandom(kSmallSize, 5000 + i));
    }
  };
  double checked = 0, forced = 0;
  for (int round = 0; round < 2; ++round) {
    changeAll(2 * round);
    checked += must(run({quorvaneBin, "push"}, up, false, env), "checked push");
    changeAll(2 * round + 1);
    forced += must(run({quorvaneBin, "push", "--force"}, up, false, env), "forced push");
  }
  bench::printRow(
      "push check, " + std::to_string(kSmallFiles) + " changed x 4 KiB, " + rttText + label,
      fmt("%.2f s", checked / 2), fmt("%.2f s push --force", forced / 2), checked / forced,
      "<= 1.30 x --force");
  addNew("new-a");
  const double checkedNew = must(run({quorvaneBin, "push"}, up, false, env), "checked push");
  addNew("new-b");
  const double forcedNew =
      must(run({quorvaneBin, "push", "--force"}, up, false, env), "forced push");
  bench::printRow("push check, " + std::to_string(kSmallFiles) + " new x 4 KiB, " + rttText + label,
                  fmt("%.2f s", checkedNew), fmt("%.2f s push --force", forcedNew),
                  checkedNew / forcedNew, "<= 1.10 x --force");
}

// Push and init of the small files through `proxy`, ours against parallel curl and the floor.
void smallFileRows(const std::string& label, Server& server, const std::string& url,
                   testing::LinkProxy& proxy, std::chrono::milliseconds oneWay,
                   const std::string& curlCert) {
  const double rtt = 2.0 * static_cast<double>(oneWay.count()) / 1000.0;
  const double floor = kSmallFiles * rtt;
  const std::string tag = (curlCert.empty() ? "plain-" : "tls-") + std::to_string(oneWay.count());
  const std::string root = base + "/" + tag;
  fs::remove_all(root);
  fs::create_directories(root);
  // A workspace of its own, so the first init finds it empty and the second brings exactly
  // what this row pushed.
  const std::string ws = newWorkspace(tag);
  writeConfig(home, url, server.key);
  std::vector<std::string> env;
  if (!curlCert.empty()) env.push_back("SSL_CERT_FILE=" + curlCert);
  must(run({quorvaneBin, "init", ws, "up"}, root, false, env), tag + " init");
  fs::copy(base + "/small/pycodes", root + "/up/pycodes", fs::copy_options::recursive);
  auto cfg = writeCurlConfigs(tag, url, server.key, ws, root + "/curl-down", curlCert);
  const std::vector<std::string> curl{"curl", "-sS", "--parallel", "--parallel-max", "50"};
  const std::string rttText = fmt("%.0f ms RTT", rtt * 1000);

  // Push: the tool first, then curl making the same uploads.
  int before = proxy.connections();
  Outcome ours = run({quorvaneBin, "push"}, root + "/up", false, env);
  const int oursConns = proxy.connections() - before;
  auto curlUp = curl;
  curlUp.insert(curlUp.end(), {"-K", cfg.up});
  const double curlUpTime = must(run(curlUp), tag + " curl uploads");
  std::string oursText = outcomeText(ours, fmt("%.2f s", ours.seconds));
  if (!curlCert.empty()) oursText += ", " + std::to_string(oursConns) + " conn";
  const std::string goal = curlCert.empty() ? "<= 1.00 x curl" : "<= 1.00 x curl, 1 conn";
  bench::printRow("push " + std::to_string(kSmallFiles) + " x 4 KiB, " + rttText + label, oursText,
                  fmt("%.2f s curl --parallel 50", curlUpTime) + fmt("; floor %.2f s", floor),
                  ours.seconds / curlUpTime, goal);

  // Init of the same files into a fresh root, then curl making the same downloads.
  before = proxy.connections();
  ours = run({quorvaneBin, "init", ws, "down"}, root, false, env);
  const int initConns = proxy.connections() - before;
  if (ours.ok && support::readFile(root + "/down/" + rel(kSmallFiles - 1)).value_or("") !=
                     support::readFile(base + "/small/" + rel(kSmallFiles - 1)).value_or("-"))
    throw std::runtime_error(tag + " init did not bring the files");
  auto curlDown = curl;
  curlDown.insert(curlDown.end(), {"-K", cfg.down});
  const double curlDownTime = must(run(curlDown), tag + " curl downloads");
  oursText = outcomeText(ours, fmt("%.2f s", ours.seconds));
  if (!curlCert.empty()) oursText += ", " + std::to_string(initConns) + " conn";
  bench::printRow("init " + std::to_string(kSmallFiles) + " x 4 KiB, " + rttText + label, oursText,
                  fmt("%.2f s curl --parallel 50", curlDownTime) + fmt("; floor %.2f s", floor),
                  ours.seconds / curlDownTime, goal);
  if (!curlCert.empty()) checkRows(label, root + "/up", rttText, env);
  fs::remove_all(root);
}

std::string mib(long kib) { return fmt("%.1f MiB", static_cast<double>(kib) / 1024.0); }

// A pull with nothing changed of 200 files of 1 MiB (20 with --quick) over a 1 MiB/s link with
// 10 ms one way: with the tags of the last download, and with the record of tags removed, so
// that every file comes whole again (as before the tool kept them).
void noChangePullRow(Server& server, int devPort, bool quick) {
  const int count = quick ? 20 : 200;
  const std::string url = server.process.url();
  writeConfig(home, url, server.key);
  const std::string ws = newWorkspace("nochange");
  const std::string root = base + "/nochange";
  fs::create_directories(root);
  must(run({quorvaneBin, "init", ws, "up"}, root), "init for the no-change pull");
  for (int i = 0; i < count; ++i) {
    writeFile(root + "/up/pycodes/m" + std::to_string(i) + ".bin",
              bench::pseudoRandom(1u << 20, 100 + static_cast<std::uint64_t>(i)));
  }
  must(run({quorvaneBin, "push"}, root + "/up"), "push for the no-change pull");
  must(run({quorvaneBin, "init", ws, "down"}, root), "init for the no-change pull");
  testing::LinkProxy proxy({.targetPort = devPort,
                            .delay = std::chrono::milliseconds(10),
                            .rateBytesPerSecond = 1u << 20});
  writeConfig(home, proxy.url(), server.key);
  Outcome ours = run({quorvaneBin, "pull"}, root + "/down");
  fs::remove(root + "/down/.quorvane/download_tags.json");
  const double whole = must(run({quorvaneBin, "pull"}, root + "/down"), "pull without tags");
  bench::printRow("no-change pull of " + std::to_string(count) + " files of 1 MiB, 1 MiB/s link",
                  outcomeText(ours, fmt("%.2f s", ours.seconds)), fmt("%.1f s without tags", whole),
                  ours.seconds / whole, "no file sent again");
  fs::remove_all(root);
}

void measure(bool quick, bool largeOnly, bool noChangeOnly) {
  const std::size_t bigSize = quick ? (64u << 20) : (768u << 20);
  const std::size_t slowSize = quick ? (4u << 20) : (40u << 20);
  Server server{{devserverBin,
                 base + "/data",
                 base + "/server.log",
                 {"--max-upload-bytes", std::to_string(bigSize + (1u << 20))}},
                {}};
  server.key = testing::devServerApiKey(devserverBin, base + "/data");
  const int devPort = server.process.port();
  if (noChangeOnly) {
    noChangePullRow(server, devPort, quick);
    server.process.stop();
    return;
  }

  // Plain HTTP through the link proxy at 20 and 50 ms round trip.
  for (auto oneWay : {std::chrono::milliseconds(10), std::chrono::milliseconds(25)}) {
    if (largeOnly) break;
    testing::LinkProxy proxy({.targetPort = devPort, .delay = oneWay});
    smallFileRows("", server, proxy.url(), proxy, oneWay, "");
  }

  // TLS and HTTP/2: nghttpx in front of the devserver, the link proxy in front of nghttpx.
  {
    fs::create_directories(base + "/tls");
    testing::TlsFrontEnd front(devPort, base + "/tls");
    for (auto oneWay : {std::chrono::milliseconds(10), std::chrono::milliseconds(25)}) {
      if (largeOnly) break;
      testing::LinkProxy proxy({.targetPort = front.port(), .delay = oneWay});
      smallFileRows(", TLS h2", server, proxy.httpsUrl(), proxy, oneWay, front.certFile());
    }
  }

  const std::string url = server.process.url();
  const std::string auth = "Authorization: ApiKey " + server.key;
  std::string ws = newWorkspace("big");
  std::string wsHeader = "X-Workspace-Id: " + ws;

  // Peak RSS of push and pull of one big file on loopback, against curl doing the same.
  {
    writeConfig(home, url, server.key);
    const std::string root = base + "/big";
    fs::create_directories(root);
    must(run({quorvaneBin, "init", ws, "up"}, root), "init for the big file");
    must(run({quorvaneBin, "init", ws, "down"}, root), "init for the big file");
    fs::create_directories(root + "/up/pycodes");
    {
      std::ofstream out(root + "/up/pycodes/big.bin", std::ios::binary);
      const std::string block = bench::pseudoRandom(1u << 20, 7);
      for (std::size_t n = 0; n < bigSize; n += block.size()) out.write(block.data(), block.size());
      if (!out) throw std::runtime_error("cannot write the big file");
    }
    const std::string label = std::to_string(bigSize >> 20) + " MiB";
    Outcome ours = run({quorvaneBin, "push"}, root + "/up", true);
    Outcome curl = run({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", auth, "-H", wsHeader,
                        "-F", "file=@" + root + "/up/pycodes/big.bin", "-F",
                        "filename=/models/pycodes/big.bin", url + "/storage/upload"},
                       "", true);
    must(curl, "curl upload of the big file");
    bench::printRow("peak RSS, push of one " + label + " file",
                    outcomeText(ours, mib(ours.peakKiB)), mib(curl.peakKiB) + " curl upload",
                    static_cast<double>(ours.peakKiB) / static_cast<double>(curl.peakKiB),
                    "<= 48 MiB");
    ours = run({quorvaneBin, "pull"}, root + "/down", true);
    curl = run({"curl", "-sS", "--fail", "-o", root + "/curl.bin", "-H", auth, "-H", wsHeader,
                url + "/storage/download?filename=%2Fmodels%2Fpycodes%2Fbig.bin"},
               "", true);
    must(curl, "curl download of the big file");
    bench::printRow("peak RSS, pull of one " + label + " file",
                    outcomeText(ours, mib(ours.peakKiB)), mib(curl.peakKiB) + " curl download",
                    static_cast<double>(ours.peakKiB) / static_cast<double>(curl.peakKiB),
                    "<= 48 MiB");
    fs::remove_all(root);
  }

  // A 40 MiB push over a 1 MiB/s link with 10 ms one way, against curl's upload over it.
  {
    testing::LinkProxy proxy({.targetPort = devPort,
                              .delay = std::chrono::milliseconds(10),
                              .rateBytesPerSecond = 1u << 20});
    writeConfig(home, proxy.url(), server.key);
    ws = newWorkspace("slow");
    wsHeader = "X-Workspace-Id: " + ws;
    const std::string root = base + "/slow";
    fs::create_directories(root);
    must(run({quorvaneBin, "init", ws, "up"}, root), "init for the slow push");
    writeFile(root + "/up/pycodes/slow.bin", bench::pseudoRandom(slowSize, 11));
    Outcome ours = run({quorvaneBin, "push"}, root + "/up");
    const double curlTime =
        must(run({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", auth, "-H", wsHeader, "-F",
                  "file=@" + root + "/up/pycodes/slow.bin", "-F",
                  "filename=/models/pycodes/slow.bin", proxy.url() + "/storage/upload"}),
             "curl upload over the slow link");
    const std::string label = std::to_string(slowSize >> 20) + " MiB";
    bench::printRow("push of one " + label + " file, 1 MiB/s link",
                    outcomeText(ours, fmt("%.1f s", ours.seconds)),
                    fmt("%.1f s curl upload", curlTime), ours.seconds / curlTime, "completes");
    fs::remove_all(root);
  }

  noChangePullRow(server, devPort, quick);

  server.process.stop();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: link_bench QUORVANE DEVSERVER [--quick|--large-only|--no-change-only]";
  if (argc < 3 || argc > 4) die(kUsage);
  const std::string mode = argc == 4 ? argv[3] : "";
  if (!mode.empty() && mode != "--quick" && mode != "--large-only" && mode != "--no-change-only")
    die(kUsage);
  quorvaneBin = fs::absolute(argv[1]).string();
  devserverBin = fs::absolute(argv[2]).string();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/link-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  base = tmpl;
  home = base + "/home";
  const char* path = std::getenv("PATH");
  pathEnv = std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "");
  for (int i = 0; i < kSmallFiles; ++i)
    writeFile(base + "/small/" + rel(i),
              bench::pseudoRandom(kSmallSize, static_cast<std::uint64_t>(i)));

  try {
    measure(mode == "--quick", mode == "--large-only", mode == "--no-change-only");
  } catch (const std::exception& e) {
    fs::remove_all(base);
    die(e.what());
  }
  fs::remove_all(base);
  return 0;
}
