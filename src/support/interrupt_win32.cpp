#include "support/interrupt_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <csignal>

#include "support/interrupt.hpp"
#include "support/interrupt_detail.hpp"

namespace quorvane::support {

namespace {

std::atomic<int> gInterrupt{0};
// Set by the handler once the first interrupt is recorded; waits end on it. Manual reset, never
// reset: the interrupt stays recorded.
HANDLE gWake = nullptr;
// The thread in a read of standard input that an interrupt cancels (a real handle), or null.
SRWLOCK gReaderLock = SRWLOCK_INIT;
HANDLE gReader = nullptr;

// The same numbers as the POSIX signals, so that the exit status is the same on every system:
// Ctrl-C and Ctrl-Break stand for SIGINT (130), the console's window closing, the user logging
// off and the system shutting down for SIGTERM (143).
int signalFor(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

// Cancels the registered reader's read until it leaves it. A cancel that arrives before the
// thread has entered the read finds nothing to cancel, hence the repeats; the reader looks at
// the flag before it reads, so it is either cancelled here or does not read at all. Bounded, in
// case the reader is stuck elsewhere.
void cancelReader() {
  for (int i = 0; i < 500; ++i) {
    AcquireSRWLockExclusive(&gReaderLock);
    const bool reading = gReader != nullptr;
    if (reading) CancelSynchronousIo(gReader);
    ReleaseSRWLockExclusive(&gReaderLock);
    if (!reading) return;
    Sleep(10);
  }
}

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const int sig = signalFor(event);
  if (sig == 0) return FALSE;
  int expected = 0;
  if (!gInterrupt.compare_exchange_strong(expected, sig)) {
    // The second one: the user wants out now, with the status a shell shows for a process a
    // second signal ended.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + sig));
    return TRUE;
  }
  if (gWake != nullptr) SetEvent(gWake);
  detail::wakeWaiters();
  cancelReader();
  if (sig == SIGTERM) {
    // The system ends the process once this handler returns (or after a few seconds): the
    // command gets that time to stop at a safe point and return from main, which ends the
    // process and this thread with it.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

const std::atomic<int>* installInterruptHandlers() {
  if (gWake == nullptr) gWake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return &gInterrupt;
}

// curl's wait and poll() cannot watch a Windows event: waitUnlessInterrupted waits on the event,
// and other waits register a WakeOnInterrupt that the handler calls.
int interruptFd() { return -1; }

int interruptFdFor(const std::atomic<int>* /*flag*/) { return -1; }

namespace detail {

bool interruptWakes(const std::atomic<int>* flag) {
  return flag == &gInterrupt && gWake != nullptr;
}

bool interruptCallsWakers(const std::atomic<int>* flag) { return flag == &gInterrupt; }

void sleepUnlessWoken(bool wakes, std::chrono::milliseconds d) {
  const auto slice = static_cast<DWORD>(std::clamp<long long>(d.count(), 0, 1LL << 30));
  if (wakes) {
    WaitForSingleObject(gWake, slice);
  } else {
    Sleep(slice);
  }
}

}  // namespace detail

namespace win32 {

CancelReadOnInterrupt::CancelReadOnInterrupt() {
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  AcquireSRWLockExclusive(&gReaderLock);
  gReader = self;
  ReleaseSRWLockExclusive(&gReaderLock);
}

CancelReadOnInterrupt::~CancelReadOnInterrupt() {
  AcquireSRWLockExclusive(&gReaderLock);
  HANDLE self = gReader;
  gReader = nullptr;
  ReleaseSRWLockExclusive(&gReaderLock);
  if (self != nullptr) CloseHandle(self);
}

bool processInterrupted(std::chrono::milliseconds d) {
  if (gInterrupt.load() != 0) return true;
  if (d.count() > 0 && gWake != nullptr) waitUnlessInterrupted(&gInterrupt, d);
  return gInterrupt.load() != 0;
}

}  // namespace win32

}  // namespace quorvane::support
