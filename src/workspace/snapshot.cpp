#include "workspace/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/crypto.hpp"
#include "support/fs.hpp"

namespace quorvane::workspace {

namespace {

// Streams files through SHA-256 with one buffer kept for all of them: a fresh 256 KiB
// allocation per file would be an mmap/munmap pair each time, which shows on many small files.
class FileHasher {
 public:
  FileHasher() : buf_(std::make_unique_for_overwrite<char[]>(kBufSize)) {}

  support::Result<std::string> hash(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return support::fail(support::Error::system("open", path, errno));
    for (;;) {
      ssize_t n = ::read(fd, buf_.get(), kBufSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        sha_.hexDigest();  // drop what was fed, so the next file starts clean
        return support::fail(support::Error::system("read", path, err));
      }
      if (n == 0) break;
      sha_.update(buf_.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return sha_.hexDigest();
  }

 private:
  // read() into 256 KiB keeps EVP near its peak; mmap measured slower for this.
  static constexpr std::size_t kBufSize = 256 * 1024;
  std::unique_ptr<char[]> buf_;
  support::Sha256 sha_;
};

}  // namespace

support::Result<Snapshot> snapshotWorkspace(const std::string& root, const IgnoreMatcher& matcher) {
  Snapshot snap;
  FileHasher hasher;
  // Keys are the walk's "/"-separated relative paths. On this system "/" is the only
  // separator, so a backslash is an ordinary character of a name and stays in the key: turning
  // it into "/" would name a file that does not exist.
  auto r = support::walkTree(
      root, [&](const support::WalkEntry& e) -> support::Result<support::WalkAction> {
        if (e.relPath.empty() || e.relPath == ".") return support::WalkAction::Continue;
        if (e.kind == support::FileKind::Directory) {
          return matcher.ShouldIgnore(e.relPath, true) ? support::WalkAction::SkipDir
                                                       : support::WalkAction::Continue;
        }
        // A temporary file of the tool is never content: it is replaced or removed.
        if (e.kind != support::FileKind::Regular || support::isTempName(e.name)) {
          return support::WalkAction::Continue;
        }
        if (matcher.ShouldIgnore(e.relPath, false)) return support::WalkAction::Continue;
        auto h = hasher.hash(e.fullPath);
        if (!h) return std::unexpected(h.error());
        snap.emplace(e.relPath, std::move(*h));
        return support::WalkAction::Continue;
      });
  if (!r) return std::unexpected(r.error());
  return snap;
}

support::Result<std::string> hashFile(const std::string& path) { return FileHasher().hash(path); }

std::string hashBytes(std::string_view bytes) { return support::sha256Hex(bytes); }

FileChanges diffFiles(const Snapshot& prev, const Snapshot& curr) {
  FileChanges out;
  // Both maps are ordered by key, so one merge pass yields both lists already sorted.
  auto p = prev.begin();
  auto c = curr.begin();
  while (p != prev.end() || c != curr.end()) {
    if (c == curr.end() || (p != prev.end() && p->first < c->first)) {
      out.deleted.push_back(p->first);
      ++p;
    } else if (p == prev.end() || c->first < p->first) {
      out.changed.push_back(c->first);
      ++c;
    } else {
      if (p->second != c->second) out.changed.push_back(c->first);
      ++p;
      ++c;
    }
  }
  return out;
}

}  // namespace quorvane::workspace
