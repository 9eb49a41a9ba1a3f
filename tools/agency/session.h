#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/utils/error.h"
#include "tools/agency/agency.h"
#include "tools/agency/printer.h"
#include "tools/agency/script.h"

namespace agency_tool {

// The local Agency at work: serves the controller, prints everything that arrives as it
// arrives (three watcher threads), and runs script steps one at a time. Run is called from one
// thread; the watchers stop and join before the Agency shuts down.
class Session {
 public:
  [[nodiscard]] static utils::Result<std::unique_ptr<Session>> Start(AgencyOptions options,
                                                                     Printer& printer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string Address() const { return agency_->Address(); }

  // Runs one step. Relative file names are taken from `base_dir`. False after quit; an error
  // when a file cannot be read, no controller is connected in time, or a wait times out.
  [[nodiscard]] utils::Result<bool> Run(const Step& step, const std::string& base_dir);

 private:
  struct Event {
    std::uint64_t seq;
    std::uint64_t id;
    agency::AgentState state;  // UNKNOWN for a logs stream
    bool logs;
  };

  Session(std::unique_ptr<Agency> agency, Printer& printer);
  void Record(std::uint64_t id, agency::AgentState state, bool logs);
  [[nodiscard]] utils::Result<std::shared_ptr<CommandStream>> Stream();
  [[nodiscard]] utils::Result<void> Send(const agency::ControlCommand& command, std::uint64_t id);
  [[nodiscard]] utils::Result<void> WaitFor(std::uint64_t id, bool logs, agency::AgentState state,
                                            std::chrono::milliseconds timeout);
  void WatchStreams(std::stop_token stop);
  void WatchReports(std::stop_token stop);
  void WatchLogs(std::stop_token stop);

  std::unique_ptr<Agency> agency_;
  Printer& printer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;                     // guarded by mu_
  std::uint64_t next_seq_ = 0;                    // guarded by mu_
  std::map<std::uint64_t, std::uint64_t> marks_;  // guarded by mu_: id -> seq at last command
  std::shared_ptr<CommandStream> current_;        // guarded by mu_
  bool ended_by_us_ = false;                      // guarded by mu_
  std::vector<std::jthread> watchers_;
};

}  // namespace agency_tool
