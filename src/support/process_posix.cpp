#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"

#if QUORVANE_LINUX_CALLS
#include <sys/syscall.h>
#endif

namespace quorvane::support {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Finds `program` in the directories of `path`. Empty and relative entries are passed over:
// they would resolve against whatever the current directory happens to be, which is not a
// place programs should be picked up from.
std::optional<std::string> searchPath(const std::string& program, const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = joinPath(dir, program);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// "terminated", "killed", "segmentation fault": the system's signal description, lower case.
std::string signalName(int sig) {
  const char* desc = ::strsignal(sig);
  std::string name = desc != nullptr ? desc : "signal " + std::to_string(sig);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Owns a posix_spawn_file_actions_t so it is destroyed on every way out.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

Result<int> SpawnRunner::waitForChild(int pid, const std::string& path) {
  bool passedOn = false;
  auto passOn = [&] {
    if (passedOn || interruptSignal() == 0) return;
    ::kill(pid, interruptSignal());
    passedOn = true;
  };
  // Until the signal is passed on, wait for the child's end and for an interrupt together, so
  // that one arriving just before the wait is not missed.
  const int wake = interruptFdFor(interrupt_);
#if QUORVANE_LINUX_CALLS
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  const int pidfd = -1;
#endif
  while (pidfd >= 0 && interrupt_ != nullptr) {
    passOn();
    if (passedOn) break;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A flag without a descriptor (a test's) is looked at in short slices.
    const int r = ::poll(fds, 2, wake >= 0 ? -1 : 50);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  // Without a process descriptor (an old kernel, or a system without one), the child and the
  // flag are looked at in short slices until the signal is passed on: a flag without a signal
  // behind it (a test's) would not cut the blocking wait short.
  while (pidfd < 0 && interrupt_ != nullptr) {
    passOn();
    if (passedOn) break;
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return fail(Error::system("wait", path, errno));
    pollfd p{wake, POLLIN, 0};
    ::poll(&p, wake >= 0 ? 1 : 0, 50);
  }
  int status = 0;
  for (;;) {
    passOn();
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return fail(Error::system("wait", path, errno));
  }
}

Result<void> SpawnRunner::run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, ChildStdout out) {
  if (interruptSignal() != 0) return fail(interruptedError());
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = searchPath(program, env_.get("PATH").value_or(""));
    if (!found) return fail("exec: \"" + program + "\": executable file not found in $PATH");
    path = *found;
  }

  // posix_spawn reports a missing working directory as ENOENT, the same as a missing program,
  // so the directory is checked here to name the right culprit.
  if (!workDir.empty()) {
    struct stat st {};
    if (::stat(workDir.c_str(), &st) != 0) return fail(Error::system("chdir", workDir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::system("chdir", workDir, ENOTDIR));
  }

  FileActions fa;
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && out == ChildStdout::Discard) {
    rc = ::posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !workDir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), workDir.c_str());
  }
  if (rc != 0) return fail(Error::system("fork/exec", path, rc));

  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child sees the environment of our Env, not the process's own behind its back.
  std::vector<std::string> envStrings = env_.entries();
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, path.c_str(), fa.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(Error::system("fork/exec", path, rc));

  TRY_ASSIGN(const int status, waitForChild(pid, path));
  // However the child ended, the command it served was interrupted.
  if (interruptSignal() != 0) return fail(interruptedError());
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return fail(msg);
  }
  return fail("exit status unknown");
}

}  // namespace quorvane::support
