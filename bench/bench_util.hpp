#pragma once

// Helpers shared by the benchmarks: the table row that bench/run prints, timing, and building
// test data.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvane::bench {

// Ends the benchmark with a message naming the program.
[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
}

// What one child process took, and how it ended.
struct Spawned {
  double seconds = 0;  // wall time
  double peakMiB = 0;  // peak resident memory of the child
  int status = 0;      // as waitpid reports it
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `args` (the program found on PATH) in `cwd` (empty: ours) with our environment, where
// each "NAME=value" of `env` replaces the inherited variable, standard output to `out` and, when
// given, standard error to `err`. Dies when the program cannot be started.
inline Spawned spawnTimed(std::vector<std::string> args, const std::string& cwd,
                          const std::vector<std::string>& env, const std::string& out = "/dev/null",
                          const std::string& err = "") {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& x) { return x.starts_with(name); })) {
      envStrings.push_back(std::move(kv));
    }
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + args[0]);
  Spawned r;
  struct rusage ru {};
  while (::wait4(pid, &r.status, 0, &ru) < 0) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

// The wall time of one call of `fn`, in seconds.
inline double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best wall time in seconds of `runs` calls of `fn`, after one warm-up call (page cache,
// allocator).
inline double bestSeconds(int runs, const std::function<void()>& fn) {
  fn();
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(fn));
  return best;
}

// Writes a whole file, creating its directories.
inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("cannot write " + path);
}

// `n` bytes of repeatable noise for `seed` (xorshift), so that file contents differ.
inline std::string pseudoRandom(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

// One row of the benchmark table that bench/run prints:
//   figure | ours | anchor | ratio | goal
// "ours" and "anchor" carry their units; the ratio is ours relative to the anchor in the sense
// the goal states (time over time, or throughput over throughput).
inline void printRow(const std::string& figure, const std::string& ours, const std::string& anchor,
                     double ratio, const std::string& goal) {
  std::printf("%s | %s | %s | %.2f | %s\n", figure.c_str(), ours.c_str(), anchor.c_str(), ratio,
              goal.c_str());
  std::fflush(stdout);
}

// printf-style formatting of one number with its unit, e.g. fmt("%.3f s", 0.25).
inline std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace quorvane::bench
