#include "workspace/stat_cache.hpp"

#include <cstdio>
#include <cstring>

#include "support/fs.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::workspace {

namespace {

// The file starts with a 64-byte header: a magic word and the format version, the root's
// device and inode, the start of the snapshot that wrote it, and a checksum of those. Blocks
// follow, each its payload length (4 bytes), the payload (whole entries) and the payload's
// checksum (8 bytes). An entry is its path length (4 bytes), the path, size, mtime, ctime, inode,
// device (8 bytes each) and the 32-byte hash. Numbers are in the machine's byte order: a cache
// moved to a machine of the other order fails the version check.
constexpr char kMagic[12] = {'Q', 'V', 'S', 'T', 'A', 'T', 'C', 'A', 'C', 'H', 'E', '\0'};
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kBlockTarget = std::size_t{64} * 1024;
constexpr std::uint32_t kMaxBlock = 64 * 1024 * 1024;
constexpr std::size_t kEntryFixed = 4 + 5 * 8 + 32;

template <class T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// A 64-bit checksum against damage (not against forgery: whoever can write the cache can also
// write the files). Each 8-byte word goes through an invertible mix, so a change of any one word
// always changes the result, and the length is part of it. Several times faster than SHA-256,
// which showed in every push that has nothing to send.
std::uint64_t checksum(std::string_view data) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ data.size();
  auto mix = [&](std::uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  };
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) mix(get<std::uint64_t>(data.data() + i));
  if (i < data.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, data.data() + i, data.size() - i);
    mix(w);
  }
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::string encodeHeader(const RootIdentity& identity, std::int64_t startNs) {
  std::string h(kMagic, sizeof(kMagic));
  put(h, kVersion);
  put(h, identity.dev);
  put(h, identity.ino);
  put(h, startNs);
  put(h, std::uint64_t{0});
  put(h, checksum(h));
  put(h, std::uint64_t{0});
  return h;
}

bool readFully(std::FILE* f, char* buf, std::size_t n) { return std::fread(buf, 1, n, f) == n; }

}  // namespace

FileStat fileStatOf(const support::FileVersion& version) {
  FileStat s;
  s.size = static_cast<std::uint64_t>(version.size);
  s.mtimeNs = version.mtimeNs;
  s.ctimeNs = version.ctimeNs;
  s.ino = static_cast<std::uint64_t>(version.ino);
  s.dev = static_cast<std::uint64_t>(version.dev);
  return s;
}

std::string statCachePath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "stat_cache");
}

bool walkOrderLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

StatCacheReader StatCacheReader::open(const std::string& root, const RootIdentity& identity) {
  StatCacheReader r;
  // Read only as a regular file at its own place: a link, fifo or device there (from an
  // archive, say) is damage, never followed or waited on, and the next write replaces it.
  const std::string path = statCachePath(root);
  auto fd = support::openRegularFile(path, support::FollowLinks::No);
  std::FILE* f = fd ? ::fdopen(fd->get(), "rb") : nullptr;
  if (f == nullptr) {
    auto kind = support::statKind(path, support::FollowLinks::No);
    r.stale_ = !kind || *kind != support::FileKind::Missing;
    return r;
  }
  fd->release();
  r.file_ = f;
  char h[kHeaderSize];
  if (!readFully(f, h, kHeaderSize) ||
      std::string_view(h, kHeaderSize) !=
          encodeHeader(identity, get<std::int64_t>(h + sizeof(kMagic) + 4 + 16))) {
    // Another version, another root, or damage: the cache holds nothing usable.
    std::fclose(f);
    r.file_ = nullptr;
    r.stale_ = true;
    return r;
  }
  r.startNs_ = get<std::int64_t>(h + sizeof(kMagic) + 4 + 16);
  if (auto v = support::fileVersionOf(::fileno(f), path); v && v->size > 0) {
    r.bytes_ = static_cast<std::size_t>(v->size);
  }
  return r;
}

StatCacheReader::StatCacheReader(StatCacheReader&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      block_(std::move(o.block_)),
      pos_(o.pos_),
      startNs_(o.startNs_),
      bytes_(o.bytes_),
      pending_(std::move(o.pending_)),
      stale_(o.stale_) {}

StatCacheReader& StatCacheReader::operator=(StatCacheReader&& o) noexcept {
  if (this != &o) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    block_ = std::move(o.block_);
    pos_ = o.pos_;
    startNs_ = o.startNs_;
    bytes_ = o.bytes_;
    pending_ = std::move(o.pending_);
    stale_ = o.stale_;
  }
  return *this;
}

StatCacheReader::~StatCacheReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool StatCacheReader::fillBlock() {
  if (file_ == nullptr) return false;
  block_.clear();
  pos_ = 0;
  char lenBuf[4];
  std::size_t got = std::fread(lenBuf, 1, sizeof(lenBuf), file_);
  bool ok = false;
  if (got == sizeof(lenBuf)) {
    auto len = get<std::uint32_t>(lenBuf);
    char sum[8];
    if (len > 0 && len <= kMaxBlock) {
      block_.resize(len);
      ok = readFully(file_, block_.data(), len) && readFully(file_, sum, sizeof sum) &&
           get<std::uint64_t>(sum) == checksum(block_);
    }
  }
  if (!ok) {
    // The end of the file, or a damaged block: nothing from here on is trusted.
    if (got != 0 || std::ferror(file_)) stale_ = true;
    block_.clear();
    std::fclose(file_);
    file_ = nullptr;
  }
  return ok;
}

std::optional<StatCacheEntry> StatCacheReader::next() {
  if (pos_ >= block_.size() && !fillBlock()) return std::nullopt;
  const char* p = block_.data() + pos_;
  const std::size_t left = block_.size() - pos_;
  std::uint32_t pathLen = left >= 4 ? get<std::uint32_t>(p) : 0;
  if (left < kEntryFixed || left - kEntryFixed < pathLen) {
    // A block whose checksum holds but whose entries do not fit: written by something else.
    stale_ = true;
    block_.clear();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    return std::nullopt;
  }
  StatCacheEntry e;
  p += 4;
  e.path.assign(p, pathLen);
  p += pathLen;
  e.stat.size = get<std::uint64_t>(p);
  e.stat.mtimeNs = get<std::int64_t>(p + 8);
  e.stat.ctimeNs = get<std::int64_t>(p + 16);
  e.stat.ino = get<std::uint64_t>(p + 24);
  e.stat.dev = get<std::uint64_t>(p + 32);
  std::memcpy(e.digest.data(), p + 40, e.digest.size());
  pos_ += kEntryFixed + pathLen;
  return e;
}

std::optional<Digest> StatCacheReader::lookup(std::string_view path, const FileStat& stat) {
  for (;;) {
    if (!pending_) {
      pending_ = next();
      if (!pending_) return std::nullopt;
    }
    if (walkOrderLess(pending_->path, path)) {
      stale_ = true;  // a file that is no longer walked
      pending_.reset();
      continue;
    }
    if (pending_->path != path) return std::nullopt;  // not remembered; keep the later entry
    StatCacheEntry e = std::move(*pending_);
    pending_.reset();
    const std::int64_t limit = startNs_ - kRacyMarginNs;
    if (e.stat == stat && stat.mtimeNs < limit && stat.ctimeNs < limit) return e.digest;
    return std::nullopt;
  }
}

void StatCacheReader::finish() {
  if (pending_ || next()) stale_ = true;
  pending_.reset();
}

struct StatCacheSink::Impl {
  support::AtomicFile file;
  std::string block;

  support::Result<void> flushBlock() {
    if (block.empty()) return {};
    std::string head;
    put(head, static_cast<std::uint32_t>(block.size()));
    const std::uint64_t sum = checksum(block);
    TRY(file.write(head));
    TRY(file.write(block));
    std::string tail;
    put(tail, sum);
    TRY(file.write(tail));
    block.clear();
    return {};
  }
};

support::Result<StatCacheSink> StatCacheSink::create(const std::string& root,
                                                     const RootIdentity& identity,
                                                     std::int64_t startNs) {
  StatCacheSink sink;
  TRY_ASSIGN(auto kind, support::statKind(workspaceMetaDir(root), support::FollowLinks::No));
  if (kind != support::FileKind::Directory) return sink;
  TRY_ASSIGN(auto file, support::AtomicFile::create(statCachePath(root), 0600, {},
                                                    support::LinkAtTarget::Replace));
  sink.impl_ = std::make_unique<Impl>(Impl{std::move(file), {}});
  TRY(sink.impl_->file.write(encodeHeader(identity, startNs)));
  sink.impl_->block.reserve(kBlockTarget + 4096);
  return sink;
}

StatCacheSink::StatCacheSink(StatCacheSink&&) noexcept = default;
StatCacheSink& StatCacheSink::operator=(StatCacheSink&&) noexcept = default;
StatCacheSink::~StatCacheSink() = default;

support::Result<void> StatCacheSink::add(std::string_view path, const FileStat& stat,
                                         const Digest& digest) {
  if (!impl_) return {};
  std::string& b = impl_->block;
  put(b, static_cast<std::uint32_t>(path.size()));
  b.append(path);
  put(b, stat.size);
  put(b, stat.mtimeNs);
  put(b, stat.ctimeNs);
  put(b, stat.ino);
  put(b, stat.dev);
  b.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (b.size() >= kBlockTarget) TRY(impl_->flushBlock());
  return {};
}

support::Result<void> StatCacheSink::commit() {
  if (!impl_) return {};
  TRY(impl_->flushBlock());
  return impl_->file.commit();
}

}  // namespace quorvane::workspace
