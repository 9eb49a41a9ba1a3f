/*
 * Implements a fixed-capacity ring of bytes guarded by a shared mutex. Write takes the lock
 * exclusively and copies new bytes in with at most two block copies, while Copy takes it shared
 * and unrolls the ring starting from the oldest byte.
 */
#include "control/buffer/logsbuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

namespace buffer {

LogsBuffer::LogsBuffer(std::int64_t size)
    : data(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size))), maxSize(size) {
  assert(size > 0);
}

std::shared_ptr<LogsBuffer> New(std::int64_t size) { return std::make_shared<LogsBuffer>(size); }

std::size_t LogsBuffer::Write(std::string_view p) {
  const auto n = static_cast<std::int64_t>(p.size());
  if (n == 0) return 0;
  std::unique_lock lock(mtx);
  const char* src = p.data();
  std::int64_t count = n;
  std::int64_t pos = currentPos_;
  if (count >= maxSize) {
    // Only the last maxSize bytes survive; they start where the byte-by-byte walk would put them.
    src += count - maxSize;
    // Example: with capacity 4 and position 1, a write of 6 bytes drops its first 2, the position
    // becomes (1+6)%4=3, and the 4 kept bytes land at 3, 0, 1 and 2.
    pos = (pos + count) % maxSize;
    count = maxSize;
  }
  const std::int64_t first = std::min(count, maxSize - pos);
  std::memcpy(data.get() + pos, src, static_cast<std::size_t>(first));
  std::memcpy(data.get(), src + first, static_cast<std::size_t>(count - first));
  // pos is below maxSize and count is at most maxSize, so end is below 2*maxSize and a single
  // subtraction wraps it.
  const std::int64_t end = pos + count;
  length_ = end >= maxSize ? maxSize : std::max(length_, end);
  currentPos_ = end >= maxSize ? end - maxSize : end;
  return p.size();
}

std::string LogsBuffer::Copy() const {
  std::shared_lock lock(mtx);
  std::string out;
  out.reserve(static_cast<std::size_t>(length_));
  if (length_ == maxSize) out.append(data.get() + currentPos_, data.get() + length_);
  out.append(data.get(), data.get() + currentPos_);
  return out;
}

}  // namespace buffer
