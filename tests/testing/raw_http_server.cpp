/*
 * Serves HTTP/1.1 on a loopback socket for tests, recording each request and able to answer badly
 * on purpose. One thread accepts connections and gives each its own worker, which parses a
 * request, runs the hooks, calls the handler, records the request and then sends the answer in the
 * mode it asks for. The recorded requests, hooks, open sockets and workers are shared under mu_,
 * while hooks and handler run outside it. stop() ends the accept thread before it touches the
 * connections, so none can be added while it joins the workers.
 */
#include "testing/raw_http_server.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "net/url.hpp"
#include "support/text.hpp"
#include "testing/loopback.hpp"
#include "testing/sockets.hpp"

namespace quorvane::testing {

namespace {

// A form field as sent: "+" stands for a blank, "%XX" for a byte.
std::string formDecode(std::string_view s) {
  // Blanks are restored before the percent decoding, or an encoded plus would become a blank too:
  // "a%2Bb+c" gives "a+b c".
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return net::percentDecode(plus);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, so the rest is offered again until nothing is left.
    sock::ssize_t n = sock::send(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The first header of that name wins, in any letter case. "<absent>" tells a missing header from
// an empty one.
std::string WireRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (support::asciiEqualFold(k, name)) return v;
  }
  return "<absent>";
}

std::string WireRequest::queryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // Keys are compared decoded, so "a%20b=1" is found under "a b". A pair without "=" has an
    // empty value: in "x&y=2", x gives "".
    if (formDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "<absent>";
}

Answer Answer::json(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Answer Answer::text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return a;
}

Answer Answer::redirect(std::string location, int status) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  const LoopbackSocket listening = listenLoopback(64);
  if (listening.fd < 0) throw std::runtime_error("cannot bind raw test server");
  listenFd_ = listening.fd;
  port_ = listening.port;
  // Started last, because acceptLoop() reads listenFd_ without a lock.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() { stop(); }

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<WireRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void RawHttpServer::onHead(std::function<void(const WireRequest&)> hook) {
  std::lock_guard lock(mu_);
  headHook_ = std::move(hook);
}

void RawHttpServer::onBodyBytes(std::size_t bytes, std::function<void(const WireRequest&)> hook) {
  std::lock_guard lock(mu_);
  bodyHookBytes_ = bytes;
  bodyHook_ = std::move(hook);
}

// Counts connections that appear in the recorded requests, so one that never completed a request,
// or whose requests were cleared, is not included.
std::size_t RawHttpServer::connectionCount() const {
  std::lock_guard lock(mu_);
  std::set<int> seen;
  for (const auto& r : requests_) seen.insert(r.connection);
  return seen.size();
}

void RawHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
#ifdef _WIN32
  // Windows wakes a blocked accept() or recv() only when the socket is closed.
  sock::close(listenFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
#else
  // The shutdown wakes the blocked accept(); the descriptor is closed only after the join, so its
  // number cannot be reused while the thread still holds it.
  sock::shutdown(listenFd_, sock::kShutBoth);
  if (acceptThread_.joinable()) acceptThread_.join();
  sock::close(listenFd_);
#endif
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // This ends a worker's blocked recv() or send(). A worker delists and closes its socket under
    // the same lock, so every descriptor listed here is still open.
    for (int fd : connFds_) sock::shutdown(fd, sock::kShutBoth);
#ifdef _WIN32
    for (int fd : connFds_) sock::close(fd);
    // With the list empty, serve() finds nothing to erase and does not close the socket a second
    // time.
    connFds_.clear();
#endif
    workers.swap(workers_);
  }
  // Joined without the lock, since each worker takes mu_ once more before it ends.
  for (auto& t : workers) t.join();
}

void RawHttpServer::acceptLoop() {
  while (!stopping_) {
#ifdef _WIN32
    // Closing the socket from stop() is not sure to wake a blocked accept() here: wait in steps.
    if (sock::pollIn(listenFd_, 20) == 0) continue;
#endif
    int fd = sock::accept(listenFd_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    sock::setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (int size = receiveBuffer_; size > 0) sock::setOption(fd, SOL_SOCKET, SO_RCVBUF, size);
    std::lock_guard lock(mu_);
    // stop() may have begun since accept() returned; such a connection is closed instead of
    // getting a worker.
    if (stopping_) {
      sock::close(fd);
      return;
    }
    // Listed before the worker starts, because serve() closes only a socket it finds in connFds_.
    connFds_.push_back(fd);
    int connection = ++connections_;
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Handles one connection's requests in turn. Bytes read past the end of one request stay in buf
// and begin the next.
void RawHttpServer::serve(int fd, int connection) {
  std::string buf;
  char chunk[65536];
  // Reads more bytes into buf; false when the peer closed or the server stops.
  // Windows: waits in steps until there is something to read, so that stop() is seen.
  auto waitReadable = [&]() {
#ifdef _WIN32
    while (!stopping_) {
      if (sock::pollIn(fd, 20) != 0) return true;
    }
    return false;
#else
    return true;
#endif
  };
  auto fill = [&]() {
    if (!waitReadable()) return false;
    sock::ssize_t n = sock::recv(fd, chunk, sizeof chunk);
    if (n <= 0 || stopping_) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  bool open = true;
  while (open && !stopping_) {
    std::size_t headEnd;
    // The buffer is searched before reading, as the previous read may already have brought the
    // whole next head.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    WireRequest req;
    req.connection = connection;
    // The blank line is kept: the header loop below stops at it, and the recorded raw text is
    // complete.
    std::string head = buf.substr(0, headEnd + 4);
    buf.erase(0, headEnd + 4);
    std::string_view lines(head);
    auto lineEnd = lines.find("\r\n");
    std::string_view requestLine = lines.substr(0, lineEnd);
    // The target lies between the first and the last blank: "GET /a?b=1 HTTP/1.1" gives target
    // "/a?b=1", path "/a" and query "b=1".
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    auto qm = req.target.find('?');
    req.path = req.target.substr(0, qm);
    if (qm != std::string::npos) req.query = req.target.substr(qm + 1);
    lines.remove_prefix(lineEnd + 2);
    // Without a Content-Length header this stays 0 and the body is empty.
    std::size_t contentLength = 0;
    bool expectContinue = false;
    while (!lines.empty() && !lines.starts_with("\r\n")) {
      auto end = lines.find("\r\n");
      std::string_view line = lines.substr(0, end);
      lines.remove_prefix(end + 2);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(name, std::string(value));
      if (support::asciiEqualFold(name, "Content-Length"))
        contentLength = std::stoull(std::string(value));
      if (support::asciiEqualFold(name, "Expect") && support::asciiEqualFold(value, "100-continue"))
        expectContinue = true;
    }
    std::function<void(const WireRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      // Copied so that the hook runs unlocked and may itself call requests() or onHead().
      hook = headHook_;
    }
    // Runs before the 100 Continue and with req.body still empty, so a client waiting for that
    // reply has not been told to send its body.
    if (hook) hook(req);
    if (expectContinue && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    req.body.reserve(contentLength);
    // Part of the body may have come with the head. With a length of 10 and 14 bytes buffered, 10
    // are taken and 4 stay for the next request.
    std::size_t take = std::min(contentLength, buf.size());
    req.body.append(buf, 0, take);
    buf.erase(0, take);
    while (req.body.size() < contentLength) {
      if (!waitReadable()) {
        open = false;
        break;
      }
      // Reads no more than the body still lacks, so nothing of a following request is swallowed.
      sock::ssize_t n =
          sock::recv(fd, chunk, std::min(sizeof chunk, contentLength - req.body.size()));
      if (n <= 0 || stopping_) {
        open = false;
        break;
      }
      req.body.append(chunk, static_cast<std::size_t>(n));
      std::function<void(const WireRequest&)> bodyHook;
      {
        std::lock_guard lock(mu_);
        // Taking the hook out under the lock makes it fire once, on whichever connection reaches
        // the threshold first.
        if (bodyHook_ && req.body.size() >= bodyHookBytes_) bodyHook = std::exchange(bodyHook_, {});
      }
      if (bodyHook) bodyHook(req);
    }
    if (!open) break;

    // Called without the lock, so handlers of different connections can run at the same time.
    Answer a = handler_(req);
    {
      // Recorded before any byte of the answer leaves, so a client that has its answer can rely on
      // requests() including this one.
      std::lock_guard lock(mu_);
      if (keepBodies_) {
        req.raw = head + req.body;
      } else {
        // The swap releases the body's memory, which clear() need not do.
        std::string().swap(req.body);
        req.raw = head;
      }
      requests_.push_back(std::move(req));
    }

    // Slept in short steps so that stop() is noticed; a delay of 12 ms takes three steps, about 15
    // ms.
    for (auto waited = std::chrono::milliseconds(0); waited < a.delay && !stopping_;
         waited += std::chrono::milliseconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (a.mode == Answer::Mode::Silent) {
      // Hold the connection without a word until the client gives up or the server stops.
      while (!stopping_) {
        if (sock::pollIn(fd, 20) > 0) {
          if (sock::recv(fd, chunk, sizeof chunk) <= 0) break;
        }
      }
      break;
    }
    if (a.mode == Answer::Mode::Drop) break;
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    // No Content-Length is sent, so only the close marks the end of the body.
    if (a.mode == Answer::Mode::Endless) {
      // Until the client gives up or the server stops.
      out += "Connection: close\r\n\r\n";
      if (sendAll(fd, out)) {
        // An empty body would never advance the count, so it is ruled out. Whole copies are sent,
        // so the total can pass the limit by less than one body.
        for (std::size_t sent = 0; !stopping_ && !a.body.empty() && sent < Answer::kEndlessBytes;
             sent += a.body.size()) {
          if (!sendAll(fd, a.body)) break;
          endlessSent_ += a.body.size();
        }
      }
      break;
    }
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    // Announces the full length but sends half, rounded down: a body of 9 bytes is cut after 4.
    if (a.mode == Answer::Mode::CutOff) {
      out.append(a.body, 0, a.body.size() / 2);
      sendAll(fd, out);
      break;
    }
    if (!sendAll(fd, out) || !sendAll(fd, a.body)) break;
  }
  std::lock_guard lock(mu_);
  // Delisting and closing under one lock keeps stop() from shutting down a descriptor number that
  // has been reused.
  if (std::erase(connFds_, fd) > 0) sock::close(fd);  // unless stop() closed it
}

}  // namespace quorvane::testing
