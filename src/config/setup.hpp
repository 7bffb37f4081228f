#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

// The configuration a command runs with: the stored record, the environment's values, or a
// new record set up at the prompt; then the daily version check. Apart from config.hpp, so
// that the record does not depend on the version check, which reads and writes it.
namespace quorvane::config {

// Tries a key on the platform with one authenticated request: what the platform said when it
// refused the key (401, 403), or nothing when it took it or could not judge it.
using KeyTrial = std::function<std::optional<std::string>(const Config&)>;

// Returns the stored configuration when both server URL and API key are set; otherwise asks
// for both on the console and stores a new record. On a terminal a malformed address or key is
// asked for again (an end of input ends the set-up), and a key that `trial` (when given) finds
// refused is asked for again, naming the refusal; without a terminal the first answers stand.
// Either way runs the daily version check. QUORVANE_SERVER_URL and QUORVANE_API_KEY, when set and
// not blank, take the place of the file's values for this process: then nothing is asked and
// nothing is written (a missing server URL is the default one; a missing key fails). A server
// address typed at the prompt or given in QUORVANE_SERVER_URL is checked with checkServerUrl first.
support::Result<Config> ensureConfigAndCheckVersion(support::Context& ctx,
                                                    const KeyTrial& trial = {});

}  // namespace quorvane::config
