#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::devserver {

// Closes connections whose request header does not arrive in time. The HTTP library bounds each
// read, not a whole header, so a client sending a byte now and then would hold one of the
// worker threads for as long as it likes, and a dozen such clients would starve everyone else.
// A thread looks at the process's connected sockets a few times a second and shuts down each
// one that has been waiting for a request header longer than `limit` (counted from when it was
// first seen, or from its last answer plus the keep-alive wait). Bodies and answers are not
// limited here: a large upload over a slow link may take long while it keeps moving.
class HeaderDeadline {
 public:
  HeaderDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds keepAlive);
  ~HeaderDeadline();
  HeaderDeadline(const HeaderDeadline&) = delete;
  HeaderDeadline& operator=(const HeaderDeadline&) = delete;

  // Starts the watching thread; stop() (or the destructor) ends it.
  void start();
  void stop();

  // The request header from the client at `addr`:`port` has arrived.
  void headerDone(const std::string& addr, int port);
  // The answer to the client at `addr`:`port` went out; its next header is due in time.
  void answered(const std::string& addr, int port);

 private:
  enum class Phase { Header, Request, Idle, Closed };
  struct Peer {
    Phase phase = Phase::Header;
    std::chrono::steady_clock::time_point since;
  };

  void scan();
  void mark(const std::string& addr, int port, Phase phase);

  std::chrono::milliseconds limit_;
  std::chrono::milliseconds keepAlive_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Peer> peers_;  // by "addr port"
  std::thread thread_;
};

}  // namespace quorvane::devserver
