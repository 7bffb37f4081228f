#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context.hpp"
#include "support/crypto.hpp"
#include "support/env.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace quorvane::net {

// One piece of a request body: bytes held in memory, or the content of an open file read from
// disk while it is sent.
struct BodyPiece {
  BodyPiece(std::string bytes) : data(std::move(bytes)) {}  // NOLINT: implicit on purpose
  // The first `size` bytes of the file open as `fd` (shared, closed with its last owner);
  // `path` names it in messages. A file that turns out shorter or longer fails the request.
  static BodyPiece file(std::shared_ptr<const support::Fd> fd, std::string path,
                        std::uint64_t size);

  std::string data;
  std::shared_ptr<const support::Fd> fd;  // set for a file piece
  std::string path;
  std::uint64_t fileSize = 0;

  std::uint64_t size() const { return fd ? fileSize : data.size(); }
};

// Receives the body of a final 2xx answer while it arrives, instead of HttpResponse::body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Forgets everything written so far: the request is being sent again.
  virtual support::Result<void> restart() = 0;
  // An error ends the request with that error.
  virtual support::Result<void> write(std::string_view bytes) = 0;
};

// Follows the file bytes of a request as they are sent: the SHA-256 of what the latest attempt
// sent of its file pieces, in body order. Shared between the request and whoever asked for it.
class SentDigest {
 public:
  // The lowercase hex SHA-256 of the file bytes the latest attempt sent, once it sent all of
  // them in order; nullopt when it did not (or none was sent yet).
  std::optional<std::string> hash() const;

  // For the HTTP client: an attempt starts sending the file bytes from their beginning.
  void restart();
  // For the HTTP client: `bytes` of the file pieces, starting at `offset` among them, were
  // handed to the connection. Bytes out of order (a rewind past the start) spoil the digest
  // until the next restart().
  void add(std::uint64_t offset, std::string_view bytes);
  // For the HTTP client: the file pieces hold `total` bytes in all.
  void setTotal(std::uint64_t total) { total_ = total; }

 private:
  support::Sha256 sha_;
  std::uint64_t hashed_ = 0;
  std::uint64_t total_ = 0;
  bool spoiled_ = false;
  mutable std::optional<std::string> hex_;
};

// Whether a request may reach the server more than once.
enum class Repeat {
  // Sent again after a transient failure as HttpRequest::retries allows, and replayed by
  // libcurl on a new connection when a reused one dies before any answer byte.
  Allowed,
  // Never sent twice: it goes out alone on a new connection, closed after it, and a lost
  // answer fails the request. For requests whose repetition would do a second thing.
  Never,
};

// What becomes of the body of a 2xx answer that no sink takes.
enum class AnswerBody {
  Keep,     // kept in HttpResponse::body, up to the body limit
  Discard,  // not kept; the connection is closed rather than read past kMaxDiscardedBodyBytes
};

struct HttpRequest {
  std::string method = "GET";  // "GET"; any other method is sent with the body below
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as pieces sent one after another, never joined into one buffer; their total
  // length is declared. A POST without pieces declares length 0.
  std::vector<BodyPiece> body;
  // Where a 2xx body goes; nullptr: into HttpResponse::body. Must outlive the request.
  BodySink* sink = nullptr;
  // How many more times the request is sent after a transient failure: a transport failure
  // (refused, reset, stalled, cut off) or the status 408, 429, 502, 503 or 504. Ignored for
  // Repeat::Never.
  int retries = 0;
  // Whether the request is carried to its answer after an interrupt, instead of being cut off
  // with the others: for a request whose effect the caller must learn (what it created).
  bool finishOnInterrupt = false;
  Repeat repeat = Repeat::Allowed;
  AnswerBody answerBody = AnswerBody::Keep;
  // Longest 2xx body kept in memory without a sink; a longer one fails the request with
  // "response body larger than N bytes". 0: the client's limit (HttpOptions::maxBodyBytes).
  std::size_t maxBodyBytes = 0;
  // When set, the file bytes sent are hashed into it (see SentDigest).
  std::shared_ptr<SentDigest> sentDigest;
  // Whether to offer Accept-Encoding and decode a compressed answer. Worth it only for large
  // answers (listings, logs): a server that compresses every small JSON answer of an upload
  // spends more time on it than the bytes save.
  bool acceptCompressed = false;
  // Whether only take() returns the result: next() passes the request by and does not wait
  // for it. For a request read by its ID (a listing fetched ahead) while others are run in the
  // order they end.
  bool takenById = false;
};

struct HttpResponse {
  long status = 0;
  // A 2xx body that no sink took and that was not discarded; the head of any other body, at
  // most kMaxErrorBodyBytes of it.
  std::string body;
  // How many times the request was sent.
  int attempts = 0;
  // The URL that gave this answer: the request's own, or the last redirect target.
  std::string url;
  // The answer's "ETag" header as sent (quotes and any "W/" included); empty when it had none.
  std::string etag;
};

// Whether two absolute URLs name the same origin: scheme, host (without regard to letter
// case) and port (the scheme's default when none is given).
bool sameOrigin(std::string_view a, std::string_view b);

// Whether `value` may stand in a request header: no control character but tab, so that a
// line break can never end the header and add others.
bool isValidHeaderValue(std::string_view value);

// Most bytes kept of a body outside 2xx: enough for a message that shows its first 4 KiB.
// Past that the connection is closed and the answer counts with what arrived.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{16} * 1024;
// Most bytes of a body read only to be dropped (a discarded 2xx body, a redirect's body) before
// the connection is closed instead.
inline constexpr std::size_t kMaxDiscardedBodyBytes = std::size_t{64} * 1024;

// How a client behaves. The limits come from the caller (the platform's from Settings); a
// limit of 0 means none of our own.
struct HttpOptions {
  // Limit for establishing a connection (with TLS); 0: libcurl's own.
  std::chrono::milliseconds connectTimeout{0};
  // Limit on a stall: no byte moved in either direction for this long; 0: none.
  std::chrono::milliseconds stallTimeout{0};
  // Total limit for one request, redirects and body included; 0 means none.
  std::chrono::milliseconds totalTimeout{0};
  // Longest 2xx body kept in memory, for requests that set no limit of their own; a longer one
  // fails the request. 0 means no limit.
  std::size_t maxBodyBytes = 0;
  // Most connections open at once, and so most requests on the wire at once over HTTP/1.1.
  int maxConnections = 1;
  // Most bytes a second that all requests together send and receive (bodies; headers are not
  // counted), on average over any second or longer; 0: no limit. A request waiting for the
  // limit is not stalled.
  std::uint64_t bytesPerSecond = 0;
  // The "User-Agent" header; empty: none.
  std::string userAgent;
  // Waits between retries; empty: the calling thread sleeps until the wait is over or an
  // interrupt arrives.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Once this holds a non-zero value, no retry is started any more and the requests in flight
  // are cut off at once (but those marked finishOnInterrupt), failing with "interrupted".
  const std::atomic<int>* interrupt = nullptr;
  // Called with one line for each attempt (and each redirect hop) once it ends: method, URL
  // with any password and a redirect target's query removed, status or failure, bytes sent
  // and received, time, and for an attempt that is retried the wait before the next one.
  // Headers are never shown. Empty: nothing.
  std::function<void(const std::string& line)> trace;
};

// The options every request of a command shares, from its context: the user agent, the
// interrupt, waits between retries on the command's clock (cut short by the interrupt), and
// each request traced on standard error under --verbose. Timeouts and limits are the caller's.
HttpOptions commandOptions(const support::Context& ctx);

// An HTTP client on one libcurl multi handle: requests run concurrently without threads of
// our own, share connections (kept alive; over TLS with HTTP/2 all requests share one), and
// are retried as asked. Redirects are followed (at most 10 in a row): a GET by any method;
// a request with a body only on 307 and 308, with its method and body; a 301, 302 or 303
// answer to it is a failure. "Authorization" and "X-Workspace-Id" are sent only to the
// request's own origin. Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either case,
// else from the user's system settings (Windows; read once per client), never for loopback
// hosts; certificates are verified against the system's roots or
// SSL_CERT_FILE / SSL_CERT_DIR and, beside those, QUORVANE_CA_BUNDLE (a company CA), and a request
// that asks for a compressed answer gets it decoded.
class HttpClient {
 public:
  using TransferId = std::uint64_t;

  struct Completion {
    TransferId id = 0;
    support::Result<HttpResponse> result;
  };

  // `env` supplies the proxy and certificate variables and must outlive the client.
  HttpClient(HttpOptions options, const support::Env& env);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and waits for its final response, whatever its status. Transport failures
  // (name resolution, connection, TLS, time limits, redirects, body too large) come back as
  // errors of the form `Get "URL": reason`, with a password in the URL shown as "xxxxx".
  // A final answer outside 2xx whose body breaks off comes back with the part that arrived.
  support::Result<HttpResponse> send(HttpRequest req);

  // Starts `req` next to the requests already running and returns its ID.
  TransferId start(HttpRequest req);
  // Runs the started requests until one of them is done and returns it, as send() would;
  // nullopt when none is running. Requests taken by ID are moved forward meanwhile but never
  // returned or waited for.
  std::optional<Completion> next();
  // Moves the running requests forward and returns once some bytes arrived or a request is
  // done, or after a short while; for a caller that reads a body from its sink as it arrives.
  void poll();
  // The result of request `id` once it is done (next() then no longer returns it); nullopt
  // while it runs.
  std::optional<support::Result<HttpResponse>> take(TransferId id);
  // Requests started and not yet returned by next() or take().
  std::size_t running() const;
  // Forgets request `id`: cut off when it is still running, its result dropped when it is
  // done. Its sink is no longer used.
  void abandon(TransferId id);
  // Requests waiting for a retry fail at once with their last result from now on.
  void stopRetrying();

  // Bytes sent and received so far by the running requests and by the ones done.
  std::uint64_t bytesMoved() const;
  // Bytes the running requests are to send and receive (as far as their lengths are known)
  // and the ones done sent and received.
  std::uint64_t bytesExpected() const;
  // Called each time the requests were moved forward, a few times a second at least while
  // requests run; empty: nothing.
  void setTick(std::function<void()> tick);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::net
