#include "control/rpc/client.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "control/logger/logger.h"
#include "control/rpc/decode.h"
#include "control/rpc/response.h"

namespace rpc {

namespace {

constexpr const char* kReceiveControlCommand = "/agency.AgentControl/ReceiveControlCommand";
constexpr int kCommunicationSlots = 3;

std::string Flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

utils::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return utils::Error("EOF", grpc::StatusCode::UNKNOWN);
  return utils::Error(status.error_message(), status.error_code());
}

// The command stream of one connection. Commands are read as raw bytes so that the controller
// decodes them by its own rules; answers are written as ordinary messages.
struct grpcClient::Stream {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<agency::ControlResponse, grpc::ByteBuffer>> rw;
  // Declared after the context: it is dropped first, so no cancel can reach a dead context.
  utils::Subscription cancel_on_done;
};

grpcClient::grpcClient(Metadata identity, base::MainControl* control,
                       std::shared_ptr<grpc::Channel> connection)
    : identity_(std::move(identity)),
      control_(control),
      connection_(std::move(connection)),
      stub_(agency::AgentControl::NewStub(connection_)) {}

grpcClient::~grpcClient() {
  if (stream_) stream_->context.TryCancel();
  Join();
}

std::shared_ptr<grpcClient> newGrpcClient(Metadata identity, base::MainControl& control,
                                          std::shared_ptr<grpc::Channel> connection) {
  return std::make_shared<grpcClient>(std::move(identity), &control, std::move(connection));
}

void grpcClient::ctx(grpc::ClientContext& call) const {
  for (const auto& [key, value] : identity_) call.AddMetadata(key, value);
  call.set_wait_for_ready(false);
}

utils::ContextPtr grpcClient::grpcCtx() const {
  std::lock_guard lock(mu_);
  return grpcCtx_;
}

std::shared_ptr<StatusQueue> grpcClient::communicationErrors() const {
  std::lock_guard lock(mu_);
  return communicationErrors_;
}

void grpcClient::PushStatus(const std::shared_ptr<StatusQueue>& queue, utils::Error status) {
  // Only the first status is ever read; a full queue means this one would not be.
  if (queue) queue->TryPush(std::move(status));
}

utils::Result<> grpcClient::initialize(const utils::ContextPtr& grpcContext,
                                       std::shared_ptr<ErrorQueue> runtimeErrors) {
  auto errors = std::make_shared<StatusQueue>(kCommunicationSlots);
  {
    std::lock_guard lock(mu_);
    if (communicationErrors_) communicationErrors_->Close();
    communicationErrors_ = errors;
    grpcCtx_ = grpcContext;
  }
  if (task_.joinable()) {
    // A client serves one connection; a second initialize first retires the earlier stream.
    if (stream_) stream_->context.TryCancel();
    task_.join();
  }
  if (auto err = grpcContext->Err()) {
    return utils::Fail(utils::Error(err->Message(), grpc::StatusCode::CANCELLED));
  }

  stream_ = std::make_unique<Stream>();
  ctx(stream_->context);
  grpc::internal::RpcMethod method(kReceiveControlCommand,
                                   grpc::internal::RpcMethod::BIDI_STREAMING, connection_);
  stream_->rw.reset(
      grpc::internal::ClientReaderWriterFactory<agency::ControlResponse, grpc::ByteBuffer>::Create(
          connection_.get(), method, &stream_->context));
  Stream* stream = stream_.get();
  stream_->cancel_on_done = grpcContext->OnDone([stream] { stream->context.TryCancel(); });

  task_ = std::jthread([this, stream, runtimeErrors = std::move(runtimeErrors)] {
    handleStream(*stream, runtimeErrors);
  });

  auto status = errors->Pop(grpcContext);
  if (status && status->Code() != grpc::StatusCode::OK) return utils::Fail(*status);
  return {};
}

void grpcClient::Join() {
  if (task_.joinable()) task_.join();
}

void grpcClient::handleStream(Stream& stream, std::shared_ptr<ErrorQueue> runtimeErrors) {
  logger::Logger().Debug("Controller stream handler started");
  utils::ContextPtr context = grpcCtx();
  auto errors = communicationErrors();
  auto fail = [&](utils::Error status) {
    PushStatus(errors, std::move(status));
  };
  while (!context->Done()) {
    grpc::ByteBuffer raw;
    if (!stream.rw->Read(&raw)) {
      utils::Error err = StatusError(stream.rw->Finish());
      logger::Logger().Info(err.Message());
      fail(std::move(err));
      return;
    }
    auto command = DecodeControlCommand(Flatten(raw));
    if (!command) {
      // The call is over for us: a command we cannot read fails the connection.
      logger::Logger().Info(command.error().Message());
      stream.context.TryCancel();
      (void)stream.rw->Finish();
      fail(utils::Error(command.error().Message(), grpc::StatusCode::INTERNAL));
      return;
    }
    agency::ControlResponse response = handleCommand(*command);
    if (auto err = ExtractError(response)) {
      // Waits while the watcher has not taken the previous error, but not past the connection.
      runtimeErrors->Push(context, *err);
    }
    if (!stream.rw->Write(response)) {
      fail(StatusError(stream.rw->Finish()));
      return;
    }
  }
  logger::Logger().Debug("Controller stream handler canceled");
  stream.context.TryCancel();
  (void)stream.rw->Finish();
}

agency::ControlResponse grpcClient::handleCommand(const agency::ControlCommand& command) {
  switch (command.command_case()) {
    case agency::ControlCommand::kInstall: return control_->HandleInstall(command.install());
    case agency::ControlCommand::kStart: return control_->HandleStart(command.start());
    case agency::ControlCommand::kStatus: return control_->HandleStatus(command.status());
    case agency::ControlCommand::kLogs: return control_->HandleLogs(command.logs());
    case agency::ControlCommand::kStop: return control_->HandleStop(command.stop());
    case agency::ControlCommand::kDelete: return control_->HandleDelete(command.delete_());
    case agency::ControlCommand::COMMAND_NOT_SET: break;
  }
  // An empty command, or a kind newer than this controller: there is no member to name.
  constexpr const char* kAbsent = "<nil>";
  logger::Logger().Error("Command type not supported", "type", kAbsent);
  return NewResponse(0, agency::UNKNOWN, fmt::format("command type not supported: {}", kAbsent));
}

}  // namespace rpc
