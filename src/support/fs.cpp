#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvane::support {

namespace {

FileKind kindOfMode(mode_t m) {
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISLNK(m)) return FileKind::Symlink;
  return FileKind::Other;
}

// A path holding a NUL byte names no file: the system call would see only the part before the
// NUL and act on another path. Such a path fails the way the system refuses it, with EINVAL.
bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> walkDir(const std::string& dirPath, const std::string& dirRel,
                     const std::function<Result<WalkAction>(const WalkEntry&)>& visit) {
  auto entries = listDir(dirPath);
  if (!entries) return std::unexpected(entries.error());
  std::string full, rel;
  for (const auto& e : *entries) {
    full = dirPath;
    if (full.empty() || full.back() != '/') full += '/';
    full += e.name;
    rel = dirRel.empty() ? e.name : dirRel + "/" + e.name;
    auto action = visit(WalkEntry{rel, full, e.name, e.kind});
    if (!action) return std::unexpected(action.error());
    if (e.kind == FileKind::Directory && *action == WalkAction::Continue) {
      std::string subFull = full, subRel = rel;
      if (auto r = walkDir(subFull, subRel, visit); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::system("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::system("open", path, errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("write", path, errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::system("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::system("mkdir", path, err));
  }
  return {};
}

Result<FileKind> statKind(const std::string& path, FollowLinks follow) {
  if (holdsNul(path)) {
    return fail(Error::system(follow == FollowLinks::Yes ? "stat" : "lstat", path, EINVAL));
  }
  struct stat st {};
  int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    if (errno == ENOENT) return FileKind::Missing;
    return fail(Error::system(follow == FollowLinks::Yes ? "stat" : "lstat", path, errno));
  }
  return kindOfMode(st.st_mode);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::system("open", path, errno));
  DIR* dir = ::fdopendir(fd);  // owns fd from here on; closedir() closes it
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(Error::system("open", path, err));
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    FileKind kind;
    switch (d->d_type) {
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_REG:
        kind = FileKind::Regular;
        break;
      case DT_LNK:
        kind = FileKind::Symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          ::closedir(dir);
          return fail(Error::system("lstat", joinPath(path, name), err));
        }
        kind = kindOfMode(st.st_mode);
        break;
      }
      default:
        kind = FileKind::Other;
    }
    entries.push_back(DirEntry{std::string(name), kind});
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::system("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> walkTree(const std::string& root,
                      const std::function<Result<WalkAction>(const WalkEntry&)>& visit) {
  if (holdsNul(root)) return fail(Error::system("stat", root, EINVAL));
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail(Error::system("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  return walkDir(root, "", visit);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, pos + 1));
}

bool isAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(Error::system("getwd", "", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace quorvane::support
