// An LD_PRELOAD library that plays a user who saves a file at the worst moment, so that the
// tool's races are tested without sleeping and hoping. It acts once, as set by
//   QUORVANE_SAVE_RACE_PATH     the file the "user" saves (an absolute path)
//   QUORVANE_SAVE_RACE_CONTENT  what the save writes (in place: open, truncate, write)
//   QUORVANE_SAVE_RACE_AT       "rename": just before the first rename (or hard link, the
//                               move that never replaces where renames cannot refuse to)
//                               whose destination is that file; "fsync": just before the first
//                               fsync of a file in that file's directory.
// It also plays a file system that returns short reads (as network and FUSE mounts may): with
//   QUORVANE_SHORT_READS        set, every pread returns at most 1,000 bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> done{false};

const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// `path` with its directory resolved, so that two spellings of one place compare equal.
std::string canonical(const char* path) {
  std::string p(path);
  const auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  if (dir.empty()) dir = "/";
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return p;
  return std::string(buf) + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

// `canonical` for `path` taken relative to the directory open as `dir` (AT_FDCWD: the working
// directory), as the *at calls take it.
std::string canonicalAt(int dir, const char* path) {
  if (dir == AT_FDCWD || path[0] == '/') return canonical(path);
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return path;
  return canonical((std::string(buf, static_cast<std::size_t>(n)) + "/" + path).c_str());
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void save(const char* path) {
  const char* content = setting("QUORVANE_SAVE_RACE_CONTENT");
  if (content == nullptr) content = "";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, content, std::strlen(content));
  (void)n;
  ::close(fd);
}

// Saves the file once, when `at` is the configured moment and `matches` says this call is it.
template <class Match>
void maybeSave(const char* at, Match matches) {
  const char* when = setting("QUORVANE_SAVE_RACE_AT");
  const char* path = setting("QUORVANE_SAVE_RACE_PATH");
  if (when == nullptr || path == nullptr || std::strcmp(when, at) != 0 || done.load()) return;
  const std::string target = canonical(path);
  if (!matches(target)) return;
  if (done.exchange(true)) return;
  save(target.c_str());
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  maybeSave("rename", [&](const std::string& target) { return canonical(to) == target; });
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  maybeSave("rename", [&](const std::string& target) { return canonicalAt(toDir, to) == target; });
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  maybeSave("rename", [&](const std::string& target) { return canonicalAt(toDir, to) == target; });
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  maybeSave("rename", [&](const std::string& target) { return canonicalAt(toDir, to) == target; });
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(fromDir, from, toDir, to, flags);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (setting("QUORVANE_SHORT_READS") != nullptr && count > 1000) count = 1000;
  return next(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  return pread(fd, buf, count, offset);
}

int fsync(int fd) {
  maybeSave("fsync", [&](const std::string& target) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    return dirOf(std::string(buf, static_cast<std::size_t>(n))) == dirOf(target);
  });
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

}  // extern "C"
