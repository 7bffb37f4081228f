#pragma once

// Windows only: a Win32 error code as the error value the rest of the program knows.

#include <string_view>

#include "support/error.hpp"

namespace quorvane::support {

// The errno value of a Win32 error code (GetLastError()) that has one, so that callers test
// one set of reasons on every system; 0 for a code without one.
int errnoOfWin32(unsigned long code);

// "op path: reason" for a failed Win32 call: the wording of the errno value where the code has
// one, as on other systems, else the system's own text for the code.
Error win32Error(std::string_view op, std::string_view path, unsigned long code);

}  // namespace quorvane::support
