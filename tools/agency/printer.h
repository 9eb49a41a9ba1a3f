#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "agency/agency.pb.h"
#include "tools/agency/agency.h"

namespace agency_tool {

// Prints what the local Agency sends and receives, one event at a time and each event whole,
// from any thread: readable lines (coloured when asked) or one JSON object per line. Secrets
// are masked: the controller's token in its identity and the WebDAV password in install
// options never reach the output.
class Printer {
 public:
  Printer(std::FILE* out, bool json, bool color) : out_(out), json_(json), color_(color) {}

  void Connected(const Metadata& identity);
  void StreamClosed(std::string_view how);
  void Sent(const agency::ControlCommand& command);
  void Answer(const agency::ControlResponse& response);
  void Report(const agency::ControlResponse& report);
  void Logs(const LogsCall& call);
  void Ended(grpc::StatusCode code, std::string_view message);
  void Note(std::string_view text);
  void Error(std::string_view text);

 private:
  void Response(const char* event, const agency::ControlResponse& response);
  void Emit(const std::string& line);
  std::string Paint(std::string_view text, const char* colour) const;

  std::FILE* out_;
  bool json_;
  bool color_;
  std::mutex mu_;  // one event at a time
};

// The text shown for a secret value.
inline constexpr const char* kMasked = "***";

}  // namespace agency_tool
