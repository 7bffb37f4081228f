#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// A forward HTTP proxy on 127.0.0.1 (a free port), as a company network has one: "CONNECT
// host:port" opens a tunnel, and a request with an absolute URL ("GET http://host:port/x") is
// passed on in origin form. Whatever host and port a request names, the proxy connects to
// 127.0.0.1:`targetPort`, so a test can use names that resolve nowhere; the names are recorded.
// With `credentials` ("user:password") set, a request without the matching Basic
// Proxy-Authorization is answered 407. One connection carries one request (the proxy closes it
// after the answer). Runs an accepting thread and one thread per connection until stop().
// Throws std::runtime_error when it cannot listen.
class HttpProxy {
 public:
  explicit HttpProxy(int targetPort, std::string credentials = {});
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  int port() const { return port_; }
  // What each request asked for, in arrival order: "CONNECT host:port", "GET http://…" (the
  // request line's method and target), with " 407" appended when it was refused.
  std::vector<std::string> requests() const;
  // Every byte of the request heads the proxy received, for checks of what a client sent.
  std::string heads() const;
  void stop();

 private:
  void serve(int client);

  int targetPort_;
  std::string expectedAuth_;  // "Basic base64(credentials)"; empty: none needed
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string heads_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvane::testing
