/*
 * Wires the fakes into one Context and points its home directory at the temporary one, so that
 * code reading HOME from this environment does not reach the user's own files.
 */
#include "testing/test_context.hpp"

#include <cstdlib>

namespace quorvane::testing {

TestContext::TestContext(std::string input)
    : console(std::move(input)),
      ctx{console,
          clock,
          env,
          runner,
          support::Settings{"0.1.3", "http://127.0.0.1:8700", "http://127.0.0.1:9"},
          {}} {
  env.set("HOME", home.path());
#ifdef _WIN32
  // Windows finds the home directory through USERPROFILE.
  env.set("USERPROFILE", home.path());
#endif
  if (const char* path = std::getenv("PATH")) env.set("PATH", path);
  ctx.settings.versionCheckTimeout = std::chrono::milliseconds(3000);
}

}  // namespace quorvane::testing
