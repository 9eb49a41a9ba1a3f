#include "control/utils/bytes.h"

#include <string>

#include <gtest/gtest.h>

namespace utils {
namespace {

// Checks SplitBytes around the 512-byte chunk size: empty, just under, exactly and just over one
// chunk, and a remainder, as 1500 = 512 + 512 + 476.
TEST(SplitBytesTest, WholeChunksThenTheRest) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> want;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{511, {511}}, Case{512, {512}},
                        Case{513, {512, 1}}, Case{1024, {512, 512}}, Case{1500, {512, 512, 476}}}) {
    std::string buf(c.size, '\0');
    // A varying byte pattern makes the joined comparison catch chunks that are out of order or
    // misplaced.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7);
    auto chunks = SplitBytes(buf, 512);
    ASSERT_EQ(chunks.size(), c.want.size()) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.want[i]);
      // Views into the buffer, not copies.
      EXPECT_EQ(chunks[i].data(), buf.data() + i * 512);
      joined += chunks[i];
    }
    EXPECT_EQ(joined, buf);
  }
}

}  // namespace
}  // namespace utils
