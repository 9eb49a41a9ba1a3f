#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "agency/agency.grpc.pb.h"
#include "agency/agency.pb.h"
#include "control/base/api.h"
#include "control/utils/context.h"
#include "control/utils/error.h"
#include "control/utils/queue.h"

namespace rpc {

// Call metadata as ordered key/value pairs; keys are lower case, as gRPC requires.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Queue of failure statuses: utils::Error carrying the gRPC code (0 for OK).
using StatusQueue = utils::Queue<utils::Error>;
using ErrorQueue = utils::Queue<utils::Error>;

// An Error carrying the status of a finished call; a normal end of a stream that should have
// gone on is the end-of-stream failure "EOF" with code UNKNOWN.
utils::Error StatusError(const grpc::Status& status);

// One connection's command stream: receives commands, hands them to the controller one at a
// time and sends each answer before taking the next. Collects the failure statuses of the
// connection's calls so that the supervisor learns when to give the connection up.
// Thread-safe for the reporting operations; initialize and Join are for the supervisor.
class grpcClient {
 public:
  grpcClient(Metadata identity, base::MainControl* control,
             std::shared_ptr<grpc::Channel> connection);
  // Cancels the command stream if it still runs and waits for its task.
  ~grpcClient();
  grpcClient(const grpcClient&) = delete;
  grpcClient& operator=(const grpcClient&) = delete;

  // Opens the command stream bound to `grpcContext` and serves it from a task of its own until
  // the connection's first failure status (returned as an error carrying its code) or the end
  // of `grpcContext` (no error). Handler failures go to `runtimeErrors`.
  [[nodiscard]] utils::Result<> initialize(const utils::ContextPtr& grpcContext,
                                           std::shared_ptr<ErrorQueue> runtimeErrors);
  // Waits for the command-stream task; it ends once the connection's context has ended.
  void Join();

  agency::ControlResponse handleCommand(const agency::ControlCommand& command);

  // What the reporting service uses: the connection's context (nothing before initialize),
  // the identity metadata on a call's context, the status queue and the generated stub.
  utils::ContextPtr grpcCtx() const;
  void ctx(grpc::ClientContext& call) const;
  std::shared_ptr<StatusQueue> communicationErrors() const;
  agency::AgentControl::Stub& AgentControlClient() { return *stub_; }
  // Pushes a failure status without ever blocking; dropped when the three slots are taken.
  static void PushStatus(const std::shared_ptr<StatusQueue>& queue, utils::Error status);

 private:
  struct Stream;
  void handleStream(Stream& stream, std::shared_ptr<ErrorQueue> runtimeErrors);

  const Metadata identity_;
  base::MainControl* const control_;
  std::shared_ptr<grpc::Channel> connection_;
  std::unique_ptr<agency::AgentControl::Stub> stub_;

  mutable std::mutex mu_;
  std::shared_ptr<StatusQueue> communicationErrors_;  // guarded by mu_
  utils::ContextPtr grpcCtx_;                         // guarded by mu_
  std::unique_ptr<Stream> stream_;                    // set before the task starts
  std::jthread task_;
};

std::shared_ptr<grpcClient> newGrpcClient(Metadata identity, base::MainControl& control,
                                          std::shared_ptr<grpc::Channel> connection);

}  // namespace rpc
