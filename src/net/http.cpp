#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "net/proxy.hpp"
#include "net/rate_limit.hpp"
#include "net/url.hpp"
#include "support/clock.hpp"
#include "support/fs.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace quorvane::net {

namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobalInit() { static GlobalInit init; }

constexpr int kMaxRedirects = 10;
// At most this many easy handles of finished requests are kept for reuse.
constexpr std::size_t kMaxIdleEasy = 64;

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

// A redirect target as a message or the trace shows it: its password hidden, and its query,
// which may carry a signature, as "?...".
std::string shownRedirectTarget(std::string_view url) {
  std::string shown = redactUrl(url);
  if (auto q = shown.find('?'); q != std::string::npos) shown = shown.substr(0, q) + "?...";
  return shown;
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

// Scheme, host (lower case, without the brackets of an IP literal) and port (the scheme's
// default when none is given) of an absolute URL; all empty for one that does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin originOf(const support::Result<Url>& url) {
  Origin o;
  if (!url) return o;
  o.scheme = support::asciiLower(url->scheme);
  std::string_view host = url->host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  o.host = support::asciiLower(host);
  o.port = url->port;
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

bool isCredentialHeader(const std::string& name) {
  std::string n = support::asciiLower(name);
  return n == "authorization" || n == "x-workspace-id";
}

bool isRetryableStatus(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// Transport failures worth another attempt: the peer refused, reset or cut off the exchange,
// or a limit ran out. Failures of names, certificates or URLs stay as they are.
bool isTransientCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Whether `rc` says that no connection to the server (or its proxy) could be made.
bool isConnectFailure(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_COULDNT_RESOLVE_PROXY;
}

// The system's clocks: the monotonic time for waits and stalls, the wall clock for dates.
support::SystemClock& systemClock() {
  static support::SystemClock clock;
  return clock;
}

// Seconds or an HTTP date in "Retry-After", as a wait from now; nullopt when unreadable.
std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value) {
  std::string v = support::trimSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 6) return std::chrono::milliseconds(1000LL * 999999);
    return std::chrono::milliseconds(1000LL * std::atoll(v.c_str()));
  }
  const time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  // In whole seconds: a date centuries ahead does not fit the clock's nanoseconds.
  const auto now = static_cast<long long>(systemClock().nowUnix());
  const auto ahead = static_cast<long long>(when) - now;
  if (ahead <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(1000LL * std::min(ahead, 999999LL));
}

// The CA bundle to trust: SSL_CERT_FILE, else CURL_CA_BUNDLE, else the first system bundle
// that exists (the static libcurl knows only Debian's place); empty: libcurl's own default.
// SSL_CERT_DIR adds a directory of certificates beside it.
std::string caBundleFor(const support::Env& env) {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    if (auto f = env.get(name); f && !f->empty()) return *f;
  }
  for (const std::string_view path : support::systemCaBundles()) {
    auto kind = support::statKind(std::string(path), support::FollowLinks::Yes);
    if (kind && *kind == support::FileKind::Regular) return std::string(path);
  }
  return "";
}

// The certificates of `bundle` (none when empty) followed by those of the file `extra`: one
// blob for libcurl, which reads a blob instead of the bundle file.
support::Result<std::string> trustedWith(const std::string& bundle, const std::string& extra) {
  auto added = support::readFile(extra);
  if (!added) return support::fail(support::Error::wrap("QUORVANE_CA_BUNDLE: %w", added.error()));
  std::string all;
  if (!bundle.empty()) {
    TRY_ASSIGN(all, support::readFile(bundle));
    all += "\n";
  }
  return all + *added;
}

}  // namespace

bool sameOrigin(std::string_view a, std::string_view b) {
  const Origin oa = originOf(parseUrl(a));
  return !oa.scheme.empty() && !oa.host.empty() && oa == originOf(parseUrl(b));
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<std::string> SentDigest::hash() const {
  if (spoiled_ || hashed_ != total_) return std::nullopt;
  return hex_;
}

void SentDigest::restart() {
  sha_.reset();
  hashed_ = 0;
  spoiled_ = false;
  hex_.reset();
  if (total_ == 0) hex_ = sha_.hexDigest();
}

void SentDigest::add(std::uint64_t offset, std::string_view bytes) {
  if (offset == 0 && hashed_ > 0) restart();  // the body was rewound and is sent again
  if (spoiled_) return;
  if (offset != hashed_) {
    spoiled_ = true;
    return;
  }
  sha_.update(bytes);
  hashed_ += bytes.size();
  if (hashed_ == total_) hex_ = sha_.hexDigest();
}

BodyPiece BodyPiece::file(std::shared_ptr<const support::Fd> fd, std::string path,
                          std::uint64_t size) {
  BodyPiece p{std::string()};
  p.fd = std::move(fd);
  p.path = std::move(path);
  p.fileSize = size;
  return p;
}

namespace {

// A point of the monotonic time.
using SteadyTime = std::chrono::milliseconds;

SteadyTime steadyNow() { return systemClock().monotonic(); }

// A duration in seconds with one decimal: "0.4", "12.0".
std::string secondsText(std::chrono::milliseconds d) {
  const long long tenths = (d.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

struct Transfer {
  HttpClient::TransferId id = 0;
  HttpRequest req;
  std::string shown;  // `Get "URL"`, the prefix of every transport failure
  std::string url;    // of the current hop
  Origin origin;      // of the request itself: the only one its credentials go to
  int hops = 0;
  int attempt = 0;
  std::uint64_t bodyTotal = 0;
  std::uint64_t bodyPos = 0;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE];

  // The answer being received.
  long status = 0;
  std::string location;
  std::string retryAfter;
  bool finalHeadersDone = false;
  HttpResponse resp;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  std::uint64_t dropped = 0;  // body bytes read and dropped
  bool cutShort = false;      // the body was left unread on purpose; the answer stands
  std::optional<support::Error> abortError;  // set by a callback that ended the transfer

  SteadyTime lastMove;
  SteadyTime hopStart;    // when the current hop was sent, for the trace
  SteadyTime firstStart;  // when the first attempt was sent, for the hint after the last
  curl_off_t lastUp = 0, lastDown = 0;
  curl_off_t dlTotal = 0;          // the answer's declared length, 0 while unknown
  std::uint64_t received = 0;      // body bytes of the current attempt
  std::uint64_t* moved = nullptr;  // the client's byte counter
  RateLimit* limit = nullptr;      // the client's bandwidth limit, when it has one
  bool limited = false;            // paused until the bandwidth limit lets bytes move again

  std::optional<SteadyTime> retryAt;  // set while waiting for the next attempt
  std::optional<support::Result<HttpResponse>> lastResult;

  // Whether the answer now arriving is a redirect this request follows (its body is dropped).
  bool followsRedirect() const {
    if (status < 300 || status > 399 || status == 304 || location.empty()) return false;
    if (req.method == "GET") return true;
    return status == 307 || status == 308;
  }
};

void noteMove(Transfer* t, std::size_t n) {
  t->lastMove = steadyNow();
  *t->moved += n;
}

// Ends an upload whose file no longer has the size it had when the upload started.
std::size_t sizeChanged(Transfer* t, const BodyPiece& p) {
  t->abortError = support::Error("read " + p.path + ": file changed size during upload (" +
                                 std::to_string(p.fileSize) + " bytes when it started)");
  return CURL_READFUNC_ABORT;
}

std::size_t readBody(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t room = size * nitems, written = 0;
  if (t->limit != nullptr) {
    const std::uint64_t allowed = t->limit->available(steadyNow());
    if (allowed == 0) {
      t->limited = true;
      return CURL_READFUNC_PAUSE;
    }
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, allowed));
  }
  std::uint64_t skip = t->bodyPos;
  std::uint64_t fileBase = 0;  // file bytes in the pieces before `p`
  bool shortRead = false;
  for (const BodyPiece& p : t->req.body) {
    if (room == 0) break;
    std::uint64_t psize = p.size();
    if (skip >= psize) {
      skip -= psize;
      if (p.fd) fileBase += psize;
      continue;
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, psize - skip));
    if (!p.fd) {
      std::memcpy(buffer + written, p.data.data() + skip, want);
    } else {
      auto read =
          support::readAt(p.fd->get(), p.path, std::span<char>(buffer + written, want), skip);
      if (!read) {
        t->abortError = read.error();
        return CURL_READFUNC_ABORT;
      }
      const std::size_t n = *read;
      if (n == 0) {
        return sizeChanged(t, p);
      }
      // A short read (possible on network and FUSE mounts) ends this call: the rest of the
      // piece is read on the next one, never skipped.
      shortRead = n < want;
      want = n;
      if (t->req.sentDigest) {
        t->req.sentDigest->add(fileBase + skip, std::string_view(buffer + written, want));
      }
      if (skip + want == psize) {
        auto now = support::fileVersionOf(p.fd->get(), p.path);
        if (now && static_cast<std::uint64_t>(now->size) != p.fileSize) return sizeChanged(t, p);
      }
    }
    written += want;
    room -= want;
    t->bodyPos += want;
    if (shortRead) break;
    skip = 0;
    if (p.fd) fileBase += psize;
  }
  if (written > 0) noteMove(t, written);
  if (t->limit != nullptr) t->limit->spend(written);
  return written;
}

int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (static_cast<std::uint64_t>(offset) > t->bodyTotal) return CURL_SEEKFUNC_FAIL;
  t->bodyPos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t writeBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = size * nmemb;
  if (t->limit != nullptr) {
    // libcurl hands the same bytes again once the transfer is resumed.
    if (t->limit->available(steadyNow()) == 0) {
      t->limited = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->limit->spend(n);
  }
  noteMove(t, n);
  t->received += n;
  const bool ok = t->status >= 200 && t->status <= 299;
  if (t->followsRedirect() ||
      (ok && t->req.sink == nullptr && t->req.answerBody == AnswerBody::Discard)) {
    // Read only so that the connection can serve the next request; a long body is not worth
    // that, nor is an endless one.
    t->dropped += n;
    if (t->dropped > kMaxDiscardedBodyBytes) {
      t->cutShort = true;
      return 0;
    }
    return n;
  }
  if (ok && t->req.sink != nullptr) {
    if (auto r = t->req.sink->write(std::string_view(ptr, n)); !r) {
      t->abortError = r.error();
      return 0;
    }
    return n;
  }
  if (!ok) {
    // The head of an error body is all a message shows.
    std::size_t room = kMaxErrorBodyBytes - t->resp.body.size();
    t->resp.body.append(ptr, std::min(n, room));
    if (n > room) {
      t->cutShort = true;
      return 0;
    }
    return n;
  }
  if (t->maxBody != 0 && t->resp.body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(ptr, n);
  return n;
}

// Tracks the status, "Location", "Retry-After" and "ETag" of the answer being received and whether
// its headers ended an answer that is not followed further.
std::size_t readHeader(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = size * nitems;
  noteMove(t, n);
  std::string_view line(buffer, n);
  auto valueOf = [&](std::size_t nameLen) { return support::trimSpace(line.substr(nameLen)); };
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
    t->location.clear();
    t->retryAfter.clear();
    t->resp.etag.clear();
    t->finalHeadersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200 && !t->followsRedirect()) t->finalHeadersDone = true;
  } else if (support::asciiLower(line.substr(0, 9)) == "location:") {
    t->location = valueOf(9);
  } else if (support::asciiLower(line.substr(0, 12)) == "retry-after:") {
    t->retryAfter = valueOf(12);
  } else if (support::asciiLower(line.substr(0, 5)) == "etag:") {
    t->resp.etag = valueOf(5);
  }
  return n;
}

int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  t->dlTotal = dltotal;
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastMove = steadyNow();
  }
  return 0;
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  const support::Env* env = nullptr;
  // The CA bundle to trust (caBundleFor); empty: libcurl's own default.
  std::string caBundle;
  // The bundle above followed by the certificates of QUORVANE_CA_BUNDLE (a company's CA), for
  // this client alone; empty: none. Its read failure fails every request over TLS.
  support::Result<std::string> extraCa = std::string();
  // The user's proxy settings of the system, read once; used when no variable names a proxy.
  std::optional<support::SystemProxy> systemProxy;
  CURLM* multi = nullptr;
  TransferId nextId = 1;
  std::map<TransferId, std::unique_ptr<Transfer>> transfers;
  std::deque<Completion> done;
  // The results of requests taken by ID, and how many of those still run.
  std::map<TransferId, support::Result<HttpResponse>> doneById;
  std::size_t runningById = 0;
  std::uint64_t moved = 0;
  std::uint64_t expectedDone = 0;  // bytes sent and received by the requests done
  std::function<void()> tick;
  // The bandwidth limit shared by every transfer (HttpOptions::bytesPerSecond), and the
  // transfer it resumed last.
  std::optional<RateLimit> bandwidth;
  TransferId lastResumed = 0;
  bool retrying = true;
  std::minstd_rand jitter{std::random_device{}()};

  // Easy handles of finished requests, reset, for the next ones: a fresh handle per request
  // costs its allocation and set-up each time.
  std::vector<CURL*> idleEasy;
  // Ends the multi handle's wait at once when the process is interrupted, where the wait cannot
  // watch the interrupt's descriptor (Windows).
  std::optional<support::WakeOnInterrupt> wakeOnInterrupt;

  ~Impl() {
    wakeOnInterrupt.reset();
    for (auto& [id, t] : transfers) release(*t);
    for (CURL* h : idleEasy) curl_easy_cleanup(h);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void release(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      if (idleEasy.size() < kMaxIdleEasy) {
        curl_easy_reset(t.easy);
        idleEasy.push_back(t.easy);
      } else {
        curl_easy_cleanup(t.easy);
      }
      t.easy = nullptr;
    }
    if (t.headers != nullptr) {
      curl_slist_free_all(t.headers);
      t.headers = nullptr;
    }
  }

  bool interrupted() const {
    return options.interrupt != nullptr && options.interrupt->load(std::memory_order_relaxed) != 0;
  }

  void complete(Transfer& t, support::Result<HttpResponse> result) {
    release(t);
    expectedDone += t.bodyTotal + t.received;
    if (result) {
      result->attempts = t.attempt;
      result->url = t.url;
    }
    if (t.req.takenById) {
      --runningById;
      doneById.emplace(t.id, std::move(result));
    } else {
      done.push_back(Completion{t.id, std::move(result)});
    }
    transfers.erase(t.id);
  }

  // Sends the current hop of `t`: a new easy handle on the shared multi handle. Returns false
  // when `t` failed at once (and is gone).
  bool launch(Transfer& t) {
    t.retryAt.reset();
    if (t.hops == 0) {
      ++t.attempt;
      if (t.attempt == 1) t.firstStart = steadyNow();
      if (t.attempt > 1 && t.req.sink != nullptr) {
        if (auto r = t.req.sink->restart(); !r) {
          complete(t, support::fail(r.error()));
          return false;
        }
      }
    }
    t.hopStart = steadyNow();
    t.status = 0;
    t.location.clear();
    t.retryAfter.clear();
    t.finalHeadersDone = false;
    t.resp = HttpResponse{};
    t.tooLarge = false;
    t.dropped = 0;
    t.cutShort = false;
    t.abortError.reset();
    if (t.req.sentDigest) t.req.sentDigest->restart();
    t.bodyPos = 0;
    t.lastUp = t.lastDown = t.dlTotal = 0;
    t.received = 0;
    t.lastMove = steadyNow();
    t.errbuf[0] = '\0';
    t.limit = bandwidth ? &*bandwidth : nullptr;
    t.limited = false;

    const bool overTls = originOf(parseUrl(t.url)).scheme == "https";
    if (overTls && !extraCa) {
      complete(t, support::fail(extraCa.error()));
      return false;
    }
    CURL* h = nullptr;
    if (!idleEasy.empty()) {
      h = idleEasy.back();
      idleEasy.pop_back();
    } else {
      h = curl_easy_init();
    }
    if (h == nullptr) {
      complete(t, support::fail(t.shown + ": cannot create HTTP handle"));
      return false;
    }
    t.easy = h;
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (options.connectTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connectTimeout.count()));
    }
    if (options.totalTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (t.req.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    if (t.req.repeat == Repeat::Never) {
      // libcurl sends a request again on a new connection when a reused one dies before any
      // answer byte; the server may have acted on it all the same. On a connection of its own,
      // never reused, a lost answer is a failure instead.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options.userAgent.empty()) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no status

    const support::Env& e = *env;
    if (!caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
    if (overTls && !extraCa->empty()) {
      // libcurl reads this instead of CAINFO, so it holds that bundle too; the bytes live as
      // long as the client.
      curl_blob blob{extraCa->data(), extraCa->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (auto d = e.get("SSL_CERT_DIR"); d && !d->empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, d->c_str());
    }

    // Proxies: read the variables ourselves (libcurl ignores upper-case HTTP_PROXY), else the
    // system's settings (Windows), and never send loopback traffic through a proxy.
    const Origin target = originOf(parseUrl(t.url));
    std::string proxy;
    if (!isLoopbackHost(target.host)) {
      std::optional<std::string> p;
      if (target.scheme == "https") p = envEither(e, "HTTPS_PROXY", "https_proxy");
      if (target.scheme == "http") p = envEither(e, "HTTP_PROXY", "http_proxy");
      if (p) {
        proxy = *p;
      } else if (systemProxy) {
        proxy = systemProxyFor(*systemProxy, target.scheme, target.host);
      }
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own lookup
    if (!proxy.empty()) {
      std::string noProxy;
      if (auto np = envEither(e, "NO_PROXY", "no_proxy")) noProxy = *np;
      curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    }

    // Credentials go to the request's own origin only, whatever a redirect names.
    const bool sameOrigin = target == t.origin;
    for (const auto& [name, value] : t.req.headers) {
      if (!sameOrigin && isCredentialHeader(name)) continue;
      std::string line = name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);

    if (t.req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodyTotal));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
      if (t.req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
    }
    curl_multi_add_handle(multi, h);
    return true;
  }

  // The wait before attempt number `t.attempt + 1`.
  std::chrono::milliseconds retryDelay(const Transfer& t) {
    constexpr std::chrono::milliseconds kMaxWait{30000};
    if (auto after = parseRetryAfter(t.retryAfter)) return std::min(*after, kMaxWait);
    std::chrono::milliseconds base{500LL << std::min(t.attempt - 1, 10)};
    std::uniform_int_distribution<long long> spread(0, base.count() / 2);
    return std::min(base + std::chrono::milliseconds(spread(jitter)), kMaxWait);
  }

  // One line of the request trace for the hop of `t` that just ended with `outcome`.
  void traceHop(const Transfer& t, const std::string& outcome, std::string_view next) const {
    // Only the request's own query is shown.
    const std::string url = t.hops > 0 ? shownRedirectTarget(t.url) : redactUrl(t.url);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow() - t.hopStart).count();
    // The URL and the outcome may carry what a server sent: no control character of theirs
    // reaches the terminal.
    options.trace(support::shownName("请求: " + t.req.method + " " + url + " -> " + outcome +
                                     ", 发送 " + std::to_string(t.bodyPos) + " 字节, 接收 " +
                                     std::to_string(t.received) + " 字节, " + std::to_string(ms) +
                                     " ms" + std::string(next)));
  }

  // The end of one attempt: its result, or another hop, or a wait for the next attempt.
  void finish(Transfer& t, CURLcode rc, bool stalled) {
    if (rc == CURLE_WRITE_ERROR && t.cutShort) rc = CURLE_OK;  // its status and head are known
    long status = t.status;
    if (rc == CURLE_OK && !stalled) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    std::string redirectUrl;
    if (rc == CURLE_OK && !stalled && t.followsRedirect()) {
      char* target = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
      if (target != nullptr) redirectUrl = target;
    }
    release(t);

    support::Result<HttpResponse> result = support::fail("");
    bool transient = false;
    // The server was not reached, or did not begin an answer in time: the attempts and their
    // time are then worth a hint. An answer lost after the request went out is not counted.
    bool unanswered = false;
    if (t.abortError) {
      result = support::fail(*t.abortError);
    } else if (stalled) {
      result = support::fail(t.shown + ": request timed out: no data moved for " +
                             std::to_string(options.stallTimeout.count()) + " ms");
      transient = true;
      unanswered = !t.finalHeadersDone;
    } else if (rc != CURLE_OK && t.finalHeadersDone && (t.status < 200 || t.status > 299)) {
      // A final answer outside 2xx is reported by its status; a body that then breaks off
      // counts with what arrived of it.
      t.resp.status = t.status;
      result = std::move(t.resp);
      transient = isRetryableStatus(t.status);
    } else if (rc != CURLE_OK) {
      std::string reason;
      if (t.tooLarge) {
        reason = "response body larger than " + std::to_string(t.maxBody) + " bytes";
      } else if (rc == CURLE_OPERATION_TIMEDOUT &&
                 (options.totalTimeout.count() > 0 || options.connectTimeout.count() > 0)) {
        auto limit =
            options.totalTimeout.count() > 0 ? options.totalTimeout : options.connectTimeout;
        reason = "request timed out after " + std::to_string(limit.count()) + " ms";
      } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
        reason = "unsupported protocol scheme";
        if (t.errbuf[0] != '\0') reason += std::string(" (") + t.errbuf + ")";
      } else {
        reason = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
      }
      result = support::fail(t.shown + ": " + reason);
      transient = isTransientCode(rc);
      unanswered = isConnectFailure(rc) || (rc == CURLE_OPERATION_TIMEDOUT && !t.finalHeadersDone);
    } else if (!redirectUrl.empty()) {
      if (t.hops >= kMaxRedirects) {
        result = support::fail(t.shown + ": Maximum (" + std::to_string(kMaxRedirects) +
                               ") redirects followed");
      } else if (std::string reason = unusableUrlReason(parseUrl(redirectUrl)); !reason.empty()) {
        // A parse failure quotes the target again: as shown, without its query.
        const std::string shown = shownRedirectTarget(redirectUrl);
        if (auto at = reason.find(redactUrl(redirectUrl)); at != std::string::npos) {
          reason.replace(at, redactUrl(redirectUrl).size(), shown);
        }
        result = support::fail(t.shown + ": redirect to \"" + shown + "\": " + reason);
      } else {
        if (options.trace) traceHop(t, std::to_string(status) + " 重定向", "");
        ++t.hops;
        t.url = redirectUrl;
        launch(t);
        return;
      }
    } else if (t.req.method != "GET" && (status == 301 || status == 302 || status == 303)) {
      // Repeating the request as a GET, as browsers do, would lose its body and could end in a
      // success that stored nothing.
      result = support::fail(t.shown + ": the server answered " + std::to_string(status) +
                             " with \"Location: " + shownRedirectTarget(t.location) +
                             "\"; a request with a body is not repeated there");
    } else {
      t.resp.status = status;
      result = std::move(t.resp);
      transient = isRetryableStatus(status);
    }

    if (transient && !result) result.error().markMayPass();
    const bool retry = transient && t.attempt <= t.req.retries && retrying && !interrupted();
    const std::chrono::milliseconds wait = retry ? retryDelay(t) : std::chrono::milliseconds(0);
    if (options.trace) {
      traceHop(t,
               result ? std::to_string(result->status) : "失败 (" + result.error().message() + ")",
               retry ? "; 等待 " + std::to_string(wait.count()) + " ms 后重试 (第 " +
                           std::to_string(t.attempt) + " 次重试，最多 " +
                           std::to_string(t.req.retries) + " 次)"
                     : "");
    }
    if (unanswered && !retry && !result) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow() - t.firstStart);
      result.error().setHint("提示: 共尝试了 " + std::to_string(t.attempt) + " 次，历时 " +
                             secondsText(ms) + " 秒，都没有得到服务器的回答");
    }
    if (retry) {
      t.hops = 0;
      t.url = t.req.url;
      t.lastResult = std::move(result);
      t.retryAt = steadyNow() + wait;
      return;
    }
    complete(t, std::move(result));
  }

  void sleepFor(std::chrono::milliseconds d) {
    if (options.sleep) return options.sleep(d);
    (void)support::waitUnlessInterrupted(options.interrupt, d);
  }

  // Cuts off the requests in flight after an interrupt, but those that must reach their
  // answer. Their sinks keep what arrived; the callers drop it.
  void cutOffInFlight() {
    for (auto it = transfers.begin(); it != transfers.end();) {
      Transfer& t = *(it++)->second;  // complete erases `t`
      if (t.easy != nullptr && !t.req.finishOnInterrupt) {
        complete(t, support::fail(t.shown + ": interrupted"));
      }
    }
  }

  // Whether a transfer waits for the bandwidth limit.
  bool anyLimited() const {
    if (!bandwidth) return false;
    return std::any_of(transfers.begin(), transfers.end(), [](const auto& entry) {
      return entry.second->easy != nullptr && entry.second->limited;
    });
  }

  // Resumes the transfers paused by the bandwidth limit while it lets bytes move, each taking
  // what it may; the round starts after the transfer resumed last, so that each gets its turn.
  void resumeLimited() {
    if (!anyLimited()) return;
    auto resume = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        Transfer& t = *it->second;
        if (t.easy == nullptr || !t.limited) continue;
        const SteadyTime now = steadyNow();
        if (bandwidth->available(now) == 0) return false;
        t.limited = false;
        t.lastMove = now;
        lastResumed = it->first;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand bytes over (and pause) at once
      }
      return true;
    };
    const auto split = transfers.upper_bound(lastResumed);
    if (resume(split, transfers.end())) resume(transfers.begin(), split);
  }

  // Moves the transfers forward once: starts due retries, lets libcurl work, collects what
  // ended and cuts off stalls. Waits up to a short while for something to happen: with
  // `untilDone`, until a request is done; otherwise also ends once bytes have arrived, for a
  // reader that consumes a body while it arrives.
  // step(), then the tick.
  void advance(bool untilDone = true) {
    step(untilDone);
    if (tick) tick();
  }

  void step(bool untilDone = true) {
    if (interrupted()) cutOffInFlight();
    Transfer* earliest = nullptr;  // the retry due first, at `earliestAt`
    SteadyTime earliestAt{};
    std::size_t inFlight = 0;
    auto now = steadyNow();
    for (auto it = transfers.begin(); it != transfers.end();) {
      Transfer& t = *(it++)->second;  // launch may complete and erase `t`
      if (!t.retryAt) {
        if (t.easy != nullptr) ++inFlight;
        continue;
      }
      const SteadyTime at = *t.retryAt;
      if (!retrying || interrupted()) {
        // A waiting retry always holds the result of its last attempt.
        if (t.lastResult) {
          complete(t, std::move(*t.lastResult));
        } else {
          complete(t, support::fail(t.shown + ": stopped before it was sent again"));
        }
      } else if (at <= now) {
        if (launch(t)) ++inFlight;
      } else if (earliest == nullptr || at < earliestAt) {
        earliest = &t;
        earliestAt = at;
      }
    }
    if (untilDone && !done.empty()) return;
    if (inFlight == 0) {
      if (earliest == nullptr) return;
      sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(earliestAt - now));
      if (!retrying || interrupted()) return;
      launch(*earliest);
      return;
    }

    resumeLimited();
    int stillRunning = 0;
    const std::uint64_t movedBefore = moved;
    curl_multi_perform(multi, &stillRunning);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) finish(*t, msg->data.result, false);
    }
    now = steadyNow();
    for (auto it = transfers.begin(); it != transfers.end();) {
      Transfer& t = *(it++)->second;
      if (t.easy != nullptr && !t.limited && options.stallTimeout.count() > 0 &&
          now - t.lastMove > options.stallTimeout) {
        // A request that has not gone out yet waits for a free connection (more requests
        // than connections over HTTP/1.1) or for its connection, which the connect time
        // limit bounds: its stall clock starts once it is sent.
        curl_off_t sentAt = 0;
        curl_off_t headerBytes = 0;
        curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
        curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &headerBytes);
        if (sentAt == 0 && headerBytes == 0) {
          t.lastMove = now;
          continue;
        }
        finish(t, CURLE_OK, true);
      }
    }
    if (!done.empty() || (!untilDone && moved != movedBefore)) return;

    int waitMs = 100;
    if (earliest != nullptr) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(earliestAt - now);
      waitMs = static_cast<int>(std::clamp<long long>(until.count(), 0, waitMs));
    }
    if (bandwidth && anyLimited()) {
      // Paused transfers move no socket: wake when the limit lets bytes move again.
      auto until = bandwidth->readyAt(now) - now;
      waitMs = static_cast<int>(std::clamp<long long>(until.count(), 1, waitMs));
    }
    // The interrupt's descriptor ends the wait at once when a signal arrives meanwhile (on
    // Windows, wakeOnInterrupt does).
    curl_waitfd wake{};
    unsigned int extra = 0;
    if (support::interruptFdFor(options.interrupt) >= 0 && !interrupted()) {
      wake.fd = static_cast<curl_socket_t>(support::interruptFdFor(options.interrupt));
      wake.events = CURL_WAIT_POLLIN;
      extra = 1;
    }
    curl_multi_poll(multi, extra > 0 ? &wake : nullptr, extra, waitMs, nullptr);
  }
};

HttpClient::HttpClient(HttpOptions options, const support::Env& env) : impl_(new Impl) {
  ensureGlobalInit();
  impl_->options = std::move(options);
  impl_->options.maxConnections = std::clamp(impl_->options.maxConnections, 1, 64);
  impl_->env = &env;
  impl_->caBundle = caBundleFor(env);
  if (auto extra = env.get("QUORVANE_CA_BUNDLE"); extra && !extra->empty()) {
    impl_->extraCa = trustedWith(impl_->caBundle, *extra);
  }
  impl_->systemProxy = support::systemProxySettings();
  if (impl_->options.bytesPerSecond > 0) {
    impl_->bandwidth.emplace(impl_->options.bytesPerSecond, steadyNow());
  }
  impl_->multi = curl_multi_init();
  if (impl_->multi != nullptr) {
    auto n = static_cast<long>(impl_->options.maxConnections);
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, n);
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, n);
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    CURLM* multi = impl_->multi;
    impl_->wakeOnInterrupt.emplace(impl_->options.interrupt, [multi] { curl_multi_wakeup(multi); });
  }
}

HttpClient::~HttpClient() = default;

HttpClient::TransferId HttpClient::start(HttpRequest req) {
  auto t = std::make_unique<Transfer>();
  Transfer& tr = *t;
  const TransferId id = impl_->nextId++;
  tr.id = id;
  tr.shown = methodTitle(req.method) + " \"" + redactUrl(req.url) + "\"";
  tr.url = req.url;
  const auto parsed = parseUrl(req.url);
  tr.origin = originOf(parsed);
  tr.req = std::move(req);
  if (tr.req.repeat == Repeat::Never) tr.req.retries = 0;
  tr.maxBody = tr.req.maxBodyBytes != 0 ? tr.req.maxBodyBytes : impl_->options.maxBodyBytes;
  tr.moved = &impl_->moved;
  std::uint64_t fileBytes = 0;
  for (const auto& p : tr.req.body) {
    tr.bodyTotal += p.size();
    if (p.fd) fileBytes += p.size();
  }
  if (tr.req.sentDigest) tr.req.sentDigest->setTotal(fileBytes);
  if (tr.req.takenById) ++impl_->runningById;
  impl_->transfers.emplace(tr.id, std::move(t));
  if (impl_->multi == nullptr) {
    impl_->complete(tr, support::fail(tr.shown + ": cannot create HTTP handle"));
  } else if (std::string reason = unusableUrlReason(parsed); !reason.empty()) {
    impl_->complete(tr, support::fail(tr.shown + ": " + reason));
  } else {
    impl_->launch(tr);
  }
  return id;
}

std::optional<HttpClient::Completion> HttpClient::next() {
  while (impl_->done.empty() && impl_->transfers.size() > impl_->runningById) impl_->advance();
  if (impl_->done.empty()) return std::nullopt;
  Completion c = std::move(impl_->done.front());
  impl_->done.pop_front();
  return c;
}

void HttpClient::poll() { impl_->advance(false); }

std::optional<support::Result<HttpResponse>> HttpClient::take(TransferId id) {
  if (auto it = impl_->doneById.find(id); it != impl_->doneById.end()) {
    auto result = std::move(it->second);
    impl_->doneById.erase(it);
    return result;
  }
  for (auto it = impl_->done.begin(); it != impl_->done.end(); ++it) {
    if (it->id != id) continue;
    auto result = std::move(it->result);
    impl_->done.erase(it);
    return result;
  }
  return std::nullopt;
}

std::size_t HttpClient::running() const {
  return impl_->transfers.size() + impl_->done.size() + impl_->doneById.size();
}

void HttpClient::abandon(TransferId id) {
  if (auto it = impl_->transfers.find(id); it != impl_->transfers.end()) {
    Transfer& t = *it->second;
    impl_->release(t);
    impl_->expectedDone += t.bodyTotal + t.received;
    if (t.req.takenById) --impl_->runningById;
    impl_->transfers.erase(it);
    return;
  }
  impl_->doneById.erase(id);
  std::erase_if(impl_->done, [id](const Completion& c) { return c.id == id; });
}

void HttpClient::stopRetrying() { impl_->retrying = false; }

std::uint64_t HttpClient::bytesMoved() const { return impl_->moved; }

std::uint64_t HttpClient::bytesExpected() const {
  std::uint64_t n = impl_->expectedDone;
  for (const auto& [id, t] : impl_->transfers) {
    n += t->bodyTotal +
         std::max(static_cast<std::uint64_t>(std::max<curl_off_t>(t->dlTotal, 0)), t->received);
  }
  return n;
}

void HttpClient::setTick(std::function<void()> tick) { impl_->tick = std::move(tick); }

support::Result<HttpResponse> HttpClient::send(HttpRequest req) {
  TransferId id = start(std::move(req));
  for (;;) {
    if (auto result = take(id)) return std::move(*result);
    impl_->advance();
  }
}

HttpOptions commandOptions(const support::Context& ctx) {
  HttpOptions options;
  options.userAgent = ctx.settings.userAgent();
  support::Clock* clock = &ctx.clock;
  const std::atomic<int>* interrupt = ctx.interrupt;
  options.sleep = [clock, interrupt](std::chrono::milliseconds d) {
    (void)clock->sleepUnless(interrupt, d);
  };
  options.interrupt = ctx.interrupt;
  if (ctx.traceRequests) {
    options.trace = [&con = ctx.console](const std::string& line) { con.err(line + "\n"); };
  }
  return options;
}

}  // namespace quorvane::net
