#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

// Runs short jobs in arrival order on a fixed number of threads, so a burst of jobs costs no
// more threads than that. The destructor runs what is queued and joins the threads. Thread-safe.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue() { Shutdown(); }

  // Runs what is queued and joins the threads; later jobs are dropped. Call it from one owner.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      jobs_.push_back(std::move(job));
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  // Declared last: joined before the queue they read goes away.
  std::vector<std::jthread> workers_;
};

}  // namespace utils
