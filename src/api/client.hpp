#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "support/env.hpp"
#include "support/error.hpp"

namespace quorvane::api {

// Total limit of one platform request, from sending until the body has been read.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// A platform request built by ApiClient::newRequest.
struct ApiRequest {
  net::HttpRequest http;
  // The encoded path the operation asked for, named in status failures.
  std::string path;
};

// The client of the platform server: turns requests into authenticated HTTP requests on one
// reused connection and every answer outside 2xx into an error. Not copyable; movable.
class ApiClient {
 public:
  ApiClient(net::Url baseURL, std::string apiKey, std::string workspaceID,
            std::chrono::milliseconds timeout, const support::Env* env);

  // Builds a request for `p` (encoded; "/" is put in front when missing) resolved against the
  // server root, with the form-encoded `query` and the body `body` (pieces sent in order
  // without being joined). Sets "Authorization" and, when the client has a workspace ID,
  // "X-Workspace-Id". Fails for a method that is not an HTTP token, and for a key or workspace
  // ID holding control characters (which could add headers of their own).
  support::Result<ApiRequest> newRequest(std::string_view method, std::string_view p,
                                         const net::Query& query = {},
                                         std::vector<std::string> body = {});

  // Sends `req`. Returns the response for a 2xx status; the HTTP client's error when no
  // response arrives; "METHOD PATH 失败: HTTP STATUS: BODY" for any other status.
  support::Result<net::HttpResponse> doRequest(const ApiRequest& req);

  const net::Url& baseURL() const { return baseURL_; }
  const std::string& workspaceID() const { return workspaceID_; }

 private:
  net::Url baseURL_;
  std::string apiKey_;
  std::string workspaceID_;
  std::unique_ptr<net::HttpClient> httpClient_;
};

// Creates a client for the server and key of `cfg` acting on `workspaceID` (may be empty).
// Fails with "server_url 未配置", "api_key 未配置" or the URL parser's error, checked in that
// order. `env` supplies the proxy and CA variables (nullptr: the process environment).
support::Result<ApiClient> newAPIClient(const config::Config& cfg, std::string workspaceID,
                                        std::chrono::milliseconds timeout = kRequestTimeout,
                                        const support::Env* env = nullptr);

}  // namespace quorvane::api
