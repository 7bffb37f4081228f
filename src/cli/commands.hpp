#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::cli {

using Args = std::vector<std::string>;

// The options a command may be given; each is one bit of Invocation::flags.
enum Flag : unsigned {
  kDryRun = 1U << 0U,
  kQuiet = 1U << 1U,
  kPorcelain = 1U << 2U,
  kExitCode = 1U << 3U,
  kVerbose = 1U << 4U,
  kForce = 1U << 5U,
  kCheck = 1U << 6U,
  kMaxDelete = 1U << 7U,
  kNameOnly = 1U << 8U,
  kColor = 1U << 9U,
  kJson = 1U << 10U,
  kPushFirst = 1U << 11U,
  kNoPush = 1U << 12U,
  kDetach = 1U << 13U,
  kDuration = 1U << 14U,
  kCount = 1U << 15U,
  kBwLimit = 1U << 16U,
};

// What an option's value must be.
enum class ValueKind {
  Count,  // a whole number (or one of Option::choices)
  Rate,   // bytes a second with an optional unit (net::parseByteRate)
};

struct Option {
  char shortName;  // '\0': none
  std::string_view longName;
  Flag flag;
  std::string_view help;
  // The name of the value the option takes ("--max-delete N" or "--max-delete=N"); empty for
  // an option that takes none.
  std::string_view valueName = {};
  // The option it is given with, or 0.
  unsigned needs = 0;
  // The values it takes; empty: a whole number.
  std::span<const std::string_view> choices = {};
  ValueKind kind = ValueKind::Count;
};

// The environment variables that change what a command does; each is one bit of
// Command::env. A bit may stand for a few variables read together (the proxy variables).
enum EnvBit : unsigned {
  kServerUrlEnv = 1U << 0U,
  kApiKeyEnv = 1U << 1U,
  kTransfersEnv = 1U << 2U,
  kFollowPatienceEnv = 1U << 3U,
  kBwLimitEnv = 1U << 4U,
  kPushCheckEnv = 1U << 5U,
  kFlushEnv = 1U << 6U,
  kProgressEnv = 1U << 7U,
  kNoUpdateCheckEnv = 1U << 8U,
  kDebugEnv = 1U << 9U,
  kProxyEnv = 1U << 10U,
  kCertsEnv = 1U << 11U,
  kHomeEnv = 1U << 12U,
  kPathEnv = 1U << 13U,
};

// An environment variable (or a few read together) named in the commands' help, with what it
// does.
struct EnvVar {
  EnvBit bit;
  std::string_view name;
  std::string_view help;
};

// Every environment variable a command's help may name, in the order the help lists them.
std::span<const EnvVar> envVars();

// What the front end hands a command: the workspace root, the words after the command word
// that are not options and, for commands that need them, the configuration and the workspace
// identity.
struct Invocation {
  std::string root;
  Args args;
  unsigned flags = 0;
  // The values of the options that take one, by option.
  std::map<Flag, std::string> values;
  config::Config cfg;
  workspace::WorkspaceInfo info;

  // The exit status of a command that returned no error; set by status --exit-code.
  int status = 0;

  bool has(Flag f) const { return (flags & f) != 0; }
};

// What the front end obtains before a command runs. Config: the configuration, and the
// workspace identity only when the command runs inside a workspace.
enum class Needs { Nothing, Workspace, Config, ConfigAndWorkspace };

// Whether the command holds the workspace lock while it runs: commands that change files of the
// workspace run one at a time.
enum class Lock { No, Workspace };

// How the words after the command word are read: checked against the command's options and
// argument count; checked against its options only, with surplus words ignored as they always
// were (update-stub and check-update, which touch neither the workspace's files nor the
// platform); or not looked at (the version line and the overview).
enum class Parse { Strict, IgnoreSurplusWords, Lenient };

// One row of the command table.
struct Command {
  std::string_view word;
  std::array<std::string_view, 2> shortForms;  // other words for the same command, or empty
  // The help line after "  quorvane ": the command with its arguments, padded to the summary
  // column exactly as printed (the init line's column is one short of the others), then the
  // summary. Empty: not listed.
  std::string_view synopsis;
  std::string_view summary;
  Needs needs;
  Lock lock;
  std::string_view failurePrefix;
  support::Result<void> (*run)(support::Context&, Invocation&);

  // The command's own help: its arguments as written in the usage line, how many it takes,
  // its options, what it does (after the summary), the environment variables that change
  // what it does (EnvBit), and one example.
  Parse parse;
  std::string_view argsSynopsis;
  std::size_t maxArgs;
  std::span<const Option> options;
  std::string_view about;
  unsigned env;
  std::string_view example;
  // Why the arguments are refused, or empty; nullptr: any count up to maxArgs is taken.
  std::string (*checkArgs)(const Args&) = nullptr;
};

// The argument count of a command that takes any number of paths.
constexpr std::size_t kManyArgs = 1 << 20;

// Every command, in the order the overview lists them.
std::span<const Command> commands();

// The command called `word` (its word or one of its short forms), or nullptr.
const Command* findCommand(std::string_view word);

}  // namespace quorvane::cli
