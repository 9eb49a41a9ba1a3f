/*
 * Tests FlagSet parsing against the eight flags registered by BaseArguments, the truth spellings
 * ParseTruth accepts, the sorted usage listing, and what ParseCommandLine prints and returns. A
 * table of argument lists drives one parameterized test that compares either the exact error text
 * or the set of flags marked changed together with the words kept aside.
 */
#include "control/setup/arguments.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace setup {
namespace {

struct ParseCase {
  std::string label;
  std::vector<std::string> args;
  std::string error;                         // empty: parse succeeds
  std::map<std::string, std::string> given;  // flags given on the command line, with values
  std::vector<std::string> rest;             // the ignored non-flag arguments
};

class FlagParse : public ::testing::TestWithParam<ParseCase> {};

// Each case uses a fresh FlagSet, so flags given in one case never leak into another.
TEST_P(FlagParse, ValuesAndErrors) {
  const ParseCase& c = GetParam();
  FlagSet flags("prog");
  BaseArguments(flags);
  auto parsed = flags.Parse(c.args);
  // A non-empty expected error makes the case a failure check; flag values are not compared then.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Only flags with changed set are collected, so defaults never appear in the comparison, and a
  // text flag given an empty value still counts.
  std::map<std::string, std::string> given;
  for (const Flag& f : flags.Flags()) {
    if (f.changed) given[f.name] = f.value;
  }
  EXPECT_EQ(given, c.given);
  EXPECT_EQ(flags.Args(), c.rest);
}

// Cases are named by their label; among them a bare truth flag leaves the next word aside, a text
// flag takes the next word even when it looks like a flag, "--" ends flag parsing and a repeated
// flag keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagParse,
    ::testing::Values(
        ParseCase{"nothing", {}, "", {}, {}},
        ParseCase{"bare_truth_flag", {"--debug"}, "", {{"debug", "true"}}, {}},
        ParseCase{"word_after_truth_flag_is_ignored",
                  {"--debug", "false"},
                  "",
                  {{"debug", "true"}},
                  {"false"}},
        ParseCase{"joined_false", {"--debug=false"}, "", {{"debug", "false"}}, {}},
        ParseCase{"joined_value_not_truth",
                  {"--debug=maybe"},
                  "invalid argument \"maybe\" for \"--debug\" flag: invalid truth value \"maybe\"",
                  {},
                  {}},
        ParseCase{
            "text_next_word", {"--agency", "10.0.0.5:9191"}, "", {{"agency", "10.0.0.5:9191"}}, {}},
        ParseCase{"text_joined", {"--agency=10.0.0.5:9191"}, "", {{"agency", "10.0.0.5:9191"}}, {}},
        ParseCase{"text_joined_empty", {"--agency="}, "", {{"agency", ""}}, {}},
        ParseCase{"text_value_keeps_equals", {"--token=a=b"}, "", {{"token", "a=b"}}, {}},
        ParseCase{"text_takes_next_word_even_a_flag",
                  {"--token", "--debug"},
                  "",
                  {{"token", "--debug"}},
                  {}},
        ParseCase{"text_without_value", {"--agency"}, "flag needs an argument: --agency", {}, {}},
        ParseCase{"undefined", {"--bogus"}, "unknown flag: --bogus", {}, {}},
        ParseCase{"undefined_with_value", {"--bogus=1"}, "unknown flag: --bogus", {}, {}},
        ParseCase{"single_dash_long_name",
                  {"-token", "x"},
                  "unknown shorthand flag: 't' in -token",
                  {},
                  {}},
        ParseCase{"triple_dash", {"---debug"}, "bad flag syntax: ---debug", {}, {}},
        ParseCase{"non_flags_ignored",
                  {"run", "--name", "n", "-", "x"},
                  "",
                  {{"name", "n"}},
                  {"run", "-", "x"}},
        ParseCase{"double_dash_ends_flags", {"--", "--debug"}, "", {}, {"--debug"}},
        ParseCase{"last_one_wins", {"--name=a", "--name", "b"}, "", {{"name", "b"}}, {}},
        ParseCase{"all_flags",
                  {"--token=t", "--config", "c", "--name=n", "--bin", "/b", "--agency=a:1",
                   "--debug", "--version", "--user-docs"},
                  "",
                  {{"token", "t"},
                   {"config", "c"},
                   {"name", "n"},
                   {"bin", "/b"},
                   {"agency", "a:1"},
                   {"debug", "true"},
                   {"version", "true"},
                   {"user-docs", "true"}},
                  {}}),
    [](const auto& info) { return info.param.label; });

// Help is reported as an error even after a valid flag has already been parsed.
TEST(FlagParse, HelpRequests) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--name", "n", "--help"}}) {
    FlagSet flags("prog");
    BaseArguments(flags);
    auto parsed = flags.Parse(args);
    ASSERT_FALSE(parsed);
    // The whole error is compared with ErrHelp, for -h as for --help.
    EXPECT_EQ(parsed.error(), ErrHelp) << args.front();
  }
}

// Spelling is strict beyond the listed forms: mixed case such as tRUE, surrounding blanks, empty
// text and other words are all rejected.
TEST(FlagParse, TruthSpellings) {
  const std::map<std::string, bool> good = {{"1", true},      {"t", true},      {"T", true},
                                            {"TRUE", true},   {"true", true},   {"True", true},
                                            {"0", false},     {"f", false},     {"F", false},
                                            {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& [text, want] : good) {
    auto got = ParseTruth(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (const char* text : {"", "yes", "no", "on", "tRUE", "2", " true"}) {
    EXPECT_FALSE(ParseTruth(text)) << text;
  }
}

TEST(FlagUsage, ListsFlagsSortedByName) {
  FlagSet flags("./bin/controller");
  BaseArguments(flags);
  const std::string usage = flags.Usage();
  // The listing is split at each line break; a header plus one line per registered flag gives nine
  // lines.
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < usage.size();) {
    const std::size_t end = usage.find('\n', pos);
    lines.push_back(usage.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Usage of ./bin/controller:");
  // Expected entries are in name order, not registration order; truth flags show the name and a
  // blank with no type word.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"--agency string",
       "Address and port number of the Quobix Agency (format IP:PORT or HOSTNAME:PORT)"},
      {"--bin string", "Path for storing agents binary files (an absolute path is recommended)"},
      {"--config string", "Path to the controller's configuration file"},
      {"--debug ", "Enable the controller's debug mode"},
      {"--name string", "Custom controller's name"},
      {"--token string", "Controller's token (generated by the Quobix)"},
      {"--user-docs ", "Display the controller's user documentation"},
      {"--version ", "Display the controller's version and exit"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Only the name part is searched and the usage text must end the line, so the padding between
    // them is not pinned down.
    EXPECT_NE(lines[i + 1].find(want[i].first), std::string::npos) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(want[i].second)) << lines[i + 1];
  }
}

TEST(ParseCommandLine, FailureWritesMessageAndUsage) {
  // The FlagSet starts without a program name; the last check shows ParseCommandLine takes it from
  // the first argument.
  FlagSet flags;
  BaseArguments(flags);
  const std::vector<std::string> args = {"/opt/controller", "--bogus"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = ParseCommandLine(flags, args);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 2);
  // On failure the message reaches standard output once and standard error once, followed there by
  // the full usage listing.
  EXPECT_EQ(out, "unknown flag: --bogus\n");
  EXPECT_EQ(err, "unknown flag: --bogus\n" + flags.Usage());
  EXPECT_TRUE(flags.Usage().starts_with("Usage of /opt/controller:\n"));
}

TEST(ParseCommandLine, HelpWritesUsageOnly) {
  FlagSet flags;
  BaseArguments(flags);
  const std::vector<std::string> args = {"controller", "-h"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = ParseCommandLine(flags, args);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 2);
  // For a help request standard output carries the ErrHelp text, while standard error holds the
  // usage listing without a message line.
  EXPECT_EQ(out, "flag: help requested\n");
  EXPECT_EQ(err, flags.Usage());
}

TEST(ParseCommandLine, SuccessWritesNothing) {
  FlagSet flags;
  BaseArguments(flags);
  // A non-flag word after a truth flag is kept aside and neither fails the parse nor prints
  // anything.
  const std::vector<std::string> args = {"controller", "--debug", "word"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = ParseCommandLine(flags, args);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(flags.Lookup("debug")->value, "true");
}

}  // namespace
}  // namespace setup
