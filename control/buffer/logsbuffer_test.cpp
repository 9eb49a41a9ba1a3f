/*
 * Tests that LogsBuffer keeps exactly the tail of everything written, in order, across table
 * cases, random write lengths and a concurrent writer with two copiers. Expected contents are
 * computed from a position-indexed byte stream rather than from the buffer itself, so any
 * misplaced or lost byte shows up as a mismatch.
 */
#include "control/buffer/logsbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace buffer {
namespace {

// Byte i of a long deterministic stream, so expected tails can be computed independently.
std::string Stream(std::size_t from, std::size_t count) {
  std::string out(count, '\0');
  // The letters cycle with period 23, so each byte depends only on its absolute stream position
  // and a slice can be rebuilt from its start offset alone.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (from + i) % 23);
  return out;
}

struct Case {
  std::string name;
  std::int64_t size;
  std::vector<std::size_t> writes;  // lengths of consecutive slices of the stream
};

class LogsBufferTable : public ::testing::TestWithParam<Case> {};

TEST_P(LogsBufferTable, KeepsTheLastBytesInOrder) {
  const Case& c = GetParam();
  auto buf = New(c.size);
  std::size_t total = 0;
  for (auto n : c.writes) {
    EXPECT_EQ(buf->Write(Stream(total, n)), n);
    total += n;
  }
  // Example two_writes_wrap: capacity 4 with writes of 3 and 3 gives total 6 and kept 4, so want
  // is Stream(2, 4), the bytes c through f.
  const std::size_t kept = std::min<std::size_t>(total, c.size);
  const std::string want = Stream(total - kept, kept);
  EXPECT_EQ(buf->Copy(), want);
  EXPECT_EQ(buf->Copy(), want) << "a copy must not change the buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogsBufferTable,
    ::testing::Values(
        Case{"new_buffer_is_empty", 1'000'000, {}}, Case{"empty_write", 1'000'000, {0}},
        Case{"ten_bytes", 1'000'000, {10}}, Case{"exactly_full", 1'000'000, {1'000'000}},
        Case{"five_over", 1'000'000, {1'000'005}},
        Case{"one_write_far_over", 1'000'000, {2'500'000}}, Case{"two_writes_wrap", 4, {3, 3}},
        Case{"fill_then_one", 4, {4, 1}}, Case{"wrap_to_exact_end", 4, {3, 1, 4}},
        Case{"long_write_after_wrap", 5, {3, 4, 12}}, Case{"size_one", 1, {3, 1, 0, 2}},
        Case{"many_small_around_the_ring", 7, {1, 2, 3, 4, 5, 6, 7, 8, 9}}),
    [](const auto& info) { return info.param.name; });

TEST(LogsBuffer, TwoWritesIntoFourBytes) {
  auto buf = New(4);
  buf->Write("abc");
  buf->Write("def");
  EXPECT_EQ(buf->Copy(), "cdef");
}

TEST(LogsBuffer, RandomWritesMatchTheTailOfAllInput) {
  std::mt19937 rng(7);
  for (std::int64_t size : {1, 2, 3, 16, 17, 1000}) {
    auto buf = New(size);
    std::string all;
    for (int i = 0; i < 300; ++i) {
      // Lengths from 0 to three times the capacity exercise empty, partial, exact and overlong
      // writes, and the fixed seed keeps every run repeatable.
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3 * size)(rng);
      std::string chunk = Stream(all.size(), n);
      buf->Write(chunk);
      all += chunk;
      std::size_t kept = std::min<std::size_t>(all.size(), size);
      ASSERT_EQ(buf->Copy(), all.substr(all.size() - kept)) << "size " << size << " write " << i;
    }
  }
}

// One writer appends consecutive 64-bit counters in writes of whole counters while readers copy:
// every copy must be a gap-free run of counters that ends at the end of a whole write.
TEST(LogsBuffer, ConcurrentWriteAndCopySeeWholeWrites) {
  constexpr std::int64_t kSize = 1004;  // not a multiple of 8, so wraps split counters
  auto buf = New(kSize);
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    std::uint64_t next = 0;
    for (int i = 0; i < 20000; ++i) {
      std::size_t count = 1 + i % 40;
      std::string chunk(count * 8, '\0');
      for (std::size_t k = 0; k < count; ++k, ++next) std::memcpy(&chunk[k * 8], &next, 8);
      buf->Write(chunk);
    }
    done = true;
  });
  auto check = [&] {
    int copies = 0;
    // Each reader keeps copying until the writer is done and it has made at least ten copies, so
    // the checks still run if the writer finishes first.
    while (!done || copies < 10) {
      std::string got = buf->Copy();
      ++copies;
      if (got.empty()) continue;
      // A full copy holds 125 whole counters plus 4 bytes; since a copy ends on a write boundary,
      // its 4 leading bytes are the tail of a split counter and are skipped.
      std::size_t skip = got.size() == static_cast<std::size_t>(kSize) ? kSize % 8 : 0;
      ASSERT_EQ((got.size() - skip) % 8, 0u) << "a copy ended inside a write";
      std::uint64_t prev = 0;
      for (std::size_t at = skip; at < got.size(); at += 8) {
        std::uint64_t v;
        std::memcpy(&v, &got[at], 8);
        if (at == skip) {
          // Until the ring first fills, nothing has been overwritten, so the copy must begin with
          // counter 0.
          if (got.size() < static_cast<std::size_t>(kSize)) {
            ASSERT_EQ(v, 0u) << "lost the start";
          }
        } else {
          ASSERT_EQ(v, prev + 1) << "copy " << copies << " offset " << at;
        }
        prev = v;
      }
    }
  };
  std::jthread reader1(check);
  std::jthread reader2(check);
}

}  // namespace
}  // namespace buffer
