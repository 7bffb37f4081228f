#include "support/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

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

bool isSet(const std::atomic<int>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed) != 0;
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

bool waitUnlessInterrupted(const std::atomic<int>* flag, std::chrono::milliseconds d) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + d;
  // The process's own flag has the pipe; any other flag (a test's) is looked at in short
  // slices.
  const int fd = interruptFdFor(flag);
  for (;;) {
    if (isSet(flag)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return true;
    if (flag != nullptr && fd < 0) left = std::min(left, std::chrono::milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
}

Error interruptedError() { return Error(std::string(kInterruptedMessage)); }

}  // namespace quorvane::support
