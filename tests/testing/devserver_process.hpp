#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The devserver binary running as a child process on a free loopback port, its data in
// `dataDir` and its request log (one line per request) appended to `logPath`. Stopped with
// SIGTERM in the destructor unless it was stopped or killed before. Throws std::runtime_error
// when it cannot be started.
class DevServerProcess {
 public:
  DevServerProcess(std::string binary, std::string dataDir, std::string logPath,
                   std::vector<std::string> extra = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The ID of the first workspace the server listed at start (the default one).
  const std::string& defaultWorkspace() const { return defaultWorkspace_; }
  // What the server printed on standard output at start, and its first line.
  const std::string& startOutput() const { return startOutput_; }
  std::string firstLine() const { return startOutput_.substr(0, startOutput_.find('\n')); }
  // The wait status after stop() or kill(); -1 while the server runs.
  int exitStatus() const { return exitStatus_; }
  // The whole request log so far.
  std::string log() const;

  // Remembers the current end of the request log; countRequests counts from there.
  void markLog();
  // How many request-log lines since the last markLog() contain `needle`.
  int countRequests(std::string_view needle) const;
  // Waits until countRequests(needle) >= count; false when `timeout` passed first.
  bool waitForRequests(std::string_view needle, int count, std::chrono::milliseconds timeout) const;

  // Ends the server at once with SIGKILL, as a crash or power cut would, and reaps it.
  void kill();
  // Stops the server with SIGTERM and reaps it.
  void stop();

 private:
  void end(int signal);

  std::string logPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string defaultWorkspace_;
  std::string startOutput_;
  int exitStatus_ = -1;
  std::size_t logMark_ = 0;
};

// The API key of the devserver data directory `dataDir` (via --print-key).
std::string devServerApiKey(const std::string& binary, const std::string& dataDir);

}  // namespace quorvane::testing
