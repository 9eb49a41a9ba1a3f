/*
 * Tests ExtractMetadata, CheckCompatibility and the path helpers of AgentMetadata by feeding
 * install options written as JSON. The failure tables fix which error wins when several problems
 * exist: a value of the wrong kind under any matching key beats a missing field, and missing
 * fields are reported in a fixed order. Keys match without regard to case, an exact-case key is
 * preferred wherever it stands, and keys outside the metadata are ignored. Error texts are
 * compared by message, except ErrMissingMetadata, which is compared by identity.
 */
#include "control/setup/metadata.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/setup/defaults.h"

namespace setup {
namespace {

// The install options as the Agency sends them, written as JSON for readability.
google::protobuf::Struct Options(const std::string& json) {
  google::protobuf::Struct options;
  // The protobuf JSON mapping turns JSON null into a null Value and arrays into a ListValue, so
  // the cases below reach ExtractMetadata in the same shapes the Agency would send.
  auto status = google::protobuf::util::JsonStringToMessage(json, &options);
  // A malformed literal fails the test here but still returns, so the calling case runs on and may
  // add a second failure of its own.
  EXPECT_TRUE(status.ok()) << status.message() << " in " << json;
  return options;
}

// Every required field is set, plus an agent key that fills Name and credential keys that
// extraction must ignore.
constexpr const char* kComplete =
    R"({"agent": "probe", "arch": "amd64", "binary": "probe", "os": "linux",
        "type": "monitoring", "version": "1.2.0", "path": ["bin", "probe"],
        "username": "alice", "password": "s3cret"})";

TEST(ExtractMetadataTest, NoOptions) {
  // A null pointer and an empty Struct both count as absent options and yield the one shared error
  // object, so EXPECT_EQ here compares identity, not text.
  auto absent = ExtractMetadata(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ErrMissingMetadata);
  auto empty_options = Options("{}");
  auto empty = ExtractMetadata(&empty_options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrMissingMetadata);
  EXPECT_EQ(empty.error().Message(), "missing agent's metadata");
}

TEST(ExtractMetadataTest, Failures) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Messages are matched as text because formatted errors and decoder errors never compare equal
  // by identity; the later rows each combine problems to show which one is reported first.
  const Case cases[] = {
      {"credentials only", R"({"username": "alice", "password": "s3cret"})",
       "missing path in agent's metadata"},
      {"all but type",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "version": "1", "path": ["a"]})",
       "missing type in agent's metadata"},
      {"empty path list",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": "1", "path": []})",
       "missing path in agent's metadata"},
      {"null path",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": "1", "path": null})",
       "missing path in agent's metadata"},
      {"empty version text",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": "", "path": ["a"]})",
       "missing version in agent's metadata"},
      // The required fields are tested in the order path, version, type, os, arch, binary.
      {"only path", R"({"path": ["a"]})", "missing version in agent's metadata"},
      {"path and version", R"({"path": ["a"], "version": "1"})",
       "missing type in agent's metadata"},
      {"up to type", R"({"path": ["a"], "version": "1", "type": "t"})",
       "missing os in agent's metadata"},
      {"up to os", R"({"path": ["a"], "version": "1", "type": "t", "os": "linux"})",
       "missing arch in agent's metadata"},
      {"up to arch", R"({"path": ["a"], "version": "1", "type": "t", "os": "linux", "arch": "x"})",
       "missing binary in agent's metadata"},
      {"version as number",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": 2, "path": ["a"]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"number fails even with other fields missing", R"({"version": 2})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"os as boolean", R"({"os": true, "path": ["a"]})",
       "[json.exception.type_error.302] type must be string, but is boolean"},
      {"agent as object", R"({"agent": {"n": 1}, "path": ["a"]})",
       "[json.exception.type_error.302] type must be string, but is object"},
      {"path as text", R"({"path": "bin/agent"})",
       "[json.exception.type_error.302] type must be array, but is string"},
      {"number in path", R"({"path": ["bin", 3]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"null in path", R"({"path": ["bin", null]})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {"wrong kind under a losing key", R"({"os": "linux", "OS": 5, "path": ["a"]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"path climbing out",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": "1",
           "path": ["..", "..", "bin", "sh"]})",
       "path in agent's metadata leaves the package folder"},
      {"path climbing out after a folder",
       R"({"arch": "amd64", "binary": "a", "os": "linux", "type": "t", "version": "1",
           "path": ["bin", "../..", "sh"]})",
       "path in agent's metadata leaves the package folder"},
  };
  // SCOPED_TRACE adds the case name to any failure, since the loop alone gives no hint which row
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options(c.json);
    auto got = ExtractMetadata(&options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Each key maps to its field, and PathSegments keeps the list exactly as given, without joining or
// normalising it.
TEST(ExtractMetadataTest, CompleteOptions) {
  auto options = Options(kComplete);
  auto got = ExtractMetadata(&options);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "probe");
  EXPECT_EQ(got->Arch, "amd64");
  EXPECT_EQ(got->Binary, "probe");
  EXPECT_EQ(got->Os, "linux");
  EXPECT_EQ(got->Type, "monitoring");
  EXPECT_EQ(got->Version, "1.2.0");
  EXPECT_EQ(got->PathSegments, (std::vector<std::string>{"bin", "probe"}));
}

// Keys match case-insensitively; the exact lower-case key wins whether it comes before or after
// other spellings, and a null under the exact key counts as absent so a differently cased value
// still shows through. Name comes from the agent key and is optional: a missing or null agent
// leaves it empty without an error.
TEST(ExtractMetadataTest, KeysMatchWithoutCaseExactFirst) {
  struct Case {
    const char* name;
    std::string json;
    std::string want_os;
    std::string want_version;
    std::string want_name;
  };
  // The remaining required fields, appended to every case so that only os, version and agent vary.
  const std::string rest = R"("arch": "amd64", "binary": "a", "type": "t", "path": ["a"])";
  const Case cases[] = {
      {"capital keys", R"({"OS": "linux", "VERSION": "3", )" + rest + "}", "linux", "3", ""},
      {"mixed case", R"({"Os": "linux", "Version": "3", "Agent": "n", )" + rest + "}", "linux", "3",
       "n"},
      {"exact before", R"({"os": "linux", "OS": "windows", "version": "1", )" + rest + "}", "linux",
       "1", ""},
      {"exact after", R"({"OS": "windows", "os": "linux", "version": "1", )" + rest + "}", "linux",
       "1", ""},
      {"null leaves empty", R"({"os": "linux", "version": "1", "agent": null, )" + rest + "}",
       "linux", "1", ""},
      {"null does not hide a value", R"({"os": null, "OS": "linux", "version": "1", )" + rest + "}",
       "linux", "1", ""},
      {"others ignored, whatever their kind",
       R"({"os": "linux", "version": "1", "username": 5, "extra": [1], )" + rest + "}", "linux",
       "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options(c.json);
    auto got = ExtractMetadata(&options);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Os, c.want_os);
    EXPECT_EQ(got->Version, c.want_version);
    EXPECT_EQ(got->Name, c.want_name);
  }
}

// The host is fixed as linux on amd64; comparison is byte for byte, so a capital letter or a
// trailing space is a mismatch, and the operating system is checked before the architecture.
TEST(CheckCompatibilityTest, OsThenArch) {
  struct Case {
    const char* name;
    std::string os;
    std::string arch;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same", "linux", "amd64", std::nullopt},
      {"arch differs", "linux", "arm64",
       "the requested ARCH is arm64 but the controller is runing on amd64"},
      {"both differ: os first", "windows", "arm64",
       "the requested OS is windows but the controller is runing on linux"},
      {"case matters", "Linux", "amd64",
       "the requested OS is Linux but the controller is runing on linux"},
      {"no trimming", "linux", "amd64 ",
       "the requested ARCH is amd64  but the controller is runing on amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only Os and Arch are set; the other fields stay empty and do not affect the result.
    AgentMetadata metadata;
    metadata.Arch = c.arch;
    metadata.Os = c.os;
    auto got = CheckCompatibility(metadata, "linux", "amd64");
    if (!c.want) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), *c.want);
    }
  }
}

// BinaryPath joins the segments with slashes after normalising them: empty segments drop out, a
// leading ./ and doubled or trailing slashes vanish, and a segment holding a slash counts as
// several folders. BinaryDir is that path without its last element, or . when only one element
// remains.
TEST(AgentMetadataTest, BinaryPathAndDir) {
  struct Case {
    std::vector<std::string> path;
    std::string want_path;
    std::string want_dir;
  };
  const Case cases[] = {
      {{"agent.exe"}, "agent.exe", "."},
      {{"bin", "run", "agent"}, "bin/run/agent", "bin/run"},
      {{"bin", "", "agent"}, "bin/agent", "bin"},
      {{"./bin//", "agent"}, "bin/agent", "bin"},
      {{"bin/run", "agent"}, "bin/run/agent", "bin/run"},
  };
  for (const auto& c : cases) {
    AgentMetadata metadata;
    metadata.PathSegments = c.path;
    EXPECT_EQ(metadata.BinaryPath(), c.want_path) << c.want_path;
    EXPECT_EQ(metadata.BinaryDir(), c.want_dir) << c.want_path;
  }
}

}  // namespace
}  // namespace setup
