// The parts of the file layer that are the same on every system: lexical path handling, the
// walk, whole-file reads, the climb of mkdirAll and the composite steps of an atomic write
// (create, createIn, placeIfFree), over the steps each system takes its own way
// (fs_detail.hpp). The system calls are in fs_posix.cpp and fs_win32.cpp.

#include "support/fs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/fs_detail.hpp"
#include "support/text.hpp"

namespace quorvane::support {

using detail::holdsNul;

// Recurses once per directory level. listDir has returned the whole sorted listing before the
// first visit, so entries that `visit` adds to or removes from this directory do not alter the
// loop. Kinds are those of the entries themselves, so a link to a directory is reported but never
// entered.
Result<void> detail::walkDir(const std::string& dirPath, const std::string& dirRel,
                             const std::function<Result<WalkAction>(const WalkEntry&)>& visit) {
  TRY_ASSIGN(auto entries, listDir(dirPath));
  std::string full, rel;
  for (const auto& e : entries) {
    full = dirPath;
    // A root of "/" already ends in a slash: its entry "a" becomes "/a", not "//a".
    if (full.empty() || full.back() != '/') full += '/';
    full += e.name;
    rel = dirRel.empty() ? e.name : dirRel + "/" + e.name;
    // The WalkEntry only refers to `full`, `rel` and `e`, which the next turn of the loop
    // overwrites or leaves behind; a visitor that keeps anything must copy it.
    TRY_ASSIGN(auto action,
               visit(WalkEntry{rel, full, e.name, e.kind, e.version ? &*e.version : nullptr}));
    // SkipDir matters for directories alone; for any other entry both actions simply go on to the
    // next one.
    if (e.kind == FileKind::Directory && action == WalkAction::Continue) {
      TRY(walkDir(full, rel, visit));
    }
  }
  return {};
}

Result<void> walkTree(const std::string& root,
                      const std::function<Result<WalkAction>(const WalkEntry&)>& visit) {
  if (holdsNul(root)) return fail(Error::system("stat", root, EINVAL));
  TRY_ASSIGN(FileKind kind, statKind(root, FollowLinks::Yes));
  if (kind == FileKind::Missing) return fail(Error::system("stat", root, ENOENT));
  // A root that exists but is no directory has nothing below it: the walk succeeds without calling
  // `visit`.
  if (kind != FileKind::Directory) return {};
  return detail::walkDir(root, "", visit);
}

Result<Fd> openRegularFile(const std::string& path, FollowLinks follow) {
  return detail::openRegular(path, follow, nullptr, false);
}

Result<Fd> openForReading(const std::string& path, FileVersion* version) {
  return detail::openRegular(path, FollowLinks::Yes, version, true);
}

// The piece given to `take` points into `buf`, which the next read overwrites, so `take` must copy
// what it keeps. `buf` must have room for at least one byte, since a count of 0 is taken as the
// end of the file.
Result<void> readChunks(int fd, const std::string& path, std::span<char> buf,
                        const std::function<void(std::string_view)>& take) {
  for (;;) {
    TRY_ASSIGN(std::size_t n, readSome(fd, path, buf));
    if (n == 0) return {};
    take(std::string_view(buf.data(), n));
  }
}

Result<std::string> detail::readRest(const Fd& fd, const std::string& path) {
  std::string data;
  // The size is only a hint that saves reallocations. A failed query is ignored, and the loop
  // reads to the real end, so a file that grew or that reports size 0 is still read whole.
  if (auto version = fileVersionOf(fd.get(), path); version && version->size > 0) {
    data.reserve(static_cast<std::size_t>(version->size));
  }
  std::array<char, 65536> buf;
  TRY(readChunks(fd.get(), path, buf, [&](std::string_view piece) { data.append(piece); }));
  return data;
}

Result<std::string> readRegularFile(const std::string& path, FileVersion* version) {
  TRY_ASSIGN(Fd fd, openRegularFile(path));
  if (version != nullptr) {
    // Taken before the read, so that a save during the read gives a version that no longer matches
    // when it is later passed to AtomicFile::commit as `expected`.
    TRY_ASSIGN(*version, fileVersionOf(fd.get(), path));
  }
  return detail::readRest(fd, path);
}

Result<void> mkdirAll(const std::string& path, FileMode mode) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  // Climb to the nearest existing ancestor, then create the missing ones top down: a loop
  // rather than recursion, so a path of any depth cannot exhaust the stack.
  std::vector<std::string> missing;
  std::string cur = path;
  for (;;) {
    TRY_ASSIGN(const FileKind kind, detail::kindBeforeMkdir(cur));
    if (kind == FileKind::Directory) break;
    if (kind != FileKind::Missing) return fail(Error::system("mkdir", cur, ENOTDIR));
    // Deepest first: for "a/b/c" where only "a" exists, this collects "a/b/c" and then "a/b", and
    // the reversed loop below makes "a/b" before "a/b/c".
    missing.push_back(cur);
    std::string parent = dirName(cur);
    // The climb ends at a path that is its own parent (a root such as "C:/"), and "." and "/" are
    // taken to exist without a query.
    if (parent == cur || parent == "." || parent == "/") break;
    cur = std::move(parent);
  }
  for (const std::string& dir : std::views::reverse(missing)) {
    if (auto made = makeDir(dir, mode); !made) {
      if (detail::directoryAt(dir)) continue;  // made by another meanwhile
      return fail(made.error());
    }
  }
  return {};
}

bool isTempName(std::string_view name) { return name.starts_with(kTempPrefix); }

bool isOwnTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view random = name.substr(kTempPrefix.size());
  // Must agree with the suffix createTempNamed asks of randomHex(8), 8 bytes written as 16 digits;
  // otherwise leftovers would no longer be recognised.
  return random.size() == 16 && isLowerHex(random);
}

void removeStaleTempFiles(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // The kind is checked as well as the name, so a directory or link that happens to bear such a
    // name stays.
    if (e.kind == FileKind::Regular && isOwnTempName(e.name)) {
      (void)removeFile(joinPath(dir, e.name));
    }
  }
}

// tempPath_ is exchanged rather than moved because a moved-from string need not be empty, and a
// path left in `other` would let its destructor remove the file this object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      fd_(std::move(other.fd_)),
      flushed_(other.flushed_),
      dir_(std::move(other.dir_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Has to come first: it needs the old path, descriptor and directory to remove the temporary
    // file this object held so far.
    discard();
    target_ = std::move(other.target_);
    tempPath_ = std::exchange(other.tempPath_, {});
    fd_ = std::move(other.fd_);
    flushed_ = other.flushed_;
    dir_ = std::move(other.dir_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

Result<AtomicFile> AtomicFile::create(std::string target, FileMode mode, std::string dir,
                                      LinkAtTarget links, ReplacedMode replaced) {
  if (holdsNul(target)) return fail(Error::system("open", target, EINVAL));
  const bool replaceLink = links == LinkAtTarget::Replace;
  if (dir.empty() && !replaceLink) {
    // Replacing a link would turn it into a plain file; write where it points instead.
    if (auto linked = detail::fileLinkedAt(target)) target = std::move(*linked);
  }
  // Worked out after the link is resolved, so the temporary file lies beside the file that is
  // really replaced, where a rename stays within one file system.
  if (dir.empty()) dir = dirName(target);
  // A directory in the way, or a name longer than a directory entry can hold, fails as
  // opening the target for writing would, before any data is written. A link that is to be
  // replaced lends nothing of the file it names, not even its permission bits.
  const auto existing =
      detail::lookAtEntry(target, replaceLink ? FollowLinks::No : FollowLinks::Yes);
  if (existing && existing->kind == FileKind::Directory) {
    return fail(Error::system("open", target, EISDIR));
  }
  if (detail::nameTooLong(baseName(target))) {
    return fail(Error::system("open", target, ENAMETOOLONG));
  }
  TRY_ASSIGN(AtomicFile file, createIn(dir, std::move(target), mode));
  const bool reset = replaced == ReplacedMode::Reset;
  // createIn made the file with `mode` less the umask. With Kept, replacing a 0600 file while
  // `mode` is 0644 sets 0600 here, before any content is written; with Reset and `mode` 0600, a
  // 0644 file is replaced by a 0600 one.
  if (reset || (existing && existing->kind == FileKind::Regular)) {
    // Reset: exactly `mode`, whatever the umask took away or the replaced file had.
    if (auto set = detail::setFileMode(file.fd_, file.tempPath_, reset ? mode : existing->mode);
        !set) {
      return fail(file.drop(set.error()));
    }
  }
  return file;
}

// `create` answers with a descriptor, with nothing when the name is taken, or with an error, which
// ends the search at once. Only a taken name leads to another random one, up to 11 attempts in all
// (`tries` 0 to 10).
Result<std::pair<std::string, Fd>> detail::createTempNamed(
    const std::string& target,
    const std::function<Result<std::optional<Fd>>(const std::string& name)>& create) {
  for (int tries = 0;; ++tries) {
    TRY_ASSIGN(std::string suffix, randomHex(8));
    std::string name = std::string(kTempPrefix) + suffix;
    TRY_ASSIGN(std::optional<Fd> fd, create(name));
    if (fd) return std::pair{std::move(name), std::move(*fd)};
    if (tries >= 10) return fail(Error::system("open", target, EEXIST));
  }
}

Result<AtomicFile> AtomicFile::createIn(const std::string& dir, std::string target, FileMode mode) {
  if (holdsNul(target) || holdsNul(dir)) return fail(Error::system("open", target, EINVAL));
  TRY_ASSIGN(auto made, detail::createTempNamed(target, [&](const std::string& name) {
               return detail::createNewFile(joinPath(dir, name), target, mode);
             }));
  return AtomicFile(std::move(target), joinPath(dir, made.first), std::move(made.second));
}

// EISDIR and ENAMETOOLONG are worded as failures to open, matching what create reports for the
// same two conditions.
Error detail::placeError(const std::string& target, int err) {
  const bool asOpen = err == EISDIR || err == ENAMETOOLONG;
  return Error::system(asOpen ? "open" : "rename", target, err);
}

Result<bool> AtomicFile::placeIfFree() {
  TRY(close());
  const int err = detail::renameTempNoReplace(dir_, tempPath_, target_);
  // tempPath_ stays set, so the caller can try again, and the destructor still removes the file if
  // it does not.
  if (err == EEXIST) return false;
  if (err != 0) return fail(drop(detail::placeError(target_, err)));
  // From here the temporary name is no longer this object's, and the empty path keeps discard from
  // removing anything.
  tempPath_.clear();
  return true;
}

Error AtomicFile::drop(Error error) {
  discard();
  return error;
}

Result<void> AtomicFile::write(std::string_view data) {
  if (!fd_.valid()) return fail(Error::system("write", target_, EBADF));
  // New bytes make an earlier flush stale; left true, the flag would let flush() skip them.
  flushed_ = false;
  if (auto r = writeAll(fd_.get(), target_, data); !r) return fail(drop(r.error()));
  return {};
}

Result<void> AtomicFile::commit(const FileVersion* expected) {
  // The bytes must be on disk before the name points at them, or a crash could leave the target
  // replaced by a file with missing content.
  TRY(flush());
  return place(expected);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, FileMode mode,
                             LinkAtTarget links, ReplacedMode replaced) {
  TRY_ASSIGN(AtomicFile file, AtomicFile::create(path, mode, {}, links, replaced));
  TRY(file.write(data));
  return file.commit();
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  if (const int err = renameNoReplaceErrno(from, to); err != 0) {
    return fail(Error::system("rename", from, err));
  }
  return {};
}

namespace {

#ifdef _WIN32
// Windows takes "\" as well as "/" between path elements; inside the program it is "/".
constexpr bool kBackslashSeparates = true;
#else
// A backslash is an ordinary character in a POSIX file name, so it must pass through unchanged.
constexpr bool kBackslashSeparates = false;
#endif

// How many leading bytes of `path` (separators already "/") are its root, which ".." never
// climbs above: "/" on POSIX; on Windows also a drive ("C:/", or "C:" for a drive's current
// directory) and a share ("//server/share/").
std::size_t rootLength(std::string_view path) {
  if (kBackslashSeparates) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    // "C:/x" gives 3 and "C:x" gives 2.
    if (drive) return path.size() >= 3 && path[2] == '/' ? 3 : 2;
    if (path.starts_with("//") && path.size() > 2 && path[2] != '/') {
      const std::size_t server = path.find('/', 2);
      if (server == std::string_view::npos) return path.size();
      const std::size_t share = path.find('/', server + 1);
      // "//server/share/x" gives 15, the slash after the share included; with nothing after the
      // share, the whole path is the root.
      return share == std::string_view::npos ? path.size() : share + 1;
    }
  }
  return path.starts_with('/') ? 1 : 0;
}

std::string withSlashes(std::string_view path) {
  std::string out(path);
  if (kBackslashSeparates) std::ranges::replace(out, '\\', '/');
  return out;
}

}  // namespace

// Purely lexical, without looking at the disk: "a/./b//../c" becomes "a/c", "/../x" becomes "/x"
// and "../../x" stays as it is. `parts` holds views into `slashed`, which must outlive them.
std::string cleanPath(std::string_view input) {
  if (input.empty()) return ".";
  const std::string slashed = withSlashes(input);
  const std::string_view path = slashed;
  const std::size_t rootLen = rootLength(path);
  std::string out(path.substr(0, rootLen));
  const bool rooted = rootLen > 0;
  std::vector<std::string_view> parts;
  std::size_t i = rootLen;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be cancelled by the next one, or "../.." would shrink to
      // ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // Length 2 is a bare drive: "C:name" must not become "C:/name", which names another place.
  if (!out.empty() && out.back() != '/' && !parts.empty() && rootLen != 2) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute `b` is still placed below `a` ("a" and "/b" give "a/b"), while a leading ".." in `b`
// climbs: "a" and "../b" give "b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string baseName(std::string_view input) {
  const std::string slashed = withSlashes(input);
  std::string_view path = slashed;
  const std::size_t rootLen = rootLength(path);
  while (path.size() > std::max<std::size_t>(rootLen, 1) && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) return ".";
  if (path.size() <= rootLen) return std::string(path);
  auto pos = path.rfind('/');
  // Makes the name start right after the root: "C:name" gives "name". With no root, `pos` wraps
  // around and pos + 1 is 0, so "name" is returned whole.
  if (pos == std::string_view::npos || pos + 1 < rootLen) pos = rootLen - 1;
  return std::string(path.substr(pos + 1));
}

// A trailing slash counts here, unlike in baseName: "a/b" gives "a", but "a/b/" gives "a/b". A
// lone name gives "." and "/a" gives "/".
std::string dirName(std::string_view input) {
  const std::string slashed = withSlashes(input);
  const std::string_view path = slashed;
  const std::size_t rootLen = rootLength(path);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || pos < rootLen) {
    return rootLen > 0 ? cleanPath(path.substr(0, rootLen)) : ".";
  }
  return cleanPath(path.substr(0, pos + 1));
}

bool isAbsPath(std::string_view path) {
  const std::string slashed = withSlashes(path);
  const std::size_t rootLen = rootLength(slashed);
  // "C:name" is relative to the drive's current directory, not absolute.
  return rootLen > 0 && slashed[rootLen - 1] == '/';
}

}  // namespace quorvane::support
