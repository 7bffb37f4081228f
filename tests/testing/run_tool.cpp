// POSIX only: runs the built binary.
#ifndef _WIN32

#include "testing/run_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Runs a child process with its standard streams on three pipes, feeds its input and collects both
// outputs in one poll loop, then reaps it and turns its wait status into a number. All of this
// happens on the calling thread, the `started` and `output` callbacks included, so a callback that
// blocks also stops the draining. runTool takes the same path with the program named by
// QUORVANE_BINARY.
extern char** environ;

namespace quorvane::testing {

ToolResult runProgram(const std::string& program, const ToolRun& run) {
  // A child that ends before reading its input must not end the test with SIGPIPE: the write
  // then fails with EPIPE and the rest of the input is dropped. The child gets the default
  // action back (below).
  static const bool pipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipeIgnored;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child: holding the write end of its own
  // input, it would never see that input end. The dup2 actions below clear the flag for 0, 1 and
  // 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!run.home.empty()) vars["HOME"] = run.home;
  // Later writes win: `env` overrides `home`, which overrides the inherited HOME.
  for (const auto& [k, v] : run.env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because a push_back could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, run.stdinFd >= 0 ? run.stdinFd : in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, run.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child needs this reset.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  if (run.started) run.started(pid);

  // Feed the input and drain both outputs without deadlocking.
  std::size_t inOff = 0;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (run.input.empty() && !run.holdInput) {
    ::close(in[1]);
    in[1] = -1;
  }
  // With nothing to write, a held pipe must stay out of the poll set: it is always writable, and
  // the loop would spin.
  bool inputWritten = run.input.empty();
  ToolResult result;
  bool outOpen = true, errOpen = true;
  // The end of both streams finishes the loop, not the child's exit; a grandchild that inherited
  // them prolongs it.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) fds[iOut = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[iErr = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0 && !inputWritten) fds[iIn = n++] = {in[1], POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // Any event leads to a read, since a hang-up may come without POLLIN and the read then
      // returns 0.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        open = false;
      }
    };
    const std::size_t had = result.out.size() + result.err.size();
    drain(iOut, out[0], result.out, outOpen);
    drain(iErr, err[0], result.err, errOpen);
    if (run.output && result.out.size() + result.err.size() != had) {
      run.output(result.out, result.err);
    }
    if (iIn >= 0 && fds[iIn].revents != 0) {
      // The pipe is non-blocking, so a write may be partial: if 65,536 of 100,000 bytes go out,
      // the next round sends the remaining 34,464.
      ssize_t w = ::write(in[1], run.input.data() + inOff, run.input.size() - inOff);
      if (w > 0) inOff += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inOff = run.input.size();
      if (inOff >= run.input.size()) {
        inputWritten = true;
        if (!run.holdInput) {
          ::close(in[1]);
          in[1] = -1;
        }
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ToolResult runTool(const ToolRun& run) { return runProgram(QUORVANE_BINARY, run); }

}  // namespace quorvane::testing

#endif  // _WIN32
