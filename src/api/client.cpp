/*
 * Builds authenticated platform requests, runs them over one HTTP client and turns answers that
 * are not a success into errors fit to show. A request from newRequest() goes either to
 * doRequest(), which waits for the answer, or to start(), whose result comes back through next()
 * or take(). Both routes end in checkStatus(), which needs the request to describe a failure, so
 * start() keeps it in started_ under its transfer ID until the result is handed over or abandoned.
 */
#include "api/client.hpp"

#include <utility>

#include "support/progress.hpp"
#include "support/text.hpp"

namespace quorvane::api {

namespace {

// tchar of RFC 9110: the characters a method token may hold.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A server may echo the key it was sent; the message must not show it.
std::string withoutKey(std::string_view text, const std::string& key) {
  std::string out(text);
  // An empty key matches at every position, so the loop below would keep inserting and never end.
  if (key.empty()) return out;
  // Each search resumes after the five bytes just written, so a key that itself occurs in the
  // replacement, such as "x", is not matched there again, which would loop forever.
  for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 5)) {
    out.replace(pos, key.size(), "xxxxx");
  }
  return out;
}

// An error body longer than this (after trimming) is cut, so that a huge page from a failing
// server does not flood the terminal.
constexpr std::size_t kMaxShownErrorBody = 4096;

// `text` cut at kMaxShownErrorBody bytes, at the start of a UTF-8 character, with "…" appended.
std::string shownErrorBody(std::string text) {
  if (text.size() <= kMaxShownErrorBody) return text;
  return std::string(support::utf8Prefix(text, kMaxShownErrorBody)) + "…";
}

}  // namespace

ApiClient::ApiClient(net::Url baseURL, std::string apiKey, std::string workspaceID,
                     net::HttpOptions options, const support::Env& env)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      workspaceID_(std::move(workspaceID)),
      httpClient_(std::make_unique<net::HttpClient>(std::move(options), env)) {}

support::Result<ApiRequest> ApiClient::newRequest(std::string_view method, std::string_view p,
                                                  const net::Query& query,
                                                  std::vector<net::BodyPiece> body) {
  // The loop below lets an empty method through, so emptiness is tested here.
  bool validMethod = !method.empty();
  for (char c : method) validMethod = validMethod && isTokenChar(c);
  if (!validMethod) {
    return support::fail("net/http: invalid method \"" + std::string(method) + "\"");
  }

  // The values themselves stay out of the message: the key is a secret.
  if (!net::isValidHeaderValue(apiKey_)) {
    return support::fail("net/http: invalid header field value for \"Authorization\"");
  }
  if (!net::isValidHeaderValue(workspaceID_)) {
    return support::fail("net/http: invalid header field value for \"X-Workspace-Id\"");
  }

  std::string path(p);
  if (!path.starts_with('/')) path.insert(0, "/");
  net::Url url = net::resolvePath(baseURL_, path, net::encodeQuery(query));

  ApiRequest req;
  req.path = url.path;
  req.http.method = std::string(method);
  req.http.url = url.toString();
  req.http.body = std::move(body);
  req.http.maxBodyBytes = kMaxDocumentBytes;
  req.http.headers.emplace_back("Authorization", "ApiKey " + apiKey_);
  if (!workspaceID_.empty()) req.http.headers.emplace_back("X-Workspace-Id", workspaceID_);
  return req;
}

support::Result<net::HttpResponse> ApiClient::doRequest(const ApiRequest& req) {
  auto resp = httpClient_->send(req.http);
  return checkStatus(req, std::move(resp));
}

net::HttpClient::TransferId ApiClient::start(ApiRequest req) {
  auto id = httpClient_->start(req.http);
  // The file bytes must be counted before the body is cleared, because a 413 that arrives later
  // still reports them. The record kept for checkStatus() needs only the method, path, conditional
  // flag and this total.
  req.fileBytes = fileBytesOf(req);
  req.http.body.clear();
  started_.emplace(id, std::move(req));
  return id;
}

std::optional<ApiClient::Completion> ApiClient::next() {
  auto done = httpClient_->next();
  if (!done) return std::nullopt;
  auto it = started_.find(done->id);
  Completion c{done->id, std::move(done->result)};
  // A transfer with no record here is passed on as it came, without a status check.
  if (it != started_.end()) {
    c.result = checkStatus(it->second, std::move(c.result));
    started_.erase(it);
  }
  return c;
}

std::optional<support::Result<net::HttpResponse>> ApiClient::take(net::HttpClient::TransferId id) {
  auto done = httpClient_->take(id);
  // While the transfer runs, its record stays in started_, so that a later call can still check
  // the status.
  if (!done) return std::nullopt;
  auto it = started_.find(id);
  if (it == started_.end()) return done;
  auto result = checkStatus(it->second, std::move(*done));
  started_.erase(it);
  return result;
}

// Works on both sides of start(): before it the file pieces are summed, after it the body is empty
// and the stored total stands. A body of 200 bytes of text, a 5000-byte file and 60 more bytes of
// text gives 5000.
std::uint64_t ApiClient::fileBytesOf(const ApiRequest& req) {
  std::uint64_t bytes = req.fileBytes;
  for (const auto& piece : req.http.body) {
    if (piece.fd) bytes += piece.fileSize;
  }
  return bytes;
}

support::Result<net::HttpResponse> ApiClient::checkStatus(
    const ApiRequest& req, support::Result<net::HttpResponse> resp) const {
  TRY(resp);
  if (resp->status >= 200 && resp->status <= 299) return resp;
  if (resp->status == 304 && req.conditional) return resp;
  // The key is removed before the body is cut: cutting first could split a key across byte 4096
  // and leave its first part readable.
  support::Error e(req.http.method + " " + net::percentDecode(req.path) + " 失败: HTTP " +
                   std::to_string(resp->status) + ": " +
                   shownErrorBody(withoutKey(support::trimSpace(resp->body), apiKey_)));
  // A server that is overloaded, restarting or failing for a while may answer later.
  if (resp->status >= 500 || resp->status == 429 || resp->status == 408) e.markMayPass();
  e.setHttpStatus(static_cast<int>(resp->status));
  if (resp->status == 401 || resp->status == 403) {
    e.setHint(
        "提示: 平台不接受这个 API Key。用 quorvane config set api-key 重新输入，"
        "用 quorvane config check 检查服务器地址和 API Key");
  } else if (const std::uint64_t bytes = fileBytesOf(req); resp->status == 413 && bytes > 0) {
    e.setHint("提示: 这个文件有 " + support::formatBytes(bytes) + " (" + std::to_string(bytes) +
              " 字节)，平台不接受这么大的文件。不需要上传的文件可以写进 .quorvane/ignore.txt");
  }
  return support::fail(std::move(e));
}

support::Result<ApiClient> newAPIClient(const config::Config& cfg, std::string workspaceID,
                                        net::HttpOptions options, const support::Env& env) {
  // Tested before parsing, so that a missing setting is reported as such and not as a malformed
  // URL.
  if (cfg.ServerURL.empty()) return support::fail("server_url 未配置");
  if (cfg.APIKey.empty()) return support::fail("api_key 未配置");
  TRY_ASSIGN(auto url, net::parseUrl(cfg.ServerURL));
  return ApiClient(std::move(url), cfg.APIKey, std::move(workspaceID), std::move(options), env);
}

}  // namespace quorvane::api
