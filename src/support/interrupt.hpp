#pragma once

#include <atomic>

#include "support/error.hpp"

namespace quorvane::support {

// Installs the process's SIGINT and SIGTERM handlers. The first such signal records its number
// in the returned flag, so that a command can stop at a safe point; a second one ends the
// process at once, by the signal's default action. Blocking reads are not restarted after
// the signal, so a prompt waiting for a line returns. Call once, from main.
const std::atomic<int>* installInterruptHandlers();

// The error a command returns when it stopped because of an interruption.
Error interruptedError();

// The message of interruptedError(), shown in the command's failure line.
inline constexpr std::string_view kInterruptedMessage = "操作已中断";

}  // namespace quorvane::support
