#pragma once

#include <chrono>
#include <string>

#include "support/clock.hpp"
#include "support/console.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace quorvane::support {

// Values fixed when the tool is built; tests substitute their own.
struct Settings {
  std::string cliVersion;
  std::string defaultServerUrl;
  std::string updateBaseUrl;
  std::chrono::milliseconds apiTimeout{30000};
  std::chrono::milliseconds versionCheckTimeout{3000};
};

// The side effects a command may use. Built once in main; tests pass fakes.
struct Context {
  Console& console;
  Clock& clock;
  const Env& env;
  ProcessRunner& runner;
  Settings settings;
  // The working directory to use as the workspace root; empty means the process's own.
  std::string workingDir;
};

// The context's working directory, or the process's own when none is set.
Result<std::string> currentDir(const Context& ctx);

}  // namespace quorvane::support
