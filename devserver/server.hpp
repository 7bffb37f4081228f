#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "header_deadline.hpp"
#include "store.hpp"
#include "support/error.hpp"

namespace quorvane::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8700;                      // 0: any free port
  std::string latestVersion = "0.1.3";  // announced by /quorvane-cli/latest.json
  std::size_t maxUploadBytes = 64u << 20;
  std::int64_t taskMs = 6000;  // how long a submitted task runs
  // How long a client may take to send a request's header before its connection is closed.
  std::chrono::milliseconds headerTimeout{10000};
};

// The platform API and the update document over HTTP, backed by a Store.
class DevServer {
 public:
  DevServer(Store& store, std::string apiKey, ServerOptions options);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds the listening socket; returns the port it listens on (the chosen one for port 0).
  support::Result<int> bind();
  // Serves requests until stop() is called.
  void serve();
  // Stops serving; safe to call from another thread.
  void stop();

 private:
  void installRoutes();
  std::int64_t nowMs() const;
  std::string baseUrl(const httplib::Request& req) const;

  void getWorkspaces(const httplib::Request& req, httplib::Response& res);
  void listStorage(const httplib::Request& req, httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  void upload(const httplib::Request& req, httplib::Response& res);
  void deleteStored(const httplib::Request& req, httplib::Response& res);
  void submitTask(const httplib::Request& req, httplib::Response& res);
  void getTask(const httplib::Request& req, httplib::Response& res);
  void getTaskLog(const httplib::Request& req, httplib::Response& res);
  void cancelTask(const httplib::Request& req, httplib::Response& res);

  Store& store_;
  std::string apiKey_;
  ServerOptions options_;
  int boundPort_ = 0;
  int listenFd_ = -1;  // the listening socket, once bind() made it
  httplib::Server http_;
  HeaderDeadline headerDeadline_;
};

// Why `name` is not acceptable as a stored file's name, or nullopt when it is: it must start
// with "/models/", be valid UTF-8 of at most 4096 bytes, and hold no NUL byte and no empty,
// "." or ".." segment.
std::optional<std::string> remoteNameProblem(std::string_view name);

}  // namespace quorvane::devserver
