/*
 * Wires the system console, clock, environment and process runner into one context, and returns
 * the command's result as exit status.
 */
#include "build_info.hpp"
#include "cli/cli.hpp"
#include "support/env.hpp"
#include "support/interrupt.hpp"

int main(int argc, char** argv) {
  using namespace quorvane;
  support::StdConsole console;
  support::SystemClock clock;
  support::ProcessEnv env;
  // Must precede the runner and the context, which both take this pointer; nonzero means
  // interrupted.
  const std::atomic<int>* interrupt = support::installInterruptHandlers();
  support::SpawnRunner runner(env, interrupt);
  support::Context ctx{
      console,
      clock,
      env,
      runner,
      support::Settings{build::kCliVersion, build::kDefaultServerUrl, build::kUpdateBaseUrl},
      {},
      interrupt};
  return cli::run(support::programArguments(argc, argv), ctx);
}
