#pragma once

// What the system-specific halves of fs share with its system-independent part. Only
// src/support/fs*.cpp include this.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/fs.hpp"

namespace quorvane::support::detail {

// A path holding a NUL byte names no file: the system call would see only the part before the
// NUL and act on another path. Such a path fails the way the system refuses it, with EINVAL.
inline bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The walk below `dirPath` (whose path relative to the walk's root is `dirRel`).
Result<void> walkDir(const std::string& dirPath, const std::string& dirRel,
                     const std::function<Result<WalkAction>(const WalkEntry&)>& visit);

// Opens `path` for reading only when it is a regular file, without blocking (a fifo would
// otherwise wait for a writer); the descriptor reads as a blocking one after that. A directory
// fails as not regular ("open PATH: Not a regular file"), or, with `directoryFailsAtRead`, as
// reading it would ("read PATH: Is a directory"). `version`, when given, gets its version.
Result<Fd> openRegular(const std::string& path, FollowLinks follow, FileVersion* version,
                       bool directoryFailsAtRead);

// The rest of `fd` (opened as `path`) as a string, sized from the file's status.
Result<std::string> readRest(const Fd& fd, const std::string& path);

// The steps each system takes its own way, for the composite operations of fs.cpp.

// What mkdirAll finds at `path` as it climbs to the nearest existing directory: Directory,
// Missing, or another kind for something that is no directory. Fails with "mkdir PATH:
// reason".
Result<FileKind> kindBeforeMkdir(const std::string& path);

// Whether a directory is at `path` now (one made by another process since the last look).
bool directoryAt(const std::string& path);

// The file a symbolic link at `path` leads to, as a full path; nothing when `path` is no link
// or the file cannot be found.
std::optional<std::string> fileLinkedAt(const std::string& path);

// The kind and permission bits (none on Windows) of what is at `path`; nothing when it cannot
// be looked at.
struct EntryLook {
  FileKind kind = FileKind::Other;
  FileMode mode = 0;
};
std::optional<EntryLook> lookAtEntry(const std::string& path, FollowLinks follow);

// Whether the path element `name` is longer than a directory entry can hold.
bool nameTooLong(std::string_view name);

// Creates the new file `path` to write it (never one that exists) with `mode` less the umask:
// nothing when the name is taken. Fails with "open TARGET: reason".
Result<std::optional<Fd>> createNewFile(const std::string& path, const std::string& target,
                                        FileMode mode);

// Draws hidden temporary names (kTempPrefix and 16 random hexadecimal digits) until `create`
// makes a file under one, and gives back the name and the file. `create` gives nothing when the
// name is taken (a chance of one in 2^64): another is drawn, up to ten more times. Fails as
// `create` fails, or with "open TARGET: File exists".
Result<std::pair<std::string, Fd>> createTempNamed(
    const std::string& target,
    const std::function<Result<std::optional<Fd>>(const std::string& name)>& create);

// Gives the open file `fd` (the temporary file `tempPath`) exactly the permission bits `mode`;
// nothing to do on Windows. Fails with "chmod TEMPPATH: reason".
Result<void> setFileMode(const Fd& fd, const std::string& tempPath, FileMode mode);

// Renames the temporary file `tempPath` (an entry of `tempDir` when that is open) to `target`
// unless something is there: 0 when moved, else the reason as an errno value (EEXIST: taken).
int renameTempNoReplace(const Fd& tempDir, const std::string& tempPath, const std::string& target);

// Why placing a file at `target` failed with the errno value `err`: a directory in its place, or
// a name too long for a directory entry, fails as opening the target for writing would
// ("open TARGET: reason"); anything else as "rename TARGET: reason".
Error placeError(const std::string& target, int err);

}  // namespace quorvane::support::detail
