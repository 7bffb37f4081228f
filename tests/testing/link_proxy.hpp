#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quorvane::testing {

// How the emulated link behaves in each direction.
struct LinkOptions {
  int targetPort = 0;                    // where accepted connections are forwarded (127.0.0.1)
  std::chrono::microseconds delay{0};    // one-way delay added to every byte
  std::uint64_t rateBytesPerSecond = 0;  // 0: no cap; else the link's capacity per direction
};

// A TCP proxy on 127.0.0.1 (a free port) that forwards every accepted connection to the target
// port and behaves like a wide-area link in between: each byte arrives `delay` after it was
// sent, in both directions, so a round trip costs twice the delay; a new connection costs one
// round trip before its first byte reaches the target, as a TCP handshake would; with a rate
// cap, bytes leave at most at that rate per direction, shared by all connections like one
// uplink and one downlink. Each direction buffers a bounded amount, so a sender feels the
// link's speed. Runs one thread (poll and timed queues) from the constructor to stop().
// Throws std::runtime_error when it cannot listen.
class LinkProxy {
 public:
  explicit LinkProxy(LinkOptions options);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string httpsUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // How many connections were accepted so far.
  int connections() const { return accepted_.load(); }
  // Closes every connection and the listening socket; waits for the thread.
  void stop();

 private:
  void loop();

  LinkOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorvane::testing
