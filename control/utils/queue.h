#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "control/utils/context.h"

namespace utils {

// A bounded first-in first-out queue shared between threads, the counterpart of a buffered
// channel. Blocking operations take a context and give up when it is done; Close wakes every
// waiter. Thread-safe.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `value` if there is room; false when full or closed.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when `ctx` is done or the queue is closed first.
  bool Push(const ContextPtr& ctx, T value) {
    auto sub = Wake(ctx);
    std::unique_lock lock(mu_);
    if (!WaitUntil(lock, ctx, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item; nothing when `ctx` is done first or the queue is closed and empty.
  std::optional<T> Pop(const ContextPtr& ctx) {
    auto sub = Wake(ctx);
    std::unique_lock lock(mu_);
    if (!WaitUntil(lock, ctx, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Refuses further pushes; items already queued can still be popped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Subscription Wake(const ContextPtr& ctx) {
    if (!ctx) return {};
    return ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx, Pred ready) {
    auto pred = [&] { return ready() || (ctx && ctx->Done()); };
    if (ctx && ctx->Deadline()) {
      cv_.wait_until(lock, *ctx->Deadline(), pred);
    } else {
      cv_.wait(lock, pred);
    }
    return ready();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace utils
