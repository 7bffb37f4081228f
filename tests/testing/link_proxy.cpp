// POSIX only: POSIX sockets.
#ifndef _WIN32

#include "testing/link_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "testing/loopback.hpp"

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// Bytes in flight on an unlimited link: enough for any delay the tests use at loopback speed.
constexpr std::size_t kUnlimitedBuffer = 4u << 20;
constexpr std::size_t kMaxRead = 64 * 1024;

struct Chunk {
  Clock::time_point at;  // when it reaches the other end
  std::string data;      // empty: the sender's end of stream
  std::size_t offset = 0;
};

// One direction of one connection: bytes read from `from`, queued until due, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  int link = 0;  // 0: towards the target, 1: back to the client
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool readDone = false;         // end of stream read from `from`
  bool closed = false;           // end of stream passed on to `to`
  bool blocked = false;          // `to` took less than offered: wait for POLLOUT
  Clock::time_point earliest{};  // no byte arrives before this (the handshake)
};

struct Connection {
  int client = -1;
  int target = -1;
  Direction up;
  Direction down;
  bool dead = false;
};

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

LinkProxy::LinkProxy(LinkOptions options) : options_(options) {
  const LoopbackSocket listening = listenLoopback(128, SOCK_NONBLOCK);
  if (listening.fd < 0) throw std::runtime_error("link proxy: cannot listen on 127.0.0.1");
  listenFd_ = listening.fd;
  port_ = listening.port;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::runtime_error("link proxy: eventfd failed");
  }
  thread_ = std::thread([this] { loop(); });
}

LinkProxy::~LinkProxy() { stop(); }

void LinkProxy::stop() {
  if (!stopping_.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void LinkProxy::loop() {
  const Micros delay = options_.delay;
  const std::uint64_t rate = options_.rateBytesPerSecond;
  // With a cap, reads are small enough that one takes a few milliseconds of the link, and each
  // direction buffers a quarter second of it; the sender is held back beyond that.
  const std::size_t readSize =
      rate == 0 ? kMaxRead : std::clamp<std::size_t>(rate / 200, 512, kMaxRead);
  const std::size_t bufferCap =
      rate == 0 ? kUnlimitedBuffer : std::max<std::size_t>(64 * 1024, rate / 4);
  // The time each direction of the link is busy until (rate cap), shared by all connections.
  Clock::time_point linkFree[2] = {Clock::now(), Clock::now()};
  std::list<Connection> conns;
  std::vector<char> buf(kMaxRead);

  auto closeConn = [](Connection& c) {
    if (c.dead) return;
    ::close(c.client);
    ::close(c.target);
    c.dead = true;
  };

  // Writes what is due; returns false when the connection broke.
  auto flush = [](Direction& d, Clock::time_point now) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().at <= now) {
      Chunk& c = d.queue.front();
      if (c.data.empty()) {
        ::shutdown(d.to, SHUT_WR);
        d.closed = true;
        d.queue.pop_front();
        continue;
      }
      ssize_t n = ::send(d.to, c.data.data() + c.offset, c.data.size() - c.offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      c.offset += static_cast<std::size_t>(n);
      d.queued -= static_cast<std::size_t>(n);
      if (c.offset < c.data.size()) {
        d.blocked = true;
        return true;
      }
      d.queue.pop_front();
    }
    return true;
  };

  // Reads what `from` offers and queues it with its arrival time; false when it broke.
  auto receive = [&](Direction& d, Clock::time_point now) {
    ssize_t n = ::recv(d.from, buf.data(), readSize, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    Clock::time_point sent = now;
    if (n > 0 && rate > 0) {
      Clock::time_point start = std::max(now, linkFree[d.link]);
      sent =
          start + Micros(static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * 1000000 / rate));
      linkFree[d.link] = sent;
    }
    Chunk c{std::max(sent + delay, d.earliest), {}, 0};
    // Arrival times never go backwards within one direction.
    if (!d.queue.empty()) c.at = std::max(c.at, d.queue.back().at);
    if (n == 0) {
      d.readDone = true;
    } else {
      c.data.assign(buf.data(), static_cast<std::size_t>(n));
      d.queued += c.data.size();
    }
    d.queue.push_back(std::move(c));
    return true;
  };

  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    for (auto& c : conns) {
      if (!c.dead && (!flush(c.up, now) || !flush(c.down, now))) closeConn(c);
      if (!c.dead && c.up.closed && c.down.closed) closeConn(c);
    }
    conns.remove_if([](const Connection& c) { return c.dead; });

    // One pollfd per socket, events merged from the direction reading it and the one writing it.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    std::map<int, std::size_t> slot;
    auto want = [&](int fd, short events) {
      auto [it, fresh] = slot.try_emplace(fd, fds.size());
      if (fresh) fds.push_back({fd, 0, 0});
      fds[it->second].events = static_cast<short>(fds[it->second].events | events);
    };
    std::optional<Clock::time_point> wake;
    for (auto& c : conns) {
      for (Direction* d : {&c.up, &c.down}) {
        want(d->from, !d->readDone && d->queued < bufferCap ? POLLIN : 0);
        want(d->to, d->blocked ? POLLOUT : 0);
        if (!d->blocked && !d->queue.empty())
          wake = wake ? std::min(*wake, d->queue.front().at) : d->queue.front().at;
      }
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake) {
      auto left = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now).count());
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &ts;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    now = Clock::now();

    if ((fds[1].revents & POLLIN) != 0) {
      while (true) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        accepted_.fetch_add(1);
        int target = connectLoopback(options_.targetPort);
        if (target < 0) {
          ::close(client);
          continue;
        }
        setNonBlocking(target);
        setNoDelay(client);
        setNoDelay(target);
        Connection& c = conns.emplace_back();
        c.client = client;
        c.target = target;
        c.up.from = client;
        c.up.to = target;
        c.up.link = 0;
        // The client's first byte could only leave after the handshake's round trip.
        c.up.earliest = now + 3 * delay;
        c.down.from = target;
        c.down.to = client;
        c.down.link = 1;
      }
    }

    auto revents = [&](int fd) -> short {
      auto it = slot.find(fd);
      return it == slot.end() ? 0 : fds[it->second].revents;
    };
    for (auto& c : conns) {
      // A reset from either side ends the connection at once; nothing queued can be delivered.
      if (((revents(c.client) | revents(c.target)) & POLLERR) != 0) {
        closeConn(c);
        continue;
      }
      for (Direction* d : {&c.up, &c.down}) {
        bool readable = !d->readDone && d->queued < bufferCap;
        if (!c.dead && readable && (revents(d->from) & (POLLIN | POLLHUP)) != 0 &&
            !receive(*d, now))
          closeConn(c);
      }
    }
  }
  for (auto& c : conns) closeConn(c);
}

}  // namespace quorvane::testing

#endif  // _WIN32
