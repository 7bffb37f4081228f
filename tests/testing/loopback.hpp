#pragma once

namespace quorvane::testing {

// A TCP connection to 127.0.0.1:port: the connected socket (close-on-exec), or -1 with errno set
// when the socket cannot be made or nothing accepts there.
int connectLoopback(int port);

// A TCP socket bound to 127.0.0.1 on a port the kernel chose, listening with `backlog` when it is
// positive (0 only binds it, to learn a free port). `flags` adds socket type flags such as
// SOCK_NONBLOCK. `fd` is -1 when any step fails.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};
LoopbackSocket listenLoopback(int backlog, int flags = 0);

}  // namespace quorvane::testing
