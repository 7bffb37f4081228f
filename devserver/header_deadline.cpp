#include "header_deadline.hpp"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

namespace quorvane::devserver {

namespace {

constexpr std::chrono::milliseconds kScanInterval{200};

std::string peerKey(const std::string& addr, int port) { return addr + " " + std::to_string(port); }

// The peer of a connected socket as "addr port" (numeric, as the HTTP library reports it), or
// empty for anything else: files, the listening socket.
std::string peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return peerKey(host, std::atoi(serv));
}

// The open descriptors of this process.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc() && end == name.data() + name.size() && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

HeaderDeadline::HeaderDeadline(std::chrono::milliseconds limit, std::chrono::milliseconds keepAlive)
    : limit_(limit), keepAlive_(keepAlive) {}

HeaderDeadline::~HeaderDeadline() { stop(); }

void HeaderDeadline::start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      scan();
      lock.lock();
      wake_.wait_for(lock, kScanInterval, [this] { return stopping_; });
    }
  });
}

void HeaderDeadline::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeaderDeadline::headerDone(const std::string& addr, int port) {
  mark(addr, port, Phase::Request);
}

void HeaderDeadline::answered(const std::string& addr, int port) { mark(addr, port, Phase::Idle); }

void HeaderDeadline::mark(const std::string& addr, int port, Phase phase) {
  std::lock_guard lock(mu_);
  Peer& p = peers_[peerKey(addr, port)];
  if (p.phase == Phase::Closed) return;
  p.phase = phase;
  p.since = std::chrono::steady_clock::now();
}

void HeaderDeadline::scan() {
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, int> connected;
  for (int fd : openDescriptors()) {
    if (std::string peer = peerOf(fd); !peer.empty()) connected.emplace(std::move(peer), fd);
  }
  std::vector<std::pair<int, std::string>> late;
  {
    std::lock_guard lock(mu_);
    std::erase_if(peers_, [&](const auto& entry) { return !connected.contains(entry.first); });
    for (const auto& [peer, fd] : connected) {
      Peer& p = peers_.try_emplace(peer, Peer{Phase::Header, now}).first->second;
      auto deadline = p.phase == Phase::Header ? p.since + limit_
                      : p.phase == Phase::Idle ? p.since + keepAlive_ + limit_
                                               : std::chrono::steady_clock::time_point::max();
      if (p.phase != Phase::Closed && now >= deadline) {
        p.phase = Phase::Closed;
        late.emplace_back(fd, peer);
      }
    }
  }
  // The descriptor may have been closed and reused since it was looked at: shut it down only
  // while it still leads to the same peer. The worker reading it then sees the end of stream.
  for (const auto& [fd, peer] : late) {
    if (peerOf(fd) == peer) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace quorvane::devserver
