#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agency/agency.pb.h"
#include "control/utils/error.h"

namespace rpc {

// The text form of a state: its name, or the value in decimal when it has none.
std::string AgentStateText(int state);

// Response builders; each stamps the response with the current time (utils::UnixMilli).
agency::ControlResponse NewResponse(std::uint64_t id, agency::AgentState state,
                                    std::string reason);
agency::ControlResponse EmptyResponse(std::uint64_t id, agency::AgentState state);
// The failure builders carry the error's text as the reason, or none without an error.
agency::ControlResponse NotFoundResponse(std::uint64_t id,
                                         const std::optional<utils::Error>& err = std::nullopt);
agency::ControlResponse InstallFailedResponse(std::uint64_t id,
                                              const std::optional<utils::Error>& err = std::nullopt);
agency::ControlResponse StartupFailedResponse(std::uint64_t id,
                                              const std::optional<utils::Error>& err = std::nullopt);

// The error that a failure response reports (states UNKNOWN, INSTALL_FAILED, STARTUP_FAILED,
// PROCESS_EXITED, NOT_FOUND): its reason, or the state's text in lower case with blanks for
// underscores when the reason is empty. Nothing for other states or an absent response.
std::optional<utils::Error> ExtractError(const agency::ControlResponse* response);
inline std::optional<utils::Error> ExtractError(const agency::ControlResponse& response) {
  return ExtractError(&response);
}

}  // namespace rpc
