#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

// Runs short jobs in arrival order on at most a fixed number of threads, so a burst of jobs
// costs no more threads than that. Threads start with the first jobs, not with the queue: they
// inherit the signal mask of the moment they start. The destructor runs what is queued and
// joins the threads. Thread-safe.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads) : max_threads_(threads) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() { Shutdown(); }

  // Runs what is queued and joins the threads; later jobs are dropped.
  void Shutdown() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      workers.swap(workers_);
    }
    cv_.notify_all();
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      jobs_.push_back(std::move(job));
      if (workers_.size() < max_threads_) workers_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::vector<std::jthread> workers_;       // guarded by mu_
};

}  // namespace utils
