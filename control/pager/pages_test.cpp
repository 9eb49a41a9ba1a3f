/*
 * Checks SplitPages three ways: a table of tiny windows with exact expected page maps, a long
 * generated text at 80x25 checked for its row and page limits and for losing no character, and
 * window sizes that must fail with a message about the terminal.
 */
#include "control/pager/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pager {
namespace {

struct SplitCase {
  std::string name;
  std::string text;
  int width;
  int height;
  Pages want;
};

class SplitPagesTest : public testing::TestWithParam<SplitCase> {};

// ASSERT stops a case whose split failed, printing the error, so the comparison never dereferences
// an empty result.
TEST_P(SplitPagesTest, Pages) {
  const SplitCase& c = GetParam();
  auto got = SplitPages(c.text, c.width, c.height);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want);
}

// Width 5 leaves 4 characters a row, height 4 leaves 2 rows a page.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPagesTest,
    testing::Values(
        SplitCase{"ShortLines", "a\nb\nc\n", 5, 4, {{1, "a\nb\n"}, {2, "c\n"}}},
        SplitCase{"LongLineBrokenMidWord", "abcdefghij\n", 5, 10, {{1, "abcd\nefgh\nij\n"}}},
        SplitCase{
            "BreakFillsLastRowOfPage", "abcdefghij\n", 5, 4, {{1, "abcd\nefgh\n"}, {2, "ij\n"}}},
        SplitCase{"BreakFillsLastRowThenLineFeed",
                  "abcdefgh\nx\n",
                  5,
                  4,
                  {{1, "abcd\nefgh\n"}, {2, "\nx\n"}}},
        SplitCase{"LineOfWidthMinusOneGetsEmptyLine", "abcd\nxy\n", 5, 10, {{1, "abcd\n\nxy\n"}}},
        SplitCase{"LastLineWithoutLineFeedShown", "ab\ncd", 5, 10, {{1, "ab\ncd\n"}}},
        SplitCase{"FullLastPageNoEmptyPage", "a\nb\n", 5, 4, {{1, "a\nb\n"}}},
        SplitCase{"EmptyText", "", 80, 25, {}},
        SplitCase{"EmptyLinesKept", "\n\n\n", 5, 4, {{1, "\n\n"}, {2, "\n"}}},
        SplitCase{"SmallestWindow", "ab\n", 2, 3, {{1, "a\n"}, {2, "b\n"}, {3, "\n"}}},
        SplitCase{"CountsCharactersNotBytes",
                  "\xC3\xA4\xC3\xB6\xC3\xBCx\n",
                  4,
                  10,
                  {{1, "\xC3\xA4\xC3\xB6\xC3\xBC\nx\n"}}},
        SplitCase{"InvalidBytesShownAsReplacement",
                  "a\xFF"
                  "b\n",
                  10,
                  10,
                  {{1,
                    "a\xEF\xBF\xBD"
                    "b\n"}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Splits a page at each line feed and flags any text after the last one, since every row must end
// in "\n": "a\nb\n" gives {"a", "b"} with start ending at 4, the page size.
std::vector<std::string> Lines(const std::string& page) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = page.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(page.substr(start, nl - start));
  }
  EXPECT_EQ(start, page.size()) << "page does not end with a line feed";
  return lines;
}

// A standard window: every page but the last has 23 rows of at most 79 characters, and the pages
// hold every character of the text in order.
TEST(SplitPages, StandardWindowKeepsEveryCharacter) {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    // Lengths around the 79-character limit, including exactly 79 and 158.
    const int len = (i * 37) % 200;
    for (int j = 0; j < len; ++j) text += static_cast<char>('a' + (i + j) % 26);
    text += '\n';
  }
  // 80x25 gives rows of at most 79 characters and pages of 23 rows, the numbers checked below.
  auto pages = SplitPages(text, 80, 25);
  ASSERT_TRUE(pages.has_value()) << pages.error().Message();
  ASSERT_GT(pages->size(), 3u);

  std::string shown;
  int number = 0;
  for (const auto& [n, page] : *pages) {
    EXPECT_EQ(n, ++number);
    const auto lines = Lines(page);
    // Only the last page may be short: every other page closes the moment its row count reaches
    // 23.
    if (n < static_cast<int>(pages->size())) {
      EXPECT_EQ(lines.size(), 23u) << "page " << n;
    } else {
      EXPECT_LE(lines.size(), 23u);
    }
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), 79u) << "page " << n;
      shown += line;
    }
  }
  // Breaking rows adds only line feeds, and the text is plain ASCII so no byte is replaced, so the
  // rows joined must equal the text without its line feeds.
  std::string letters = text;
  std::erase(letters, '\n');
  EXPECT_EQ(shown, letters);
}

TEST(SplitPages, WindowTooSmallFails) {
  // Each pair is below 2x3 in some dimension; 0x0 takes the "does not report its size" path and
  // the rest the too-small path, and both messages contain "terminal".
  for (auto [w, h] : {std::pair{0, 0}, {1, 25}, {80, 2}, {80, 0}, {0, 25}, {-1, -1}}) {
    auto pages = SplitPages("some text\n", w, h);
    ASSERT_FALSE(pages.has_value()) << w << "x" << h;
    EXPECT_NE(pages.error().Message().find("terminal"), std::string::npos);
  }
}

}  // namespace
}  // namespace pager
