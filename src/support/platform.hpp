#pragma once

// Calls that only Linux has sit beside a portable POSIX form of the same step, chosen here at
// build time. The portable form is what other POSIX systems build; QUORVANE_PORTABLE_POSIX
// builds it on Linux too, so that it is tested there. Only src/support/ includes this.
#if defined(__linux__) && !defined(QUORVANE_PORTABLE_POSIX)
#define QUORVANE_LINUX_CALLS 1
#else
#define QUORVANE_LINUX_CALLS 0
#endif
