#pragma once

// What the system-specific halves of fs share with its system-independent part. Only
// src/support/fs*.cpp include this.

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace quorvane::support::detail
