#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace utils {

// Owns background tasks that may outlive the call that started them. Finished tasks are joined
// when the next one starts; the destructor joins the rest, so nothing a task touches may die
// before the group does. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
    // `finished` joins here; those threads have returned already or are about to.
  }

  // Joins every task started so far.
  void Wait() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace utils
