// POSIX only: starts nghttpx.
#ifndef _WIN32

#include "testing/tls_front_end.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fs.hpp"
#include "testing/loopback.hpp"
#include "testing/run_tool.hpp"

extern char** environ;

namespace quorvane::testing {

namespace {

bool connectsTo(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A port that was free a moment ago (nghttpx takes a port number, not port 0).
int freePort() {
  const LoopbackSocket bound = listenLoopback(0);
  if (bound.fd >= 0) ::close(bound.fd);
  return bound.port;
}

}  // namespace

void makeSelfSignedCertificate(const std::string& dir) {
  auto r = runProgram(
      "openssl",
      {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
}

TlsFrontEnd::TlsFrontEnd(int backendPort, std::string dir) : dir_(std::move(dir)) {
  if (!support::readFile(certFile())) makeSelfSignedCertificate(dir_);
  // The free port may be taken again before nghttpx binds it: then try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(backendPort)) return;
  }
  throw std::runtime_error("nghttpx did not start: " +
                           support::readFile(dir_ + "/nghttpx.log").value_or(""));
}

TlsFrontEnd::~TlsFrontEnd() { end(); }

bool TlsFrontEnd::start(int backendPort) {
  port_ = freePort();
  const std::string log = dir_ + "/nghttpx.log";
  std::vector<std::string> args{
      "nghttpx",
      "--conf=/dev/null",
      "--frontend=127.0.0.1," + std::to_string(port_),
      "--backend=127.0.0.1," + std::to_string(backendPort),
      "--workers=1",
      "--no-ocsp",
      "--log-level=WARN",
      "--errorlog-file=" + log,
      // Idle backend connections are dropped before the backend's own keep-alive ends, so a
      // request is never sent on a connection the backend is closing.
      "--backend-keep-alive-timeout=1s",
      // Windows as a front end serving uploads would open them: with HTTP/2's default of
      // 64 KiB for the whole connection, concurrent uploads would be held to 64 KiB per round
      // trip whatever the client does.
      "--frontend-http2-connection-window-size=16M",
      "--frontend-http2-window-size=1M",
      dir_ + "/key.pem",
      certFile(),
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start nghttpx (package nghttp2-proxy)");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (connectsTo(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  end();
  return false;
}

void TlsFrontEnd::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quorvane::testing

#endif  // _WIN32
