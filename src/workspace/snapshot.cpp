#include "workspace/snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/worker_pool.hpp"
#include "workspace/stat_cache.hpp"

namespace quorvane::workspace {

namespace {

// Streams files through SHA-256 with one buffer kept for all of them: a fresh 256 KiB
// allocation per file would be an mmap/munmap pair each time, which shows on many small files.
class FileHasher {
 public:
  FileHasher() : buf_(std::make_unique_for_overwrite<char[]>(kBufSize)) {}

  support::Result<std::string> hash(const std::string& path) {
    Digest d;
    TRY(hashInto(path, d));
    return digestHex(d);
  }

  // Hashes the file into `out` and, when `stat` is given, records the opened file's status
  // before its first byte is read: a change while it is read then shows in its times later.
  support::Result<void> hashInto(const std::string& path, Digest& out, FileStat* stat = nullptr) {
    // Opened without blocking: a fifo put in a file's place after the walk must not hold the
    // command up. A directory fails as reading it would.
    support::FileVersion version;
    TRY_ASSIGN(support::Fd fd, support::openForReading(path, &version));
    if (stat != nullptr) *stat = fileStatOf(version);
    auto read = support::readChunks(
        fd.get(), path, std::span<char>(buf_.get(), kBufSize),
        [&](std::string_view piece) { sha_.update(piece.data(), piece.size()); });
    sha_.digest(out.data());  // after a failure too: the next file then starts clean
    return read;
  }

 private:
  // read() into 256 KiB keeps EVP near its peak; mmap measured slower for this.
  static constexpr std::size_t kBufSize = std::size_t{256} * 1024;
  std::unique_ptr<char[]> buf_;
  support::Sha256 sha_;
};

constexpr std::size_t kStatBatch = 256;
constexpr std::size_t kMaxStatThreads = 8;

// Hashes files on a few threads while the files are gone through in walk order. Jobs are
// numbered by their place in the walk; results come back in any order and are collected by the
// walking thread. Threads start with the first job, so a walk that hashes nothing starts none; with
// one core the walking thread hashes itself.
class HashPool {
 public:
  struct Done {
    std::size_t seq = 0;
    FileStat stat;
    Digest digest{};
    std::optional<support::Error> error;
  };

  HashPool() = default;
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  void submit(std::size_t seq, std::string path) {
    workers_.enqueue([this, seq, path = std::move(path)] {
      // Each thread at work has a hasher (and its buffer) of its own, taken from those idle.
      std::unique_ptr<FileHasher> hasher;
      {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
          hasher = std::move(idle_.back());
          idle_.pop_back();
        }
      }
      if (!hasher) hasher = std::make_unique<FileHasher>();
      Done d;
      d.seq = seq;
      if (auto r = hasher->hashInto(path, d.digest, &d.stat); !r) d.error = r.error();
      std::lock_guard lock(mu_);
      done_.push_back(std::move(d));
      idle_.push_back(std::move(hasher));
    });
  }

  // Results that came in since the last call.
  std::vector<Done> takeDone() {
    std::lock_guard lock(mu_);
    return std::exchange(done_, {});
  }

  // Waits for every job.
  void stop() { workers_.wait(); }

 private:
  static constexpr std::size_t kMaxThreads = 8;
  static constexpr std::size_t kMaxQueued = 256;

  static std::size_t threads() {
    const std::size_t n =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    return n == 1 ? 0 : n;
  }

  std::mutex mu_;
  std::vector<Done> done_;
  std::vector<std::unique_ptr<FileHasher>> idle_;
  support::WorkerPool workers_{threads(), kMaxQueued};  // last: its threads use the above
};

// The first error in walk order: an error found at place `seq` of the walk wins over any
// found later in it, whichever thread saw it first.
struct FirstError {
  std::size_t seq = SIZE_MAX;
  std::optional<support::Error> error;
  void offer(std::size_t at, const support::Error& e) {
    if (at < seq) {
      seq = at;
      error = e;
    }
  }
};

// Looks up the status of the files the walk names (relative to `root`, links not followed)
// while the walk goes on: the walking thread hands over batches of names, and a few threads
// look them up. The system calls dominate a walk where nothing changed, and the walk itself,
// which lists directories, runs beside them. An entry whose status cannot be had or that is no
// longer a regular file is not found. An entry whose status the directory listing already gave
// (Windows) is taken as listed and looked up by no call: a batch of only such entries starts no
// thread.
class StatPipeline {
 public:
  explicit StatPipeline(const std::string& root) : rootDir_(support::OpenDir::open(root)) {}
  StatPipeline(const StatPipeline&) = delete;
  StatPipeline& operator=(const StatPipeline&) = delete;

  // The next entry of the walk, with the version its directory listing gave, if any.
  void add(std::string_view rel, const support::FileVersion* listed) {
    if (!open_) open_ = std::make_unique<Batch>();
    open_->paths.append(rel);
    open_->ends.push_back(static_cast<std::uint32_t>(open_->paths.size()));
    open_->stats.push_back(listed != nullptr ? fileStatOf(*listed) : FileStat{});
    open_->found.push_back(listed != nullptr ? 1 : 0);
    open_->toLookUp += listed != nullptr ? 0 : 1;
    if (open_->ends.size() == kStatBatch) hand(std::move(open_));
  }

  // Waits for every lookup, doing what is left on this thread.
  void finish() {
    if (open_) hand(std::move(open_));
    work();
    workers_.wait();
  }

  // After finish(): the status of the entry added `i`-th, and whether it was found.
  FileStat& stat(std::size_t i) { return batches_[i / kStatBatch]->stats[i % kStatBatch]; }
  bool found(std::size_t i) const { return batches_[i / kStatBatch]->found[i % kStatBatch] != 0; }

 private:
  // kStatBatch entries (fewer in the last): their paths until they are looked up, then
  // their status.
  struct Batch {
    std::string paths;                // the relative paths, one after another
    std::vector<std::uint32_t> ends;  // where each ends in `paths`
    std::vector<FileStat> stats;
    std::vector<char> found;
    std::size_t toLookUp = 0;  // entries the listing gave no status for
  };

  void hand(std::unique_ptr<Batch> b) {
    const bool toLookUp = b->toLookUp > 0;
    std::size_t handed = 0;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(b));
      handed = batches_.size();
    }
    // A batch with nothing to look up is taken as it is by whichever thread comes by. Each
    // other asks a thread to take the batches waiting, up to the number of cores: a small tree
    // is looked up by the walking thread alone when the walk ends.
    if (toLookUp && handed > 1) workers_.enqueue([this] { work(); });
  }

  // Takes batches until there are none left.
  void work() {
    std::string dir;
    std::string name;
    support::OpenDir below;
    const support::OpenDir* current = nullptr;
    for (;;) {
      Batch* b = nullptr;
      {
        std::lock_guard lock(mu_);
        if (next_ == batches_.size()) return;
        b = batches_[next_++].get();
      }
      std::uint32_t from = 0;
      // Without the root nothing is found: every entry is looked at again when it is hashed.
      for (std::size_t i = 0; b->toLookUp > 0 && rootDir_.valid() && i < b->ends.size(); ++i) {
        const std::string_view rel(b->paths.data() + from, b->ends[i] - from);
        from = b->ends[i];
        if (b->found[i] != 0) continue;  // as listed
        // Entries of one directory follow each other in walk order: each is looked up by its
        // name in its directory, opened once, which spares the kernel resolving the whole path
        // again.
        const std::size_t slash = rel.rfind('/');
        const std::string_view relDir =
            slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
        if (current == nullptr || !current->valid() || relDir != dir) {
          dir.assign(relDir);
          below = dir.empty() ? support::OpenDir() : rootDir_.openBelow(dir);
          current = dir.empty() ? &rootDir_ : &below;
        }
        // Without the directory the whole path is looked up, and fails as it fails.
        const bool inDir = current->valid();
        name.assign(inDir ? rel.substr(slash + 1) : rel);
        if (auto version = (inDir ? *current : rootDir_).regularFileAt(name)) {
          b->stats[i] = fileStatOf(*version);
          b->found[i] = 1;
        }
      }
      // The paths are in the snapshot too: only the status is kept.
      std::string().swap(b->paths);
      std::vector<std::uint32_t>().swap(b->ends);
    }
  }

  const support::OpenDir rootDir_;
  std::unique_ptr<Batch> open_;  // the batch being filled by the walk
  std::mutex mu_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::size_t next_ = 0;  // the first batch no thread has taken
  // Last: its threads use the above.
  support::WorkerPool workers_{
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxStatThreads)};
};

// Writes the cache from the entries in the order the walk added them, but for those whose hash
// was not read from their file (`unread`).
support::Result<void> writeCache(const std::string& root, const RootIdentity& identity,
                                 std::int64_t startNs, SnapshotBuilder& snap, StatPipeline& stats,
                                 const std::vector<char>& unread) {
  TRY_ASSIGN(auto sink, StatCacheSink::create(root, identity, startNs));
  if (!sink.enabled()) return {};
  for (std::size_t i = 0; i < snap.count(); ++i) {
    if (i < unread.size() && unread[i] != 0) continue;
    TRY(sink.add(snap.pathAt(i), stats.stat(i), snap.digestAt(i)));
  }
  return sink.commit();
}

}  // namespace

support::Result<Snapshot> snapshotWorkspace(const std::string& root, const IgnoreMatcher& matcher,
                                            support::Clock& clock, StaleTempFiles stale,
                                            StatCacheWrite cacheWrite, const KnownFiles* known) {
  const bool removeTemp = stale == StaleTempFiles::Remove;
  if (removeTemp) {
    // The metadata directory is ignored by the walk, but the stored state and the stat cache
    // are written there.
    support::removeStaleTempFiles(workspaceMetaDir(root));
  }
  const std::int64_t startNs = clock.nowUnix() * 1'000'000'000;
  RootIdentity identity;
  const auto rootVersion = support::fileVersionAt(root, support::FollowLinks::Yes);
  const bool rootKnown = rootVersion.has_value();
  if (rootKnown) {
    identity = {static_cast<std::uint64_t>(rootVersion->dev),
                static_cast<std::uint64_t>(rootVersion->ino)};
  }
  StatCacheReader cache;
  if (rootKnown) cache = StatCacheReader::open(root, identity);

  // The walk names the files while their status is looked up on a few threads (the system calls
  // dominate when nothing changed); then, in walk order, each file takes its remembered hash or
  // goes to the hashing threads.
  SnapshotBuilder snap;
  snap.reserve(cache.entriesBound(), cache.pathBytesBound());
  StatPipeline statter(root);
  auto walked = support::walkTree(
      root, [&](const support::WalkEntry& e) -> support::Result<support::WalkAction> {
        if (e.relPath.empty() || e.relPath == ".") return support::WalkAction::Continue;
        if (e.kind == support::FileKind::Directory) {
          return matcher.ShouldIgnore(e.relPath, true) ? support::WalkAction::SkipDir
                                                       : support::WalkAction::Continue;
        }
        // A temporary file of the tool is never content: it is replaced or removed.
        if (e.kind != support::FileKind::Regular) return support::WalkAction::Continue;
        if (support::isTempName(e.name)) {
          if (removeTemp && support::isOwnTempName(e.name)) (void)support::removeFile(e.fullPath);
          return support::WalkAction::Continue;
        }
        if (matcher.ShouldIgnore(e.relPath, false)) return support::WalkAction::Continue;
        snap.add(e.relPath, Digest{});
        statter.add(e.relPath, e.version);
        return support::WalkAction::Continue;
      });
  // Files before a failure of the walk are still hashed: one of them may fail first.
  const std::size_t count = snap.count();
  statter.finish();

  HashPool pool;
  FirstError first;
  bool hashedAny = false;
  // Entries that took their hash from `known`: it was not read from the file, so the cache
  // does not keep it.
  std::vector<char> unread(known != nullptr ? count : 0, 0);
  auto collect = [&] {
    for (auto& d : pool.takeDone()) {
      if (d.error) {
        first.offer(d.seq, *d.error);
        continue;
      }
      snap.digestAt(d.seq) = d.digest;
      statter.stat(d.seq) = d.stat;
    }
  };
  for (std::size_t i = 0; i < count && !first.error; ++i) {
    const std::string_view rel = snap.pathAt(i);
    if (statter.found(i)) {
      if (known != nullptr) {
        if (auto k = known->find(rel); k != known->end() && k->second.stat == statter.stat(i)) {
          snap.digestAt(i) = k->second.digest;
          unread[i] = 1;
          continue;
        }
      }
      if (auto d = cache.lookup(rel, statter.stat(i))) {
        snap.digestAt(i) = *d;
        continue;
      }
    }
    // A file that could not be looked at is hashed anyway, so that it fails as it would
    // without a cache ("open PATH: reason").
    hashedAny = true;
    std::string full = root;
    if (full.empty() || full.back() != '/') full += '/';
    full += rel;
    pool.submit(i, std::move(full));
    collect();
  }
  pool.stop();
  collect();
  if (!walked) first.offer(count, walked.error());
  if (first.error) return support::fail(*first.error);

  cache.finish();
  if (rootKnown && cacheWrite == StatCacheWrite::Update && (hashedAny || cache.stale())) {
    // The cache only saves work: a cache that cannot be written is left as it is.
    (void)writeCache(root, identity, startNs, snap, statter, unread);
  }
  return std::move(snap).take();
}

support::Result<std::string> hashFile(const std::string& path) { return FileHasher().hash(path); }

std::string hashBytes(std::string_view bytes) { return support::sha256Hex(bytes); }

FileChanges diffFiles(const Snapshot& prev, const Snapshot& curr) {
  FileChanges out;
  // Both snapshots are ordered by path, so one merge pass yields both lists already sorted.
  std::size_t p = 0;
  std::size_t c = 0;
  while (p < prev.size() || c < curr.size()) {
    if (c == curr.size() || (p < prev.size() && prev.at(p).first < curr.at(c).first)) {
      out.deleted.emplace_back(prev.at(p).first);
      ++p;
    } else if (p == prev.size() || curr.at(c).first < prev.at(p).first) {
      out.changed.emplace_back(curr.at(c).first);
      ++c;
    } else {
      if (!(prev.at(p).second == curr.at(c).second)) out.changed.emplace_back(curr.at(c).first);
      ++p;
      ++c;
    }
  }
  return out;
}

}  // namespace quorvane::workspace
