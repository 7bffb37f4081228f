#pragma once

// Helpers shared by the benchmarks: the table row that bench/run prints, timing, and building
// test data.
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quorvane::bench {

// Ends the benchmark with a message naming the program.
[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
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
