// POSIX only: the link proxy fixture (POSIX sockets).
#ifndef _WIN32

#include "testing/link_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.hpp"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A one-connection-at-a-time echo server on 127.0.0.1 that answers every byte with itself and
// closes its side after the client closed its own.
class EchoServer {
 public:
  EchoServer() {
    const LoopbackSocket listening = listenLoopback(16);
    EXPECT_GE(listening.fd, 0);
    fd_ = listening.fd;
    port_ = listening.port;
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[65536];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int connectTo(int port) {
  const int fd = connectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Reads exactly `n` bytes (fewer when the stream ends first).
std::string readBytes(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

// Bytes pass unchanged and in order both ways; the first exchange costs the handshake's round
// trip plus one round trip, each later one at least a round trip; the client's end of stream
// reaches the server, whose own end comes back; each connection is counted.
TEST(LinkProxy, DelaysEveryByteBothWaysAndPassesEndOfStream) {
  EchoServer echo;
  LinkProxy proxy({.targetPort = echo.port(), .delay = milliseconds(15)});
  const std::string data = pattern(300 * 1024);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = Clock::now();
    int fd = connectTo(proxy.port());
    ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    EXPECT_EQ(readBytes(fd, 4), "ping");
    EXPECT_GE(since(t0), milliseconds(4 * 15));
    const auto t1 = Clock::now();
    std::thread writer([&] {
      ::send(fd, data.data(), data.size(), 0);
      ::shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(readBytes(fd, data.size() + 1), data);  // then the server's end of stream
    EXPECT_GE(since(t1), milliseconds(2 * 15));
    writer.join();
    ::close(fd);
    EXPECT_EQ(proxy.connections(), round);
  }
}

// With a rate cap, the bytes take at least their size over the rate, in each direction.
TEST(LinkProxy, CapsTheRate) {
  EchoServer echo;
  LinkProxy proxy({.targetPort = echo.port(), .rateBytesPerSecond = 1 << 20});
  const std::string data = pattern(256 * 1024);
  int fd = connectTo(proxy.port());
  const auto t0 = Clock::now();
  std::thread writer([&] { ::send(fd, data.data(), data.size(), 0); });
  EXPECT_EQ(readBytes(fd, data.size()), data);
  // A quarter of a MiB at 1 MiB/s, less the one read that may leave at once.
  EXPECT_GE(since(t0), milliseconds(240));
  writer.join();
  ::close(fd);
}

// A target that refuses the connection: the client sees its connection closed.
TEST(LinkProxy, ClosesTheClientWhenTheTargetRefuses) {
  int port = 0;
  {
    EchoServer gone;
    port = gone.port();
  }
  LinkProxy proxy({.targetPort = port});
  int fd = connectTo(proxy.port());
  EXPECT_EQ(readBytes(fd, 1), "");
  ::close(fd);
  EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
}  // namespace quorvane::testing

#endif  // _WIN32
