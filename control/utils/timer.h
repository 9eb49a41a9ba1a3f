#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace utils {

using Clock = std::chrono::system_clock;

// Milliseconds since the Unix epoch, read from the system clock (never through Now).
[[nodiscard]] std::int64_t UnixMilli();

// The replaceable clock of the back-off and the supervisor. Tests replace it before any
// task starts; it is otherwise only read.
extern std::function<Clock::time_point()> Now;

}  // namespace utils
