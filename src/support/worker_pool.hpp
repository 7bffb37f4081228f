#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::support {

// Runs tasks on up to a fixed number of threads, taken from one queue in the order they came.
// A thread is started only when a task finds none free, so a pool given no work starts none.
// Where no thread can be had (none allowed, or the system refuses one), a task runs at once on
// the thread that enqueues it. The destructor waits for every task, then ends the threads.
class WorkerPool {
 public:
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  // Up to `maxThreads` threads (0: every task runs on the caller); enqueue() waits while
  // `maxQueued` tasks are waiting for a thread.
  explicit WorkerPool(std::size_t maxThreads, std::size_t maxQueued = kUnbounded);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a thread, or runs it here when there is none.
  void enqueue(std::function<void()> task);
  // Waits until every task enqueued so far has run, then rethrows the first exception a task
  // let out since the last wait(), if any.
  void wait();

 private:
  void work();
  void run(const std::function<void()>& task);

  std::size_t maxThreads_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable taskCv_;   // a task came, or the pool ends
  std::condition_variable spaceCv_;  // a task left the queue
  std::condition_variable doneCv_;   // the queue is empty and no task runs
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;     // threads waiting for a task
  std::size_t running_ = 0;  // tasks being run by the threads
  std::exception_ptr failure_;
  bool ending_ = false;
};

}  // namespace quorvane::support
