#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common.pb.h"
#include "control/base/api.h"
#include "control/utils/context.h"
#include "control/utils/error.h"

namespace rpc {

// The outcome of one state report. Completes once, by the report or by a Wait that timed out,
// whichever comes first; later outcomes change nothing. Thread-safe.
class token : public base::WaitToken {
 public:
  explicit token(utils::ContextPtr grpcContext) : ctx(std::move(grpcContext)) {}

  // Waits until the token completed or `timeout` passed (then it completes with "took too
  // long") and returns its Ack.
  api::Ack Wait(std::chrono::nanoseconds timeout) override;

  // Completes the token: with an error the Ack carries its text and FAILURE (or the received
  // Ack's own failure status); without one the received Ack, if any, as it came.
  void done(const api::Ack* received, const std::optional<utils::Error>& err);

 private:
  std::mutex mu_;
  std::condition_variable complete_;
  bool once = false;  // guarded by mu_
  api::Ack ack;       // guarded by mu_
  const utils::ContextPtr ctx;
};

std::shared_ptr<token> NewToken(utils::ContextPtr grpcContext);

}  // namespace rpc
