// The POSIX half of the interrupt: signal handlers and the self-pipe that wakes waits.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/interrupt.hpp"
#include "support/interrupt_detail.hpp"
#include "support/platform.hpp"

namespace quorvane::support {

namespace {

std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");
// The self-pipe that wakes waits: written once, by the handler, and never read.
int gWakeRead = -1;
int gWakeWrite = -1;

void onInterrupt(int sig) {
  int expected = 0;
  if (gInterrupt.compare_exchange_strong(expected, sig)) {
    if (gWakeWrite >= 0) {
      const int saved = errno;
      const char byte = 1;
      (void)!::write(gWakeWrite, &byte, 1);
      errno = saved;
    }
    return;
  }
  // The second signal: the user wants out now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A pipe whose ends are closed on exec and never block.
bool makeWakePipe(int (&fds)[2]) {
#if QUORVANE_LINUX_CALLS
  return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
  return true;
#endif
}

}  // namespace

const std::atomic<int>* installInterruptHandlers() {
  int fds[2];
  if (gWakeRead < 0 && makeWakePipe(fds)) {
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting on the terminal returns with EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return &gInterrupt;
}

int interruptFd() { return gWakeRead; }

int interruptFdFor(const std::atomic<int>* flag) { return flag == &gInterrupt ? gWakeRead : -1; }

namespace detail {

bool interruptWakes(const std::atomic<int>* flag) { return interruptFdFor(flag) >= 0; }

// The self-pipe ends every wait that matters, and a signal handler may not take a lock.
bool interruptCallsWakers(const std::atomic<int>* /*flag*/) { return false; }

void sleepUnlessWoken(bool wakes, std::chrono::milliseconds d) {
  pollfd p{gWakeRead, POLLIN, 0};
  ::poll(&p, wakes ? 1 : 0, static_cast<int>(d.count()));
}

}  // namespace detail

}  // namespace quorvane::support
