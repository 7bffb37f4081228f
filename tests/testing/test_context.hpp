#pragma once

#include <memory>
#include <string>

#include "support/context.hpp"
#include "testing/fakes.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {

// An in-process Context: HOME in a temporary directory, captured console with scripted input,
// a fake clock, an environment map (PATH inherited) and the real process runner.
struct TestContext {
  explicit TestContext(std::string input = {});

  TempDir home;
  testing::MapEnv env;
  testing::BufferConsole console;
  testing::FakeClock clock;
  support::SpawnRunner runner{env};
  support::Context ctx;

  // Replaces the console's input (only before anything was read).
  void setInput(std::string input) { console = testing::BufferConsole(std::move(input)); }
  std::string configPath() const { return home / ".quorvane/config.json"; }
};

}  // namespace quorvane::testing
