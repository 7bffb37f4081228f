#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "workspace/snapshot_map.hpp"

namespace quorvane::workspace {

// What the stat cache compares: a file's size, times, inode and device.
struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

FileStat fileStatOf(const support::FileVersion& version);

// The identity of a workspace root: a cache made below another directory is never used.
struct RootIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const RootIdentity&, const RootIdentity&) = default;
};

// ".quorvane/stat_cache" below `root`.
std::string statCachePath(const std::string& root);

// A remembered hash is reused only for a file whose modification and change times are at least
// this much older than the start of the snapshot that remembered it: a file written in the same
// clock tick as it was read may change again without any visible change of its times.
inline constexpr std::int64_t kRacyMarginNs = 2'000'000'000;

// Orders paths as the tree walk visits them: byte order, with "/" before every other byte, so
// that a directory's contents come right after its name.
bool walkOrderLess(std::string_view a, std::string_view b);

// One remembered file: its path relative to the root, its status and its content hash.
struct StatCacheEntry {
  std::string path;
  FileStat stat;
  Digest digest{};
};

// Reads a root's stat cache entry by entry while the walk goes through the tree in the same
// order. A missing, unreadable, corrupt or foreign-version cache, or one made for another root,
// reads as holding nothing; a part of it that fails its checksum ends it there.
class StatCacheReader {
 public:
  StatCacheReader() = default;
  static StatCacheReader open(const std::string& root, const RootIdentity& identity);
  StatCacheReader(StatCacheReader&&) noexcept;
  StatCacheReader& operator=(StatCacheReader&&) noexcept;
  ~StatCacheReader();

  // The remembered hash of `path` when its entry holds exactly `stat` and both of the file's
  // times lie at least kRacyMarginNs before the start of the snapshot that made the cache.
  // Paths are asked in walk order; entries passed over are dropped.
  std::optional<Digest> lookup(std::string_view path, const FileStat& stat);

  // Marks the end of the walk: entries left over describe files that are gone.
  void finish();
  // Whether entries were passed over unused or a damaged part was met: the cache no longer
  // describes the tree exactly and is worth writing again.
  bool stale() const { return stale_; }

  // As many entries as the cache can hold (none when there is no usable cache), and the bytes
  // of their paths, capped: room to reserve for the walk that reads it.
  std::size_t entriesBound() const { return std::min(bytes_ / kMinRecord, kMaxReserve); }
  std::size_t pathBytesBound() const { return std::min(bytes_, 64 * kMaxReserve); }

  // The next entry in the file, for tests and tools; nothing at the end.
  std::optional<StatCacheEntry> next();
  // The start of the snapshot that made the cache (nanoseconds since 1970), 0 when none.
  std::int64_t startNs() const { return startNs_; }

 private:
  bool fillBlock();
  // A record with a one-byte path: its length, the path, five numbers and the digest.
  static constexpr std::size_t kMinRecord = 4 + 1 + 5 * 8 + 32;
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 20;

  std::FILE* file_ = nullptr;
  std::string block_;
  std::size_t pos_ = 0;
  std::int64_t startNs_ = 0;
  std::size_t bytes_ = 0;
  std::optional<StatCacheEntry> pending_;
  bool stale_ = false;
};

// Writes the stat cache of `root` whole or not at all: entries are added in walk order, and
// the file replaces the old cache only on commit. A sink for a root without a ".quorvane"
// directory is disabled and writes nothing.
class StatCacheSink {
 public:
  static support::Result<StatCacheSink> create(const std::string& root,
                                               const RootIdentity& identity, std::int64_t startNs);
  StatCacheSink(StatCacheSink&&) noexcept;
  StatCacheSink& operator=(StatCacheSink&&) noexcept;
  ~StatCacheSink();
  bool enabled() const { return impl_ != nullptr; }
  support::Result<void> add(std::string_view path, const FileStat& stat, const Digest& digest);
  support::Result<void> commit();

 private:
  StatCacheSink() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::workspace
