/*
 * Implements the cancellation tree: each child registers a callback with its parent that cancels
 * the child, and the parent runs and discards those callbacks when cancelled. Cancel stores the
 * first error and wakes waiters; Unsubscribe and Subscription's destructor cooperate with the
 * callback loop so a callback can be removed even while it runs. Deadlines are never stored as
 * errors until a cancel arrives; Err and the waits compare the clock with deadline_ instead.
 */
#include "control/utils/context.h"

#include <vector>

namespace utils {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    // Zeroing the source's id makes its later destructor a no-op, as an id of 0 marks an empty
    // subscription.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  // If the context is already destroyed there is nothing left to unregister.
  if (auto ctx = ctx_.lock()) ctx->Unsubscribe(id_);
  ctx_.reset();
  id_ = 0;
}

Context::Context(Tag, ContextPtr parent, std::optional<SteadyTime> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // The parent keeps a callback that refers to this node; drop it so that long-lived parents
  // do not collect one entry per short-lived child.
  if (parent_ && parent_subscription_ != 0) parent_->Unsubscribe(parent_subscription_);
}

ContextPtr Context::Background() { return std::make_shared<Context>(Tag{}, nullptr, std::nullopt); }

std::pair<ContextPtr, CancelFunc> Context::Make(const ContextPtr& parent,
                                                std::optional<SteadyTime> deadline) {
  // The child keeps the earlier of the two deadlines: a 1h timeout under a parent due in 20ms ends
  // after 20ms.
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Tag{}, parent, deadline);
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    // The callback holds the child weakly so the parent's table does not keep it alive.
    auto propagate = [weak] {
      if (auto child = weak.lock()) child->Cancel(ErrCanceled);
    };
    std::unique_lock lock(parent->mu_);
    // A parent already cancelled passes its error on directly; its lock is released first because
    // Cancel takes the child's lock.
    if (parent->err_) {
      Error err = *parent->err_;
      lock.unlock();
      ctx->Cancel(err);
    } else {
      ctx->parent_subscription_ = parent->next_id_++;
      parent->callbacks_.emplace(ctx->parent_subscription_, std::move(propagate));
    }
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return Make(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, SteadyTime at) {
  return Make(parent, at);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                       std::chrono::nanoseconds timeout) {
  return Make(parent, std::chrono::steady_clock::now() + timeout);
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return err_.has_value(); });
  } else {
    cv_.wait(lock, [&] { return err_.has_value(); });
  }
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  bool by_deadline = deadline_ && *deadline_ < until;
  if (by_deadline) until = *deadline_;
  std::unique_lock lock(mu_);
  // On timeout the context is done only when the limit reached was its own deadline, which
  // by_deadline records.
  if (cv_.wait_until(lock, until, [&] { return err_.has_value(); })) return true;
  return by_deadline;
}

Subscription Context::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (err_) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return Subscription(weak_from_this(), id);
}

void Context::Unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  // A callback that unsubscribes itself runs on this thread and must not wait for its own
  // completion.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_id_ != id; });
  }
}

void Context::Cancel(const Error& err) {
  std::unique_lock lock(mu_);
  if (err_) return;
  // A context whose deadline already passed stays "deadline exceeded", as its waiters saw it.
  bool expired = deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  err_ = expired ? ErrDeadlineExceeded : err;
  cv_.notify_all();
  // Run the callbacks one by one without the lock, so that they may cancel or subscribe to
  // other contexts; an unsubscribe that races with its own callback waits for it.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_id_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
}

}  // namespace utils
