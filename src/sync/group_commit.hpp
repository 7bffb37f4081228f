#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/flush.hpp"
#include "support/worker_pool.hpp"

namespace quorvane::sync {

// Puts finished downloads in place in the order they are added, each once its bytes are
// durable, while the caller's network loop goes on: the flushes run on a thread of their own,
// for groups of the entries added meanwhile (at most kGroupSize; a group waits at most
// kGroupWait for more once it has its first). With FlushMode::FileSystem a group costs one
// flush of each file system its files are on, with FlushMode::EachFile one flush per file.
// Placements run on the caller's thread only, in placeFlushed() and placeAll(), in order.
class GroupCommit {
 public:
  static constexpr std::size_t kGroupSize = 64;
  static constexpr std::chrono::milliseconds kGroupWait{50};
  // Files flushed at once with FlushMode::EachFile.
  static constexpr std::size_t kParallelFlushes = 8;

  // Flushes in groups in `mode`. Without a mode it flushes nothing and add() places the entry
  // at once: the caller makes every file durable together later (init's hidden build
  // directory, flushed as a whole before it is put in place).
  explicit GroupCommit(std::optional<support::FlushMode> mode);
  // Waits for the flush under way; entries not placed by then are dropped.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // What becomes durable: the directory that holds the file (FlushMode::FileSystem flushes its
  // file system) and the flush of the file itself (FlushMode::EachFile). An entry without a
  // flush has nothing to make durable and is placed in its turn.
  struct Flush {
    std::string dir;
    std::function<support::Result<void>()> file;
  };
  // Puts the entry in place, given whether its flush worked.
  using Place = std::function<support::Result<void>(support::Result<void> flushed)>;

  // Adds an entry. The first placement that fails ends the placements: the entries after it
  // are dropped, and its failure is what placeFlushed() and placeAll() return from then on.
  void add(std::optional<Flush> flush, Place place);
  // Whether every entry added has been placed (or dropped).
  bool idle();
  // Places the entries flushed so far, in order.
  support::Result<void> placeFlushed();
  // Waits for every flush, then places every entry.
  support::Result<void> placeAll();

 private:
  struct Entry {
    std::optional<Flush> flush;
    Place place;
    std::optional<support::Result<void>> flushed;
  };
  void run();
  // How many entries were ever added; call with mu_ held.
  std::size_t added() const { return base_ + entries_.size(); }
  // Flushes entries [from, to) of the queue; called without the lock.
  void flushGroup(std::size_t from, std::size_t to);

  const bool later_;  // no flushes: add() places at once
  const support::FlushMode mode_;
  bool threadless_ = false;  // no flusher thread: placeAll() flushes
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Entry> entries_;  // from the first entry not yet placed
  std::size_t base_ = 0;       // index of entries_.front() among all entries added
  std::size_t flushed_ = 0;    // entries flushed, counted from the first ever added
  std::chrono::steady_clock::time_point firstWaiting_;
  bool hurry_ = false, stop_ = false;
  std::optional<support::Error> failure_;
  // Last, so that they end first: the flusher thread (run()), and the flushes of one group
  // with FlushMode::EachFile.
  support::WorkerPool eachFile_{kParallelFlushes};
  support::WorkerPool flusher_{1};
};

}  // namespace quorvane::sync
