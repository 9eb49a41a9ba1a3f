/*
 * Tests the command-language parser and its helpers on plain strings, with no files or streams.
 * ParseLine is checked for lines that give no step, for the arguments each verb keeps, and for
 * optional timeouts and messages. A list of malformed lines must all fail. The helpers are checked
 * for duration units and rounding, a round trip of every gRPC code name, and variable expansion
 * with known, empty, missing and unclosed names.
 */
#include "tools/agency/script.h"

#include <gtest/gtest.h>

#include <map>

namespace agency_tool {
namespace {

using namespace std::chrono_literals;

TEST(ParseLine, BlankAndCommentLinesGiveNoStep) {
  for (const char* line : {"", "   ", "\t", "# install 1 x", "   # note"}) {
    auto step = ParseLine(line);
    // The outer result must succeed; only the inner optional is empty.
    ASSERT_TRUE(step.has_value()) << line;
    EXPECT_FALSE(step->has_value()) << line;
  }
}

TEST(ParseLine, InstallKeepsTheRestOfTheLineAsOptions) {
  auto step =
      ParseLine(R"(  INSTALL 7 http://h/p/a.tar.gz {"agent": "a b", "path": ["bin", "a"]} )");
  ASSERT_TRUE(step.has_value() && step->has_value()) << (step ? "" : step.error().Message());
  EXPECT_EQ((*step)->kind, StepKind::Install);
  EXPECT_EQ((*step)->id, 7u);
  EXPECT_EQ((*step)->url, "http://h/p/a.tar.gz");
  EXPECT_EQ((*step)->argument, R"({"agent": "a b", "path": ["bin", "a"]})");

  // 18446744073709551615 is 2^64 - 1, the largest id that fits; the next value is rejected further
  // down.
  auto file = ParseLine("install 18446744073709551615 http://h/a.zip opts.json");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ((*file)->id, 18446744073709551615u);
  EXPECT_EQ((*file)->argument, "opts.json");
}

TEST(ParseLine, CommandsAndTheirArguments) {
  struct Case {
    const char* line;
    StepKind kind;
    std::uint64_t id;
    std::string argument;
  };
  const Case cases[] = {
      {"start 3 conf.yml", StepKind::Start, 3, "conf.yml"},
      {"start 3", StepKind::Start, 3, ""},
      {"status 4", StepKind::Status, 4, ""},
      {"logs 5", StepKind::Logs, 5, ""},
      {"stop 6", StepKind::Stop, 6, ""},
      {"Delete 8", StepKind::Delete, 8, ""},
      {"help", StepKind::Help, 0, ""},
      {"quit", StepKind::Quit, 0, ""},
      {"exit", StepKind::Quit, 0, ""},
  };
  for (const auto& c : cases) {
    auto step = ParseLine(c.line);
    ASSERT_TRUE(step.has_value() && step->has_value()) << c.line;
    EXPECT_EQ((*step)->kind, c.kind) << c.line;
    EXPECT_EQ((*step)->id, c.id) << c.line;
    EXPECT_EQ((*step)->argument, c.argument) << c.line;
  }
}

TEST(ParseLine, WaitsTakeAStateAndAnOptionalTimeout) {
  auto wait = ParseLine("wait 2 installed 45s");
  ASSERT_TRUE(wait.has_value() && wait->has_value());
  EXPECT_EQ((*wait)->kind, StepKind::Wait);
  EXPECT_EQ((*wait)->id, 2u);
  EXPECT_EQ((*wait)->state, agency::INSTALLED);
  EXPECT_EQ((*wait)->timeout, 45s);

  auto plain = ParseLine("wait 2 PROCESS_EXITED");
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ((*plain)->state, agency::PROCESS_EXITED);
  // A wait written without a timeout gives 0, not 30 s; the session substitutes the default when
  // it runs the wait.
  EXPECT_EQ((*plain)->timeout, 0ms);

  auto logs = ParseLine("wait-logs 9 500ms");
  ASSERT_TRUE(logs.has_value() && logs->has_value());
  EXPECT_EQ((*logs)->kind, StepKind::WaitLogs);
  EXPECT_EQ((*logs)->timeout, 500ms);

  auto connect = ParseLine("wait-connect 1m");
  ASSERT_TRUE(connect.has_value() && connect->has_value());
  EXPECT_EQ((*connect)->kind, StepKind::WaitConnect);
  EXPECT_EQ((*connect)->timeout, 60s);
}

TEST(ParseLine, EndTakesACodeNameAndAMessage) {
  auto step = ParseLine("end unavailable going away for a while");
  ASSERT_TRUE(step.has_value() && step->has_value());
  EXPECT_EQ((*step)->kind, StepKind::End);
  EXPECT_EQ((*step)->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ((*step)->message, "going away for a while");

  auto bare = ParseLine("end ABORTED");
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->code, grpc::StatusCode::ABORTED);
  EXPECT_EQ((*bare)->message, "");
}

TEST(ParseLine, RejectsMalformedLines) {
  // Each line fails at a different check: the verb lookup, a missing or malformed argument, or
  // words left over after the last argument.
  for (const char* line : {
           "launch 1",                                     // unknown command
           "install",                                      // no id
           "install 1",                                    // no url
           "install x http://h/a.zip",                     // id not a number
           "install -1 http://h/a.zip",                    // negative id
           "install 18446744073709551616 http://h/a.zip",  // id too large
           "status",                                       // no id
           "status 1 2",                                   // extra word
           "start 1 a.yml b.yml",                          // two files
           "wait 1",                                       // no state
           "wait 1 RUNNING",                               // unknown state
           "wait 1 STARTED soon",                          // bad timeout
           "sleep",                                        // no duration
           "sleep -1s",                                    // negative
           "end",                                          // no code
           "end GONE",                                     // unknown code
           "quit now",                                     // extra word
       }) {
    auto step = ParseLine(line);
    EXPECT_FALSE(step.has_value()) << line;
  }
}

TEST(ParseDuration, Units) {
  const std::map<std::string, std::chrono::milliseconds> cases = {
      {"250ms", 250ms}, {"2s", 2s}, {"1m", 60s}, {"3", 3s}, {"1.5", 1500ms}, {"0", 0ms}};
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // "s" and "ms" leave an empty number, "2h" has an unknown unit, and "1.2.3s" leaves characters
  // unparsed.
  for (const char* bad : {"", "s", "ms", "2h", "fast", "1.2.3s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(StatusCodeName, RoundTripsEveryCode) {
  // The values 0 through 16 cover all seventeen entries of the name table.
  for (int c = 0; c <= 16; ++c) {
    auto code = static_cast<grpc::StatusCode>(c);
    auto back = ParseStatusCode(StatusCodeName(code));
    ASSERT_TRUE(back.has_value()) << c;
    EXPECT_EQ(*back, code);
  }
}

TEST(ExpandVariables, ReplacesKnownNamesAndRefusesUnknownOnes) {
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "DAV") return "http://127.0.0.1:8080";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  // ${EMPTY} expands to nothing, so "${EMPTY}x" becomes "x". ${DAV} is expanded each time it
  // appears, including at the very end of the line.
  auto line = ExpandVariables("install 1 ${DAV}/digest/a.zip ${EMPTY}x ${DAV}", lookup);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "install 1 http://127.0.0.1:8080/digest/a.zip x http://127.0.0.1:8080");
  // Without "${" nothing counts as a variable, so "$HOME" and "{x}" pass through unchanged.
  EXPECT_EQ(*ExpandVariables("no variables $HOME {x}", lookup), "no variables $HOME {x}");
  EXPECT_FALSE(ExpandVariables("install 1 ${MISSING}/a.zip", lookup).has_value());
  EXPECT_FALSE(ExpandVariables("install 1 ${DAV", lookup).has_value());
}

}  // namespace
}  // namespace agency_tool
