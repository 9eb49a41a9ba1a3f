#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "control/setup/config.h"
#include "control/utils/error.h"

namespace logger {

enum class Level : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2 };

namespace internal {

void AppendJsonString(std::string& out, std::string_view text);
void AppendSeconds(std::string& out, std::chrono::nanoseconds d);

inline void AppendValue(std::string& out, std::string_view v) { AppendJsonString(out, v); }
inline void AppendValue(std::string& out, const std::string& v) { AppendJsonString(out, v); }
inline void AppendValue(std::string& out, const char* v) { AppendJsonString(out, v); }
inline void AppendValue(std::string& out, const utils::Error& e) {
  AppendJsonString(out, e.Message());
}
inline void AppendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void AppendValue(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
template <class Rep, class Period>
void AppendValue(std::string& out, std::chrono::duration<Rep, Period> d) {
  AppendSeconds(out, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

inline void AppendPairs(std::string&) {}
template <class V, class... Rest>
void AppendPairs(std::string& out, std::string_view key, const V& value, const Rest&... rest) {
  if (out.size() > 1) out += ", ";
  AppendJsonString(out, key);
  out += ": ";
  AppendValue(out, value);
  AppendPairs(out, rest...);
}

}  // namespace internal

// The process-wide structured logger: console lines "time\tlevel\tmessage\t{pairs}". Entries
// below the threshold are dropped before anything is formatted. Thread-safe: whole lines are
// written under one lock, so entries of several tasks never interleave.
class Log {
 public:
  using Sink = std::function<bool(std::string_view line)>;

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
  }

  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) { Write(Level::Debug, msg, kv...); }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) { Write(Level::Info, msg, kv...); }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) { Write(Level::Warn, msg, kv...); }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) { Write(Level::Error, msg, kv...); }

  // Sets the threshold and where lines go; the sink returns false when a line was lost.
  void Configure(Level threshold, Sink sink);
  // Switches the logger off again (nothing is written until the next Configure).
  void Disable();
  void Flush();

 private:
  template <class... KV>
  void Write(Level level, std::string_view msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "log pairs come as key, value");
    if (!Enabled(level)) return;
    std::string pairs;
    if constexpr (sizeof...(KV) > 0) {
      pairs = "{";
      internal::AppendPairs(pairs, kv...);
      pairs += "}";
    }
    Emit(level, msg, pairs);
  }
  void Emit(Level level, std::string_view msg, std::string_view pairs);

  // Off until configured: nothing logs before the supervisor creates the logger.
  std::atomic<int> threshold_{100};
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
};

// The process-wide logger.
Log& Logger();

// Writes an entry's local time as dd.mm.yyyy hh:mm:ss.mmm (milliseconds cut, not rounded).
void timeEncoder(std::chrono::system_clock::time_point t, std::string& out);

// Points the process-wide logger at standard output with the threshold of `cfg` and writes the
// start entry.
void CreateLogger(setup::Config cfg);

}  // namespace logger
