/*
 * Sets up what tests need around a workspace: a platform with one workspace registered and saved
 * on disk, code run as an ordinary user, and files with a known owner or age. Setup steps that
 * fail throw, while runUnprivileged reports its own failures in the returned string, so callers
 * must compare it.
 */
#include "support/workspace_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/env.hpp"

namespace quorvane::testing {

PlatformWorkspace::PlatformWorkspace(std::string workspaceID) : cfg(platform.config()) {
  info.WorkspaceID = std::move(workspaceID);
  platform.addWorkspace(info.WorkspaceID, "workspace " + info.WorkspaceID);
  if (auto r = workspace::saveWorkspaceInfo(root.path(), info.WorkspaceID); !r) {
    throw std::runtime_error(r.error().message());
  }
}

void PlatformWorkspace::writeUserConfig(const std::string& home) const {
  support::MapEnv env;
  env.set("HOME", home);
  // Saves a copy, so `cfg` stays as it was; HOME is set only in the local `env`.
  config::Config copy = cfg;
  if (auto r = config::saveConfig(env, copy); !r) throw std::runtime_error(r.error().message());
}

namespace {
constexpr uid_t kNobody = 65534;
}

// Without root, `fn` runs in this process and its side effects stay; with root it runs in a forked
// child and only its string comes back.
std::string runUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "setuid failed";
    // The group goes first: once the user is changed, the right to change the group is gone.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) out = fn();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading before waitpid lets the child write more than the pipe holds. The loop ends at the
  // child's exit because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void giveToUnprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  namespace fs = std::filesystem;
  // lchown changes a symbolic link itself and not the file it points to.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + path);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::end(it); it.increment(ec)) {
    const std::string p = it->path().string();
    if (::lchown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + p);
  }
}

// Gives -1 if the file cannot be read by stat; after makeOld it gives 1'000'000'000'000'000'000.
std::int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void makeOld(const std::string& path) {
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat " + path);
  }
}

}  // namespace quorvane::testing
