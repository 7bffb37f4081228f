#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "build_info.hpp"
#include "support/text.hpp"

namespace quorvane::net {

namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobalInit() { static GlobalInit init; }

// "GET" → "Get", as in the usual rendering of a failed request.
std::string methodTitle(const std::string& method) {
  std::string s;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s += c;
  }
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Scheme and host of an absolute URL, for the proxy decision.
UrlParts splitUrl(const std::string& url) {
  UrlParts p;
  auto colon = url.find("://");
  if (colon == std::string::npos) return p;
  p.scheme = support::asciiLower(url.substr(0, colon));
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    p.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    p.host = authority.substr(0, authority.find(':'));
  }
  p.host = support::asciiLower(p.host);
  return p;
}

// Why a URL cannot be sent, or empty when its scheme is http or https and it names a host.
// libcurl would guess a scheme for "host/path" and send it, so this is checked first.
std::string unusableUrlReason(const std::string& url) {
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!url.empty() && alpha(url[0])) {
    while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
  }
  std::string scheme = i < url.size() && url[i] == ':' ? url.substr(0, i) : "";
  std::string lowered = support::asciiLower(scheme);
  if (lowered != "http" && lowered != "https") {
    return "unsupported protocol scheme \"" + scheme + "\"";
  }
  if (url.compare(i + 1, 2, "//") != 0 || splitUrl(url).host.empty()) {
    return "no Host in request URL";
  }
  return "";
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         host.starts_with("127.");
}

std::optional<std::string> envEither(const support::Env& env, const char* upper,
                                     const char* lowerName) {
  if (auto v = env.get(upper); v && !v->empty()) return v;
  if (auto v = env.get(lowerName); v && !v->empty()) return v;
  return std::nullopt;
}

struct UploadState {
  const std::vector<std::string>* pieces = nullptr;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* st = static_cast<UploadState*>(userdata);
  std::size_t room = size * nitems, written = 0;
  while (room > 0 && st->piece < st->pieces->size()) {
    const std::string& p = (*st->pieces)[st->piece];
    std::size_t n = std::min(room, p.size() - st->offset);
    std::memcpy(buffer + written, p.data() + st->offset, n);
    written += n;
    room -= n;
    st->offset += n;
    if (st->offset == p.size()) {
      ++st->piece;
      st->offset = 0;
    }
  }
  return written;
}

int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* st = static_cast<UploadState*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto remaining = static_cast<std::size_t>(offset);
  st->piece = 0;
  st->offset = 0;
  while (st->piece < st->pieces->size() && remaining >= (*st->pieces)[st->piece].size()) {
    remaining -= (*st->pieces)[st->piece].size();
    ++st->piece;
  }
  if (st->piece == st->pieces->size() && remaining > 0) return CURL_SEEKFUNC_FAIL;
  st->offset = remaining;
  return CURL_SEEKFUNC_OK;
}

struct DownloadState {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t writeBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* st = static_cast<DownloadState*>(userdata);
  std::size_t n = size * nmemb;
  if (st->limit != 0 && st->body->size() + n > st->limit) {
    st->tooLarge = true;
    return 0;  // aborts the transfer
  }
  st->body->append(ptr, n);
  return n;
}

// The status of the answer being received and whether its headers ended an answer that is
// not followed further (not 1xx, not a redirect with a location).
struct HeaderState {
  long status = 0;
  bool location = false;
  bool finalHeadersDone = false;
};

std::size_t readHeader(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* st = static_cast<HeaderState*>(userdata);
  std::size_t n = size * nitems;
  std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    st->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
    st->location = false;
    st->finalHeadersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    bool redirect = st->status >= 300 && st->status <= 399 && st->location;
    if (st->status >= 200 && !redirect) st->finalHeadersDone = true;
  } else if (support::asciiLower(line.substr(0, 9)) == "location:") {
    st->location = true;
  }
  return n;
}

}  // namespace

struct HttpClient::Impl {
  CURL* handle = nullptr;
  HttpOptions options;
  const support::Env* env = nullptr;
  support::ProcessEnv processEnv;
};

HttpClient::HttpClient(HttpOptions options, const support::Env* env) : impl_(new Impl) {
  ensureGlobalInit();
  impl_->handle = curl_easy_init();
  impl_->options = options;
  impl_->env = env != nullptr ? env : &impl_->processEnv;
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

support::Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  CURL* h = impl_->handle;
  const std::string shown = methodTitle(req.method) + " \"" + redactUrl(req.url) + "\"";
  if (h == nullptr) return support::fail(shown + ": cannot create HTTP handle");
  if (std::string reason = unusableUrlReason(req.url); !reason.empty()) {
    return support::fail(shown + ": " + reason);
  }
  // Reset options but keep live connections, so the next request reuses them.
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  HttpResponse resp;
  UploadState up;
  up.pieces = &req.body;
  DownloadState down;
  down.body = &resp.body;
  down.limit = impl_->options.maxBodyBytes;

  curl_off_t total = 0;
  for (const auto& p : req.body) total += static_cast<curl_off_t>(p.size());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  std::string agent = std::string("quorvane/") + build::kCliVersion;
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &down);
  HeaderState head;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no status

  const support::Env& env = *impl_->env;
  if (auto f = env.get("SSL_CERT_FILE"); f && !f->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, f->c_str());
  }
  if (auto d = env.get("SSL_CERT_DIR"); d && !d->empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, d->c_str());
  }

  // Proxies: read the variables ourselves (libcurl ignores upper-case HTTP_PROXY) and never
  // send loopback traffic through a proxy.
  UrlParts parts = splitUrl(req.url);
  std::string proxy;
  if (!isLoopbackHost(parts.host)) {
    std::optional<std::string> p;
    if (parts.scheme == "https") p = envEither(env, "HTTPS_PROXY", "https_proxy");
    if (parts.scheme == "http") p = envEither(env, "HTTP_PROXY", "http_proxy");
    if (p) proxy = *p;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own lookup
  std::string noProxy;
  if (auto np = envEither(env, "NO_PROXY", "no_proxy")) noProxy = *np;
  if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, total);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);

  // A final answer outside 2xx is reported by its status; a body that then breaks off counts
  // with what arrived of it.
  if (rc != CURLE_OK && head.finalHeadersDone && (head.status < 200 || head.status > 299)) {
    resp.status = head.status;
    return resp;
  }
  if (rc != CURLE_OK) {
    std::string reason;
    if (down.tooLarge) {
      reason = "response body larger than " + std::to_string(down.limit) + " bytes";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      reason = "request timed out after " + std::to_string(impl_->options.timeout.count()) + " ms";
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
      reason = "unsupported protocol scheme";
      if (errbuf[0] != '\0') reason += std::string(" (") + errbuf + ")";
    } else {
      reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    return support::fail(shown + ": " + reason);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string redactUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return url;
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  auto pw = url.find(':', start);
  if (pw == std::string::npos || pw > at) return url;
  return url.substr(0, pw + 1) + "xxxxx" + url.substr(at);
}

}  // namespace quorvane::net
