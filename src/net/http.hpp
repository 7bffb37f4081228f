#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/error.hpp"

namespace quorvane::net {

struct HttpRequest {
  std::string method = "GET";  // "GET"; any other method is sent with the body below
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as pieces sent one after another, never joined into one buffer; their total
  // length is declared. A POST without pieces declares length 0.
  std::vector<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  // Total limit for one request: connecting, TLS, redirects, headers and the whole body.
  std::chrono::milliseconds timeout{30000};
  // Longest response body accepted; a longer one fails the request. 0 means no limit.
  std::size_t maxBodyBytes = 0;
};

// An HTTP client on one libcurl easy handle, reused for every request so that a command's
// requests share one connection. Redirects are followed (at most 10 in a row; libcurl drops
// "Authorization" when the host changes), proxies come from HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY in either case (never for loopback hosts), certificates are verified against the
// system's roots or SSL_CERT_FILE / SSL_CERT_DIR, and compressed answers are decoded.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}, const support::Env* env = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and returns the final response, whatever its status. Transport failures
  // (name resolution, connection, TLS, time limit, redirects, body too large) come back as
  // errors of the form `Get "URL": reason`, with a password in the URL shown as "xxxxx".
  // A final answer outside 2xx whose body breaks off comes back with the part that arrived.
  support::Result<HttpResponse> send(const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL with the password of its user information replaced by "xxxxx".
std::string redactUrl(const std::string& url);

}  // namespace quorvane::net
