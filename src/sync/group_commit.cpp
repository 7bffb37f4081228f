#include "sync/group_commit.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs.hpp"

namespace quorvane::sync {

using support::Result;

GroupCommit::GroupCommit(std::optional<support::FlushMode> mode)
    : later_(!mode), mode_(mode.value_or(support::FlushMode::EachFile)) {
  if (later_) return;
  // An exception out of run() would leave placeAll() waiting for ever: it ends the process, as
  // it would on any thread of its own.
  flusher_.enqueue([this, caller = std::this_thread::get_id()]() noexcept {
    // Without a thread of its own the flusher cannot wait for entries here: placeAll()
    // flushes on the caller's thread instead.
    if (std::this_thread::get_id() == caller) {
      threadless_ = true;
      return;
    }
    run();
  });
}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
}

void GroupCommit::add(std::optional<Flush> flush, Place place) {
  if (later_) {
    if (failure_) return;
    if (auto r = place(Result<void>{}); !r) failure_ = r.error();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (added() == flushed_) firstWaiting_ = std::chrono::steady_clock::now();
    entries_.push_back(Entry{std::move(flush), std::move(place), std::nullopt});
  }
  wake_.notify_all();
}

void GroupCommit::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || added() > flushed_; });
    if (stop_) return;
    // A group that is not full waits a little for more, unless the caller waits for it.
    if (added() - flushed_ < kGroupSize && !hurry_) {
      wake_.wait_until(lock, firstWaiting_ + kGroupWait,
                       [&] { return stop_ || hurry_ || added() - flushed_ >= kGroupSize; });
      if (stop_) return;
    }
    const std::size_t from = flushed_;
    const std::size_t to = std::min(added(), from + kGroupSize);
    lock.unlock();
    flushGroup(from, to);
    lock.lock();
    flushed_ = to;
    if (added() > flushed_) firstWaiting_ = std::chrono::steady_clock::now();
    done_.notify_all();
  }
}

void GroupCommit::flushGroup(std::size_t from, std::size_t to) {
  std::vector<std::optional<Flush>> group;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < to; ++i) group.push_back(entries_[i - base_].flush);
  }
  std::vector<Result<void>> results(group.size());
  if (mode_ == support::FlushMode::FileSystem) {
    // One flush per file system: the directories of a group are mostly on one.
    std::map<std::string, Result<void>> byDir;
    std::map<std::uint64_t, Result<void>> byDevice;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::optional<Flush>& flush = group[k];
      if (!flush) continue;
      auto [at, fresh] = byDir.try_emplace(flush->dir);
      if (fresh) {
        auto version = support::fileVersionAt(flush->dir, support::FollowLinks::Yes);
        if (!version) {
          at->second = support::fail(version.error());
        } else if (auto [d, first] = byDevice.try_emplace(version->dev); first) {
          d->second = support::flushFileSystem(flush->dir);
          at->second = d->second;
        } else {
          at->second = d->second;
        }
      }
      results[k] = at->second;
    }
  } else {
    // Several flushes at once: the device commits them together instead of one after another.
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::optional<Flush>& flush = group[k];
      if (!flush || !flush->file) continue;
      eachFile_.enqueue([&results, k, &file = flush->file] { results[k] = file(); });
    }
    eachFile_.wait();
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = from; i < to; ++i) {
    entries_[i - base_].flushed = std::move(results[i - from]);
  }
}

bool GroupCommit::idle() {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

Result<void> GroupCommit::placeFlushed() {
  while (true) {
    Entry entry;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty() || base_ >= flushed_) break;
      entry = std::move(entries_.front());
      entries_.pop_front();
      ++base_;
    }
    if (failure_) continue;
    if (auto r = entry.place(std::move(entry.flushed).value_or(Result<void>{})); !r) {
      failure_ = r.error();
    }
  }
  if (failure_) return support::fail(*failure_);
  return {};
}

Result<void> GroupCommit::placeAll() {
  if (!later_) {
    std::unique_lock lock(mu_);
    if (threadless_) {
      // No flusher thread: the groups are flushed here.
      while (flushed_ < added()) {
        const std::size_t from = flushed_, to = std::min(added(), from + kGroupSize);
        lock.unlock();
        flushGroup(from, to);
        lock.lock();
        flushed_ = to;
      }
    } else {
      hurry_ = true;
      wake_.notify_all();
      done_.wait(lock, [&] { return flushed_ == added(); });
      hurry_ = false;
    }
  }
  return placeFlushed();
}

}  // namespace quorvane::sync
