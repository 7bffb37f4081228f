#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvane::support {

// What a status query found. A missing path is an answer, not an error.
enum class FileKind { Missing, Directory, Regular, Symlink, Other };

enum class FollowLinks { No, Yes };

// Permission bits used when files and directories are created.
inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kPublicFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;

// Every operation below refuses a path holding a NUL byte with EINVAL ("invalid argument"),
// rather than acting on the part of the path before the NUL.

// Reads a whole file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// Writes `data` as the whole content of `path`: created with `mode` when missing, otherwise
// truncated and rewritten with its own permission bits kept.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Result<void> mkdirAll(const std::string& path, mode_t mode);

// The kind of entry at `path`; FileKind::Missing when nothing is there (ENOENT).
Result<FileKind> statKind(const std::string& path, FollowLinks follow);

struct DirEntry {
  std::string name;
  FileKind kind;  // of the entry itself; links are not followed
};

// The entries of a directory (without "." and ".."), in ascending byte order of names.
Result<std::vector<DirEntry>> listDir(const std::string& path);

enum class WalkAction { Continue, SkipDir };

struct WalkEntry {
  const std::string& relPath;   // "/"-separated, relative to the walk's root
  const std::string& fullPath;  // root joined with relPath
  std::string_view name;
  FileKind kind;  // links are not followed
};

// Walks the tree below `root` depth first, entries of each directory in ascending byte order,
// a directory before its contents. The root itself (followed when it is a link) is read but not
// reported. Returning SkipDir for a directory skips it unread. The first error (of the walk or
// of `visit`) ends the walk and is returned.
Result<void> walkTree(const std::string& root,
                      const std::function<Result<WalkAction>(const WalkEntry&)>& visit);

// Lexical path handling, POSIX rules.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
bool isAbsPath(std::string_view path);

// The current working directory.
Result<std::string> currentDir();

}  // namespace quorvane::support
