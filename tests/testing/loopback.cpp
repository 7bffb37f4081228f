#include "testing/loopback.hpp"

#include <cerrno>
#include <cstdint>

#include "testing/sockets.hpp"

namespace quorvane::testing {

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Closes fd without letting close() change the errno of the failure being reported.
void closeKeepingErrno(int fd) {
  const int saved = errno;
  sock::close(fd);
  errno = saved;
}

}  // namespace

int connectLoopback(int port) {
  const int fd = sock::socket(AF_INET, SOCK_STREAM | sock::kCloexec, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(sock::native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

LoopbackSocket listenLoopback(int backlog, int flags) {
  const int fd = sock::socket(AF_INET, SOCK_STREAM | sock::kCloexec | flags, 0);
  if (fd < 0) return {};
#ifndef _WIN32
  // Windows' SO_REUSEADDR would let another socket take the same port; its default is right.
  sock::setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  sockaddr_in addr = loopbackAddress(0);
  sock::socklen_t len = sizeof addr;
  if (::bind(sock::native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(sock::native(fd), backlog) != 0) ||
      ::getsockname(sock::native(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closeKeepingErrno(fd);
    return {};
  }
  return {.fd = fd, .port = ntohs(addr.sin_port)};
}

}  // namespace quorvane::testing
