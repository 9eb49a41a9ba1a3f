/*
 * Table tests pin CleanPath, JoinPath, DirPath and BasePath on edge cases: empty input, the root,
 * repeated and trailing separators, "." and "..". Each case prints its input on failure.
 */
#include "control/setup/lexical_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setup {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(LexicalPathTest, Clean) {
  // The cases cover ".." that cannot be cancelled in relative paths, ".." at the root being
  // dropped, and paths that clean down to "." or "/".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(LexicalPathTest, Join) {
  struct JoinCase {
    std::vector<std::string> elements;
    std::string want;
  };
  // An absolute later element does not restart the path: "pkg/" and "/abs/agent" give
  // "pkg/abs/agent". With no non-empty element the result is "", not ".".
  const JoinCase cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"//", "a"}, "/a"},
      {{"a/", "b"}, "a/b"},
      {{"pkg/", "/abs/agent"}, "pkg/abs/agent"},
      {{"pkg", "../../etc"}, "../etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.elements), c.want) << ::testing::PrintToString(c.elements);
  }
  // Checks the initializer-list overload, where "bin/." loses its "." during cleaning.
  EXPECT_EQ(JoinPath({"/var/pkg", "bin/.", "agent"}), "/var/pkg/bin/agent");
}

TEST(LexicalPathTest, Dir) {
  // "x/" gives "x" because the cut keeps the trailing separator and cleaning then removes it.
  // "/foo" gives the root.
  const Case cases[] = {
      {"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b/c", "a/b"}, {"./a", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirPath(c.in), c.want) << c.in;
}

TEST(LexicalPathTest, Base) {
  // "/." gives "." because only trailing separators are trimmed before the last element is taken.
  const Case cases[] = {
      {"", "."},   {".", "."},     {"/.", "."},        {"/", "/"},       {"////", "/"},
      {"x/", "x"}, {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"/a/b//", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BasePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace setup
