/*
 * Builds a scratch tree in a fresh temporary directory and runs IsWritable on each kind of path:
 * writable, write-only and read-only folders, a link to a folder, a regular file and missing
 * paths. Each result is compared with the exact error text.
 */
#include "control/filesystem/writable.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace filesystem {
namespace {

class IsWritableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "writable-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  // The read-only folder gets an owner-writable mode back before the tree is removed.
  void TearDown() override {
    chmod((dir_ + "/ro").c_str(), 0755);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// The owner-write bit decides, not the caller's real access: a read-only folder is refused even
// for root, who could write into it.
TEST_F(IsWritableTest, JudgedByTheOwnerWriteBit) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(mkdir((dir_ + "/rw").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/ro").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/ro").c_str(), 0577), 0);
  ASSERT_EQ(mkdir((dir_ + "/owner_only").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/owner_only").c_str(), 0200), 0);
  std::filesystem::create_symlink(dir_ + "/rw", dir_ + "/link");

  struct Case {
    std::string path;
    std::string want;  // empty: usable
  };
  // owner_only passes with mode 0200 because only the owner-write bit is judged. link passes
  // because stat follows it to rw. file/below makes stat fail beneath a regular file, so it reads
  // as missing.
  const Case cases[] = {
      {dir_ + "/rw", ""},
      {dir_ + "/owner_only", ""},
      {dir_ + "/link", ""},
      {dir_ + "/ro", dir_ + "/ro write permission bit is not set for user"},
      {dir_ + "/file", dir_ + "/file path is not a directory"},
      {dir_ + "/missing", dir_ + "/missing path does not exist"},
      {dir_ + "/file/below", dir_ + "/file/below path does not exist"},
  };
  for (const auto& c : cases) {
    auto got = IsWritable(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Nothing was created to probe.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/rw"));
}

}  // namespace
}  // namespace filesystem
