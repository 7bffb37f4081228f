#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // decoded path
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  int remotePort = 0;

  // The header's value, or "<absent>".
  std::string header(const std::string& name) const;
};

// An in-process HTTP server on 127.0.0.1 with a free port, recording every request.
// Register handlers on server() before start(); stops in the destructor.
class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Number of distinct TCP connections the recorded requests came over.
  std::size_t connectionCount() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quorvane::testing
