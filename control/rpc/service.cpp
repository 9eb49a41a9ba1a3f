/*
 * Queues agent state reports for a capped pool of reporter threads and sends agent logs as one
 * client stream, each operation using the client it took from the service once. SendAgentState
 * builds a token bound to the connection's context, queues a Job and either starts a reporter or
 * wakes an idle one. Each reporter pops jobs and runs Report, which completes the token once with
 * the Ack or an error. Failures that mean the connection is gone also go to grpcClient::PushStatus
 * with the client's communicationErrors(). The destructor stops and joins the reporters, then
 * cancels every job still queued.
 */
#include "control/rpc/service.h"

#include <grpcpp/support/status.h>

#include "control/utils/bytes.h"

namespace rpc {

namespace {

// Piece size passed to SplitBytes; each piece becomes one logs message.
constexpr std::size_t kLogsChunk = 512;

// What a report over no live connection fails with: the same as a call on an ended one.
utils::Error Canceled(const utils::ContextPtr& ctx) {
  // A null context, or one without an error, falls back to the generic canceled message; the
  // status code is CANCELLED either way.
  auto err = ctx ? ctx->Err() : std::nullopt;
  return utils::Error(err ? err->Message() : utils::ErrCanceled.Message(),
                      grpc::StatusCode::CANCELLED);
}

}  // namespace

service::~service() {
  std::vector<std::jthread> reporters;
  std::deque<Job> left;
  {
    // Reporters and queued jobs are taken out under the lock so the threads are joined without
    // holding mu_, which they need in order to leave their loops.
    std::lock_guard lock(mu_);
    reporters.swap(reporters_);
    left.swap(jobs_);
  }
  for (auto& r : reporters) r.request_stop();
  work_.notify_all();
  reporters.clear();  // joins; each finishes the call it is in, bounded by its connection
  // Jobs no reporter picked up still hold tokens someone may wait on; completing them here ends
  // those waits with a cancel instead of a timeout.
  for (auto& job : left) job.tok->done(nullptr, Canceled(nullptr));
}

void service::SetClient(std::shared_ptr<grpcClient> c) {
  std::lock_guard lock(client_mu_);
  client = std::move(c);
}

std::shared_ptr<grpcClient> service::Client() const {
  std::lock_guard lock(client_mu_);
  return client;
}

std::shared_ptr<base::WaitToken> service::SendAgentState(const agency::ControlResponse& update) {
  auto c = Client();
  auto tok = NewToken(c ? c->grpcCtx() : nullptr);
  std::lock_guard lock(mu_);
  jobs_.push_back(Job{std::move(c), update, tok});
  // A new thread starts only when no reporter is waiting and fewer than kMaxReporters exist;
  // otherwise one waiting reporter is woken, or the job stays queued until a busy one loops back.
  if (idle_ == 0 && reporters_.size() < kMaxReporters) {
    reporters_.emplace_back([this](std::stop_token stop) { Reporter(stop); });
  } else {
    work_.notify_one();
  }
  return tok;
}

void service::Reporter(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    // idle_ counts only threads inside this wait; the wait returns false when a stop was requested
    // and the queue is empty.
    bool have = work_.wait(lock, stop, [&] { return !jobs_.empty(); });
    --idle_;
    if (!have) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Report(job.client, job.update, *job.tok);
    // Dropping the job before relocking releases its client and token while the thread sits idle.
    job = Job{};
    lock.lock();
  }
}

void service::Report(const std::shared_ptr<grpcClient>& c, const agency::ControlResponse& update,
                     token& tok) {
  if (!c) {
    tok.done(nullptr, Canceled(nullptr));
    return;
  }
  auto connection = c->grpcCtx();
  auto errors = c->communicationErrors();
  if (!connection || connection->Done()) {
    utils::Error err = Canceled(connection);
    tok.done(nullptr, err);
    grpcClient::PushStatus(errors, err);
    return;
  }
  grpc::ClientContext call;
  c->ctx(call);
  api::Ack ack;
  grpc::Status status;
  {
    // The returned handle lives only for the blocking call, so an ending connection cancels
    // exactly this call.
    auto cancel = connection->OnDone([&call] { call.TryCancel(); });
    status = c->AgentControlClient().SendAgentState(&call, update, &ack);
  }
  if (status.ok()) {
    tok.done(&ack, std::nullopt);
    return;
  }
  utils::Error err = StatusError(status);
  tok.done(nullptr, err);
  grpcClient::PushStatus(errors, err);
}

utils::Result<api::Ack> service::SendAgentLogs(const std::string& controllerId,
                                               std::uint64_t agentId,
                                               const base::ReadBuffer& stdout_buf,
                                               const base::ReadBuffer& stderr_buf) {
  std::string payload;
  if (stdout_buf.Unread().empty() && stderr_buf.Unread().empty()) {
    payload = kNoLogsNotice;
  } else {
    payload.reserve(stdout_buf.Unread().size() + stderr_buf.Unread().size());
    payload.append(stdout_buf.Unread());
    payload.append(stderr_buf.Unread());
  }

  auto c = Client();
  if (!c) return utils::Fail(Canceled(nullptr));
  auto connection = c->grpcCtx();
  auto errors = c->communicationErrors();
  if (!connection || connection->Done()) {
    utils::Error err = Canceled(connection);
    grpcClient::PushStatus(errors, err);
    return utils::Fail(err);
  }

  grpc::ClientContext call;
  // Only the logs' own pairs travel here, not the controller's identity.
  call.AddMetadata("logslen", std::to_string(payload.size()));
  call.AddMetadata("agentid", std::to_string(agentId));
  call.AddMetadata("controllerid", controllerId);
  // The call fails at once instead of waiting when the channel is not ready.
  call.set_wait_for_ready(false);
  auto cancel = connection->OnDone([&call] { call.TryCancel(); });

  api::Ack ack;
  auto writer = c->AgentControlClient().SendAgentLogs(&call, &ack);
  auto chunks = utils::SplitBytes(payload, kLogsChunk);
  agency::Logs msg;
  msg.set_agentid(agentId);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A connection that ends mid-stream stops the sending; Finish below then reports the call's
    // status.
    if (connection->Done()) break;
    msg.set_content(std::string(chunks[i]));
    msg.set_length(static_cast<std::int64_t>(chunks[i].size()));
    bool last = i + 1 == chunks.size();
    // Buffered writes coalesce the small messages; the last one flushes and half-closes.
    bool sent = last ? writer->Write(msg, grpc::WriteOptions().set_last_message())
                     : writer->Write(msg, grpc::WriteOptions().set_buffer_hint());
    if (!sent) {
      utils::Error err = StatusError(writer->Finish());
      // Nothing got through: the stream could not be opened, which gives the connection up.
      if (i == 0) grpcClient::PushStatus(errors, err);
      return utils::Fail(err);
    }
  }
  grpc::Status status = writer->Finish();
  if (!status.ok()) return utils::Fail(StatusError(status));
  return ack;
}

}  // namespace rpc
