#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agency/agency.pb.h"
#include "control/base/api.h"
#include "control/binaries.h"
#include "control/process.h"
#include "control/setup/defaults.h"
#include "control/utils/context.h"
#include "control/utils/error.h"

namespace control {

// Returned by Stop when the process outlived the kill time-out.
inline const utils::Error ErrProcessTimeout{"agent process timeout"};
// Returned by Start when the agent's process is still running: one agent never has two.
inline const utils::Error ErrAgentRunning{"agent is already running"};

// One installed agent and the process of its current or last launch. Thread-safe. Every state
// change it makes is reported through the Service without waiting for the acknowledgement.
// Start and Stop block (Stop for at most the kill time-out); the others answer at once.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // Deletes the configuration file, if one was written; the deletion's error otherwise.
  [[nodiscard]] virtual utils::Result<> Dispose() = 0;
  virtual std::uint64_t Id() const = 0;
  // A process was launched and its end has not been recorded yet.
  virtual bool IsRunning() const = 0;
  virtual std::string LaunchedAt() const = 0;
  // Sends copies of both output buffers to the Agency; the transport error or a refusal's text.
  [[nodiscard]] virtual utils::Result<> Logs() = 0;
  // Writes the configuration file when it changed and launches the process under a child of
  // `ctx`: cancelling `ctx` kills it. A failure is recorded and reported as STARTUP_FAILED.
  [[nodiscard]] virtual utils::Result<> Start(const utils::ContextPtr& ctx,
                                              const std::string& configuration) = 0;
  virtual agency::AgentState State() const = 0;
  // Kills a running process at once and waits for its end; ErrProcessTimeout when it outlives
  // the kill time-out. While it waits the state reads STOPPING.
  [[nodiscard]] virtual utils::Result<> Stop() = 0;
  virtual std::string TerminatedAt() const = 0;
};

// What tests change so that a process can survive its kill without a long wait.
struct AgentOptions {
  std::chrono::nanoseconds kill_timeout = setup::KillTimeout;
  int kill_signal = SIGKILL;
};

// A record in state INSTALLED. Its processes are launched through `launcher` and live no longer
// than the reactor behind it.
[[nodiscard]] std::shared_ptr<AgentProcess> NewAgent(std::string controller_id, std::uint64_t id,
                                                     std::shared_ptr<Binaries> executable,
                                                     std::shared_ptr<base::Service> sender,
                                                     std::shared_ptr<ProcessLauncher> launcher,
                                                     AgentOptions options = {});

// An empty record, used only as a type sample for the agent registry.
[[nodiscard]] std::shared_ptr<AgentProcess> AgentProcessModel();

// The name of an agent's configuration file inside its package root.
[[nodiscard]] std::string ConfigFileName(std::uint64_t id);

// Local time as "02 Jan 06 15:04 MST": day, month, two-digit year, time, zone abbreviation.
[[nodiscard]] std::string FormatAgentTime(std::chrono::system_clock::time_point t);

// The state and reason reported for a process that ended by itself. A process killed by a
// signal has no exit code here; it counts as died, as a killed process does elsewhere.
[[nodiscard]] std::pair<agency::AgentState, std::string> ClassifyExit(
    const utils::Result<ExitStatus>& status);

}  // namespace control
