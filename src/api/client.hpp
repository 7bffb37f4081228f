#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "support/env.hpp"
#include "support/error.hpp"

namespace quorvane::api {

// How many more times a storage request is sent after a transient failure.
inline constexpr int kStorageRetries = 3;

// Longest answer the client reads whole into memory (the workspace list, a task's state and
// log, a scenario file); a longer one fails its request.
inline constexpr std::size_t kMaxDocumentBytes = 64 << 20;

// A platform request built by ApiClient::newRequest.
struct ApiRequest {
  net::HttpRequest http;
  // The encoded path the operation asked for, named in status failures.
  std::string path;
  // Whether the request is conditional: a 304 answer is then passed on as a response, not
  // turned into an error.
  bool conditional = false;
  // The bytes of the files the body carries (an upload's file), for the hint after a 413.
  std::uint64_t fileBytes = 0;
};

// The client of the platform server: turns requests into authenticated HTTP requests on one
// pool of reused connections and every answer outside 2xx into an error. A command makes one
// and sends all its requests through it. Not copyable; movable.
class ApiClient {
 public:
  ApiClient(net::Url baseURL, std::string apiKey, std::string workspaceID, net::HttpOptions options,
            const support::Env& env);

  // Builds a request for `p` (encoded; "/" is put in front when missing) resolved against the
  // server root, with the form-encoded `query` and the body `body` (pieces sent in order
  // without being joined). A 2xx body it keeps may hold at most kMaxDocumentBytes (the caller
  // may change that). Sets "Authorization" and, when the client has a workspace ID,
  // "X-Workspace-Id". Fails for a method that is not an HTTP token, and for a key or workspace
  // ID holding control characters (which could add headers of their own).
  support::Result<ApiRequest> newRequest(std::string_view method, std::string_view p,
                                         const net::Query& query = {},
                                         std::vector<net::BodyPiece> body = {});

  // Sends `req`. Returns the response for a 2xx status; the HTTP client's error when no
  // response arrives; "METHOD PATH 失败: HTTP STATUS: BODY" for any other status.
  support::Result<net::HttpResponse> doRequest(const ApiRequest& req);

  // Starts `req` next to the requests already running; next() returns its result.
  net::HttpClient::TransferId start(ApiRequest req);
  struct Completion {
    net::HttpClient::TransferId id = 0;
    support::Result<net::HttpResponse> result;  // as doRequest() gives it
  };
  // Waits until one started request is done; nullopt when none is running.
  std::optional<Completion> next();
  // Moves the started requests forward until some bytes arrived or one is done, or a short
  // while passed; for a reader that consumes a body from its sink as it arrives.
  void poll() { httpClient_->poll(); }
  // The result of the started request `id` once it is done, as doRequest() gives it (next()
  // then no longer returns it); nullopt while it runs.
  std::optional<support::Result<net::HttpResponse>> take(net::HttpClient::TransferId id);
  // Requests started and not yet returned by next() or take().
  std::size_t running() const { return httpClient_->running(); }
  // Forgets the started request `id`: cut off when it still runs, its result dropped.
  void abandon(net::HttpClient::TransferId id) {
    httpClient_->abandon(id);
    started_.erase(id);
  }
  // Requests waiting for another attempt give up from now on.
  void stopRetrying() { httpClient_->stopRetrying(); }
  // Bytes moved so far in either direction.
  std::uint64_t bytesMoved() const { return httpClient_->bytesMoved(); }
  // Bytes the requests started so far move in all, as far as their lengths are known.
  std::uint64_t bytesExpected() const { return httpClient_->bytesExpected(); }
  // Called each time the requests were moved forward; empty: nothing.
  void setTick(std::function<void()> tick) { httpClient_->setTick(std::move(tick)); }

  const net::Url& baseURL() const { return baseURL_; }
  const std::string& workspaceID() const { return workspaceID_; }
  // Requests built from now on carry `workspaceID` (none when empty), on the same connections.
  void setWorkspaceID(std::string workspaceID) { workspaceID_ = std::move(workspaceID); }

 private:
  // The bytes of the files `req`'s body carries, before or after it was started.
  static std::uint64_t fileBytesOf(const ApiRequest& req);
  support::Result<net::HttpResponse> checkStatus(const ApiRequest& req,
                                                 support::Result<net::HttpResponse> resp) const;

  net::Url baseURL_;
  std::string apiKey_;
  std::string workspaceID_;
  std::unique_ptr<net::HttpClient> httpClient_;
  // Method and path of each started request, for its status failure.
  std::map<net::HttpClient::TransferId, ApiRequest> started_;
};

// Creates a client for the server and key of `cfg` acting on `workspaceID` (may be empty),
// with the connection and time limits, retry waits and interrupt of `options`. Fails with
// "server_url 未配置", "api_key 未配置" or the URL parser's error, checked in that order.
// `env` supplies the proxy and CA variables and must outlive the client.
support::Result<ApiClient> newAPIClient(const config::Config& cfg, std::string workspaceID,
                                        net::HttpOptions options, const support::Env& env);

}  // namespace quorvane::api
