/*
 * Turns agency events into output lines. In JSON mode each line is one compact object with epoch
 * milliseconds; in text mode each line starts with a local wall clock and a direction marker,
 * optionally coloured. Every event goes through Emit, which writes and flushes under a mutex, so
 * concurrent callers interleave whole lines. Install passwords and the controller's token are
 * replaced by kMasked in both modes.
 */
#include "tools/agency/printer.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tools/agency/script.h"

namespace agency_tool {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kBlue = "\033[34m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kCyan = "\033[36m";

std::string Clock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second, so a time renders like 12:03:04.057.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms.count()));
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* StateColour(agency::AgentState state) {
  switch (state) {
    case agency::INSTALLED:
    case agency::STARTED:
    case agency::STOPPED:
    case agency::DELETED:
      return kGreen;
    case agency::INSTALL_FAILED:
    case agency::STARTUP_FAILED:
    case agency::PROCESS_EXITED:
    case agency::NOT_FOUND:
      return kRed;
    // Every state not listed above is shown in yellow.
    default:
      return kYellow;
  }
}

// The options of an install as JSON, the password masked.
nlohmann::json OptionsJson(const google::protobuf::Struct& options) {
  // A copy is masked, so the command being sent is left unchanged.
  google::protobuf::Struct copy = options;
  auto* fields = copy.mutable_fields();
  if (auto it = fields->find("password"); it != fields->end()) {
    it->second.set_string_value(kMasked);
  }
  std::string text;
  // A failed conversion yields a null JSON value. Parsing with exceptions disabled yields a
  // discarded value on bad text rather than throwing.
  if (!google::protobuf::util::MessageToJsonString(copy, &text).ok()) return nlohmann::json();
  return nlohmann::json::parse(text, nullptr, false);
}

struct CommandView {
  const char* name;
  std::uint64_t id;
};

CommandView View(const agency::ControlCommand& c) {
  switch (c.command_case()) {
    case agency::ControlCommand::kInstall:
      return {"install", c.install().agentid()};
    case agency::ControlCommand::kStart:
      return {"start", c.start().agentid()};
    case agency::ControlCommand::kStatus:
      return {"status", c.status().agentid()};
    case agency::ControlCommand::kLogs:
      return {"logs", c.logs().agentid()};
    case agency::ControlCommand::kStop:
      return {"stop", c.stop().agentid()};
    case agency::ControlCommand::kDelete:
      return {"delete", c.delete_().agentid()};
    // A command with no case set is shown as "empty" with id 0.
    default:
      return {"empty", 0};
  }
}

}  // namespace

std::string Printer::Paint(std::string_view text, const char* colour) const {
  if (!color_) return std::string(text);
  return fmt::format("{}{}{}", colour, text, kReset);
}

void Printer::Emit(const std::string& line) {
  std::lock_guard lock(mu_);
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Printer::Connected(const Metadata& identity) {
  if (json_) {
    nlohmann::json md = nlohmann::json::object();
    for (const auto& [k, v] : identity) {
      // Pseudo-headers, grpc- entries and user-agent are transport details and are left out of the
      // JSON identity.
      if (k.starts_with(":") || k.starts_with("grpc-") || k == "user-agent") continue;
      md[k] = k == "token" ? kMasked : v;
    }
    Emit(nlohmann::json{{"time", NowMillis()}, {"event", "connected"}, {"identity", md}}.dump());
    return;
  }
  std::string fields;
  // Text mode shows only these keys, in this order, skipping any the controller did not send.
  for (const char* key : {"name", "id", "mac", "os", "arch", "token"}) {
    auto v = Find(identity, key);
    if (!v) continue;
    fields += fmt::format(" {}={}", key, std::string_view(key) == "token" ? kMasked : *v);
  }
  Emit(fmt::format("{} {} controller connected:{}", Paint(Clock(), kDim), Paint("==", kBold),
                   Paint(fields, kCyan)));
}

void Printer::StreamClosed(std::string_view how) {
  if (json_) {
    Emit(nlohmann::json{{"time", NowMillis()}, {"event", "disconnected"}, {"how", how}}.dump());
    return;
  }
  Emit(fmt::format("{} {} command stream closed: {}", Paint(Clock(), kDim), Paint("==", kBold),
                   how));
}

void Printer::Sent(const agency::ControlCommand& command) {
  CommandView v = View(command);
  if (json_) {
    nlohmann::json j{
        {"time", NowMillis()}, {"event", "sent"}, {"command", v.name}, {"agentId", v.id}};
    if (command.has_install()) {
      j["url"] = command.install().url();
      j["options"] = OptionsJson(command.install().options());
    } else if (command.has_start()) {
      // Only the size of the configuration is printed, never its content.
      j["configurationBytes"] = command.start().configuration().size();
    }
    Emit(j.dump());
    return;
  }
  std::string detail;
  if (command.has_install()) {
    detail = " " + command.install().url();
    if (command.install().has_options())
      detail += " " + OptionsJson(command.install().options()).dump();
  } else if (command.has_start()) {
    detail = fmt::format(" ({} bytes of configuration)", command.start().configuration().size());
  }
  Emit(fmt::format("{} {} {} {}{}", Paint(Clock(), kDim), Paint("->", kBlue),
                   Paint(fmt::format("{:<7}", v.name), kBold), v.id, detail));
}

void Printer::Response(const char* event, const agency::ControlResponse& r) {
  const std::string& state = agency::AgentState_Name(r.state());
  if (json_) {
    Emit(nlohmann::json{{"time", NowMillis()},
                        {"event", event},
                        {"agentId", r.agentid()},
                        {"state", state},
                        {"reason", r.reason()},
                        {"timestamp", r.timestamp()}}
             .dump());
    return;
  }
  // Answers on the command stream and state reports share this layout and differ in marker, colour
  // and label.
  bool answer = std::string_view(event) == "answer";
  std::string line =
      fmt::format("{} {} {} {} {} {}", Paint(Clock(), kDim),
                  Paint(answer ? "<-" : "<=", answer ? kBlue : kMagenta),
                  fmt::format("{:<7}", answer ? "answer" : "report"), r.agentid(),
                  Paint(fmt::format("{:<14}", state), StateColour(r.state())), r.reason());
  // An empty reason would leave the state's padding at the end of the line.
  while (!line.empty() && line.back() == ' ') line.pop_back();
  Emit(line);
}

void Printer::Answer(const agency::ControlResponse& response) { Response("answer", response); }
void Printer::Report(const agency::ControlResponse& report) { Response("report", report); }

void Printer::Logs(const LogsCall& call) {
  // The agent id and length come from the first chunk, or 0 when the stream sent no chunks.
  std::uint64_t id = call.chunks.empty() ? 0 : call.chunks.front().agentid();
  std::int64_t length = call.chunks.empty() ? 0 : call.chunks.front().length();
  std::string content = call.Content();
  if (json_) {
    // Agent output need not be UTF-8; replace what is not rather than fail.
    Emit(nlohmann::json{{"time", NowMillis()},
                        {"event", "logs"},
                        {"agentId", id},
                        {"length", length},
                        {"content", content}}
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  std::string text = fmt::format("{} {} logs    {} ({} bytes)", Paint(Clock(), kDim),
                                 Paint("<=", kMagenta), id, content.size());
  std::size_t start = 0;
  // Each content line gets its own prefixed line. A trailing newline adds no empty line, so
  // "a\nb\n" prints two lines.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    text += "\n" + Paint("             | ", kDim) + content.substr(start, end - start);
    start = end + 1;
  }
  Emit(text);
}

void Printer::Ended(grpc::StatusCode code, std::string_view message) {
  if (json_) {
    Emit(nlohmann::json{{"time", NowMillis()},
                        {"event", "ended"},
                        {"code", StatusCodeName(code)},
                        {"message", message}}
             .dump());
    return;
  }
  // The status code is printed by name, followed by the message.
  Emit(fmt::format("{} {} {} {} {}", Paint(Clock(), kDim), Paint("->", kBlue),
                   Paint("end    ", kBold), StatusCodeName(code), message));
}

void Printer::Note(std::string_view text) {
  if (json_) {
    Emit(nlohmann::json{{"time", NowMillis()}, {"event", "note"}, {"text", text}}.dump());
    return;
  }
  Emit(fmt::format("{} {} {}", Paint(Clock(), kDim), Paint("..", kDim), text));
}

void Printer::Error(std::string_view text) {
  if (json_) {
    Emit(nlohmann::json{{"time", NowMillis()}, {"event", "error"}, {"text", text}}.dump());
    return;
  }
  Emit(fmt::format("{} {} {}", Paint(Clock(), kDim), Paint("!!", kRed), Paint(text, kRed)));
}

}  // namespace agency_tool
