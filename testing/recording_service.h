#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/base/api.h"

namespace fixtures {

// A reporting service that records every state report and logs call and acknowledges them; tests
// wait on its condition instead of sleeping.
class RecordingService : public base::Service {
 public:
  static constexpr auto kPatience = std::chrono::seconds(30);

  struct LogsCall {
    std::string controller_id;
    std::uint64_t agent_id;
    std::string out;
    std::string err;
  };

  utils::Result<api::Ack> SendAgentLogs(const std::string& controller_id, std::uint64_t agent_id,
                                        const base::ReadBuffer& stdout_buf,
                                        const base::ReadBuffer& stderr_buf) override {
    {
      std::lock_guard lock(mu_);
      logs_.push_back({controller_id, agent_id, std::string(stdout_buf.Unread()),
                       std::string(stderr_buf.Unread())});
    }
    cv_.notify_all();
    std::lock_guard lock(mu_);
    return logs_answer_;
  }

  std::shared_ptr<base::WaitToken> SendAgentState(const agency::ControlResponse& update) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(update);
    }
    cv_.notify_all();
    return std::make_shared<AckToken>();
  }

  // Waits until `count` reports of `state` for `id` were made; true when they were.
  bool WaitFor(std::uint64_t id, agency::AgentState state, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return CountLocked(id, state) >= count; });
  }

  // Waits until `count` logs calls were made; true when they were.
  bool WaitForLogs(std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return logs_.size() >= count; });
  }

  std::vector<agency::ControlResponse> Reports(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::vector<agency::ControlResponse> out;
    for (const auto& r : reports_) {
      if (r.agentid() == id) out.push_back(r);
    }
    return out;
  }

  std::vector<LogsCall> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  void AnswerLogs(utils::Result<api::Ack> answer) {
    std::lock_guard lock(mu_);
    logs_answer_ = std::move(answer);
  }

 private:
  class AckToken : public base::WaitToken {
   public:
    api::Ack Wait(std::chrono::nanoseconds) override {
      api::Ack ack;
      ack.set_status(api::SUCCESS);
      return ack;
    }
  };

  std::size_t CountLocked(std::uint64_t id, agency::AgentState state) {
    std::size_t n = 0;
    for (const auto& r : reports_) n += r.agentid() == id && r.state() == state;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<agency::ControlResponse> reports_;  // guarded by mu_
  std::vector<LogsCall> logs_;                    // guarded by mu_
  utils::Result<api::Ack> logs_answer_ = [] {     // guarded by mu_
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    return ack;
  }();
};

}  // namespace fixtures
