// POSIX only: starts the devserver, a Linux program.
#ifndef _WIN32

#include "testing/devserver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fs.hpp"
#include "testing/run_tool.hpp"

extern char** environ;

namespace quorvane::testing {

namespace {

// The file's content; empty while it does not exist yet.
std::string readFile(const std::string& path) { return support::readFile(path).value_or(""); }

}  // namespace

DevServerProcess::DevServerProcess(std::string binary, std::string dataDir, std::string logPath,
                                   std::vector<std::string> extra)
    : logPath_(std::move(logPath)) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends from leaking into the child. The dup2 action below gives it the
  // write end as descriptor 1, and that copy stays open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{binary, "--listen", "127.0.0.1:0", "--data", dataDir};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn returns the error number instead of setting errno, and it takes argv[0] as a path
  // without searching PATH.
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  out_ = out[0];
  // Everything the server prints at start comes in one flush, ending with its workspaces.
  std::string text;
  // A read can end in the middle of a line, so the loop goes on until the first workspace line has
  // its newline too.
  while (text.find("\nworkspace ") == std::string::npos ||
         text.find('\n', text.find("\nworkspace ") + 1) == std::string::npos) {
    pollfd p{out_, POLLIN, 0};
    char buf[4096];
    // The ten seconds apply to each wait, not to the whole start. A timeout, a read error and the
    // end of output all end up as n <= 0.
    ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::read(out_, buf, sizeof buf) : -1;
    if (n <= 0) {
      // The destructor does not run when the constructor throws, so the child must be reaped and
      // the pipe closed here.
      end(SIGKILL);
      throw std::runtime_error("devserver did not start: " + text);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string first = text.substr(0, text.find('\n'));
  // Port 0 was requested, so the real one is read after the last colon of the first line:
  // "...127.0.0.1:4321" gives 4321.
  port_ = std::stoi(first.substr(first.rfind(':') + 1));
  // 11 is the length of "\nworkspace "; the ID runs from there to the next space.
  const auto at = text.find("\nworkspace ") + 11;
  defaultWorkspace_ = text.substr(at, text.find(' ', at) - at);
  startOutput_ = std::move(text);
  // The log is opened for appending and may hold lines of an earlier server, which countRequests
  // must not count.
  markLog();
}

DevServerProcess::~DevServerProcess() { end(SIGTERM); }

std::string DevServerProcess::log() const { return readFile(logPath_); }

void DevServerProcess::markLog() { logMark_ = readFile(logPath_).size(); }

int DevServerProcess::countRequests(std::string_view needle) const {
  const std::string log = readFile(logPath_);
  int count = 0;
  // A log shorter than the mark counts as having no new lines; substr would throw on a start
  // beyond the end.
  std::istringstream lines(log.size() > logMark_ ? log.substr(logMark_) : std::string());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

bool DevServerProcess::waitForRequests(std::string_view needle, int count,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so even a zero timeout succeeds when the lines are
  // already there.
  while (countRequests(needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void DevServerProcess::kill() { end(SIGKILL); }
void DevServerProcess::stop() { end(SIGTERM); }

void DevServerProcess::end(int signal) {
  // Resetting pid_ and out_ makes a second call do nothing, so the destructor can follow stop() or
  // kill(). The guard also matters because kill with pid -1 would signal every process it may
  // reach.
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw status from waitpid, to be read with WIFEXITED, WTERMSIG and the like.
    exitStatus_ = status;
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string devServerApiKey(const std::string& binary, const std::string& dataDir) {
  auto r = runProgram(binary, {.args = {"--data", dataDir, "--print-key"}});
  if (r.status != 0) throw std::runtime_error("--print-key failed: " + r.err);
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace quorvane::testing

#endif  // _WIN32
