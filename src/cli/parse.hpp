#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "support/context.hpp"

namespace quorvane::cli {

// The options that may stand before the command word, read off the front of a command line:
// "-C DIR" (run as if started in DIR; each one relative to the one before, as git takes them)
// and the options every workspace command takes ("--verbose", "-q", "--quiet"), which are handed
// to the command as if written right after its word.
// The options every workspace command takes that may also stand before the command word.
constexpr std::array<std::string_view, 3> kGlobalFlags{"--verbose", "-q", "--quiet"};
// The option before the command word that names the directory to start in.
constexpr std::string_view kDirectoryOption = "-C";

struct GlobalOptions {
  std::vector<std::string> dirs;
  Args flags;
  std::size_t commandAt = 0;  // the index of the command word
};

// Reads the global options at the front of `args` into `out`. Returns why the line is refused,
// or "".
std::string readGlobalOptions(const Args& args, GlobalOptions& out);

// The words after the command word, read against the command's options.
struct Parsed {
  bool help = false;
  unsigned flags = 0;
  std::map<Flag, std::string> values;
  Args args;
  std::string refused;  // the refusal message, when an argument is not taken
};

// Reads `words` (the words after the command word) against the options of `c`; the first
// refusal is in Parsed::refused.
Parsed parseArgs(const Command& c, std::span<const std::string> words);

// Why the values of the options are refused, or "": each must be a whole number (a rate for a
// rate option, one of its choices for an option that has them), and an option that goes with
// another needs it.
std::string checkOptionValues(const Command& c, const Parsed& p);

// Sets the bandwidth limit of a command that takes --bwlimit: the option's value, else
// QUORVANE_BWLIMIT's when set and not empty. Returns why that value is refused, or "".
std::string applyBandwidthLimit(support::Context& ctx, const Command& c, const Parsed& p);

}  // namespace quorvane::cli
