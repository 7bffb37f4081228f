#include "support/worker_pool.hpp"

#include <system_error>
#include <utility>

namespace quorvane::support {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxQueued)
    : maxThreads_(maxThreads), maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  taskCv_.notify_all();
  // The threads leave only once the queue is empty.
  for (auto& t : threads_) t.join();
}

void WorkerPool::enqueue(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (idle_ <= queue_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are do the work, or this thread does.
      maxThreads_ = threads_.size();
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    run(task);
    return;
  }
  spaceCv_.wait(lock, [this] { return queue_.size() < maxQueued_; });
  queue_.push_back(std::move(task));
  taskCv_.notify_one();
}

void WorkerPool::wait() {
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    taskCv_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    spaceCv_.notify_one();
    lock.unlock();
    run(task);
    task = nullptr;  // what the task holds goes before wait() returns
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) doneCv_.notify_all();
  }
}

void WorkerPool::run(const std::function<void()>& task) {
  // An exception must not end the thread (and the process with it): the caller sees it in
  // wait().
  try {
    task();
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::current_exception();
  }
}

}  // namespace quorvane::support
