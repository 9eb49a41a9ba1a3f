#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "agency/agency.pb.h"
#include "common.pb.h"
#include "control/utils/error.h"

namespace agency_tool {

// Request metadata of one call as the server received it (gRPC hands it over sorted by key).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The value of `key` in `md`, if present.
std::optional<std::string> Find(const Metadata& md, const std::string& key);

// How the Agency answers a state report or a logs stream.
struct Answer {
  grpc::Status status;  // not OK: the call ends with this status and no Ack
  api::Ack ack;         // sent when `status` is OK
  bool hold = false;    // state reports only: keep the call open until ReleaseHeld

  static Answer Ack(api::ResponseStatus status = api::SUCCESS, std::string msg = "");
  static Answer Status(grpc::StatusCode code, std::string message);
  static Answer Hold();
};

struct StateReport {
  agency::ControlResponse update;
  Metadata metadata;
};

struct LogsCall {
  std::vector<agency::Logs> chunks;
  Metadata metadata;
  std::string Content() const;
};

// One ReceiveControlCommand call from a controller. Thread-safe; the handle stays valid after
// the call or the Agency has ended (operations on an ended call do nothing).
class CommandStream {
 public:
  struct State;
  explicit CommandStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const Metadata& metadata() const;
  // Queues a command (or bytes that need not decode as one); writes keep their order.
  void Send(const agency::ControlCommand& command);
  void SendRaw(std::string bytes);
  // The next response the controller sent, in order; nothing when `timeout` passed first or
  // the call is over and every response was taken.
  std::optional<agency::ControlResponse> NextResponse(std::chrono::nanoseconds timeout);
  // Ends the call with `status` once the queued commands are written.
  void End(grpc::Status status);
  // Waits until the call is over (ended by us, cancelled by the controller or broken); true
  // when it is.
  bool WaitDone(std::chrono::nanoseconds timeout);
  bool Done() const;

 private:
  std::shared_ptr<State> state_;
};

// A small Agency: serves agency.AgentControl on a loopback port for tests and local runs.
// Everything it receives is recorded and handed out in arrival order. All operations are
// thread-safe; the destructor shuts the server down and cancels calls still open.
struct AgencyOptions {
  std::string address = "127.0.0.1:0";
};

class Agency {
 public:
  using Options = AgencyOptions;

  [[nodiscard]] static utils::Result<std::unique_ptr<Agency>> Start(Options options = Options());
  ~Agency();

  // host:port actually bound.
  std::string Address() const;

  // The next command stream a controller opened.
  std::shared_ptr<CommandStream> NextStream(std::chrono::nanoseconds timeout);
  // The next state report (SendAgentState), recorded before it is answered.
  std::optional<StateReport> NextStateReport(std::chrono::nanoseconds timeout);
  // The next finished logs stream (SendAgentLogs), recorded before it is answered.
  std::optional<LogsCall> NextLogs(std::chrono::nanoseconds timeout);

  // How later calls are answered (default: an Ack with SUCCESS).
  void SetStateAnswer(Answer answer);
  void SetLogsAnswer(Answer answer);
  // Answers every state report held so far.
  void ReleaseHeld(Answer answer);

  class Impl;

 private:
  explicit Agency(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agency_tool
