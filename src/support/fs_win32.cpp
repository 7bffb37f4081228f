// The file layer's system calls on Windows; the system-independent part is fs.cpp.
//
// Paths are UTF-8 with "/" inside the program. At the system boundary they become the UTF-16
// "\\?\" form of their full path, so that the MAX_PATH limit does not apply to deep workspaces,
// and so that each element names the entry of that very name: no trailing dot or space is
// dropped and no "CON.txt" or "nul" becomes a device, as they would in the ordinary form.
// A descriptor (Fd) is a C runtime descriptor that owns a Win32 handle (_open_osfhandle); the
// calls here use the handle. Files are opened with every sharing mode, so that an editor, the
// indexer or a virus scanner holding a file does not make the tool fail, and the tool does not
// keep them from their work either.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/fs_detail.hpp"
#include "support/text.hpp"
#include "support/win32_error.hpp"
#include "support/win32_text.hpp"

namespace quorvane::support {

using detail::holdsNul;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How many leading characters of the path `p` ("\" between elements) are the root of an
// absolute path: "C:\", "\\server\share\" or their "\\?\" forms; 0 for any other path.
std::size_t absoluteRootLength(std::wstring_view p) {
  std::size_t start = 0;
  bool share = false;
  if (p.starts_with(L"\\\\?\\UNC\\")) {
    start = 8;
    share = true;
  } else if (p.starts_with(L"\\\\?\\")) {
    start = 4;
  } else if (p.starts_with(L"\\\\")) {
    start = 2;
    share = true;
  }
  if (!share) {
    return p.size() >= start + 3 && p[start + 1] == L':' && p[start + 2] == L'\\' ? start + 3 : 0;
  }
  const std::size_t server = p.find(L'\\', start);
  if (server == std::wstring_view::npos) return p.size();
  const std::size_t end = p.find(L'\\', server + 1);
  return end == std::wstring_view::npos ? p.size() : end + 1;
}

// The full path the system makes of `p` (a current directory, a drive's current directory or
// the current drive's root); empty when the call fails.
std::wstring systemFullPath(const std::wstring& p) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(p.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

// The "\\?\" form of the full path of `path`, with "\" between its elements. Only what lies
// before the path's first element is made absolute by the system (the current directory for a
// relative path); the elements follow as they are, "." and ".." taken lexically, since the
// system's own full path would drop a trailing dot or space and turn a device name into the
// device.
std::wstring sysPath(const std::string& path) {
  std::wstring wide = toWide(path);
  std::ranges::replace(wide, L'/', L'\\');
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  std::wstring base;
  std::wstring_view rest = wide;
  if (const std::size_t n = absoluteRootLength(wide); n > 0) {
    base = wide.substr(0, n);
    rest.remove_prefix(n);
  } else if (wide.size() >= 2 && wide[1] == L':') {
    base = systemFullPath(wide.substr(0, 2));  // "C:name": the drive's current directory
    rest.remove_prefix(2);
  } else if (wide.starts_with(L'\\')) {
    base = systemFullPath(L"\\");  // "\name": the current drive's root
    rest.remove_prefix(1);
  } else {
    base = systemFullPath(L".");
  }
  const std::size_t rootLen = absoluteRootLength(base);
  if (rootLen == 0) return wide;  // the call itself will report what is wrong with the path
  std::wstring out = base.substr(0, rootLen);
  if (!out.ends_with(L'\\')) out += L'\\';
  if (!out.starts_with(L"\\\\?\\")) {
    out = out.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + out.substr(2) : L"\\\\?\\" + out;
  }
  const std::size_t top = out.size();
  auto append = [&](std::wstring_view elements) {
    while (!elements.empty()) {
      const std::size_t cut = std::min(elements.find(L'\\'), elements.size());
      const std::wstring_view element = elements.substr(0, cut);
      elements.remove_prefix(std::min(cut + 1, elements.size()));
      if (element.empty() || element == L".") continue;
      if (element == L"..") {
        if (out.size() > top) out.resize(out.rfind(L'\\', out.size() - 2) + 1);
        continue;
      }
      out.append(element);
      out += L'\\';
    }
  };
  append(std::wstring_view(base).substr(rootLen));
  append(rest);
  if (out.size() > top) out.pop_back();
  return out;
}

// A path from the system as the program writes it: without the "\\?\" prefix, with "/".
std::string programPath(std::wstring_view wide) {
  if (wide.starts_with(L"\\\\?\\UNC\\")) {
    std::string out = "//" + toUtf8(wide.substr(8));
    std::ranges::replace(out, '\\', '/');
    return out;
  }
  if (wide.starts_with(L"\\\\?\\")) wide.remove_prefix(4);
  std::string out = toUtf8(wide);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// The CRT hands the handle out as an integer.
HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

// A handle as a descriptor that owns it; the handle is closed when that fails.
Fd adopt(HANDLE h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return Fd(fd);
}

// Errors a file held open by another program gives for a while: a rename, removal or
// replacement is tried again for about a second before the failure counts.
bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

// Runs `step` (which returns whether it worked) until it works, fails for a reason other than
// another program holding the file, or about a second has passed; the last error code, or 0.
template <class Step>
DWORD withRetries(Step step) {
  auto delay = std::chrono::milliseconds(1);
  for (auto waited = std::chrono::milliseconds(0);; waited += delay, delay *= 2) {
    if (step()) return 0;
    const DWORD code = GetLastError();
    if (!heldByAnother(code) || waited >= std::chrono::milliseconds(1000)) return code;
    std::this_thread::sleep_for(delay);
  }
}

// 100-nanosecond intervals since 1601 as nanoseconds since 1970.
std::int64_t unixNanoseconds(std::int64_t fileTime) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970, in 100 ns
  return (fileTime - kEpochDifference) * 100;
}

struct HandleInfo {
  FileKind kind = FileKind::Other;
  FileVersion version;
};

// What the open handle `h` is: its kind and version. Links (symbolic links and junctions) are
// links only when opened without following them; other reparse points (cloud placeholders,
// deduplicated files) are the files and directories they stand for.
bool describe(HANDLE h, HandleInfo& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // A pipe, a console or a device: no file of a volume.
    if (GetFileType(h) == FILE_TYPE_DISK) return false;
    out = HandleInfo{};
    return true;
  }
  // Each query is a trip to the file system (and under wine to its server): the reparse tag is
  // asked for only where there is one.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  const DWORD attrs = info.dwFileAttributes;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return false;
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    out.kind = FileKind::Symlink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = FileKind::Directory;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) == 0) {
    out.kind = FileKind::Regular;
  } else {
    out.kind = FileKind::Other;
  }
  out.version = FileVersion{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                info.nFileSizeLow),
      unixNanoseconds(basic.ChangeTime.QuadPart),
      unixNanoseconds(basic.LastWriteTime.QuadPart),
  };
  return true;
}

// Opens `path` to look at it (directories too); INVALID_HANDLE_VALUE with the error set when
// that fails.
HANDLE openToLook(const std::string& path, FollowLinks follow, DWORD access = 0) {
  const DWORD noFollow = follow == FollowLinks::No ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  return CreateFileW(sysPath(path).c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | noFollow, nullptr);
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The kind and version of what is at `path`; false with the error set when it cannot be opened.
bool lookAt(const std::string& path, FollowLinks follow, HandleInfo& out) {
  HANDLE h = openToLook(path, follow);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = describe(h, out);
  const DWORD code = GetLastError();
  CloseHandle(h);
  SetLastError(code);
  return ok;
}

// Whether `path` reaches the entry its last element names, and not one the volume resolves
// that name to under another name (a short 8.3 alias of a long name, or a name some file
// system takes without its trailing dot or space): the name the entry is stored under, as a
// search for the path tells it, must equal the element, but for letter case, which the volume
// folds. True when the search tells nothing.
bool reachesItsOwnName(const std::string& path) {
  const std::wstring wanted = toWide(baseName(path));
  if (wanted.empty() || wanted == L"." || wanted == L".." ||
      wanted.find_first_of(L"*?<>\":") != std::wstring::npos) {
    return true;
  }
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(sysPath(path).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return true;
  FindClose(find);
  const std::wstring_view stored(data.cFileName);
  return CompareStringOrdinal(stored.data(), static_cast<int>(stored.size()), wanted.data(),
                              static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// Windows has no fifo that could block the open.
Result<Fd> detail::openRegular(const std::string& path, FollowLinks follow, FileVersion* version,
                               bool directoryFailsAtRead) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  HANDLE h = openToLook(path, follow, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open", path, GetLastError()));
  Fd fd = adopt(h, _O_RDONLY);
  if (!fd.valid()) return fail(Error::system("open", path, EMFILE));
  HandleInfo info;
  if (!describe(h, info)) return fail(win32Error("stat", path, GetLastError()));
  if (info.kind == FileKind::Symlink) return fail(Error::system("open", path, ELOOP));
  if (info.kind == FileKind::Regular && !reachesItsOwnName(path)) {
    return fail("open " + path + ": Windows opens another entry under this name");
  }
  if (directoryFailsAtRead && info.kind == FileKind::Directory) {
    return fail(Error::system("read", path, EISDIR));
  }
  if (info.kind != FileKind::Regular) return fail("open " + path + ": Not a regular file");
  if (version != nullptr) *version = info.version;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) _close(std::exchange(fd_, -1));
}

Result<FileVersion> fileVersionAt(const std::string& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::Yes ? "stat" : "lstat";
  if (holdsNul(path)) return fail(Error::system(op, path, EINVAL));
  HandleInfo info;
  if (!lookAt(path, follow, info)) return fail(win32Error(op, path, GetLastError()));
  return info.version;
}

Result<FileVersion> fileVersionOf(int fd, const std::string& path) {
  HandleInfo info;
  if (!describe(handleOf(fd), info)) return fail(win32Error("stat", path, GetLastError()));
  return info.version;
}

Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buf) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
  if (!ReadFile(handleOf(fd), buf.data(), want, &n, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return fail(win32Error("read", path, code));
  }
  return n;
}

Result<void> rewindFile(int fd, const std::string& path) {
  if (!SetFilePointerEx(handleOf(fd), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return fail(win32Error("seek", path, GetLastError()));
  }
  return {};
}

// A read at an offset moves the position of a handle opened for synchronous use; the callers
// that read at offsets never read at the position as well.
Result<std::size_t> readAt(int fd, const std::string& path, std::span<char> buf,
                           std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1U << 30));
  if (!ReadFile(handleOf(fd), buf.data(), want, &n, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return fail(win32Error("read", path, code));
  }
  return n;
}

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  HANDLE h = handleOf(fd);
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
    if (!WriteFile(h, data.data(), want, &n, nullptr)) {
      return fail(win32Error("write", path, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  TRY_ASSIGN(Fd fd, detail::openRegular(path, FollowLinks::Yes, nullptr, true));
  return detail::readRest(fd, path);
}

// Windows has no permission bits: a new file gets the access rights of its directory.
Result<void> writeFile(const std::string& path, std::string_view data, FileMode /*mode*/) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  HANDLE h = CreateFileW(sysPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open", path, GetLastError()));
  Fd fd = adopt(h, _O_WRONLY);
  if (!fd.valid()) return fail(Error::system("open", path, EMFILE));
  if (!SetEndOfFile(h)) return fail(win32Error("open", path, GetLastError()));
  return writeAll(fd.get(), path, data);
}

// A link is looked at itself: a link to a directory (a junction too) counts as one.
Result<FileKind> detail::kindBeforeMkdir(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(sysPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Other;
  }
  const DWORD code = GetLastError();
  if (!isMissing(code)) return fail(win32Error("mkdir", path, code));
  return FileKind::Missing;
}

bool detail::directoryAt(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(sysPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<void> makeDir(const std::string& path, FileMode /*mode*/) {
  if (holdsNul(path)) return fail(Error::system("mkdir", path, EINVAL));
  if (!CreateDirectoryW(sysPath(path).c_str(), nullptr)) {
    return fail(win32Error("mkdir", path, GetLastError()));
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  const std::wstring sys = sysPath(path);
  if (const DWORD code = withRetries([&] { return DeleteFileW(sys.c_str()) != 0; }); code != 0) {
    return fail(win32Error("remove", path, code));
  }
  return {};
}

std::optional<std::string> detail::fileLinkedAt(const std::string& path) {
  HandleInfo at;
  if (!lookAt(path, FollowLinks::No, at) || at.kind != FileKind::Symlink) return std::nullopt;
  HANDLE h = openToLook(path, FollowLinks::Yes);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> out;
  std::wstring real(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < real.size()) out = programPath(std::wstring_view(real.data(), n));
  CloseHandle(h);
  return out;
}

// Windows keeps no permission bits: the mode is always 0.
std::optional<detail::EntryLook> detail::lookAtEntry(const std::string& path, FollowLinks follow) {
  HandleInfo info;
  if (!lookAt(path, follow, info)) return std::nullopt;
  return EntryLook{info.kind, 0};
}

// A directory entry holds up to 255 UTF-16 units.
bool detail::nameTooLong(std::string_view name) { return toWide(name).size() > 255; }

// A new file gets the access rights of its directory: there are no permission bits to set.
Result<void> detail::setFileMode(const Fd& /*fd*/, const std::string& /*tempPath*/,
                                 FileMode /*mode*/) {
  return {};
}

Result<std::optional<Fd>> detail::createNewFile(const std::string& path, const std::string& target,
                                                FileMode /*mode*/) {
  HANDLE h = CreateFileW(sysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS) return std::nullopt;
    return fail(win32Error("open", target, code));
  }
  Fd fd = adopt(h, _O_RDWR);
  if (!fd.valid()) {
    DeleteFileW(sysPath(path).c_str());
    return fail(Error::system("open", target, EMFILE));
  }
  return fd;
}

Result<AtomicFile> AtomicFile::createIn(const OpenDir& dir, std::string target, FileMode mode) {
  if (!dir.valid()) return fail(Error::system("open", target, EBADF));
  return createIn(dir.path(), std::move(target), mode);
}

Result<void> AtomicFile::rewind() {
  if (!fd_.valid()) return fail(Error::system("write", target_, EBADF));
  flushed_ = false;
  HANDLE h = handleOf(fd_.get());
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    return fail(drop(win32Error("write", target_, GetLastError())));
  }
  return {};
}

Result<void> AtomicFile::flush() {
  if (flushed_) return {};
  if (tempPath_.empty()) return fail(Error::system("fsync", target_, EBADF));
  // A file already closed (a placement that found its place taken) is opened again; a flush
  // needs write access.
  Fd reopened;
  if (!fd_.valid()) {
    HANDLE h = CreateFileW(sysPath(tempPath_).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(drop(win32Error("fsync", target_, GetLastError())));
    reopened = adopt(h, _O_WRONLY);
  }
  const int fd = fd_.valid() ? fd_.get() : reopened.get();
  if (fd < 0) return fail(drop(Error::system("fsync", target_, EMFILE)));
  if (!FlushFileBuffers(handleOf(fd))) {
    return fail(drop(win32Error("fsync", target_, GetLastError())));
  }
  flushed_ = true;
  return {};
}

Result<void> AtomicFile::close() {
  if (tempPath_.empty()) return fail(Error::system("write", target_, EBADF));
  if (!fd_.valid()) return {};
  if (_close(fd_.release()) != 0) return fail(drop(Error::system("close", target_, errno)));
  return {};
}

namespace {

// Why a placement failed: a directory in the target's place, or a name too long for a
// directory entry, fails as writing the file there would.
Error placeError(const std::string& target, DWORD code) {
  if (detail::nameTooLong(baseName(target))) return Error::system("open", target, ENAMETOOLONG);
  HandleInfo at;
  if (lookAt(target, FollowLinks::No, at) && at.kind == FileKind::Directory) {
    return Error::system("open", target, EISDIR);
  }
  if (errnoOfWin32(code) == ENAMETOOLONG) return Error::system("open", target, ENAMETOOLONG);
  return win32Error("rename", target, code);
}

// Renames the open file `h` to `to`, replacing what is there, with POSIX semantics: a file
// that another program holds open (with the sharing that allows it) is replaced as on other
// systems instead of failing. Older Windows, file systems other than NTFS and wine lack this
// way and report ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION.
DWORD replaceByHandle(HANDLE h, const std::wstring& to) {
  // FILE_RENAME_INFO with its Flags member (the Windows 10 form of the structure).
  struct RenameInfo {
    DWORD flags;
    HANDLE root;
    DWORD nameLength;
    WCHAR name[1];
  };
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD kReplaceIfExists = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  const std::size_t bytes = offsetof(RenameInfo, name) + (to.size() + 1) * sizeof(WCHAR);
  std::vector<std::byte> buffer(bytes);
  auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->flags = kReplaceIfExists | kPosixSemantics;
  info->root = nullptr;
  info->nameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::copy(to.begin(), to.end(), info->name);
  info->name[to.size()] = L'\0';
  return withRetries([&] {
    return SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(bytes)) != 0;
  });
}

bool lacksPosixRename(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION;
}

}  // namespace

Result<void> AtomicFile::place(const FileVersion* expected) {
  if (tempPath_.empty()) return fail(Error::system("write", target_, EBADF));
  if (expected != nullptr) {
    // Checked as late as can be: a save that lands between this look and the rename is the
    // one the rename can still replace.
    HandleInfo now;
    if (!lookAt(target_, FollowLinks::No, now) || now.version != *expected) {
      return fail(drop(Error("rename " + target_ + ": " + std::string(kChangedMeanwhile))));
    }
  }
  const std::wstring to = sysPath(target_);
  if (fd_.valid()) {
    const DWORD code = replaceByHandle(handleOf(fd_.get()), to);
    if (code == 0) {
      tempPath_.clear();
      if (_close(fd_.release()) != 0) return fail(Error::system("close", target_, errno));
      return {};
    }
    if (!lacksPosixRename(code)) return fail(drop(placeError(target_, code)));
  }
  TRY(close());
  const std::wstring from = sysPath(tempPath_);
  const DWORD code = withRetries([&] {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (code != 0) return fail(drop(placeError(target_, code)));
  tempPath_.clear();
  return {};
}

// Windows renames nothing relative to an open directory: the temporary file is renamed by
// its path.
int detail::renameTempNoReplace(const Fd& /*tempDir*/, const std::string& tempPath,
                                const std::string& target) {
  return renameNoReplaceErrno(tempPath, target);
}

Result<void> AtomicFile::placeIn(const OpenDir& dir, const std::string& name) {
  if (!dir.valid()) return fail(drop(Error::system("rename", target_, EBADF)));
  target_ = joinPath(dir.path(), name);
  return place();
}

Result<bool> AtomicFile::placeIfFreeIn(const OpenDir& dir, const std::string& name) {
  if (!dir.valid()) return fail(drop(Error::system("rename", target_, EBADF)));
  target_ = joinPath(dir.path(), name);
  return placeIfFree();
}

void AtomicFile::discard() {
  fd_.reset();
  if (!tempPath_.empty()) {
    const std::wstring sys = sysPath(tempPath_);
    (void)withRetries([&] { return DeleteFileW(sys.c_str()) != 0; });
    tempPath_.clear();
  }
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces what is at `to`, a file or a
// directory, and moves directories as well as files.
int renameNoReplaceErrno(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  const std::wstring src = sysPath(from);
  const std::wstring dst = sysPath(to);
  const DWORD code = withRetries(
      [&] { return MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH) != 0; });
  if (code == 0) return 0;
  if (detail::nameTooLong(baseName(to))) return ENAMETOOLONG;
  if (const int err = errnoOfWin32(code); err != 0) return err;
  return EIO;
}

namespace {

// Removes one entry that is not a directory to descend into (a file, or a link of either
// kind, which is removed itself); a read-only file is made writable first, as removing it on
// other systems does not ask for write access to it either.
DWORD removeEntry(const std::string& path, bool directoryLink) {
  const std::wstring sys = sysPath(path);
  return withRetries([&] {
    if (directoryLink ? RemoveDirectoryW(sys.c_str()) : DeleteFileW(sys.c_str())) return true;
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      const DWORD attrs = GetFileAttributesW(sys.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
          SetFileAttributesW(sys.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (directoryLink ? RemoveDirectoryW(sys.c_str()) : DeleteFileW(sys.c_str())) return true;
      }
      SetLastError(ERROR_ACCESS_DENIED);
    }
    return false;
  });
}

}  // namespace

Result<void> removeAll(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("remove", path, EINVAL));
  HandleInfo top;
  if (!lookAt(path, FollowLinks::No, top)) {
    const DWORD code = GetLastError();
    if (isMissing(code)) return {};
    return fail(win32Error("remove", path, code));
  }
  if (top.kind != FileKind::Directory) {
    const DWORD attrs = GetFileAttributesW(sysPath(path).c_str());
    const bool dirLink = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    if (const DWORD code = removeEntry(path, dirLink); code != 0 && !isMissing(code)) {
      return fail(win32Error("remove", path, code));
    }
    return {};
  }
  // Depth first, without recursion: a directory is removed once everything below it is.
  std::vector<std::pair<std::string, bool>> stack{{path, false}};
  while (!stack.empty()) {
    auto& [dir, listed] = stack.back();
    if (!listed) {
      listed = true;
      const std::string parent = dir;
      TRY_ASSIGN(auto entries, listDir(parent));
      for (const auto& e : entries) {
        std::string child = joinPath(parent, e.name);
        if (e.kind == FileKind::Directory) {
          stack.emplace_back(std::move(child), false);
          continue;
        }
        const DWORD attrs = GetFileAttributesW(sysPath(child).c_str());
        const bool dirLink =
            attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (const DWORD code = removeEntry(child, dirLink); code != 0 && !isMissing(code)) {
          return fail(win32Error("remove", child, code));
        }
      }
      continue;
    }
    if (const DWORD code = removeEntry(dir, true); code != 0 && !isMissing(code)) {
      return fail(win32Error("remove", dir, code));
    }
    stack.pop_back();
  }
  return {};
}

Result<FileKind> statKind(const std::string& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::Yes ? "stat" : "lstat";
  if (holdsNul(path)) return fail(Error::system(op, path, EINVAL));
  HandleInfo info;
  if (!lookAt(path, follow, info)) {
    const DWORD code = GetLastError();
    if (isMissing(code)) return FileKind::Missing;
    return fail(win32Error(op, path, code));
  }
  return info.kind;
}

namespace {

// The kind of a listed entry from its attributes; `tag` is its reparse tag (for a reparse point).
FileKind kindOfListed(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileKind::Symlink;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  return FileKind::Regular;
}

// Lists `path` through a handle of the directory, in batches of entries that carry each file's
// size, last-write and change times and file number (FileIdBothDirectoryInfo): a walk then
// knows every file's version without opening it. False, with `entries` untouched, when the
// directory cannot be opened so or its file system does not answer that query (some network
// file systems): the caller lists it by search instead, which also reports the failure as a
// search does.
Result<bool> listByHandle(const std::string& path, std::vector<DirEntry>& entries) {
  HANDLE h = CreateFileW(sysPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const Fd owner = adopt(h, _O_RDONLY);
  if (!owner.valid()) return false;
  BY_HANDLE_FILE_INFORMATION dir{};
  if (!GetFileInformationByHandle(h, &dir) ||
      (dir.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  // 64 KiB per query, as the search's large fetch asks for; 8-byte aligned for the records.
  std::vector<std::uint64_t> buffer(8192);
  const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buffer.data(), bytes)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return true;
      if (first) return false;
      return fail(win32Error("readdirent", path, code));
    }
    const auto* at = reinterpret_cast<const std::byte*>(buffer.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        // For a reparse point, EaSize holds its tag.
        const DWORD attrs = e->FileAttributes;
        const FileKind kind = kindOfListed(attrs, e->EaSize);
        std::optional<FileVersion> version;
        // A reparse point that is no link (a cloud placeholder, a deduplicated file) is looked
        // at through a handle, as the file it stands for.
        if (kind == FileKind::Regular && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          version = FileVersion{
              dir.dwVolumeSerialNumber, static_cast<std::uint64_t>(e->FileId.QuadPart),
              static_cast<std::int64_t>(e->EndOfFile.QuadPart),
              unixNanoseconds(e->ChangeTime.QuadPart), unixNanoseconds(e->LastWriteTime.QuadPart)};
        }
        entries.push_back(DirEntry{toUtf8(name), kind, version});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  std::vector<DirEntry> entries;
  TRY_ASSIGN(const bool listed, listByHandle(path, entries));
  if (listed) {
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }
  std::wstring pattern = sysPath(path);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty drive root has not even "." and "..".
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    if (code == ERROR_DIRECTORY) return fail(Error::system("open", path, ENOTDIR));
    return fail(win32Error("open", path, code));
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    // For a reparse point, dwReserved0 holds its tag. The search tells no change time nor file
    // number: its entries carry no version.
    entries.push_back(
        DirEntry{toUtf8(name), kindOfListed(data.dwFileAttributes, data.dwReserved0), {}});
  } while (FindNextFileW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return fail(win32Error("readdirent", path, code));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

OpenDir OpenDir::open(const std::string& path) {
  if (holdsNul(path)) return {};
  HANDLE h = openToLook(path, FollowLinks::Yes);
  if (h == INVALID_HANDLE_VALUE) return {};
  HandleInfo info;
  if (!describe(h, info) || info.kind != FileKind::Directory) {
    CloseHandle(h);
    return {};
  }
  return OpenDir(adopt(h, _O_RDONLY), path);
}

// Windows opens nothing relative to a directory here: each element is looked at (a reparse
// point, such as a link or a junction, refuses the path) before the next is opened by path.
Result<OpenDir> OpenDir::openInside(const std::string& root, std::string_view rel,
                                    MissingDirs missing) {
  const std::string full = joinPath(root, rel);
  if (holdsNul(root) || holdsNul(rel)) return fail(Error::system("mkdir", full, EINVAL));
  std::string path = cleanPath(root);
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string element(rel.substr(start, end - start));
    start = end + 1;
    if (element.empty() || element == ".") continue;
    std::string next = joinPath(path, element);
    if (element == "..") return fail(Error::system("mkdir", next, EINVAL));
    TRY_ASSIGN(FileKind kind, statKind(next, FollowLinks::No));
    if (kind == FileKind::Missing && missing == MissingDirs::Make) {
      if (auto made = makeDir(next, kDirMode); !made) {
        TRY_ASSIGN(kind, statKind(next, FollowLinks::No));
        if (kind != FileKind::Directory) return fail(made.error());
      }
      TRY_ASSIGN(kind, statKind(next, FollowLinks::No));
    }
    if (kind != FileKind::Directory) {
      if (missing == MissingDirs::Nearest) break;
      return fail(Error::system("mkdir", next, kind == FileKind::Symlink ? ELOOP : ENOTDIR));
    }
    path = std::move(next);
  }
  OpenDir dir = open(path);
  if (!dir.valid()) return fail(Error::system("open", path, ENOENT));
  return dir;
}

int OpenDir::renameNoReplaceErrno(const std::string& from, const std::string& to) const {
  if (!valid()) return EBADF;
  return support::renameNoReplaceErrno(joinPath(path_, from), joinPath(path_, to));
}

OpenDir OpenDir::openBelow(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return {};
  return open(joinPath(path_, rel));
}

std::optional<FileVersion> OpenDir::regularFileAt(const std::string& rel) const {
  if (!valid() || holdsNul(rel)) return std::nullopt;
  HandleInfo info;
  if (!lookAt(joinPath(path_, rel), FollowLinks::No, info) || info.kind != FileKind::Regular) {
    return std::nullopt;
  }
  return info.version;
}

// The lock is a byte range far beyond the end of the file: Windows' locks keep other processes
// from reading the bytes they cover, and the file's content stays readable that way.
Result<LockOutcome> tryLockFile(const std::string& path, Fd& held, MissingLockFile missing) {
  if (holdsNul(path)) return fail(Error::system("open", path, EINVAL));
  const DWORD disposition = missing == MissingLockFile::Create ? OPEN_ALWAYS : OPEN_EXISTING;
  HANDLE h =
      CreateFileW(sysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                  disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) return LockOutcome::NoDirectory;
    if (code == ERROR_FILE_NOT_FOUND) return LockOutcome::NoFile;
    return fail(win32Error("open", path, code));
  }
  Fd fd = adopt(h, _O_RDWR);
  if (!fd.valid()) return fail(Error::system("open", path, EMFILE));
  HandleInfo info;
  if (!describe(h, info)) return fail(win32Error("stat", path, GetLastError()));
  if (info.kind == FileKind::Symlink) return fail(Error::system("open", path, ELOOP));
  if (info.kind != FileKind::Regular) return fail("open " + path + ": Not a regular file");
  OVERLAPPED at{};
  at.OffsetHigh = 0x7fffffff;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return LockOutcome::Busy;
    return fail(win32Error("flock", path, code));
  }
  held = std::move(fd);
  return LockOutcome::Locked;
}

Result<std::optional<std::string>> storedNameAt(const std::string& path) {
  if (holdsNul(path)) return fail(Error::system("lstat", path, EINVAL));
  // A search for a name without wildcards finds the entry it names, by any of its names, and
  // tells the one it is stored under. A name with a wildcard names no entry.
  const std::string name = baseName(path);
  if (name.find_first_of("*?<>\"") != std::string::npos) return std::nullopt;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(sysPath(path).c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (isMissing(code) || code == ERROR_INVALID_NAME) return std::nullopt;
    return fail(win32Error("lstat", path, code));
  }
  FindClose(find);
  return toUtf8(data.cFileName);
}

std::string upperCaseAsVolume(std::string_view name) {
  if (name.empty() || !isValidUtf8(name)) return std::string(name);
  const std::wstring wide = toWide(name);
  const int size = static_cast<int>(wide.size());
  // Upper case maps each UTF-16 unit to one, so the length stays.
  std::wstring upper(wide.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), size, upper.data(), size,
                    nullptr, nullptr, 0) != size) {
    return std::string(name);
  }
  return toUtf8(upper);
}

Result<std::string> currentDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return fail(win32Error("getwd", "", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return programPath(buf);
    }
    buf.resize(n);
  }
}

}  // namespace quorvane::support
