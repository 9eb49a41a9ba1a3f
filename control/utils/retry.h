#pragma once

#include <chrono>
#include <cstdint>

#include "control/utils/error.h"
#include "control/utils/timer.h"

namespace utils {

// Returned by RetryHandler::Retry once the restart limit is reached.
inline const Error ErrMaxRetries{"max retries reached"};

// The back-off policy of the Agency connection: the wait doubles after connections that ended
// quickly, starts over after one that lasted longer than the current wait, is capped, and
// restarts are refused after a fixed count. Time is read through utils::Now. Not thread-safe:
// only the connection supervisor touches it.
class RetryHandler {
 public:
  // Refuses (ErrMaxRetries, nothing changed) once `maxRetries` restarts were granted; otherwise
  // grants a restart and sets WaitTime to the wait that comes before it.
  [[nodiscard]] Result<> Retry();
  // Marks an event (an established connection) now.
  void Update();
  // Starts over as if just made with the same limits.
  void Reset();
  std::uint64_t Retries() const { return retries; }
  std::chrono::nanoseconds WaitTime() const { return waitTime; }
  std::chrono::nanoseconds NextWaitTime() const { return nextWaitTime; }
  void calculateNext();

 private:
  friend RetryHandler NewRetryHandler(std::uint64_t, std::chrono::nanoseconds,
                                      std::chrono::nanoseconds);
  RetryHandler() = default;

  std::uint64_t retries = 0;
  std::uint64_t maxRetries = 0;
  std::chrono::nanoseconds initialInterval{0};
  std::chrono::nanoseconds waitTime{0};
  std::chrono::nanoseconds nextWaitTime{0};
  std::chrono::nanoseconds maxInterval{0};
  Clock::time_point lastEvent;
};

// Note the argument order: the limit count, the cap, then the first wait.
RetryHandler NewRetryHandler(std::uint64_t maxRetries, std::chrono::nanoseconds maxInterval,
                             std::chrono::nanoseconds initialInterval);

}  // namespace utils
