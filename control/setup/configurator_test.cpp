/*
 * Tests that the settings loader and ControllerConfig pick values by source order (forced, flag,
 * environment, file, default), read the environment lazily and match keys without regard to case,
 * decode truth and text fields leniently, and derive Id from Mac, Os and Arch alone. Each test
 * builds its own Settings, which wires a configurator the way process start-up does, and usually
 * forces "mac" so that decoding gets past ErrMissingMac.
 */
#include "control/setup/configurator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/setup/defaults.h"
#include "control/setup/test_env.h"
#include "control/utils/hashing.h"

namespace setup {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Forced under "mac" in most tests, because ControllerConfig fails with ErrMissingMac when no
// source gives one.
constexpr const char* kMac = "02:fc:00:00:00:01";

// What process initialisation does, with fixed build-target values.
struct Settings {
  configurator conf = NewConfigurator();
  FlagSet flags{"controller"};

  // Order matters: flags are defined, then parsed, and only then bound, since BindFlags records
  // each flag's changed state and value as they are at that moment. The prefix "controller" makes
  // the loader look up keys such as agency in CONTROLLER_AGENCY.
  explicit Settings(std::vector<std::string> args = {}) {
    BaseArguments(flags);
    Loader& l = conf.Settings();
    l.SetEnvPrefix("controller");
    l.AutomaticEnv();
    l.SetDefault("agency", "127.0.0.1:9191");
    l.SetDefault("arch", "amd64");
    l.SetDefault("os", "linux");
    EXPECT_TRUE(flags.Parse(args));
    l.BindFlags(flags);
  }
};

// Only the forced mac is given, so agency, arch and os come from the defaults and the text fields
// stay empty. With no source for them, the version flag reads false and config reads "".
TEST(Configurator, NothingGivenUsesDefaults) {
  ScopedEnv env;
  Settings s;
  s.conf.Settings().Set("mac", kMac);
  auto cfg = s.conf.ControllerConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Agency, "127.0.0.1:9191");
  EXPECT_EQ(cfg->Arch, "amd64");
  EXPECT_EQ(cfg->Os, "linux");
  EXPECT_EQ(cfg->Token, "");
  EXPECT_EQ(cfg->Name, "");
  EXPECT_EQ(cfg->BinFolder, "");
  EXPECT_FALSE(cfg->Debug);
  EXPECT_EQ(cfg->Mac, kMac);
  EXPECT_EQ(cfg->Id, utils::HashString({kMac, "linux", "amd64"}));
  EXPECT_FALSE(s.conf.Settings().GetBool("version"));
  EXPECT_EQ(s.conf.Settings().GetString("config"), "");
}

// Each present source is applied before ControllerConfig runs, so one table row checks which
// source wins among flag, environment, file and default.
struct PrecedenceCase {
  std::string label;
  std::optional<std::string> flag;  // --agency=<value>
  std::optional<std::string> env;   // CONTROLLER_AGENCY
  std::optional<std::string> file;  // agency in the configuration file
  std::string want;                 // empty: ErrMissingAgency
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, FirstSourceWins) {
  const PrecedenceCase& c = GetParam();
  ScopedEnv env;
  TempDir dir;
  std::vector<std::string> args;
  if (c.flag) args.push_back("--agency=" + *c.flag);
  // Set before Settings is built, though the variable is read only when agency is read.
  if (c.env) env.Set("CONTROLLER_AGENCY", *c.env);
  Settings s(args);
  if (c.file) {
    const std::string path = dir.Write("config.json", "{\"agency\": \"" + *c.file + "\"}");
    // The directory of the written file becomes the only search directory, and "config" its base
    // name.
    ASSERT_TRUE(s.conf.LoadConfigFile(path));
  }
  s.conf.Settings().Set("mac", kMac);
  auto cfg = s.conf.ControllerConfig();
  if (c.want.empty()) {
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error(), ErrMissingAgency);
    return;
  }
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Agency, c.want);
}

// Rows trace the order flag > env > file > default. An explicitly given empty flag still counts as
// changed and yields "" (hence ErrMissingAgency). An empty environment value counts as unset and
// falls through. An empty file value is not null, so it wins over the default.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        PrecedenceCase{"flag_over_all", "f:1", "e:1", "j:1", "f:1"},
        PrecedenceCase{"env_over_file", std::nullopt, "e:1", "j:1", "e:1"},
        PrecedenceCase{"file_over_default", std::nullopt, std::nullopt, "j:1", "j:1"},
        PrecedenceCase{"default", std::nullopt, std::nullopt, std::nullopt, "127.0.0.1:9191"},
        PrecedenceCase{"empty_flag_empties", "", "e:1", "j:1", ""},
        PrecedenceCase{"empty_env_is_unset", std::nullopt, "", std::nullopt, "127.0.0.1:9191"},
        PrecedenceCase{"empty_env_falls_to_file", std::nullopt, "", "j:1", "j:1"},
        PrecedenceCase{"empty_file_value_wins_over_default", std::nullopt, std::nullopt, "", ""}),
    [](const auto& info) { return info.param.label; });

// A forced value wins over an environment value (mac), and over a given empty flag plus an
// environment value (bin).
TEST(Configurator, ForcedValueBeatsEveryOtherSource) {
  ScopedEnv env;
  env.Set("CONTROLLER_MAC", "aa:aa:aa:aa:aa:aa");
  env.Set("CONTROLLER_BIN", "/from/env");
  Settings s({"--bin="});
  s.conf.Settings().Set("mac", kMac);
  s.conf.Settings().Set("bin", "/forced");
  auto cfg = s.conf.ControllerConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Mac, kMac);
  EXPECT_EQ(cfg->BinFolder, "/forced");
}

// The environment is consulted on every read, so a variable set after binding is seen. "USER-DOCS"
// and "user-docs" both map to CONTROLLER_USER-DOCS.
TEST(Configurator, EnvironmentIsReadWhenTheKeyIsRead) {
  ScopedEnv env;
  Settings s;
  EXPECT_EQ(s.conf.Settings().GetString("name"), "");
  env.Set("CONTROLLER_NAME", "later");
  EXPECT_EQ(s.conf.Settings().GetString("name"), "later");
  env.Set("CONTROLLER_USER-DOCS", "true");
  EXPECT_TRUE(s.conf.Settings().GetBool("user-docs"));
  EXPECT_TRUE(s.conf.Settings().GetBool("USER-DOCS"));
}

// GetBool accepts only truth spellings such as "1", "TRUE" and "t"; "yes" and "on" are not among
// them, so they read as false rather than failing.
TEST(Configurator, TruthReadsOfVersionAndUserDocs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"TRUE", true}, {"t", true}, {"0", false}, {"yes", false}, {"on", false}};
  for (const auto& [text, want] : cases) {
    ScopedEnv env;
    env.Set("CONTROLLER_VERSION", text);
    Settings s;
    EXPECT_EQ(s.conf.Settings().GetBool("version"), want) << text;
  }
}

struct DebugCase {
  std::string label;
  std::string env;           // CONTROLLER_DEBUG, when not empty
  std::string json;          // the value of debug in a JSON file, when not empty
  std::optional<bool> want;  // nullopt: decoding fails
};

class DebugDecoding : public ::testing::TestWithParam<DebugCase> {};

// Unlike GetBool, decoding Debug fails on "yes" with an error naming debug. File values may be a
// JSON bool, a truth text (an empty text reads false) or a number (1 true, 0 false). A list or
// "maybe" fails. CONTROLLER_DEBUG=0 beats a file's true.
TEST_P(DebugDecoding, LenientTruthValues) {
  const DebugCase& c = GetParam();
  ScopedEnv env;
  TempDir dir;
  if (!c.env.empty()) env.Set("CONTROLLER_DEBUG", c.env);
  Settings s;
  if (!c.json.empty()) {
    ASSERT_TRUE(s.conf.LoadConfigFile(dir.Write("config.json", "{\"debug\": " + c.json + "}")));
  }
  s.conf.Settings().Set("mac", kMac);
  auto cfg = s.conf.ControllerConfig();
  if (!c.want) {
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().Message().find("debug"), std::string::npos) << cfg.error().Message();
    return;
  }
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Debug, *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugDecoding,
    ::testing::Values(
        DebugCase{"env_1", "1", "", true}, DebugCase{"env_True", "True", "", true},
        DebugCase{"env_F", "F", "", false}, DebugCase{"env_yes_fails", "yes", "", std::nullopt},
        DebugCase{"file_bool", "", "true", true}, DebugCase{"file_text", "", "\"false\"", false},
        DebugCase{"file_empty_text", "", "\"\"", false}, DebugCase{"file_number", "", "1", true},
        DebugCase{"file_zero", "", "0", false},
        DebugCase{"file_bad_text_fails", "", "\"maybe\"", std::nullopt},
        DebugCase{"file_list_fails", "", "[true]", std::nullopt},
        DebugCase{"env_over_file", "0", "true", false}),
    [](const auto& info) { return info.param.label; });

// Numbers in the file for text fields become decimal text without exponent or loss. For example,
// 1e21 gives twenty-two digits and the largest unsigned 64-bit value is kept exactly.
TEST(Configurator, NumbersForTextFieldsBecomeDecimalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345", "12345"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"1e21", "1000000000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"x\"", "x"}};
  for (const auto& [json, want] : cases) {
    ScopedEnv env;
    TempDir dir;
    Settings s;
    ASSERT_TRUE(s.conf.LoadConfigFile(
        dir.Write("config.json", "{\"token\": " + json + ", \"name\": " + json + "}")));
    s.conf.Settings().Set("mac", kMac);
    auto cfg = s.conf.ControllerConfig();
    ASSERT_TRUE(cfg) << json;
    EXPECT_EQ(cfg->Token, want);
    EXPECT_EQ(cfg->Name, want);
  }
}

// An object, an array or a bool given for a text field fails decoding with an "expected type
// 'string'" message.
TEST(Configurator, UndecodableTextFieldFails) {
  for (const char* json : {R"({"name": {"a": 1}})", R"({"token": [1]})", R"({"agency": true})"}) {
    ScopedEnv env;
    TempDir dir;
    Settings s;
    ASSERT_TRUE(s.conf.LoadConfigFile(dir.Write("config.json", json)));
    s.conf.Settings().Set("mac", kMac);
    auto cfg = s.conf.ControllerConfig();
    ASSERT_FALSE(cfg) << json;
    EXPECT_NE(cfg.error().Message().find("expected type 'string'"), std::string::npos)
        << cfg.error().Message();
  }
}

// Without a forced value, flag or environment variable for mac, decoding yields exactly the fixed
// ErrMissingMac value.
TEST(Configurator, MissingMacIsTheFixedError) {
  ScopedEnv env;
  Settings s;
  auto cfg = s.conf.ControllerConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), ErrMissingMac);
}

// Arch comes from the environment and os from the YAML file, and the file's own id is ignored. The
// expectation hashes the concatenated Mac, Os and Arch text as one element. A second loader with
// different token, name and bin but the same environment and file must reach the same Id.
TEST(Configurator, IdFollowsMacOsArchOnly) {
  ScopedEnv env;
  TempDir dir;
  env.Set("CONTROLLER_ARCH", "arm64");
  Settings s({"--token=t1", "--name=n1"});
  ASSERT_TRUE(s.conf.LoadConfigFile(dir.Write("config.yaml", "os: windows\nid: configured\n")));
  s.conf.Settings().Set("mac", kMac);
  auto cfg = s.conf.ControllerConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Arch, "arm64");
  EXPECT_EQ(cfg->Os, "windows");
  EXPECT_EQ(cfg->Id, utils::HashString({std::string(kMac) + "windowsarm64"}));
  EXPECT_NE(cfg->Id, utils::HashString({kMac, "linux", "amd64"}));

  Settings other({"--token=t2", "--name=n2", "--bin=/else"});
  ASSERT_TRUE(other.conf.LoadConfigFile(dir.path() + "/config.yaml"));
  other.conf.Settings().Set("mac", kMac);
  EXPECT_EQ(other.conf.ControllerConfig()->Id, cfg->Id);
}

}  // namespace
}  // namespace setup
