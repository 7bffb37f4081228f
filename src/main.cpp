#include <string>
#include <vector>

#include "build_info.hpp"
#include "cli/cli.hpp"
#include "support/interrupt.hpp"

int main(int argc, char** argv) {
  using namespace quorvane;
  support::StdConsole console;
  support::SystemClock clock;
  support::ProcessEnv env;
  support::SpawnRunner runner(env);
  support::Context ctx{
      console,
      clock,
      env,
      runner,
      support::Settings{build::kCliVersion, build::kDefaultServerUrl, build::kUpdateBaseUrl},
      {},
      support::installInterruptHandlers()};
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::run(args, ctx);
}
