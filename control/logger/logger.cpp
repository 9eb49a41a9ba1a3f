/*
 * Implements the structured logger. The header's Write formats key-value pairs with AppendPairs
 * and the helpers defined here. Emit then prefixes the local time from timeEncoder and the level
 * name, and hands the whole line to the sink under mu_. CreateLogger points the process-wide
 * instance at standard output.
 */
#include "control/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace logger {
namespace internal {

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendSeconds(std::string& out, std::chrono::nanoseconds d) {
  // Shortest decimal form: 1.5 for one and a half seconds, 60 for a minute.
  fmt::format_to(std::back_inserter(out), "{}", static_cast<double>(d.count()) / 1e9);
}

}  // namespace internal

namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "unknown";
}

bool WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // Interrupted writes are retried, and partial writes continue from where they stopped. A
    // zero-length or failed write reports the line as lost.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void timeEncoder(std::chrono::system_clock::time_point t, std::string& out) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // The division truncates toward zero, so times before the epoch leave a negative remainder. For
  // example, -1 ms gives secs 0 and millis -1, which borrow to secs -1 and millis 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", tm.tm_mday,
                 tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

Log& Logger() {
  static Log log;
  return log;
}

void Log::Configure(Level threshold, Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  threshold_.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

void Log::Disable() {
  std::lock_guard lock(mu_);
  // 100 is above every Level value, so Enabled is false for all of them.
  threshold_.store(100, std::memory_order_relaxed);
  sink_ = nullptr;
}

void Log::Flush() {}

void Log::Emit(Level level, std::string_view msg, std::string_view pairs) {
  std::string line;
  line.reserve(32 + msg.size() + pairs.size());
  timeEncoder(std::chrono::system_clock::now(), line);
  line += '\t';
  line += LevelName(level);
  line += '\t';
  line += msg;
  if (!pairs.empty()) {
    line += '\t';
    line += pairs;
  }
  line += '\n';
  // The line is built before locking, so formatting does not hold mu_. sink_ can be empty when
  // Disable runs between the Enabled check and this lock; such a line is dropped.
  std::lock_guard lock(mu_);
  if (sink_ && !sink_(line)) {
    std::fprintf(stderr, "logger: an entry could not be written: %s", line.c_str());
  }
}

void CreateLogger(setup::Config cfg) {
  Logger().Configure(cfg.Debug ? Level::Debug : Level::Info, WriteStdout);
  Logger().Info("Starting", "Agency", cfg.Agency, "ARCH", cfg.Arch, "OS", cfg.Os, "MAC", cfg.Mac);
  Logger().Debug("Debug mode");
}

}  // namespace logger
