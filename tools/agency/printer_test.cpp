/*
 * Tests for Printer that write into a temporary file and read it back line by line. One test sends
 * every kind of event through JSON mode and parses each line on its own. It checks that the token
 * and the password are masked, that the user-agent is dropped, that quotes and newlines are
 * escaped, and that no colour is written. The other runs text mode with and without colour and
 * checks masking, escape codes, and that agent output split across chunks comes out as whole
 * lines.
 */
#include "tools/agency/printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace agency_tool {
namespace {

// Everything a printer wrote, split into lines.
class Captured {
 public:
  // std::tmpfile gives an anonymous read-write file that is removed when closed, so each case
  // starts from an empty file.
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::vector<std::string> Lines() {
    // Flushing before the rewind makes bytes still held in the stdio buffer reach the file, so
    // they are read back.
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> lines;
    std::string line;
    // Text after the final newline is never pushed, so an event whose output does not end in a
    // newline is not counted at all.
    for (int c; (c = std::fgetc(file_)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

agency::ControlCommand Install() {
  agency::ControlCommand c;
  auto* i = c.mutable_install();
  i->set_agentid(3);
  i->set_url("http://127.0.0.1/digest/a.tar.gz");
  (*i->mutable_options()->mutable_fields())["username"].set_string_value("alice");
  (*i->mutable_options()->mutable_fields())["password"].set_string_value("s3cret");
  return c;
}

Metadata Identity() {
  return {{"arch", "amd64"}, {"id", "abc"},        {"mac", "02:00:00:00:00:01"}, {"name", "host-a"},
          {"os", "linux"},   {"token", "tok-123"}, {"user-agent", "grpc-c++"}};
}

// The second line of agent output is split across the two chunks ("heart" and "beat 2"). The
// second chunk ends with a byte that is not valid UTF-8, which the JSON output must still carry as
// a parsable string.
LogsCall TwoChunks() {
  LogsCall call;
  for (const char* part : {"heartbeat 1\nheart", "beat 2\n\xff\n"}) {
    agency::Logs chunk;
    chunk.set_agentid(4);
    chunk.set_content(part);
    chunk.set_length(25);
    call.chunks.push_back(chunk);
  }
  return call;
}

TEST(Printer, JsonModeWritesOneParsableObjectPerEvent) {
  Captured out;
  Printer p(out.file(), /*json=*/true, /*color=*/true);
  agency::ControlResponse r;
  r.set_agentid(3);
  r.set_state(agency::DOWNLOADING);
  r.set_reason("downloading \"a.tar.gz\"\nnext");
  r.set_timestamp(1700000000000);
  p.Connected(Identity());
  p.Sent(Install());
  p.Answer(r);
  p.Report(r);
  p.Logs(TwoChunks());
  p.Ended(grpc::StatusCode::UNAVAILABLE, "bye");
  p.Note("n");
  p.Error("e");

  auto lines = out.Lines();
  // Eight calls give eight lines, even though the reason and the logs contain newlines of their
  // own.
  ASSERT_EQ(lines.size(), 8u);
  std::vector<nlohmann::json> events;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\033'), std::string::npos) << "no colour in JSON: " << line;
    events.push_back(nlohmann::json::parse(line));
  }
  EXPECT_EQ(events[0]["event"], "connected");
  EXPECT_EQ(events[0]["identity"]["name"], "host-a");
  EXPECT_EQ(events[0]["identity"]["token"], kMasked);
  EXPECT_FALSE(events[0]["identity"].contains("user-agent"));
  EXPECT_EQ(events[1]["command"], "install");
  EXPECT_EQ(events[1]["agentId"], 3);
  EXPECT_EQ(events[1]["options"]["username"], "alice");
  EXPECT_EQ(events[1]["options"]["password"], kMasked);
  EXPECT_EQ(events[2]["event"], "answer");
  EXPECT_EQ(events[2]["state"], "DOWNLOADING");
  EXPECT_EQ(events[2]["reason"], "downloading \"a.tar.gz\"\nnext");
  EXPECT_EQ(events[2]["timestamp"], 1700000000000);
  EXPECT_EQ(events[3]["event"], "report");
  EXPECT_EQ(events[4]["event"], "logs");
  EXPECT_EQ(events[4]["agentId"], 4);
  // The two chunks are joined into one string, and the invalid byte comes out replaced.
  EXPECT_EQ(events[4]["content"], "heartbeat 1\nheartbeat 2\n\xEF\xBF\xBD\n");
  EXPECT_EQ(events[5]["code"], "UNAVAILABLE");
  EXPECT_EQ(events[5]["message"], "bye");
}

TEST(Printer, TextModeMasksSecretsAndColoursOnlyWhenAsked) {
  for (bool color : {false, true}) {
    Captured out;
    Printer p(out.file(), /*json=*/false, color);
    p.Connected(Identity());
    p.Sent(Install());
    p.Logs(TwoChunks());
    std::string all;
    for (const auto& line : out.Lines()) all += line + "\n";
    EXPECT_EQ(all.find("tok-123"), std::string::npos);
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_NE(all.find("name=host-a"), std::string::npos) << all;
    EXPECT_EQ(all.find('\033') != std::string::npos, color) << all;
    // Each line of agent output on a line of its own, the chunks joined.
    std::string plain = std::regex_replace(all, std::regex("\033\\[[0-9;]*m"), "");
    EXPECT_NE(plain.find("| heartbeat 1\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("| heartbeat 2\n"), std::string::npos) << plain;
  }
}

}  // namespace
}  // namespace agency_tool
