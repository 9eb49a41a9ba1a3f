// The Agency connection against bare gRPC, measured in the same run:
//  (a) a `status` command's round trip through the real command stream (test Agency ->
//      grpcClient -> MainControl::HandleStatus -> answer) against a ping-pong of the same two
//      messages on a plain bidirectional stream to a synchronous server;
//  (b) SendAgentLogs of 2,000,000 bytes (512-byte Logs messages) until its Ack arrives against
//      a plain client stream carrying the same bytes in 64 KiB Logs messages to the same server,
//      once into the test Agency and once into a synchronous server that only counts. A plain
//      stream of 512-byte messages is measured too: the wire keeps one message per 512 bytes,
//      and that stream is the floor for it.
// Rounds alternate between the two sides so that load from elsewhere hits both alike; the
// medians are compared. Prints both times and the ratio with its goal.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agency/agency.grpc.pb.h"
#include "agency/agency.pb.h"
#include "control/base/api.h"
#include "control/rpc/client.h"
#include "control/rpc/service.h"
#include "control/utils/context.h"
#include "tools/agency/agency.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what.c_str());
  std::exit(1);
}

// Answers every status at once; the other commands are not sent here.
class StatusOnly : public base::MainControl {
 public:
  utils::Result<> Close() override { return {}; }
  utils::Result<> Initialize(const utils::ContextPtr&, std::shared_ptr<base::Service>) override {
    return {};
  }
  agency::ControlResponse HandleDelete(const agency::DeleteRequest&) override { return {}; }
  agency::ControlResponse HandleInstall(const agency::InstallRequest&) override { return {}; }
  agency::ControlResponse HandleLogs(const agency::LogsRequest&) override { return {}; }
  agency::ControlResponse HandleStart(const agency::StartRequest&) override { return {}; }
  agency::ControlResponse HandleStatus(const agency::StatusRequest& r) override {
    agency::ControlResponse out;
    out.set_agentid(r.agentid());
    out.set_state(agency::STARTED);
    out.set_timestamp(1'700'000'000'000);
    return out;
  }
  agency::ControlResponse HandleStop(const agency::StopRequest&) override { return {}; }
};

// The bare peer: answers each response on the stream with the same command, and swallows logs.
class BarePeer final : public agency::AgentControl::Service {
 public:
  explicit BarePeer(agency::ControlCommand command) : command_(std::move(command)) {}
  grpc::Status ReceiveControlCommand(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<agency::ControlCommand, agency::ControlResponse>* stream) override {
    agency::ControlResponse r;
    while (stream->Read(&r)) {
      if (!stream->Write(command_)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status SendAgentLogs(grpc::ServerContext*, grpc::ServerReader<agency::Logs>* reader,
                             api::Ack* ack) override {
    agency::Logs msg;
    std::size_t messages = 0, bytes = 0;
    while (reader->Read(&msg)) {
      ++messages;
      bytes += msg.content().size();
    }
    last_messages_ = messages;
    last_bytes_ = bytes;
    ack->set_status(api::SUCCESS);
    return grpc::Status::OK;
  }
  // What the last finished logs stream carried.
  std::size_t LastMessages() const { return last_messages_; }
  std::size_t LastBytes() const { return last_bytes_; }

 private:
  const agency::ControlCommand command_;
  std::atomic<std::size_t> last_messages_{0};
  std::atomic<std::size_t> last_bytes_{0};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kWait))
    Die("cannot connect to " + address);
  return channel;
}

agency::ControlCommand StatusCommand() {
  agency::ControlCommand c;
  c.mutable_status()->set_agentid(7);
  return c;
}

// A controller connection: a grpcClient serving its command stream from a task of its own,
// and the reporting service over it. Ends the stream when it goes.
class Connection {
 public:
  Connection(StatusOnly& control, const std::string& address)
      : client_(rpc::newGrpcClient({{"id", "bench"}}, control, Channel(address))) {
    auto [conn, cancel] = utils::Context::WithCancel(utils::Context::Background());
    cancel_ = cancel;
    serve_ = std::jthread([this, conn = conn] {
      (void)client_->initialize(conn, std::make_shared<rpc::ErrorQueue>(3));
    });
    reporting_.SetClient(client_);
  }
  ~Connection() {
    reporting_.SetClient(nullptr);
    cancel_();
    serve_.join();
    client_->Join();
  }
  rpc::service& Reporting() { return reporting_; }

 private:
  std::shared_ptr<rpc::grpcClient> client_;
  utils::CancelFunc cancel_;
  rpc::service reporting_;
  std::jthread serve_;
};

// Status round trips on each side, alternating rounds.
void RoundTrips(agency_tool::Agency& agency, const std::string& bare_address) {
  constexpr int kTrips = 2000;
  constexpr int kRounds = 7;

  StatusOnly control;
  Connection connection(control, agency.Address());
  auto stream = agency.NextStream(kWait);
  if (!stream) Die("the controller opened no command stream");

  const agency::ControlCommand command = StatusCommand();
  // The controller's real answer is the message the bare side sends.
  stream->Send(command);
  auto first = stream->NextResponse(kWait);
  if (!first) Die("no answer to status");
  const agency::ControlResponse answer = *first;

  auto bare_stub = agency::AgentControl::NewStub(Channel(bare_address));
  grpc::ClientContext bare_ctx;
  auto bare = bare_stub->ReceiveControlCommand(&bare_ctx);

  auto real_round = [&] {
    auto start = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
      stream->Send(command);
      if (!stream->NextResponse(kWait)) Die("status went unanswered");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTrips;
  };
  auto bare_round = [&] {
    agency::ControlCommand got;
    auto start = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
      if (!bare->Write(answer) || !bare->Read(&got)) Die("bare ping-pong broke");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTrips;
  };

  real_round();  // warm both paths
  bare_round();
  std::vector<double> real, plain;
  for (int r = 0; r < kRounds; ++r) {
    real.push_back(real_round());
    plain.push_back(bare_round());
  }
  double rm = Median(real), bm = Median(plain);
  std::printf("status round trip (%d trips x %d rounds, command %zu B, answer %zu B)\n", kTrips,
              kRounds, command.ByteSizeLong(), answer.ByteSizeLong());
  std::printf("  command stream (test Agency) : %8.1f us/trip\n", rm);
  std::printf("  bare ping-pong (sync server) : %8.1f us/trip\n", bm);
  std::printf("  ratio                        : %8.2fx (goal <= 1.3x)\n\n", rm / bm);

  bare->WritesDone();
  (void)bare->Finish();
}

constexpr std::size_t kLogBytes = 2'000'000;
constexpr std::size_t kLogChunk = 512;

// SendAgentLogs against a bare stream of 64 KiB messages, both to the server at `address`;
// `received` takes what the server got of one stream (messages) and checks it.
void Logs(const std::string& label, const std::string& address,
          const std::function<std::size_t()>& received) {
  constexpr std::size_t kBareChunk = 64 * 1024;
  constexpr int kRounds = 9;

  StatusOnly control;
  Connection connection(control, address);

  base::ReadBuffer out;
  out.data.assign(kLogBytes, 'x');
  for (std::size_t i = 0; i < kLogBytes; i += 97) out.data[i] = '\n';
  const base::ReadBuffer err;

  auto bare_stub = agency::AgentControl::NewStub(Channel(address));

  auto real_once = [&] {
    auto start = Clock::now();
    auto ack = connection.Reporting().SendAgentLogs("bench", 7, out, err);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ack) Die("SendAgentLogs: " + ack.error().Message());
    if (received() != (kLogBytes + kLogChunk - 1) / kLogChunk) Die("logs arrived wrong");
    return ms;
  };
  // A plain client stream of `chunk`-byte messages; buffered writes but for the last one.
  auto bare_once = [&](std::size_t chunk) {
    auto start = Clock::now();
    grpc::ClientContext ctx;
    api::Ack ack;
    auto writer = bare_stub->SendAgentLogs(&ctx, &ack);
    agency::Logs msg;
    msg.set_agentid(7);
    std::string_view all = out.data;
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      auto piece = all.substr(at, chunk);
      msg.set_content(std::string(piece));
      msg.set_length(static_cast<std::int64_t>(piece.size()));
      bool last = at + chunk >= all.size();
      auto options =
          last ? grpc::WriteOptions().set_last_message() : grpc::WriteOptions().set_buffer_hint();
      if (!writer->Write(msg, options)) Die("bare logs stream broke");
    }
    grpc::Status status = writer->Finish();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!status.ok()) Die("bare logs stream: " + status.error_message());
    if (received() != (kLogBytes + chunk - 1) / chunk) Die("bare logs arrived wrong");
    return ms;
  };

  real_once();
  bare_once(kBareChunk);
  bare_once(kLogChunk);
  std::vector<double> real, plain, small;
  for (int r = 0; r < kRounds; ++r) {
    real.push_back(real_once());
    plain.push_back(bare_once(kBareChunk));
    small.push_back(bare_once(kLogChunk));
  }
  double rm = Median(real), bm = Median(plain), sm = Median(small);
  std::printf("logs of %zu bytes until the Ack, %s (%d rounds)\n", kLogBytes, label.c_str(),
              kRounds);
  std::printf("  SendAgentLogs, 512 B messages : %8.2f ms\n", rm);
  std::printf("  bare stream, 64 KiB messages  : %8.2f ms\n", bm);
  std::printf("  bare stream, 512 B messages   : %8.2f ms  (the floor for 512 B messages)\n", sm);
  std::printf("  ratio to 64 KiB               : %8.2fx (goal <= 1.5x)\n", rm / bm);
  std::printf("  ratio to bare 512 B           : %8.2fx\n\n", rm / sm);
}

}  // namespace

int main() {
  auto started = agency_tool::Agency::Start();
  if (!started) Die("test Agency: " + started.error().Message());
  auto& agency = **started;

  BarePeer peer(StatusCommand());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&peer);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) Die("cannot start the bare server");
  const std::string bare_address = "127.0.0.1:" + std::to_string(port);

  RoundTrips(agency, bare_address);
  // The test Agency reads every message through its completion queue, as a real peer would.
  Logs("into the test Agency", agency.Address(), [&] {
    auto call = agency.NextLogs(kWait);
    return call ? call->chunks.size() : 0;
  });
  // A synchronous server that only counts: the client side's own cost.
  Logs("into a counting sync server", bare_address, [&] { return peer.LastMessages(); });

  server->Shutdown();
  return 0;
}
