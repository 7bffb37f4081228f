#include "support/interrupt.hpp"

#include <csignal>

namespace quorvane::support {

namespace {

std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

void onInterrupt(int sig) {
  int expected = 0;
  if (gInterrupt.compare_exchange_strong(expected, sig)) return;
  // The second signal: the user wants out now.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

const std::atomic<int>* installInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting on the terminal returns with EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return &gInterrupt;
}

Error interruptedError() { return Error(std::string(kInterruptedMessage)); }

}  // namespace quorvane::support
