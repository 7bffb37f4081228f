#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

// One request exactly as it arrived on the wire.
struct WireRequest {
  std::string method;
  std::string target;                                        // raw request target
  std::string path;                                          // target up to "?", still encoded
  std::string query;                                         // target after "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string raw;     // request line, headers and body, byte for byte
  int connection = 0;  // 1-based number of the TCP connection it came over

  // The first header of that name (any letter case), or "<absent>".
  std::string header(std::string_view name) const;
  // The form-decoded value of the query key, or "<absent>".
  std::string queryValue(std::string_view key) const;
};

// What the server does with a request.
struct Answer {
  enum class Mode {
    Full,    // the whole answer, connection kept open
    CutOff,  // declares the body's length, sends half of it and closes the connection
    Silent,  // never answers; holds the connection until the client leaves
    Drop,    // closes the connection without a byte of answer
    // Sends the status and headers without a length, then `body` over and over until the client
    // leaves (or kEndlessBytes went out, so that a client that reads on does not run forever).
    Endless,
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::chrono::milliseconds delay{0};                        // before answering
  Mode mode = Mode::Full;

  static constexpr std::size_t kEndlessBytes = 256 << 20;

  static Answer json(std::string body, int status = 200);
  static Answer text(int status, std::string body);
  static Answer redirect(std::string location, int status = 302);
};

// A small HTTP/1.1 server on raw sockets at 127.0.0.1 with a free port. It records every
// request byte for byte (below any HTTP library), answers "Expect: 100-continue", keeps
// connections alive and serves each request with the handler's Answer. Starts in the
// constructor; stops in the destructor.
class RawHttpServer {
 public:
  using Handler = std::function<Answer(const WireRequest&)>;

  explicit RawHttpServer(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  std::vector<WireRequest> requests() const;
  void clearRequests();
  // Number of distinct TCP connections the recorded requests came over.
  std::size_t connectionCount() const;
  // Body bytes sent so far in answers of the mode Endless.
  std::uint64_t endlessBytesSent() const { return endlessSent_; }
  // When false, bodies are handed to the handler but not kept in the record (large uploads).
  void keepBodies(bool keep) { keepBodies_ = keep; }
  // Called with each request once its header arrived, before its body is read (the request's
  // body and raw bytes are empty then). Set before the requests it is meant for.
  void onHead(std::function<void(const WireRequest&)> hook);
  // Called once for the first request whose body reaches `bytes` while it is being read (the
  // request's body holds what arrived so far), so that a test can act while an upload is midway.
  void onBodyBytes(std::size_t bytes, std::function<void(const WireRequest&)> hook);
  // Connections accepted from now on get a receive buffer of `bytes`, so that a client's upload
  // cannot run far ahead of what the server read.
  void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

  void stop();

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keepBodies_{true};
  std::atomic<int> receiveBuffer_{0};
  std::atomic<std::uint64_t> endlessSent_{0};
  std::function<void(const WireRequest&)> headHook_;
  std::function<void(const WireRequest&)> bodyHook_;
  std::size_t bodyHookBytes_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> connFds_;
  std::vector<WireRequest> requests_;
  int connections_ = 0;
};

}  // namespace quorvane::testing
