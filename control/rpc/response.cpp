/*
 * Builds ControlResponse messages and reads an error back out of them. NewResponse fills in the
 * id, the current Unix time in milliseconds, the state and the reason. The failure builders pass a
 * fixed state through it, and ExtractError turns a failure state back into a utils::Error.
 */
#include "control/rpc/response.h"

#include <algorithm>
#include <cctype>

#include "control/utils/timer.h"

namespace rpc {

std::string AgentStateText(int state) {
  // Values with no enum name, such as 19 or -1, fall back to their decimal text.
  if (agency::AgentState_IsValid(state)) {
    return agency::AgentState_Name(static_cast<agency::AgentState>(state));
  }
  return std::to_string(state);
}

agency::ControlResponse NewResponse(std::uint64_t id, agency::AgentState state,
                                    std::string reason) {
  agency::ControlResponse r;
  r.set_agentid(id);
  r.set_timestamp(utils::UnixMilli());
  r.set_state(state);
  r.set_reason(std::move(reason));
  return r;
}

agency::ControlResponse EmptyResponse(std::uint64_t id, agency::AgentState state) {
  return NewResponse(id, state, "");
}

namespace {
agency::ControlResponse Failure(std::uint64_t id, agency::AgentState state,
                                const std::optional<utils::Error>& err) {
  // Without an error the reason stays empty, which ExtractError later replaces with the state's
  // text.
  return err ? NewResponse(id, state, err->Message()) : EmptyResponse(id, state);
}
}  // namespace

agency::ControlResponse NotFoundResponse(std::uint64_t id, const std::optional<utils::Error>& err) {
  return Failure(id, agency::NOT_FOUND, err);
}
agency::ControlResponse InstallFailedResponse(std::uint64_t id,
                                              const std::optional<utils::Error>& err) {
  return Failure(id, agency::INSTALL_FAILED, err);
}
agency::ControlResponse StartupFailedResponse(std::uint64_t id,
                                              const std::optional<utils::Error>& err) {
  return Failure(id, agency::STARTUP_FAILED, err);
}

// A non-empty reason takes precedence over the state. NOT_FOUND with no reason becomes not found:
// the name is lowered and its underscore turned into a blank.
std::optional<utils::Error> ExtractError(const agency::ControlResponse* response) {
  if (response == nullptr) return std::nullopt;
  switch (response->state()) {
    case agency::UNKNOWN:
    case agency::INSTALL_FAILED:
    case agency::STARTUP_FAILED:
    case agency::PROCESS_EXITED:
    case agency::NOT_FOUND:
      break;
    default:
      return std::nullopt;
  }
  if (!response->reason().empty()) return utils::Error(response->reason());
  std::string text = AgentStateText(response->state());
  // Each byte goes through unsigned char so that tolower gets a valid argument for any byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c == '_' ? ' ' : static_cast<char>(std::tolower(c));
  });
  return utils::Error(text);
}

}  // namespace rpc
