/*
 * Parses the tool's line-based command language into Step values and converts the words in it:
 * agent ids, durations, gRPC status code names and agent state names. ParseLine trims the line,
 * upper-cases the first word as the verb, and consumes the remaining words one by one through
 * NextWord. Each verb therefore checks exactly the arguments it takes and rejects anything left
 * over. ExpandVariables is a separate pass over the raw line that replaces ${NAME}. StatusCodeName
 * and ParseStatusCode share one table, so names round-trip.
 */
#include "tools/agency/script.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

namespace agency_tool {

namespace {

using utils::Errorf;
using utils::Fail;

// Each gRPC status code from OK (0) to UNAUTHENTICATED (16) with its name; both lookup directions
// scan this table linearly.
constexpr std::array<std::pair<const char*, grpc::StatusCode>, 17> kCodes = {{
    {"OK", grpc::StatusCode::OK},
    {"CANCELLED", grpc::StatusCode::CANCELLED},
    {"UNKNOWN", grpc::StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
    {"ABORTED", grpc::StatusCode::ABORTED},
    {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
    {"INTERNAL", grpc::StatusCode::INTERNAL},
    {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
    {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
}};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values,
  // which would be undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first word; `rest` keeps everything after it, trimmed.
std::string_view NextWord(std::string_view& rest) {
  rest = Trim(rest);
  std::size_t end = 0;
  while (end < rest.size() && !Blank(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest = Trim(rest.substr(end));
  return word;
}

utils::Result<std::uint64_t> ParseId(std::string_view text) {
  std::uint64_t id = 0;
  // For an unsigned type, from_chars accepts no sign and no leading blank, so "-1" and " 1" fail,
  // and a value above 2^64-1 gives result_out_of_range. Requiring ptr to reach the end rejects
  // trailing text such as "7x".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(Errorf("agent id must be an unsigned number, got \"{}\"", text));
  }
  return id;
}

}  // namespace

utils::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  double scale = 1000;  // a bare number is seconds
  std::string_view number = text;
  // "ms" must be tested before "s", because every text ending in "ms" also ends in "s". A text
  // with none of these suffixes is parsed whole as seconds, so "2h" fails at the "h".
  if (text.ends_with("ms")) {
    scale = 1;
    number.remove_suffix(2);
  } else if (text.ends_with("s")) {
    number.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60000;
    number.remove_suffix(1);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Rejects an empty number (the texts "s" or "ms"), trailing characters ("1.2.3"), and negative
  // values ("-1s").
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size() || value < 0) {
    return Fail(Errorf("bad duration \"{}\" (use 250ms, 2s, 1m or seconds)", text));
  }
  // Rounds to the nearest millisecond: "1.5" gives 1.5 × 1000 + 0.5 = 1500.5, which truncates to
  // 1500.
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * scale + 0.5));
}

utils::Result<grpc::StatusCode> ParseStatusCode(std::string_view text) {
  std::string name = Upper(text);
  for (const auto& [n, code] : kCodes) {
    if (name == n) return code;
  }
  return Fail(Errorf("unknown gRPC status code \"{}\"", text));
}

std::string StatusCodeName(grpc::StatusCode code) {
  for (const auto& [n, c] : kCodes) {
    if (c == code) return n;
  }
  // A code outside the table is shown as its number instead of failing, so 42 gives "42".
  return std::to_string(static_cast<int>(code));
}

utils::Result<agency::AgentState> ParseState(std::string_view text) {
  agency::AgentState state;
  // AgentState_Parse matches the exact enum name, so upper-casing first makes state names
  // case-insensitive.
  if (!agency::AgentState_Parse(Upper(text), &state)) {
    return Fail(Errorf("unknown agent state \"{}\"", text));
  }
  return state;
}

utils::Result<std::string> ExpandVariables(
    std::string_view line,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Only the two characters "${" open a variable, so a bare "$HOME" or "{x}" is copied
    // unchanged.
    std::size_t open = line.find("${", i);
    if (open == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    std::size_t close = line.find('}', open + 2);
    if (close == std::string_view::npos) return Fail(Errorf("unclosed \"${{\" in \"{}\"", line));
    out.append(line.substr(i, open - i));
    std::string name(line.substr(open + 2, close - open - 2));
    auto value = lookup(name);
    if (!value) return Fail(Errorf("variable {} is not set", name));
    out += *value;
    i = close + 1;
  }
  return out;
}

utils::Result<std::optional<Step>> ParseLine(std::string_view line) {
  std::string_view rest = Trim(line);
  // The outer result carries parse errors; an empty optional inside it means the line holds no
  // step.
  if (rest.empty() || rest.front() == '#') return std::optional<Step>();
  std::string verb = Upper(NextWord(rest));
  Step step;

  // The three helpers share rest and step by reference, so each call consumes the next word. Their
  // order of calls is the order of the arguments on the line.
  auto need_id = [&]() -> utils::Result<void> {
    std::string_view word = NextWord(rest);
    if (word.empty()) return Fail(Errorf("{} needs an agent id", verb));
    auto id = ParseId(word);
    if (!id) return Fail(id.error());
    step.id = *id;
    return {};
  };
  auto optional_timeout = [&]() -> utils::Result<void> {
    std::string_view word = NextWord(rest);
    if (word.empty()) return {};
    auto d = ParseDuration(word);
    if (!d) return Fail(d.error());
    step.timeout = *d;
    return {};
  };
  auto no_more = [&]() -> utils::Result<void> {
    if (!rest.empty()) return Fail(Errorf("unexpected \"{}\" after {}", rest, verb));
    return {};
  };

  // Verbs that take at most an id or a timeout; EXIT is another name for QUIT. Hyphenated verbs
  // work because NextWord splits only at blanks.
  static const std::vector<std::pair<std::string, StepKind>> kSimple = {
      {"STATUS", StepKind::Status}, {"LOGS", StepKind::Logs},
      {"STOP", StepKind::Stop},     {"DELETE", StepKind::Delete},
      {"HELP", StepKind::Help},     {"QUIT", StepKind::Quit},
      {"EXIT", StepKind::Quit},     {"WAIT-CONNECT", StepKind::WaitConnect},
  };
  utils::Result<void> ok;
  if (verb == "INSTALL") {
    step.kind = StepKind::Install;
    if (ok = need_id(); !ok) return Fail(ok.error());
    step.url = std::string(NextWord(rest));
    if (step.url.empty()) return Fail(Errorf("INSTALL needs a package url"));
    // The options take the whole remaining line, already trimmed, so inline JSON with spaces
    // inside stays intact; an empty string means no options.
    step.argument = std::string(rest);
  } else if (verb == "START") {
    step.kind = StepKind::Start;
    if (ok = need_id(); !ok) return Fail(ok.error());
    // At most one configuration file is allowed. An empty word means starting with no
    // configuration, and a second word is caught by no_more.
    step.argument = std::string(NextWord(rest));
    if (ok = no_more(); !ok) return Fail(ok.error());
  } else if (verb == "WAIT") {
    step.kind = StepKind::Wait;
    if (ok = need_id(); !ok) return Fail(ok.error());
    std::string_view name = NextWord(rest);
    if (name.empty()) return Fail(Errorf("WAIT needs a state name"));
    auto state = ParseState(name);
    if (!state) return Fail(state.error());
    step.state = *state;
    // A missing timeout leaves step.timeout at 0, which the session reads as its default wait.
    if (ok = optional_timeout(); !ok) return Fail(ok.error());
    if (ok = no_more(); !ok) return Fail(ok.error());
  } else if (verb == "WAIT-LOGS") {
    step.kind = StepKind::WaitLogs;
    if (ok = need_id(); !ok) return Fail(ok.error());
    if (ok = optional_timeout(); !ok) return Fail(ok.error());
    if (ok = no_more(); !ok) return Fail(ok.error());
  } else if (verb == "SLEEP") {
    step.kind = StepKind::Sleep;
    std::string_view word = NextWord(rest);
    if (word.empty()) return Fail(Errorf("SLEEP needs a duration"));
    auto d = ParseDuration(word);
    if (!d) return Fail(d.error());
    step.timeout = *d;
    if (ok = no_more(); !ok) return Fail(ok.error());
  } else if (verb == "END") {
    step.kind = StepKind::End;
    std::string_view word = NextWord(rest);
    if (word.empty()) return Fail(Errorf("END needs a gRPC status code name"));
    auto code = ParseStatusCode(word);
    if (!code) return Fail(code.error());
    step.code = *code;
    // The message keeps the rest of the line with its inner spaces, and it may be empty.
    step.message = std::string(rest);
  } else {
    auto it = std::find_if(kSimple.begin(), kSimple.end(),
                           [&](const auto& p) { return p.first == verb; });
    if (it == kSimple.end()) return Fail(Errorf("unknown command \"{}\" (try help)", verb));
    step.kind = it->second;
    // WAIT-CONNECT takes an optional timeout instead of an id, HELP and QUIT take nothing, and
    // every other simple verb needs an id. All of them then reject extra words, so "quit now"
    // fails.
    if (step.kind == StepKind::WaitConnect) {
      if (ok = optional_timeout(); !ok) return Fail(ok.error());
    } else if (step.kind != StepKind::Help && step.kind != StepKind::Quit) {
      if (ok = need_id(); !ok) return Fail(ok.error());
    }
    if (ok = no_more(); !ok) return Fail(ok.error());
  }
  return std::optional<Step>(std::move(step));
}

// Returns the usage text shown for help. It describes the syntax ParseLine accepts, so a change to
// the verbs there belongs here as well.
const char* CommandHelp() {
  return R"(commands (one per line; "#" starts a comment; ${NAME} is replaced from the environment):
  install <id> <url> [options.json | {inline JSON}]   install a package
  start <id> [config file]        start with the file's bytes as configuration
  status <id> | logs <id> | stop <id> | delete <id>
  wait <id> <STATE> [timeout]     wait for an answer or report with STATE (default 30s)
  wait-logs <id> [timeout]        wait for a logs stream of the agent
  wait-connect [timeout]          wait for the controller to open a new command stream
  sleep <duration>                250ms, 2s, 1m
  end <CODE> [message]            end the command stream with a gRPC status (UNAVAILABLE, ABORTED, ...)
  help | quit
)";
}

}  // namespace agency_tool
