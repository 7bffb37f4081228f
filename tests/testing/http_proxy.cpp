// POSIX only: POSIX sockets and poll.
#ifndef _WIN32

#include "testing/http_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "testing/loopback.hpp"

namespace quorvane::testing {

namespace {

// Three bytes become four characters of 6 bits each: "a:b" is 0x613A62, split into 24, 19, 41 and
// 34, which gives "YTpi".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping on
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16U) |
                       (static_cast<unsigned char>(in[i + 1]) << 8U) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> static_cast<unsigned>(s)) & 63U];
  }
  // One byte left over fills two characters, the second padded with zero bits: "a" gives "YQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16U;
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three characters: "ab" gives "YWI=".
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16U) | (static_cast<unsigned char>(in[i + 1]) << 8U);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
    out += '=';
  }
  return out;
}

// send() may take only part of the data, so the loop goes on with what remains. MSG_NOSIGNAL turns
// a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of header `name` (letter case aside) in `head`, or empty.
std::string headerValue(const std::string& head, const std::string& name) {
  // Starting at the end of the request line keeps that line out of the search; `at` then moves
  // from one line end to the next.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // Comparing lengths first rules out lines without a colon and keeps both indexes below in
    // range.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    at = end;
  }
  return {};
}

// Copies bytes both ways until either side ends or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buf[64 * 1024];
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The timeout of 100 ms bounds how long an idle tunnel takes to notice `stopping`.
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hangup or error also leads to recv(), whose result of 0 or less then ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!sendAll(i == 0 ? b : a, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

HttpProxy::HttpProxy(int targetPort, std::string credentials) : targetPort_(targetPort) {
  if (!credentials.empty()) expectedAuth_ = "Basic " + base64(credentials);
  const LoopbackSocket listening = listenLoopback(64);
  if (listening.fd < 0) throw std::runtime_error("http proxy: cannot listen on 127.0.0.1");
  // The descriptor and port are set before the thread starts, because the accept loop reads
  // listenFd_ without a lock.
  listenFd_ = listening.fd;
  port_ = listening.port;
  acceptor_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The descriptor and its thread are added under one lock, so stop() finds either both or
      // neither.
      const std::lock_guard lock(mutex_);
      open_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  });
}

HttpProxy::~HttpProxy() { stop(); }

void HttpProxy::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // Once the acceptor has ended, no further connection thread can be added behind the steps below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, since serve() takes the same mutex to
    // record its request and a join under it could deadlock.
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::vector<std::string> HttpProxy::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::string HttpProxy::heads() const {
  const std::lock_guard lock(mutex_);
  return heads_;
}

void HttpProxy::serve(int client) {
  std::string head;
  char buf[4096];
  // The head may arrive in pieces, so reading goes on until its blank line. A client that ends
  // early, or sends 64 KiB without one, is closed without an answer or a record.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    pollfd p{client, POLLIN, 0};
    if (stopping_.load() || ::poll(&p, 1, 100) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  // The last read may have gone past the head: these bytes are the start of a body or, after
  // CONNECT, of the tunnelled data.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool allowed =
      expectedAuth_.empty() || headerValue(head, "Proxy-Authorization") == expectedAuth_;
  {
    // Recorded before anything is answered, so a test that has its response already finds the
    // request in requests().
    const std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + target + (allowed ? "" : " 407"));
    heads_ += head;
  }
  if (!allowed) {
    sendAll(client,
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"company\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return;
  }
  const int upstream = connectLoopback(targetPort_);
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  bool ok = true;
  if (method == "CONNECT") {
    ok = sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // "http://host:port/path" → "/path"; the proxy's own headers stay here, and the server
    // closes the connection after its answer, so that no second request follows unrewritten.
    std::string path = "/";
    // The search for the path starts after "://", so its slashes are not taken for the path; a
    // target without a path keeps "/".
    if (auto scheme = target.find("://"); scheme != std::string::npos) {
      if (auto slash = target.find('/', scheme + 3); slash != std::string::npos) {
        path = target.substr(slash);
      }
    }
    std::string out = method + " " + path + line.substr(sp2) + "\r\n";
    std::size_t at = head.find("\r\n") + 2;
    // end + 2 is where the blank line begins, so the loop stops after the last header, or at once
    // when there are none.
    while (at < end + 2) {
      const std::size_t e = head.find("\r\n", at);
      const std::string h = head.substr(at, e - at);
      at = e + 2;
      std::string lower;
      for (char c : h.substr(0, h.find(':'))) {
        // Header names match in any letter case, so they are lowered before the comparison; the
        // line itself is passed on unchanged.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (lower == "proxy-authorization" || lower == "proxy-connection" || lower == "connection") {
        continue;
      }
      out += h + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + rest;
    ok = sendAll(upstream, out);
    // Already sent together with the head; clearing it keeps the send below, meant for early
    // tunnel data, from repeating it.
    rest.clear();
  }
  if (ok && !rest.empty()) ok = sendAll(upstream, rest);
  // For a plain request this carries the remaining body up and the answer back.
  if (ok) relay(client, upstream, stopping_);
  ::close(upstream);
  ::close(client);
}

}  // namespace quorvane::testing

#endif  // _WIN32
