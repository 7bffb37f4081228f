// Benchmarks of the platform client, printed as rows of the benchmark table:
//  (a) 2,000 small downloads over one ApiClient against one curl process fetching the same
//      URLs over one keep-alive connection, and the number of TCP connections used;
//  (b) peak resident memory of a child process uploading a 256 MiB file.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "api/storage.hpp"
#include "bench_util.hpp"
#include "net/url.hpp"
#include "testing/fake_platform.hpp"
#include "testing/fakes.hpp"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Runs two benchmarks in turn and prints their results as table rows. The download part serves
// small files from an in-process fake platform and fetches them in three rounds, first through one
// client and then through curl, telling each side's requests apart by their position in the
// server's request log. The upload part writes a large temporary file and starts this same program
// again with --upload-child. That child uploads the file to a server in the parent and reports its
// memory as two numbers on standard output.
constexpr int kDownloads = 2000;
constexpr std::size_t kUploadBytes = 256u << 20;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts the distinct connection ids among the requests logged from index first onward, so earlier
// rounds don't count. If nothing was logged since then, the result is 0.
std::size_t connectionsFrom(const testing::FakePlatform& fake, std::size_t first) {
  auto reqs = fake.requests();
  std::set<int> seen;
  for (std::size_t i = first; i < reqs.size(); ++i) seen.insert(reqs[i].connection);
  return seen.size();
}

std::string fileName(int i) { return "/models/pycodes/pkg/mod" + std::to_string(i) + ".py"; }

// Peak resident set of this process in KiB (VmHWM).
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) drops the label; stol then skips the blanks before the number and stops at the
    // unit after it.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A platform client with the tool's limits and no proxies.
support::Result<api::ApiClient> benchClient(const config::Config& cfg) {
  // Static, so it outlives every client built here.
  static const quorvane::testing::MapEnv noEnv;
  net::HttpOptions options;
  options.connectTimeout = std::chrono::seconds(30);
  options.stallTimeout = std::chrono::seconds(30);
  return api::newAPIClient(cfg, "ws", std::move(options), noEnv);
}

// Returns 2 when no client can be made and 1 when the upload fails. Numbers reach standard output
// only after a successful upload, which is how the parent recognises success.
int uploadChild(const std::string& url, const std::string& path) {
  config::Config cfg;
  cfg.ServerURL = url;
  cfg.APIKey = "test-key";
  auto client = benchClient(cfg);
  if (!client) return 2;
  long before = peakRssKiB();
  auto r = api::uploadFile(*client, "/models/pycodes/big.bin", path);
  if (!r) {
    std::fprintf(stderr, "upload failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", before, peakRssKiB());
  return 0;
}

void benchDownloads() {
  testing::FakePlatform fake;
  for (int i = 0; i < kDownloads; ++i) {
    fake.putFile("ws", fileName(i), "print('module " + std::to_string(i) + "')\n");
  }
  auto client = benchClient(fake.config());
  if (!client) return;

  // curl: one process, one connection, the same URLs and headers.
  const std::string configPath = "/tmp/quorvane-api-bench-" + std::to_string(getpid()) + ".curl";
  {
    // The inner scope closes the stream, so the whole config is on disk before curl reads it.
    std::ofstream cfg(configPath);
    cfg << "silent\nheader = \"Authorization: ApiKey test-key\"\nheader = \"X-Workspace-Id: ws\"\n";
    for (int i = 0; i < kDownloads; ++i) {
      cfg << "url = \"" << fake.url()
          << "/storage/download?filename=" << net::queryEscape(fileName(i)) << "\"\n";
    }
  }
  const std::string curlCmd = "curl -K " + configPath + " > /dev/null";

  double best = 1e300, bestCurl = 1e300;
  std::size_t ourConnections = 0, curlConnections = 0;
  for (int round = 0; round < 3; ++round) {
    // The log length before the round is the index of the round's first request.
    std::size_t first = fake.requests().size();
    auto start = Clock::now();
    for (int i = 0; i < kDownloads; ++i) {
      auto body = api::downloadByFileName(*client, fileName(i));
      if (!body) {
        std::fprintf(stderr, "download failed: %s\n", body.error().message().c_str());
        return;
      }
    }
    best = std::min(best, msSince(start));
    // Keeps the worst round, so a single round that opened extra connections shows in the row.
    ourConnections = std::max(ourConnections, connectionsFrom(fake, first));

    first = fake.requests().size();
    start = Clock::now();
    // The curl time includes starting the shell and curl and reading the config.
    if (std::system(curlCmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return;
    }
    bestCurl = std::min(bestCurl, msSince(start));
    curlConnections = connectionsFrom(fake, first);
  }
  std::remove(configPath.c_str());

  bench::printRow("2000 downloads, one ApiClient", bench::fmt("%.0f ms", best),
                  bench::fmt("%.0f ms one curl -K process", bestCurl), best / bestCurl, "<= 1.30");
  bench::printRow(
      "TCP connections, 2000 downloads", std::to_string(ourConnections) + " connection(s)",
      std::to_string(curlConnections) + " connection(s) curl",
      static_cast<double>(ourConnections) / static_cast<double>(curlConnections), "= 1.00");
}

// The upload needs its own process because VmHWM never falls: measured here, it would include the
// download benchmark and the fake servers.
void benchUpload(const char* self) {
  const std::string path = "/tmp/quorvane-api-bench-" + std::to_string(getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'x');
    // 268,435,456 / 1,048,576 gives 256 blocks; a size that isn't a whole number of MiB would be
    // cut short.
    for (std::size_t i = 0; i < kUploadBytes / block.size(); ++i) out << block;
  }
  testing::RawHttpServer sink(
      [](const testing::WireRequest&) { return testing::Answer::json("{}"); });
  sink.keepBodies(false);
  const std::string cmd = std::string(self) + " --upload-child " + sink.url() + " " + path;
  FILE* child = popen(cmd.c_str(), "r");
  long before = -1, peak = -1;
  if (child != nullptr) {
    if (std::fscanf(child, "%ld %ld", &before, &peak) != 2) peak = -1;
    pclose(child);
  }
  std::remove(path.c_str());
  // Also catches a child that found no VmHWM line and printed -1.
  if (peak < 0) {
    std::fprintf(stderr, "upload child failed\n");
    return;
  }
  const double sizeMiB = static_cast<double>(kUploadBytes) / (1 << 20);
  // For 256 MiB this is 1.25 x 256 + 32 = 352 MiB, so a peak of 360,448 KiB gives a ratio of 1.00.
  const double anchorMiB = 1.25 * sizeMiB + 32;
  const double peakMiB = static_cast<double>(peak) / 1024;
  bench::printRow("upload 256 MiB, peak RSS", bench::fmt("%.1f MiB", peakMiB),
                  bench::fmt("%.1f MiB = 1.25 x size + 32 MiB", anchorMiB), peakMiB / anchorMiB,
                  "<= 1.00");
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before any benchmark starts, so the child only uploads and doesn't spawn children of
  // its own.
  if (argc == 4 && std::string(argv[1]) == "--upload-child") return uploadChild(argv[2], argv[3]);
  benchDownloads();
  benchUpload(argv[0]);
  return 0;
}
