#pragma once

// The socket calls the test servers use, on both systems. Only .cpp files of tests/testing
// include this. On Windows a SOCKET is kept in an int, as the servers store descriptors: socket
// handles are small kernel handles, far below INT_MAX.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace quorvane::testing::sock {

#ifdef _WIN32
using ssize_t = long long;
using socklen_t = int;
inline constexpr int kCloexec = 0;  // Windows sockets are not inherited by the tool's children
inline constexpr int kShutBoth = SD_BOTH;
inline SOCKET native(int fd) { return static_cast<SOCKET>(fd); }
// Starts Winsock once for the process (libcurl and cpp-httplib start it too; it counts).
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int socket(int family, int type, int protocol) {
  start();
  const SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int close(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
inline int accept(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int pollIn(int fd, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLIN, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
inline ssize_t send(int fd, const char* data, std::size_t size) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
inline ssize_t recv(int fd, char* data, std::size_t size) {
  return ::recv(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
inline int setOption(int fd, int level, int name, int value) {
  return ::setsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value);
}
inline int shutdown(int fd, int how) { return ::shutdown(static_cast<SOCKET>(fd), how); }
#else
using ::socklen_t;
using ::ssize_t;
inline constexpr int kCloexec = SOCK_CLOEXEC;
inline constexpr int kShutBoth = SHUT_RDWR;
inline int native(int fd) { return fd; }
inline int socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
inline int close(int fd) { return ::close(fd); }
inline int accept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline int pollIn(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
inline ssize_t send(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}
inline ssize_t recv(int fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }
inline int setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}
inline int shutdown(int fd, int how) { return ::shutdown(fd, how); }
#endif

}  // namespace quorvane::testing::sock
