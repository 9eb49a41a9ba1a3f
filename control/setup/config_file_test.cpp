/*
 * Tests the configuration loader end to end: each case writes a file into a temporary directory,
 * loads it through configurator::LoadConfigFile, and reads the values back through the loader's
 * getters or ParseConfigText directly. The parameterised suite checks that every supported
 * extension yields the same four settings. The search tests show how a path is split into a
 * directory and a base name, which extension wins when several files share that name, and the
 * exact wording of failures. The last test pins QuoteText's escaping, which the not-found messages
 * depend on.
 */
#include "control/setup/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/setup/configurator.h"
#include "control/setup/test_env.h"

namespace setup {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One input file: the extension, without the dot, that selects the parser, and the full file body.
struct FormatCase {
  std::string ext;
  std::string text;
};

// Every format sets the same four keys, with a key written in upper case and some structure the
// controller does not use.
class ConfigFormats : public ::testing::TestWithParam<FormatCase> {};

// Keys are written as "Agency" or "DEBUG" but read in lower case, so passing also shows that the
// loader lowers file keys when it stores them.
TEST_P(ConfigFormats, ReadsTopLevelKeys) {
  const FormatCase& c = GetParam();
  TempDir dir;
  configurator conf = NewConfigurator();
  const std::string path = dir.Write("settings." + c.ext, c.text);
  auto loaded = conf.LoadConfigFile(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(conf.Settings().ConfigFileUsed(), path);
  const Loader& l = conf.Settings();
  EXPECT_EQ(l.GetString("agency"), "agency.example:9191");
  // The token has embedded double quotes, so each format's own quoting or escaping must give back
  // exactly tok "en".
  EXPECT_EQ(l.GetString("token"), "tok \"en\"");
  EXPECT_EQ(l.GetString("name"), "my name");
  EXPECT_TRUE(l.GetBool("debug"));
  // The mac is forced, because ControllerConfig fails with ErrMissingMac when no mac is set, and
  // none of the files provide one.
  conf.Settings().Set("mac", "02:00:00:00:00:01");
  auto cfg = conf.ControllerConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Debug);
  EXPECT_EQ(cfg->Agency, "agency.example:9191");
}

// The extension is used as the test name, so every case needs a distinct extension. Several cases
// give DEBUG as a quoted string, 1, t or True, and expect it to read as true. The ini case has an
// agency inside [extra] that must not replace the top-level one.
INSTANTIATE_TEST_SUITE_P(
    AllExtensions, ConfigFormats,
    ::testing::Values(
        FormatCase{"json", R"({"Agency": "agency.example:9191", "token": "tok \"en\"",
                    "name": "my name", "DEBUG": true, "extra": {"a": [1, 2.5, null]}})"},
        FormatCase{"toml",
                   "Agency = \"agency.example:9191\"\ntoken = 'tok \"en\"'\n"
                   "name = \"my name\"\nDEBUG = true\nwhen = 1979-05-27\n"
                   "[extra]\na = [1, 2]\n"},
        FormatCase{"yaml",
                   "# settings\nAgency: agency.example:9191\ntoken: 'tok \"en\"'\n"
                   "name: my name\nDEBUG: true\nextra:\n  - a: 1\n"},
        FormatCase{"yml",
                   "Agency: \"agency.example:9191\"\ntoken: tok \"en\"\nname: my name\n"
                   "DEBUG: \"true\"\n"},
        FormatCase{"properties",
                   "# settings\n! old comment\nAgency=agency.example:9191\n"
                   "token : tok \"en\"\nname = my \\\n    name\nDEBUG true\n"},
        FormatCase{"props",
                   "Agency=agency.example:9191\ntoken=tok \"en\"\nname=my\\u0020name\n"
                   "DEBUG=1\n"},
        FormatCase{"prop",
                   "Agency:agency.example:9191\ntoken=tok \"en\"\nname=my name\n"
                   "DEBUG=t\n"},
        FormatCase{"hcl",
                   "# settings\nAgency = \"agency.example:9191\"\n"
                   "token = \"tok \\\"en\\\"\" // trailing\n/* block\n comment */\n"
                   "name = \"my name\"\nDEBUG = true\ndoc = <<EOF\nline\nEOF\n"
                   "extra \"label\" {\n  list = [1, 2.5, \"x\",]\n  nested { a = 1 }\n}\n"},
        FormatCase{"dotenv",
                   "# settings\nexport AGENCY=agency.example:9191\n"
                   "TOKEN='tok \"en\"'\nNAME=\"my name\"\nDEBUG=true # on\n"},
        FormatCase{"env",
                   "AGENCY=agency.example:9191\nTOKEN=\"tok \\\"en\\\"\"\n"
                   "NAME=my name\nDEBUG=True\n"},
        FormatCase{"ini",
                   "; settings\nAgency = agency.example:9191\ntoken = tok \"en\"\n"
                   "name = my name\nDEBUG = true\n[extra]\nagency = not this one\n"}),
    [](const auto& info) { return info.param.ext; });

// Every case must fail, and its message must start with the prefix ReadInConfig adds. This covers
// a top-level JSON array, a YAML sequence, and an ini value 300 characters long.
TEST(ConfigFormats, ParseFailuresCarryThePrefix) {
  const std::vector<FormatCase> bad = {
      {"json", "{\"agency\": "},
      {"json", "[1, 2]"},
      {"toml", "agency = \n"},
      {"yaml", "agency: [unclosed\n"},
      {"yml", "- a\n- b\n"},
      {"properties", "name=\\u12\n"},
      {"hcl", "agency = \"unterminated\n"},
      {"hcl", "agency = = 1\n"},
      {"dotenv", "JUST SOME WORDS\n"},
      {"env", "NAME=\"open\n"},
      {"ini", "[section\nkey = value\n"},
      {"ini", "token = " + std::string(300, 'x') + "\n"},
  };
  for (const auto& c : bad) {
    TempDir dir;
    configurator conf = NewConfigurator();
    auto loaded = conf.LoadConfigFile(dir.Write("config." + c.ext, c.text));
    ASSERT_FALSE(loaded) << c.ext << ": " << c.text;
    EXPECT_TRUE(loaded.error().Message().starts_with("While parsing config: "))
        << loaded.error().Message();
  }
}

// An empty body must load without error for each of these six extensions. JSON is not in the list.
TEST(ConfigFormats, EmptyYamlAndTomlAreEmptyTables) {
  for (const char* ext : {"yaml", "toml", "ini", "env", "properties", "hcl"}) {
    TempDir dir;
    configurator conf = NewConfigurator();
    auto loaded = conf.LoadConfigFile(dir.Write(std::string("config.") + ext, ""));
    EXPECT_TRUE(loaded) << ext;
  }
}

// YAML plain scalars get types: 0x1F becomes 31, 0o17 becomes 15, and ~ becomes null. Quoted text
// and the !!str tag stay strings, and so do yes and 1.2.3. An integer too large for 64 bits comes
// back as the double 1e20.
TEST(ConfigFormats, YamlPlainScalarsAreTyped) {
  const auto v = ParseConfigText(
      "yaml",
      "a: 0x1F\nb: '0x1F'\nc: ~\nd: 1.0\ne: yes\nf: -3\ng: .5e1\nh: 1.2.3\ni: 0o17\n"
      "j: !!str 12\nk: -.inf\nl: 99999999999999999999\n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 31);
  EXPECT_EQ((*v)["b"], "0x1F");
  EXPECT_TRUE((*v)["c"].is_null());
  EXPECT_EQ((*v)["d"], 1.0);
  EXPECT_EQ((*v)["e"], "yes");
  EXPECT_EQ((*v)["f"], -3);
  EXPECT_EQ((*v)["g"], 5.0);
  EXPECT_EQ((*v)["h"], "1.2.3");
  EXPECT_EQ((*v)["i"], 15);
  EXPECT_EQ((*v)["j"], "12");
  EXPECT_EQ((*v)["k"], -HUGE_VAL);
  EXPECT_EQ((*v)["l"], 1e20);
}

// In HCL, a leading zero still means decimal, so 007 is 7, and a <<- heredoc drops the indentation
// but keeps the final newline. The two failing inputs are a number ending in a dot and two
// attributes on one line.
TEST(ConfigFormats, HclValues) {
  const auto v = ParseConfigText(
      "hcl",
      "a = 007\nb = -1.5e2\nc = 0x10\nd = [1, \"x\", true]\ne = { k = \"v\", n = 2 }\n"
      "f = <<-EOT\n    indented\n    EOT\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["a"], 7);
  EXPECT_EQ((*v)["b"], -150.0);
  EXPECT_EQ((*v)["c"], 16);
  EXPECT_EQ((*v)["d"], nlohmann::ordered_json::parse(R"([1, "x", true])"));
  EXPECT_EQ((*v)["e"]["k"], "v");
  EXPECT_EQ((*v)["f"], "indented\n");
  EXPECT_FALSE(ParseConfigText("hcl", "a = 1.\n"));
  EXPECT_FALSE(ParseConfigText("hcl", "a = 1 b = 2\n"));
}

// ReadInConfig tries the extensions in SupportedExts order, and the extension in the given path is
// dropped. So the path names the later extension of each pair, yet the earlier file must be read.
TEST(ConfigSearch, ExtensionOrderDecidesNotTheGivenExtension) {
  const auto& exts = Loader::SupportedExts();
  ASSERT_EQ(exts, (std::vector<std::string>{"json", "toml", "yaml", "yml", "properties", "props",
                                            "prop", "hcl", "dotenv", "env", "ini"}));
  // Of two neighbours in the list, the earlier one is read, whichever the path names.
  for (std::size_t i = 0; i + 1 < exts.size(); ++i) {
    TempDir dir;
    // Writes name=value in a shape each format accepts. The key=value line serves properties,
    // props, prop, dotenv, env and ini.
    const auto body = [](const std::string& ext, const std::string& value) {
      if (ext == "json") return "{\"name\": \"" + value + "\"}";
      if (ext == "toml" || ext == "hcl") return "name = \"" + value + "\"\n";
      if (ext == "yaml" || ext == "yml") return "name: " + value + "\n";
      return "name=" + value + "\n";
    };
    dir.Write("settings." + exts[i], body(exts[i], "first"));
    dir.Write("settings." + exts[i + 1], body(exts[i + 1], "second"));
    configurator conf = NewConfigurator();
    ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/settings." + exts[i + 1])) << exts[i];
    EXPECT_EQ(conf.Settings().GetString("name"), "first") << exts[i];
  }
}

// The two files share a base name, and json comes before yml in the search order.
TEST(ConfigSearch, JsonBesideYmlIsReadInItsPlace) {
  TempDir dir;
  dir.Write("settings.json", R"({"name": "json"})");
  dir.Write("settings.yml", "name: yml\n");
  configurator conf = NewConfigurator();
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/settings.yml"));
  EXPECT_EQ(conf.Settings().GetString("name"), "json");
}

// A path with no slash keeps the search directories empty, so they print as "[]". A path ending in
// a slash, or a file name that is only ".yml", leaves the name the loader already had, here
// "config". The last case checks that sub/.. is cleaned away, and that QuoteText escapes the quote
// and tab in both the name and the directory list.
TEST(ConfigSearch, NotFoundMessages) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"settings.yml", "Config File \"settings\" Not Found in \"[]\""},
      {"a.yml.yml", "Config File \"a\" Not Found in \"[]\""},
      {dir.path() + "/settings.yml",
       "Config File \"settings\" Not Found in \"[" + dir.path() + "]\""},
      {dir.path() + "/", "Config File \"config\" Not Found in \"[" + dir.path() + "]\""},
      {dir.path() + "/.yml", "Config File \"config\" Not Found in \"[" + dir.path() + "]\""},
      {dir.path() + "/sub/../x\"y/q\tz",
       "Config File \"q\\tz\" Not Found in \"[" + dir.path() + "/x\\\"y]\""},
  };
  for (const auto& c : cases) {
    configurator conf = NewConfigurator();
    auto loaded = conf.LoadConfigFile(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().Message(), c.want);
  }
}

// LoadConfigFile removes every copy of ".yml" from "a.yml.yml", which leaves the name "a". The
// search then finds a.toml.
TEST(ConfigSearch, BaseNameDropsEveryCopyOfTheExtension) {
  TempDir dir;
  dir.Write("a.toml", "name = \"a\"\n");
  configurator conf = NewConfigurator();
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/a.yml.yml"));
  EXPECT_EQ(conf.Settings().GetString("name"), "a");
}

TEST(ConfigSearch, DirectoryPathSearchesForConfig) {
  TempDir dir;
  dir.Write("config.ini", "name = from ini\n");
  configurator conf = NewConfigurator();
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/"));
  EXPECT_EQ(conf.Settings().GetString("name"), "from ini");
}

// config.json is a directory, so the stat check skips it. toml is absent, so yaml is the next
// match.
TEST(ConfigSearch, FoldersWithAConfigNameAreSkipped) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/config.json").c_str(), 0755), 0);
  dir.Write("config.yaml", "name: yaml\n");
  configurator conf = NewConfigurator();
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/config.json"));
  EXPECT_EQ(conf.Settings().GetString("name"), "yaml");
}

// The expected directory in every case is the cleaned path, with ".", "//" and ".." resolved.
// ConfigPaths reports it after the variable has been expanded.
TEST(ConfigSearch, DirectoryExpansion) {
  ScopedEnv env;
  TempDir dir;
  dir.Write("sub/config.json", R"({"name": "found"})");
  env.Set("HOME", dir.path());
  env.Set("CFG_DIR", dir.path() + "/sub");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$HOME/sub/config.json", dir.path() + "/sub"},
      {"$HOME/./sub//../sub/config.json", dir.path() + "/sub"},
      {"$CFG_DIR/config.json", dir.path() + "/sub"},
      {"$CFG_DIR/../sub/config.json", dir.path() + "/sub"},
  };
  for (const auto& [path, want_dir] : cases) {
    configurator conf = NewConfigurator();
    auto loaded = conf.LoadConfigFile(path);
    ASSERT_TRUE(loaded) << path << ": " << loaded.error().Message();
    EXPECT_EQ(conf.Settings().ConfigPaths(), std::vector<std::string>{want_dir}) << path;
    EXPECT_EQ(conf.Settings().GetString("name"), "found");
  }
  EXPECT_EQ(ExpandConfigDir("$HOME"), dir.path());
  // An unset variable expands to nothing, and the trailing slash is dropped by the cleaning.
  EXPECT_EQ(ExpandConfigDir("$UNSET_VARIABLE_FOR_TEST/x/"), "/x");
  // Only a leading variable is expanded.
  EXPECT_EQ(ExpandConfigDir("/a/$HOME/"), "/a/$HOME");
}

// The working directory is restored before any assertion on the result. A failed ASSERT returns at
// once, and would otherwise leave later tests running from the temporary directory.
TEST(ConfigSearch, RelativeDirectoryIsMadeAbsolute) {
  TempDir dir;
  dir.Write("rel/config.toml", "name = \"rel\"\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  configurator conf = NewConfigurator();
  auto loaded = conf.LoadConfigFile("./rel/config.toml");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(conf.Settings().ConfigPaths(), std::vector<std::string>{dir.path() + "/rel"});
  EXPECT_EQ(conf.Settings().GetString("name"), "rel");
}

// With mode 0 the file is still found by stat, but opening it fails. The message uses ErrnoText,
// which lowers the first letter of the system error text.
TEST(ConfigSearch, UnreadableFileFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string path = dir.Write("config.json", "{}");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  configurator conf = NewConfigurator();
  auto loaded = conf.LoadConfigFile(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "open " + path + ": permission denied");
}

// The second load replaces all values read from the first file, so token, which only one.json set,
// reads as empty.
TEST(ConfigSearch, LaterLoadReplacesFileValues) {
  TempDir dir;
  dir.Write("one.json", R"({"name": "one", "token": "t"})");
  dir.Write("two.json", R"({"name": "two"})");
  configurator conf = NewConfigurator();
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/one.json"));
  ASSERT_TRUE(conf.LoadConfigFile(dir.path() + "/two.json"));
  EXPECT_EQ(conf.Settings().GetString("name"), "two");
  EXPECT_EQ(conf.Settings().GetString("token"), "");
}

TEST(QuoteText, GoStyleEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"[/a /b]", "\"[/a /b]\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want) << in;
}

}  // namespace
}  // namespace setup
