/*
 * Notes each request in a hook that runs before routing, then leaves the answer to the handlers a
 * test registered. The server's threads fill the record while the test reads it, so a mutex guards
 * it and requests() returns a copy. The port is known only after start(), which url() therefore
 * needs first.
 */
#include "testing/http_server.hpp"

#include <chrono>
#include <stdexcept>

namespace quorvane::testing {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "<absent>" : it->second;
}

HttpTestServer::HttpTestServer() {
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_timeout(1);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    r.remotePort = req.remote_port;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::start() {
  // Binding apart from listening gives the port before the thread starts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind test server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpTestServer::stop() {
  // Makes stop() harmless when the server never started or has already stopped.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::size_t HttpTestServer::connectionCount() const {
  std::lock_guard lock(mu_);
  std::set<int> ports;
  // The client's port stands for its connection: requests from ports 5001, 5001 and 5002 count as
  // two.
  for (const auto& r : requests_) ports.insert(r.remotePort);
  return ports.size();
}

}  // namespace quorvane::testing
