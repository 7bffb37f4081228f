#pragma once

// One row of the benchmark table that bench/run prints:
//   figure | ours | anchor | ratio | goal
// "ours" and "anchor" carry their units; the ratio is ours relative to the anchor in the sense
// the goal states (time over time, or throughput over throughput).
#include <cstdio>
#include <string>

namespace quorvane::bench {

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
