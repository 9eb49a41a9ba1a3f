#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agency/agency.pb.h"
#include "control/utils/error.h"

// The command language of the local Agency tool: one command per line, read from a script
// file or typed at the prompt. Parsing is pure (no files are read here) so it can be tested
// on its own; the session turns a parsed step into a command and sends it.
namespace agency_tool {

enum class StepKind {
  Install,      // install <id> <url> [options file | inline JSON]
  Start,        // start <id> [configuration file]
  Status,       // status <id>
  Logs,         // logs <id>
  Stop,         // stop <id>
  Delete,       // delete <id>
  Wait,         // wait <id> <STATE> [timeout]
  WaitLogs,     // wait-logs <id> [timeout]
  WaitConnect,  // wait-connect [timeout]
  Sleep,        // sleep <duration>
  End,          // end <gRPC code name> [message]
  Help,         // help
  Quit,         // quit
};

struct Step {
  StepKind kind = StepKind::Quit;
  std::uint64_t id = 0;
  std::string url;
  // install: an options file path or inline JSON (starts with "{"); start: a configuration
  // file path (empty: start with no configuration).
  std::string argument;
  agency::AgentState state = agency::UNKNOWN;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::chrono::milliseconds timeout{0};  // 0: the session's default
};

inline constexpr std::chrono::milliseconds kDefaultWait{30000};

// Parses one line. Blank lines and lines starting with "#" give no step. Words are separated
// by blanks; the options of install and the message of end take the rest of the line.
[[nodiscard]] utils::Result<std::optional<Step>> ParseLine(std::string_view line);

// "250ms", "2s", "1m" or a bare number of seconds ("1.5").
[[nodiscard]] utils::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
// Upper-case gRPC code name ("UNAVAILABLE", "ABORTED", ...), case-insensitive.
[[nodiscard]] utils::Result<grpc::StatusCode> ParseStatusCode(std::string_view text);
std::string StatusCodeName(grpc::StatusCode code);
// An agent state name ("INSTALLED"), case-insensitive.
[[nodiscard]] utils::Result<agency::AgentState> ParseState(std::string_view text);

// Replaces each ${NAME} with lookup(NAME); a name the lookup does not know is an error, so a
// script never runs with a half-expanded URL.
[[nodiscard]] utils::Result<std::string> ExpandVariables(
    std::string_view line,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// The help text listing the commands.
const char* CommandHelp();

}  // namespace agency_tool
