#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "control/utils/error.h"

namespace utils {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Unregisters a callback of Context::OnDone when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return, so what the callback
// touches may be destroyed right after.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend class Context;
  Subscription(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

// A cancellation context: a tree in which cancelling a node cancels all of its descendants.
// A node is done once it or an ancestor is cancelled, or once its deadline (the earliest deadline
// on its path to the root) has passed. Deadlines are passive: nothing runs when one passes, so
// blocking calls wait with Deadline() as their limit (WaitFor and Queue::Pop do this), while
// OnDone callbacks fire on cancellation only. Thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new root that is never done.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime at);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const { return Err().has_value(); }
  // ErrCanceled or ErrDeadlineExceeded once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `timeout` has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs `fn` once when the context is cancelled: at once, on this thread, if it already is.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn);

 private:
  struct Tag {};

 public:
  Context(Tag, ContextPtr parent, std::optional<SteadyTime> deadline);

 private:
  friend class Subscription;
  static std::pair<ContextPtr, CancelFunc> Make(const ContextPtr& parent,
                                                std::optional<SteadyTime> deadline);
  void Cancel(const Error& err);
  void Unsubscribe(std::uint64_t id);

  const ContextPtr parent_;
  const std::optional<SteadyTime> deadline_;
  std::uint64_t parent_subscription_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                                   // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                                  // guarded by mu_
  std::uint64_t running_id_ = 0;                               // guarded by mu_
  std::thread::id running_thread_;                             // guarded by mu_
};

}  // namespace utils
