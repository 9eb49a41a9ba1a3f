#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agency/agency.pb.h"
#include "common.pb.h"
#include "control/utils/context.h"
#include "control/utils/error.h"

namespace base {

using utils::Result;

// The acknowledgement of one state report. Wait blocks until the report completed or `timeout`
// passed and always yields an Ack (FAILURE with the reason when the report did not succeed).
class WaitToken {
 public:
  virtual ~WaitToken() = default;
  virtual api::Ack Wait(std::chrono::nanoseconds timeout) = 0;
};

// A byte buffer with a read position: only the bytes from `pos` on are unread.
struct ReadBuffer {
  std::string data;
  std::size_t pos = 0;
  std::string_view Unread() const { return std::string_view(data).substr(pos); }
};

// The reporting side of the Agency connection. Thread-safe: reports may be made from any task.
class Service {
 public:
  virtual ~Service() = default;
  // Streams the unread bytes of both buffers as the agent's logs; runs on the caller's task.
  virtual Result<api::Ack> SendAgentLogs(const std::string& controller_id, std::uint64_t agent_id,
                                         const ReadBuffer& stdout_buf,
                                         const ReadBuffer& stderr_buf) = 0;
  // Sends one state change in the background; the token tells its outcome.
  virtual std::shared_ptr<WaitToken> SendAgentState(const agency::ControlResponse& update) = 0;
};

// The controller as the Agency connection sees it. The handlers are called one at a time from
// the command-stream task and answer at once; slow work reports later through the Service.
class MainControl {
 public:
  virtual ~MainControl() = default;
  virtual Result<> Close() = 0;
  virtual agency::ControlResponse HandleDelete(const agency::DeleteRequest& request) = 0;
  virtual agency::ControlResponse HandleInstall(const agency::InstallRequest& request) = 0;
  virtual agency::ControlResponse HandleLogs(const agency::LogsRequest& request) = 0;
  virtual agency::ControlResponse HandleStart(const agency::StartRequest& request) = 0;
  virtual agency::ControlResponse HandleStatus(const agency::StatusRequest& request) = 0;
  virtual agency::ControlResponse HandleStop(const agency::StopRequest& request) = 0;
  virtual Result<> Initialize(const utils::ContextPtr& ctx, std::shared_ptr<Service> service) = 0;
};

}  // namespace base
