#pragma once

// The one home of "which system". Calls that only Linux has sit beside a portable POSIX form of
// the same step, chosen here at build time (QUORVANE_LINUX_CALLS, for src/support/ only). The
// portable form is what other POSIX systems build; QUORVANE_PORTABLE_POSIX builds it on Linux
// too, so that it is tested there. The constants at the end are what layers above support/ may
// know of the system.
#if defined(__linux__) && !defined(QUORVANE_PORTABLE_POSIX)
#define QUORVANE_LINUX_CALLS 1
#else
#define QUORVANE_LINUX_CALLS 0
#endif

namespace quorvane::support {

// Whether the tool is built for Windows, whose volumes hold fewer names than POSIX ones (no
// device names, no trailing dot or space) and fold letter case.
#ifdef _WIN32
inline constexpr bool kWindowsSystem = true;
#else
inline constexpr bool kWindowsSystem = false;
#endif

}  // namespace quorvane::support
