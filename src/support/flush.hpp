#pragma once

#include <string>

#include "support/error.hpp"

namespace quorvane::support {

// How a command makes many new files durable.
enum class FlushMode {
  // One flush of the whole file system that holds them (syncfs), after they are written.
  FileSystem,
  // One flush (fsync) per file.
  EachFile,
};

// The flush mode for new files in `dir`: FileSystem where the kernel reports the write errors
// of a whole-file-system flush (Linux 5.8 and later) and `dir` is on a local disk file system;
// EachFile elsewhere (network and FUSE mounts, file systems not known here, other systems),
// where a whole-file-system flush may not reach the server or may report nothing.
FlushMode flushModeFor(const std::string& dir);

// Flushes every written byte and directory entry of the file system that holds `dir` to disk;
// fails with "fsync DIR: reason".
Result<void> flushFileSystem(const std::string& dir);

// Flushes the entries of directory `dir` (a rename into it or out of it) to disk; fails with
// "fsync DIR: reason".
Result<void> flushDirectory(const std::string& dir);

}  // namespace quorvane::support
