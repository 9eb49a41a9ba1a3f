/*
 * Tests that Binaries records build their paths lexically from the root and the metadata path
 * segments, keep their inputs and stamp a save time. It also tests that the blank model answers
 * every accessor and can type the package registry. The path cases are table-driven, and each is
 * labelled with SCOPED_TRACE so that a failure names its case.
 */
#include "control/binaries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/cache/typed.h"

namespace control {
namespace {

// Sets only the two metadata fields the record reads: the executable name and the path segments.
std::shared_ptr<const setup::AgentMetadata> Metadata(std::vector<std::string> path,
                                                     std::string binary = "agent") {
  auto metadata = std::make_shared<setup::AgentMetadata>();
  metadata->Binary = std::move(binary);
  metadata->PathSegments = std::move(path);
  return metadata;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BinariesTest, PathsAreComposedLexically) {
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string root;
    std::string want_filepath;
    std::string want_directory;
    std::string want_root;
  };
  // The cases expect the root to be cleaned of doubled separators, dot segments and a trailing
  // slash, a leading separator in a segment not to escape the root, and a relative root to stay
  // relative; for example, root /var/pkgs/3f2a/ with segment agent gives file path
  // /var/pkgs/3f2a/agent and directory /var/pkgs/3f2a.
  const Case cases[] = {
      {"single element",
       {"agent.exe"},
       "/var/pkgs/3f2a",
       "/var/pkgs/3f2a/agent.exe",
       "/var/pkgs/3f2a",
       "/var/pkgs/3f2a"},
      {"nested",
       {"bin", "run", "agent"},
       "/var/pkgs/3f2a",
       "/var/pkgs/3f2a/bin/run/agent",
       "/var/pkgs/3f2a/bin/run",
       "/var/pkgs/3f2a"},
      {"root with trailing separator",
       {"agent"},
       "/var/pkgs/3f2a/",
       "/var/pkgs/3f2a/agent",
       "/var/pkgs/3f2a",
       "/var/pkgs/3f2a"},
      {"untidy root",
       {"bin", "agent"},
       "/var//pkgs/./3f2a/",
       "/var/pkgs/3f2a/bin/agent",
       "/var/pkgs/3f2a/bin",
       "/var/pkgs/3f2a"},
      {"rooted element stays under the root",
       {"/bin", "sh"},
       "/var/pkgs/3f2a",
       "/var/pkgs/3f2a/bin/sh",
       "/var/pkgs/3f2a/bin",
       "/var/pkgs/3f2a"},
      {"relative root", {"agent"}, "pkgs/3f2a", "pkgs/3f2a/agent", "pkgs/3f2a", "pkgs/3f2a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = NewBinary(Metadata(c.path), c.root, "probe.tar.gz");
    EXPECT_EQ(record->Filepath(), c.want_filepath);
    EXPECT_EQ(record->Directory(), c.want_directory);
    EXPECT_EQ(record->RootDir(), c.want_root);
  }
}

TEST(BinariesTest, RecordKeepsWhatItWasGiven) {
  auto metadata = Metadata({"bin", "probe"}, "probe-launcher");
  // SavedAt is read from the clock between these two readings in whole seconds, so it must lie
  // within [before, after] even when a second boundary is crossed.
  const std::int64_t before = NowSeconds();
  auto record = NewBinary(metadata, "/var/pkgs/3f2a", "probe-1.2.tar.gz");
  const std::int64_t after = NowSeconds();
  EXPECT_EQ(record->Metadata(), metadata);
  // The executable's file name is shown, never used to build the path.
  EXPECT_EQ(record->Filename(), "probe-launcher");
  EXPECT_EQ(record->Filepath(), "/var/pkgs/3f2a/bin/probe");
  EXPECT_EQ(record->SourceFile(), "probe-1.2.tar.gz");
  EXPECT_GE(record->SavedAt(), before);
  EXPECT_LE(record->SavedAt(), after);
}

TEST(BinariesTest, ModelAnswersEveryAccessor) {
  auto model = BinariesModel();
  // With no root and empty metadata, the cleaned directories come out as "." while Filepath stays
  // empty.
  EXPECT_EQ(model->RootDir(), ".");
  EXPECT_EQ(model->Directory(), ".");
  EXPECT_EQ(model->Filepath(), "");
  EXPECT_EQ(model->Filename(), "");
  EXPECT_EQ(model->SourceFile(), "");
  EXPECT_EQ(model->SavedAt(), 0);
  ASSERT_NE(model->Metadata(), nullptr);
}

// The package registry is typed from the model and then holds records made by NewBinary.
TEST(BinariesTest, ModelTypesThePackageRegistry) {
  auto model = BinariesModel();
  auto registry =
      cache::TypedCache<std::string, std::shared_ptr<Binaries>>::New(model->RootDir(), model);
  ASSERT_TRUE(registry);
  auto record = NewBinary(Metadata({"agent"}), "/var/pkgs/3f2a", "probe.zip");
  ASSERT_TRUE(registry->Save("3f2a", record));
  auto got = registry->Get("3f2a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, record);
  // Registry() exposes the untyped store beneath the typed wrapper; saving a numeric key through
  // it must fail, because only string keys are allowed.
  auto wrong = registry->Registry()->Save(cache::Key(std::uint64_t{1}), cache::Item(record));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "key type unsigned long is invalid; only type std::string is allowed");
}

}  // namespace
}  // namespace control
