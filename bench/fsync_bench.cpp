// The cost of writing files whole or not at all: 2,000 files of 1 KiB written through
// writeFileAtomic (hidden temporary file, fsync, rename), as a pull writes its downloads, against
// plain writes of the same files into the same directories (open, write, close; no fsync). The
// ratio is the price of a pull, push or init that never leaves a half-written file; there is no
// goal beyond showing it. Each timing is the best of three runs after one warm-up run, each run
// into a fresh tree.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "support/fs.hpp"

namespace {

using namespace quorvane;

constexpr int kFiles = 2000;
constexpr int kDirs = 20;

// The files of one run: 20 directories of 100 files each, made before the timing starts.
std::vector<std::string> prepare(const std::string& base, int run) {
  const std::string root = base + "/run" + std::to_string(run);
  std::vector<std::string> paths;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles / kDirs; ++f) paths.push_back(dir + "/f" + std::to_string(f));
  }
  return paths;
}

double timeWrites(const std::string& base, const std::string& data, bool atomic) {
  int run = 0;
  return bench::bestSeconds(3, [&] {
    const auto paths = prepare(base, run++);
    for (const auto& p : paths) {
      auto r = atomic ? support::writeFileAtomic(p, data, support::kPublicFileMode)
                      : support::writeFile(p, data, support::kPublicFileMode);
      if (!r) bench::die(r.error().message());
    }
  });
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp ? tmp : "/tmp") + "/quorvane-fsync-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) bench::die("mkdtemp failed");
  const std::string data = bench::pseudoRandom(1024, 7);
  const double plain = timeWrites(base + "/plain", data, false);
  const double atomic = timeWrites(base + "/atomic", data, true);
  std::filesystem::remove_all(base);
  bench::printRow("write 2000 x 1 KiB whole-or-nothing (temp, fsync, rename)",
                  bench::fmt("%.3f s", atomic), bench::fmt("%.3f s plain writes", plain),
                  atomic / plain, "shown: the price of never leaving a half-written file");
  return 0;
}
