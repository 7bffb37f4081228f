#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/console.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"

namespace quorvane::support {

namespace {

// Terminal state saved while echo is off, restored on every way out, including Ctrl-C.
struct termios gSavedTermios;
volatile sig_atomic_t gEchoOff = 0;
struct sigaction gOldInt, gOldTerm, gOldHup;

void restoreEcho() {
  if (gEchoOff) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTermios);
    gEchoOff = 0;
  }
}

// Restores echo, then does what the handler in place before would have done (for SIGINT and
// SIGTERM: record the interrupt, so the command ends with its failure line).
void onSignalWhileEchoOff(int sig) {
  restoreEcho();
  const struct sigaction& before = sig == SIGINT ? gOldInt : sig == SIGTERM ? gOldTerm : gOldHup;
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) return;
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL) {
    before.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds SIGINT, SIGTERM and SIGHUP back while handlers are swapped. Without it a signal that
// lands right after the kernel installed the new handler, but before the C library copied the
// old one into gOld*, finds gOld* still empty (SIG_DFL) and ends the process without its
// failure line; once released, a held signal reaches the handler then in place.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &gSavedTermios) != 0) return;
    SignalsHeld held;
    struct sigaction sa {};
    sa.sa_handler = onSignalWhileEchoOff;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    ::sigaction(SIGINT, &sa, &gOldInt);
    ::sigaction(SIGTERM, &sa, &gOldTerm);
    ::sigaction(SIGHUP, &sa, &gOldHup);
    struct termios t = gSavedTermios;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0) {
      gEchoOff = 1;
      active_ = true;
    } else {
      restoreHandlers();
    }
  }
  ~EchoOff() {
    if (!active_) return;
    SignalsHeld held;
    restoreEcho();
    restoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static void restoreHandlers() {
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
    ::sigaction(SIGHUP, &gOldHup, nullptr);
  }
  bool active_ = false;
};

}  // namespace

// A console that cannot be written to has no one to tell: its failures are dropped.
void StdConsole::out(std::string_view text) { (void)writeAll(STDOUT_FILENO, "<stdout>", text); }

void StdConsole::err(std::string_view text) { (void)writeAll(STDERR_FILENO, "<stderr>", text); }

bool StdConsole::errIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StdConsole::inIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool StdConsole::outIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void StdConsole::errRaw(std::string_view text) { (void)writeAll(STDERR_FILENO, "<stderr>", text); }

std::optional<std::string> StdConsole::readLine() {
  for (;;) {
    if (std::optional<std::string> line; takeBuffered(line)) return line;
    // An interrupt, before or during the wait, ends the input: after SIGINT or SIGTERM the
    // user no longer wants to answer. A read cut short by a signal does the same (the only
    // handlers installed are those of SIGINT and SIGTERM).
    if (const int wake = interruptFd(); wake >= 0) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        eof_ = true;
        continue;
      }
    }
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> StdConsole::readSecretLine() {
  EchoOff guard;
  return readLine();
}

}  // namespace quorvane::support
