#pragma once

// Windows only: what the console's reads need from the Ctrl-C handler. A POSIX signal cuts a
// blocking read short by itself; a console control event runs on a thread of its own and does
// not, so the handler cancels the read of the thread that asked for it.

#include <chrono>

namespace quorvane::support::win32 {

// While one is alive, the first Ctrl-C, Ctrl-Break or console close cancels the blocking read
// of standard input that the thread which made it is in, or is about to start
// (CancelSynchronousIo), after the interrupt is recorded. One reader at a time.
class CancelReadOnInterrupt {
 public:
  CancelReadOnInterrupt();
  ~CancelReadOnInterrupt();
  CancelReadOnInterrupt(const CancelReadOnInterrupt&) = delete;
  CancelReadOnInterrupt& operator=(const CancelReadOnInterrupt&) = delete;
};

// Whether the process's own interrupt flag is set, waiting up to `d` for it: a console read that
// Ctrl-C aborted may return before the handler's thread has recorded the interrupt.
bool processInterrupted(std::chrono::milliseconds d = std::chrono::milliseconds(0));

}  // namespace quorvane::support::win32
