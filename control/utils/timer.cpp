/*
 * Defines the replaceable clock, defaulting to the system clock, and a millisecond epoch reading.
 */
#include "control/utils/timer.h"

namespace utils {

std::function<Clock::time_point()> Now = [] { return Clock::now(); };

std::int64_t UnixMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

}  // namespace utils
