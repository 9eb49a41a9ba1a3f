/*
 * Implements the back-off counter: NewRetryHandler sets the limits and calls Reset, and each
 * granted Retry then either starts over or moves to the wait that the previous step precomputed.
 */
#include "control/utils/retry.h"

#include <algorithm>

namespace utils {

RetryHandler NewRetryHandler(std::uint64_t maxRetries, std::chrono::nanoseconds maxInterval,
                             std::chrono::nanoseconds initialInterval) {
  RetryHandler h;
  h.maxRetries = maxRetries;
  h.maxInterval = maxInterval;
  h.initialInterval = initialInterval;
  h.Reset();
  return h;
}

Result<> RetryHandler::Retry() {
  // The limit comes first: a long-lived last connection does not buy more restarts.
  if (retries >= maxRetries) return Fail(ErrMaxRetries);
  // Only elapsed time strictly greater than the current wait starts over; with a 4 s wait, exactly
  // 4 s still doubles it to 8 s.
  if (Now() - lastEvent > waitTime) {
    Reset();
  } else {
    waitTime = nextWaitTime;
  }
  ++retries;
  calculateNext();
  return {};
}

void RetryHandler::Update() { lastEvent = Now(); }

void RetryHandler::Reset() {
  retries = 0;
  waitTime = initialInterval;
  lastEvent = Now();
  calculateNext();
}

void RetryHandler::calculateNext() { nextWaitTime = std::min(2 * waitTime, maxInterval); }

}  // namespace utils
