/*
 * Runs a test body in a forked child that first gives up root or enters its own mount namespace,
 * so that the test process keeps its rights and its mounts. The body's string comes back through a
 * pipe, and a failed setup step is reported in that same string. Without root, runUnprivileged
 * calls the body directly and runWithPrivateMounts returns a skip message.
 */
#include "testing/unprivileged.hpp"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quorvane::testing {

#ifdef _WIN32
// The tests do not run with rights beyond the user's on Windows: nothing to give up.
std::string runUnprivileged(const std::function<std::string()>& fn) { return fn(); }
void giveToUnprivileged(const std::string& /*path*/) {}
std::string runWithPrivateMounts(const std::function<std::string()>&) {
  return "skip: no mount namespaces on Windows";
}
std::string mountTmpfs(const std::string&) { return "no tmpfs on Windows"; }
#else

namespace {

constexpr uid_t kNobody = 65534;

// What `fn` returns in a forked child, read through a pipe.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  return inChild([&] {
    // The group goes first, because after setuid the process has no right to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return std::string("setuid failed");
    return fn();
  });
}

std::string runWithPrivateMounts(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return "skip: mount namespaces need root here";
  return inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("skip: unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    // A new namespace can still share mount events with its parent; private propagation keeps the
    // body's mounts from appearing there.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip: mount --make-rprivate /: ") + std::strerror(errno);
    }
    return fn();
  });
}

std::string mountTmpfs(const std::string& path) {
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") != 0) {
    return "mount tmpfs " + path + ": " + std::strerror(errno);
  }
  return "";
}

void giveToUnprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  namespace fs = std::filesystem;
  // The iterator yields only what lies below `path`, so `path` itself is handed over here. lchown
  // changes a link, not its target.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + path);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::end(it); it.increment(ec)) {
    const std::string p = it->path().string();
    if (::lchown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + p);
  }
}

#endif

}  // namespace quorvane::testing
