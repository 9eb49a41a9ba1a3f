#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace buffer {

// Keeps the most recent bytes written to one output stream, up to a fixed size fixed at creation;
// older bytes are overwritten in place. Thread-safe: one writer and any number of copiers may use
// a buffer at once, and a copy never sees part of a write.
class LogsBuffer {
 public:
  explicit LogsBuffer(std::int64_t size);
  LogsBuffer(const LogsBuffer&) = delete;
  LogsBuffer& operator=(const LogsBuffer&) = delete;

  // Stores `p` and returns its length. Never fails, never allocates: at most two block copies.
  std::size_t Write(std::string_view p);
  // The kept bytes, oldest first: the last min(T, C) of T bytes written into capacity C.
  std::string Copy() const;

 private:
  mutable std::shared_mutex mtx;
  const std::unique_ptr<char[]> data;  // capacity maxSize
  std::int64_t length_ = 0;            // guarded by mtx; grows up to maxSize
  std::int64_t currentPos_ = 0;        // guarded by mtx; always below maxSize
  const std::int64_t maxSize;
};

// A new empty buffer of `size` bytes (positive).
[[nodiscard]] std::shared_ptr<LogsBuffer> New(std::int64_t size);

}  // namespace buffer
