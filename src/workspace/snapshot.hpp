#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/stat_cache.hpp"

namespace quorvane::workspace {

// Hashes every regular file below `root` that `matcher` does not hide, keyed by its
// "/"-separated relative path. Ignored directories are skipped unread; symbolic links below the
// root are neither followed nor entered. Fails with the first error of the walk or of a hash,
// and then returns no partial snapshot. `clock` tells when the snapshot started, which decides
// which remembered hashes are old enough to be reused.
//
// With StaleTempFiles::Remove the walk also removes the temporary files a killed command of this
// tool left behind (names of exactly the form support::isOwnTempName accepts) in the directories
// it reads and in the metadata directory; nothing else is touched (another name with the prefix
// is only left out of the snapshot), and a failed removal is disregarded. Only a command that
// holds the workspace may ask for it: another command's files are not stale.
//
// With StatCacheWrite::Update the stat cache is rewritten when files were hashed or it held
// entries of files no longer there; with Skip it is only read, for a command that must leave
// the workspace as it found it.
//
// A file of `known` whose status is still exactly the one recorded there takes the recorded
// hash without being read: for files the command has just written itself. Such a file is left
// out of the stat cache this snapshot writes, so the next snapshot reads it: a write by another
// program within the same clock tick that kept the size (which the status cannot show) is then
// seen there.
struct KnownFile {
  FileStat stat;  // right after the file was written and put in place
  Digest digest{};
};
using KnownFiles = std::map<std::string, KnownFile, std::less<>>;
enum class StaleTempFiles { Keep, Remove };
enum class StatCacheWrite { Update, Skip };
support::Result<Snapshot> snapshotWorkspace(const std::string& root, const IgnoreMatcher& matcher,
                                            support::Clock& clock,
                                            StaleTempFiles stale = StaleTempFiles::Keep,
                                            StatCacheWrite cacheWrite = StatCacheWrite::Update,
                                            const KnownFiles* known = nullptr);

// The SHA-256 of the file at `path` in lowercase hex, streamed through a fixed buffer. Fails
// with "open PATH: reason" or "read PATH: reason".
support::Result<std::string> hashFile(const std::string& path);

// The SHA-256 of `bytes` in lowercase hex; the same text hashFile gives for those bytes.
std::string hashBytes(std::string_view bytes);

// The paths that changed (new, or with another hash) and the paths that vanished between two
// snapshots, each list in ascending byte order.
struct FileChanges {
  std::vector<std::string> changed;
  std::vector<std::string> deleted;
};

FileChanges diffFiles(const Snapshot& prev, const Snapshot& curr);

}  // namespace quorvane::workspace
