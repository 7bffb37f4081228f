/*
 * Checks what WorkerPool promises about its tasks: all have run when wait() or the destructor
 * returns, a task's exception comes out of wait(), and the caller does the work when there are no
 * threads. Tasks record themselves in shared state that is declared before the pool, so it
 * outlives any task still running.
 */
#include "support/worker_pool.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "testing/unprivileged.hpp"

namespace quorvane::support {
namespace {

// The threads tasks ran on, and how many ran.
struct Seen {
  std::mutex mu;
  std::set<std::thread::id> threads;
  int count = 0;
  // Runs on several threads at once; `mu` guards both the set and the count.
  void note() {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++count;
  }
};

TEST(WorkerPoolTest, EveryTaskRunsBeforeWaitReturns) {
  struct Case {
    // The last case queues 200 tasks with room for 2, so enqueue() meets a full queue, and even
    // then no task may run on the caller.
    std::size_t maxThreads, maxQueued;
  } cases[] = {{0, WorkerPool::kUnbounded}, {1, WorkerPool::kUnbounded}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxThreads) + " threads, " + std::to_string(c.maxQueued));
    Seen seen;
    WorkerPool pool(c.maxThreads, c.maxQueued);
    for (int i = 0; i < 200; ++i) pool.enqueue([&] { seen.note(); });
    pool.wait();
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.count, 200);
    // Without threads the caller's own id is still seen, hence at least 1.
    EXPECT_LE(seen.threads.size(), std::max<std::size_t>(c.maxThreads, 1));
    // With threads allowed, no task runs on the caller; with none, every task does.
    EXPECT_EQ(seen.threads.contains(std::this_thread::get_id()), c.maxThreads == 0);
  }
}

TEST(WorkerPoolTest, WaitRethrowsTheFirstExceptionOnceAndTheOtherTasksStillRun) {
  for (std::size_t threads : {0, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    WorkerPool pool(threads);
    std::atomic<int> ran = 0;
    // With no threads the task runs on the caller, yet the exception must not leave enqueue():
    // this call is outside the try block.
    pool.enqueue([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++ran; });
    try {
      pool.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed");
    }
    EXPECT_EQ(ran, 10);
    // The pool stays usable after a failure, and the exception already reported is not thrown
    // again.
    pool.enqueue([&] { ++ran; });
    EXPECT_NO_THROW(pool.wait());
    EXPECT_EQ(ran, 11);
  }
}

TEST(WorkerPoolTest, DestructionWaitsForQueuedAndRunningTasks) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done = 0;
  {
    // One thread is held by the first task, so a second is needed to reach the task that opens the
    // gate. The count is 1 + 20 + 1 = 22.
    WorkerPool pool(2);
    // The first task is held until a later one opens the gate: both still run when the pool
    // is destroyed.
    pool.enqueue([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++done;
    });
    for (int i = 0; i < 20; ++i) pool.enqueue([&] { ++done; });
    pool.enqueue([&] {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
      ++done;
    });
  }
  EXPECT_EQ(done, 22);
}

#ifndef _WIN32
// Needs a user the process limit binds (root passes it by): a forked child as an ordinary user.
TEST(WorkerPoolTest, TasksRunOnTheCallerWhenTheSystemGivesNoThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the limit binds";
  std::string outcome = testing::runUnprivileged([] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
    try {
      // Proves that the limit really stops new threads; otherwise the result below would say
      // nothing about the fallback.
      std::thread([] {}).join();
      return std::string("a thread was started despite the limit");
    } catch (const std::system_error&) {
    }
    Seen seen;
    WorkerPool pool(4);
    for (int i = 0; i < 50; ++i) pool.enqueue([&] { seen.note(); });
    pool.wait();
    // The result goes back as text because a failed expectation in the forked child would not
    // reach the parent's test run.
    return std::to_string(seen.count) + " tasks, on the caller: " +
           (seen.threads == std::set{std::this_thread::get_id()} ? "yes" : "no");
  });
  EXPECT_EQ(outcome, "50 tasks, on the caller: yes");
}
#endif

}  // namespace
}  // namespace quorvane::support
