/*
 * Completes a report token exactly once under its mutex and lets Wait block on that completion
 * with a deadline, completing it with a timeout error if the report has not finished.
 */
#include "control/rpc/token.h"

#include "control/setup/defaults.h"

namespace rpc {

std::shared_ptr<token> NewToken(utils::ContextPtr grpcContext) {
  return std::make_shared<token>(std::move(grpcContext));
}

void token::done(const api::Ack* received, const std::optional<utils::Error>& err) {
  std::lock_guard lock(mu_);
  if (once) return;
  once = true;
  if (err) {
    ack.set_msg(err->Message());
    bool own_failure = received != nullptr && received->status() != api::UNKNOWN &&
                       received->status() != api::SUCCESS;
    ack.set_status(own_failure ? received->status() : api::FAILURE);
  } else if (received != nullptr) {
    ack = *received;
  }
  complete_.notify_all();
}

api::Ack token::Wait(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (complete_.wait_for(lock, timeout, [&] { return once; })) return ack;
  }
  // Loses to a report that finished in between, since done ignores every call after the first.
  done(nullptr, setup::ErrTimedOut);
  std::lock_guard lock(mu_);
  return ack;
}

}  // namespace rpc
