#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/base/api.h"
#include "control/rpc/client.h"
#include "control/rpc/token.h"

namespace rpc {

// The 79-byte text sent when an agent has no output yet.
inline constexpr std::string_view kNoLogsNotice =
    "There are not logs available for this agent yet. Please, start the agent first.";

// Carries state reports and logs to the Agency over the current connection's client. The
// client is replaced as connections come and go; every operation takes it once and uses that
// one throughout. State reports run on a small pool of reporting threads owned by the service
// (joined by its destructor), so a burst of reports costs a bounded number of threads; each
// report call is bounded by its connection's context. Thread-safe.
class service : public base::Service {
 public:
  // Reporting threads; more reports than this wait for a free one.
  static constexpr std::size_t kMaxReporters = 8;

  service() = default;
  ~service() override;

  void SetClient(std::shared_ptr<grpcClient> client);
  std::shared_ptr<grpcClient> Client() const;

  utils::Result<api::Ack> SendAgentLogs(const std::string& controllerId, std::uint64_t agentId,
                                        const base::ReadBuffer& stdout_buf,
                                        const base::ReadBuffer& stderr_buf) override;
  std::shared_ptr<base::WaitToken> SendAgentState(const agency::ControlResponse& update) override;

 private:
  void Report(const std::shared_ptr<grpcClient>& client, const agency::ControlResponse& update,
              token& tok);
  void Reporter(std::stop_token stop);

  mutable std::mutex client_mu_;
  std::shared_ptr<grpcClient> client;  // guarded by client_mu_

  std::mutex mu_;
  std::condition_variable_any work_;
  struct Job {
    std::shared_ptr<grpcClient> client;
    agency::ControlResponse update;
    std::shared_ptr<token> tok;
  };
  std::deque<Job> jobs_;                    // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  std::vector<std::jthread> reporters_;     // guarded by mu_; joined by the destructor
};

}  // namespace rpc
