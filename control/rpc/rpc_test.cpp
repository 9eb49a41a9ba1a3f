/*
 * Tests the controller's connection supervisor end to end against the test Agency on a loopback
 * port. LogCapture collects every log line, and FakeControl records each call the supervisor makes
 * into the controller. RunnerTest starts the Agency and runs the client's Run on a thread,
 * recording back-off waits and re-dial pauses instead of sleeping them. TearDown cancels the root
 * context, joins that thread and disables the logger, in that order. Tests drive the Agency side
 * and assert on the responses, recorded events and log text. The signal test starts this same
 * binary as a child process to exercise real signal handling.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include "control/logger/logger.h"
#include "control/rpc/client.h"
#include "control/rpc/response.h"
#include "control/rpc/runner.h"
#include "control/rpc/service.h"
#include "control/utils/context.h"
#include "tools/agency/agency.h"

// The process environment, copied for the spawned child in SignalTest.
extern char** environ;

// gRPC, gpr, upb and abseil come uninstrumented from the distribution: ThreadSanitizer cannot
// see their synchronisation (abseil mutexes, the completion queues), so it reports the hand-over
// of every buffer passing through them. Races are still reported in the controller's own code
// as long as no library frame is part of either access.
extern "C" const char* __tsan_default_suppressions() {
  // race: entries drop reports whose stack has a frame in the named library. called_from_lib
  // entries drop reports from calls made inside the named library.
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n";
}

namespace rpc {
namespace {

using namespace std::chrono_literals;
using agency_tool::Agency;
using agency_tool::Answer;
using agency_tool::CommandStream;
using agency_tool::Find;
using ::testing::HasSubstr;

// Upper bound for every wait in this file, so a missing event shows up as a failed wait, not a
// hang.
constexpr auto kWait = 10s;

// These values must match kIdentity below, which lists them in the order they are expected on the
// wire.
setup::Config TestConfig(const std::string& address) {
  setup::Config cfg;
  cfg.Token = "tok-1";
  cfg.Name = "";  // sent as an empty value all the same
  cfg.Id = "ctrl-id";
  cfg.Mac = "aa:bb:cc:dd:ee:ff";
  cfg.Arch = "amd64";
  cfg.Os = "linux";
  cfg.Agency = address;
  return cfg;
}

// Records every log line; lines can be awaited.
class LogCapture {
 public:
  void Install() {
    // The sink runs on whatever thread logs, so every access to lines_ takes mu_, and each stored
    // line wakes the waiters.
    logger::Logger().Configure(logger::Level::Debug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the time text: "level\tmessage[\t{pairs}]".
      lines_.emplace_back(line.substr(line.find('\t') + 1));
      // Drops the final character, the line end that the child's output in SignalTest also shows.
      lines_.back().pop_back();
      cv_.notify_all();
      return true;
    });
  }
  bool WaitFor(const std::string& part, int count = 1) {
    std::unique_lock lock(mu_);
    // Counts lines that contain part as a substring. Returns false if fewer than count have
    // appeared within kWait.
    return cv_.wait_for(lock, kWait, [&] { return CountLocked(part) >= count; });
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Index of the first line containing `part`, or -1.
  int Index(const std::string& part) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  int CountLocked(const std::string& part) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A controller that answers at once and records what it was asked.
class FakeControl : public base::MainControl {
 public:
  // Records the call even when it then fails with close_error_, so tests can see that Close was
  // attempted.
  utils::Result<> Close() override {
    std::lock_guard lock(mu_);
    events_.push_back("Close");
    cv_.notify_all();
    if (close_error_) return utils::Fail(*close_error_);
    return {};
  }
  utils::Result<> Initialize(const utils::ContextPtr& ctx,
                             std::shared_ptr<base::Service> service) override {
    // Throws before taking the lock or recording anything, so no Initialize event appears for this
    // case.
    if (init_throws_) throw std::runtime_error("registry exploded");
    std::lock_guard lock(mu_);
    events_.push_back("Initialize");
    service_ = std::move(service);
    ctx_ = ctx;
    cv_.notify_all();
    if (init_error_) return utils::Fail(*init_error_);
    return {};
  }
  agency::ControlResponse HandleDelete(const agency::DeleteRequest& r) override {
    return Record("delete", r.agentid(), EmptyResponse(r.agentid(), agency::DELETED));
  }
  agency::ControlResponse HandleInstall(const agency::InstallRequest& r) override {
    return Record("install " + r.url(), r.agentid(),
                  EmptyResponse(r.agentid(), agency::INSTALLING));
  }
  agency::ControlResponse HandleLogs(const agency::LogsRequest& r) override {
    return Record("logs", r.agentid(), EmptyResponse(r.agentid(), agency::STREAMING));
  }
  agency::ControlResponse HandleStart(const agency::StartRequest& r) override {
    return Record("start", r.agentid(), EmptyResponse(r.agentid(), agency::STARTING));
  }
  agency::ControlResponse HandleStatus(const agency::StatusRequest& r) override {
    // Id 404 is the one status request that answers with a failure state and a reason.
    if (r.agentid() == 404) {
      return Record("status", r.agentid(),
                    NotFoundResponse(r.agentid(), utils::Error("id 404 was not found")));
    }
    return Record("status", r.agentid(), EmptyResponse(r.agentid(), agency::STARTED));
  }
  agency::ControlResponse HandleStop(const agency::StopRequest& r) override {
    return Record("stop", r.agentid(), EmptyResponse(r.agentid(), agency::STOPPING));
  }

  // Returns service_ once Initialize has been seen the given number of times. After a timeout it
  // returns whatever is stored, possibly null, so callers assert on it.
  std::shared_ptr<base::Service> WaitService(int initializations = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return CountLocked("Initialize") >= initializations; });
    return service_;
  }
  bool WaitEvent(const std::string& e, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return CountLocked(e) >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // These test settings are set before StartRun and read later on the run thread.
  std::optional<utils::Error> init_error_;
  std::optional<utils::Error> close_error_;
  bool init_throws_ = false;

 private:
  agency::ControlResponse Record(const std::string& what, std::uint64_t id,
                                 agency::ControlResponse r) {
    // The count is 1 unless another handler is inside Record at the same moment. The EXPECT then
    // fails on the handler's own thread.
    int now = ++in_handler_;
    EXPECT_EQ(now, 1) << "handlers must run one at a time";
    {
      std::lock_guard lock(mu_);
      events_.push_back(what + " " + std::to_string(id));
    }
    --in_handler_;
    return r;
  }
  int CountLocked(const std::string& e) {
    int n = 0;
    // Unlike LogCapture, events match exactly, not as substrings.
    for (const auto& x : events_) n += x == e;
    return n;
  }
  std::atomic<int> in_handler_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;      // guarded by mu_
  std::shared_ptr<base::Service> service_;  // guarded by mu_
  utils::ContextPtr ctx_;                // guarded by mu_
};

// The supervisor against the test Agency on loopback, with a recording controller. Back-off
// waits and re-dial pauses are recorded instead of slept.
class RunnerTest : public ::testing::Test {
 protected:
  // Each test gets its own Agency on a fresh loopback port.
  void SetUp() override {
    auto started = Agency::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    agency_ = std::move(*started);
  }

  void TearDown() override {
    // The cancel must come first so that Run can return. Resetting run_ then joins the thread, and
    // only after that is the logger, whose sink writes into logs_, disabled.
    cancel_root_();
    run_.reset();
    logger::Logger().Disable();
  }

  void StartRun(const std::string& address) {
    RunnerOptions options;
    // Keeps the supervisor from taking over the test process's signal handlers.
    options.handle_signals = false;
    options.create_logger = [this](const setup::Config&) { logs_.Install(); };
    options.backoff_wait = [this](const utils::ContextPtr&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    };
    options.redial_pause = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    runner_ = NewClient(TestConfig(address), options);
    // returned_ is set under mu_ once Run comes back, which is what WaitReturned waits for.
    run_ = std::make_unique<std::jthread>([this] {
      runner_->Run(control_, root_);
      std::lock_guard lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
  }
  void StartRun() { StartRun(agency_->Address()); }

  bool WaitReturned() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return returned_; });
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::shared_ptr<CommandStream> NextStream() {
    auto s = agency_->NextStream(kWait);
    EXPECT_NE(s, nullptr);
    return s;
  }

  std::unique_ptr<Agency> agency_;
  FakeControl control_;
  LogCapture logs_;
  std::unique_ptr<runner> runner_;
  utils::ContextPtr root_ = utils::Context::Background();
  // A no-op by default; ControlledRunnerTest replaces it with the root context's real cancel.
  utils::CancelFunc cancel_root_ = [] {};

  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;                        // guarded by mu_
  std::vector<std::chrono::nanoseconds> waits_;  // guarded by mu_
  std::vector<std::chrono::nanoseconds> pauses_;  // guarded by mu_
  std::unique_ptr<std::jthread> run_;  // last: joined before the rest goes
};

// A status command for one agent id.
agency::ControlCommand Status(std::uint64_t id) {
  agency::ControlCommand c;
  c.mutable_status()->set_agentid(id);
  return c;
}

// The order matters: IdentityPairsInOrder compares the whole sequence.
const std::vector<std::pair<std::string, std::string>> kIdentity = {
    {"token", "tok-1"}, {"name", ""},      {"id", "ctrl-id"},
    {"mac", "aa:bb:cc:dd:ee:ff"}, {"arch", "amd64"}, {"os", "linux"}};

void ExpectIdentity(const agency_tool::Metadata& md) {
  for (const auto& [k, v] : kIdentity) EXPECT_EQ(Find(md, k), v) << k;
}

class ControlledRunnerTest : public RunnerTest {
 protected:
  // Gives the run a cancellable root so that TearDown, or a test, can end Run.
  void SetUp() override {
    RunnerTest::SetUp();
    auto [root, cancel] = utils::Context::WithCancel(utils::Context::Background());
    root_ = root;
    cancel_root_ = cancel;
  }
};

TEST_F(ControlledRunnerTest, IdentityPairsInOrder) {
  // No Run is needed here; the metadata comes from the configuration alone.
  auto r = NewClient(TestConfig("x:1"));
  EXPECT_EQ(r->IdentityMetadata(), Metadata(kIdentity.begin(), kIdentity.end()));
}

TEST_F(ControlledRunnerTest, AnswersCommandsInOrderAndGoesOnAfterUnsupportedOnes) {
  // The empty command and the raw field-7 command both get an UNKNOWN answer with id 0 and never
  // reach the controller's handlers. The stop and the 404 status that follow are still served in
  // order.
  StartRun();
  auto stream = NextStream();
  ASSERT_NE(stream, nullptr);
  ExpectIdentity(stream->metadata());

  agency::ControlCommand stop;
  stop.mutable_stop()->set_agentid(2);
  stream->Send(Status(1));
  stream->Send(agency::ControlCommand());  // empty
  // 0x38 is (7 << 3) | 0: field 7 as a varint with value 1, a field ControlCommand does not
  // decode.
  stream->SendRaw(std::string("\x38\x01", 2));  // only field 7: a newer kind
  stream->Send(stop);
  stream->Send(Status(404));

  struct Want {
    std::uint64_t id;
    agency::AgentState state;
    std::string reason;
  };
  const Want want[] = {{1, agency::STARTED, ""},
                       {0, agency::UNKNOWN, "command type not supported: <nil>"},
                       {0, agency::UNKNOWN, "command type not supported: <nil>"},
                       {2, agency::STOPPING, ""},
                       {404, agency::NOT_FOUND, "id 404 was not found"}};
  for (const Want& w : want) {
    auto r = stream->NextResponse(kWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->agentid(), w.id);
    EXPECT_EQ(r->state(), w.state);
    EXPECT_EQ(r->reason(), w.reason);
    EXPECT_GT(r->timestamp(), 0);
  }
  EXPECT_THAT(control_.Events(),
              ::testing::ElementsAre("Initialize", "status 1", "stop 2", "status 404"));
  // The NOT_FOUND answer and each unsupported command are also logged as runtime errors, with the
  // reason as the error text.
  ASSERT_TRUE(logs_.WaitFor("error\tRuntime error\t{\"error\": \"id 404 was not found\"}"));
  EXPECT_TRUE(logs_.WaitFor(
      "error\tRuntime error\t{\"error\": \"command type not supported: <nil>\"}", 2));
  EXPECT_EQ(logs_.Count("error\tCommand type not supported\t{\"type\": \"<nil>\"}"), 2);
  EXPECT_GE(logs_.Count("debug\tController stream handler started"), 1);
  EXPECT_EQ(logs_.Count("Agency communication error"), 0);
}

TEST_F(ControlledRunnerTest, ReconnectsAfterStatusesThatDoNotEnd) {
  // Expects an OK end to be logged as EOF and to lead to a restart, like the two error codes.
  // Back-off starts at 2 seconds and doubles, the controller is closed once per restart, and a
  // fourth connection follows the third restart.
  StartRun();
  const grpc::Status ends[] = {grpc::Status::OK,
                               grpc::Status(grpc::StatusCode::UNAVAILABLE, "agency restarting"),
                               grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad token")};
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    auto stream = NextStream();
    ASSERT_NE(stream, nullptr);
    stream->End(ends[i]);
    ASSERT_TRUE(logs_.WaitFor("warn\tRestart", static_cast<int>(i) + 1));
  }
  auto lines = logs_.Lines();
  EXPECT_EQ(logs_.Count("info\tEOF"), 1);
  EXPECT_EQ(logs_.Count("error\tAgency communication error\t{\"error\": \"EOF\"}"), 1);
  EXPECT_EQ(logs_.Count("error\tAgency communication error\t{\"error\": \"agency restarting\"}"),
            1);
  EXPECT_EQ(logs_.Count("error\tAgency communication error\t{\"error\": \"bad token\"}"), 1);
  EXPECT_EQ(logs_.Count("warn\tRestart\t{\"backoff\": 2, \"retry\": 1}"), 1);
  EXPECT_EQ(logs_.Count("warn\tRestart\t{\"backoff\": 4, \"retry\": 2}"), 1);
  EXPECT_GE(
      logs_.Count("info\tConnected to agency\t{\"address\": \"" + agency_->Address() + "\"}"),
      3);
  EXPECT_TRUE(control_.WaitEvent("Close", 3));
  ASSERT_NE(NextStream(), nullptr);  // connected again after the third restart
  EXPECT_EQ(logs_.Count("Control error"), 0);
}

TEST_F(ControlledRunnerTest, EndingCodesEndTheController) {
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::FAILED_PRECONDITION,
                    grpc::StatusCode::ABORTED, grpc::StatusCode::INTERNAL}) {
    SCOPED_TRACE(code);
    LogCapture logs;
    FakeControl control;
    RunnerOptions options;
    options.handle_signals = false;
    options.create_logger = [&](const setup::Config&) { logs.Install(); };
    auto r = NewClient(TestConfig(agency_->Address()), options);
    std::jthread run([&] { r->Run(control, utils::Context::Background()); });
    auto stream = NextStream();
    ASSERT_NE(stream, nullptr);
    stream->End(grpc::Status(code, "go away"));
    run.join();
    int comm = logs.Index("error\tAgency communication error\t{\"error\": \"go away\"}");
    int ctl = logs.Index("error\tControl error\t{\"error\": \"go away\"}");
    int exiting = logs.Index("info\tExiting");
    EXPECT_GE(comm, 0);
    EXPECT_GT(ctl, comm);
    EXPECT_GT(exiting, ctl);
    EXPECT_EQ(logs.Count("Restart"), 0);
    EXPECT_THAT(control.Events(), ::testing::ElementsAre("Initialize", "Close"));
    logger::Logger().Disable();
  }
}

TEST_F(ControlledRunnerTest, UndecodableCommandEndsWithTheDecoderText) {
  // A bad command makes the controller end the call itself and Run return. The decoder's text
  // appears three times: as an info line, as a communication error and as a control error.
  StartRun();
  auto stream = NextStream();
  ASSERT_NE(stream, nullptr);
  stream->Send(Status(1));
  ASSERT_TRUE(stream->NextResponse(kWait).has_value());
  // start{agentId as a length-delimited field}
  stream->SendRaw(std::string("\x12\x03\x0a\x01x", 5));
  ASSERT_TRUE(WaitReturned());
  // The controller gave the call up itself; the Agency never ended it.
  EXPECT_TRUE(stream->WaitDone(kWait));
  EXPECT_EQ(logs_.Count("info\tproto: wrong wireType = 2 for field AgentId"), 1);
  EXPECT_EQ(logs_.Count("error\tAgency communication error\t{\"error\": \"proto: wrong wireType "
                        "= 2 for field AgentId\"}"),
            1);
  EXPECT_EQ(logs_.Count("error\tControl error\t{\"error\": \"proto: wrong wireType = 2 for "
                        "field AgentId\"}"),
            1);
  EXPECT_EQ(logs_.Count("info\tExiting"), 1);
}

TEST_F(ControlledRunnerTest, InstallWithBytesThatAreNotUtf8IsServed) {
  StartRun();
  auto stream = NextStream();
  ASSERT_NE(stream, nullptr);
  // install{agentId 5, url "u\xff", options{fields{key "k\xfe"}}}
  std::string install = std::string("\x08\x05\x12\x02u\xff\x1a\x05\x0a\x03\x0a\x01\xfe", 13);
  // 0x0a is field 1 (install). 13 is below 128, so its length fits in a one-byte varint.
  stream->SendRaw(std::string("\x0a") + static_cast<char>(install.size()) + install);
  auto r = stream->NextResponse(kWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state(), agency::INSTALLING);
  EXPECT_EQ(r->agentid(), 5u);
  EXPECT_THAT(control_.Events(), ::testing::Contains("install u\xff 5"));
}

TEST_F(ControlledRunnerTest, ElevenQuickConnectionsExhaustTheBackOff) {
  StartRun();
  // Eleven ended connections give ten waits: 2 seconds doubling up to 32, then held at 60. After
  // the eleventh, Run gives up with max retries reached.
  for (int i = 0; i < 11; ++i) {
    auto stream = NextStream();
    ASSERT_NE(stream, nullptr) << i;
    stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "again"));
  }
  ASSERT_TRUE(WaitReturned());
  using std::chrono::seconds;
  std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(Waits(), want);
  EXPECT_EQ(logs_.Count("warn\tRestart\t{\"backoff\": 60, \"retry\": 10}"), 1);
  EXPECT_EQ(logs_.Count("error\tControl error\t{\"error\": \"max retries reached\"}"), 1);
  EXPECT_GT(logs_.Index("info\tExiting"), logs_.Index("Control error"));
}

TEST_F(ControlledRunnerTest, UnreachableAgencyIsRedialedWithoutEnding) {
  // A port that was just free: connections to it are refused.
  std::string address;
  {
    auto gone = Agency::Start();
    ASSERT_TRUE(gone.has_value());
    address = (*gone)->Address();
  }
  StartRun(address);
  // Each refused dial must be followed by a 500ms pause, never by a restart or back-off, and
  // Initialize must never run. Only cancelling the root ends Run.
  ASSERT_TRUE(logs_.WaitFor("warn\tAgency connection failed", 4));
  cancel_root_();
  ASSERT_TRUE(WaitReturned());
  {
    std::lock_guard lock(mu_);
    ASSERT_GE(pauses_.size(), 4u);
    for (auto p : pauses_) EXPECT_EQ(p, 500ms);
  }
  EXPECT_GE(logs_.Count("info\tConnecting to agency\t{\"address\": \"" + address + "\"}"), 4);
  EXPECT_EQ(logs_.Count("Restart"), 0);
  EXPECT_EQ(logs_.Count("Control error"), 0);
  EXPECT_EQ(logs_.Count("info\tExiting"), 1);
  EXPECT_THAT(control_.Events(), ::testing::IsEmpty());
}

TEST_F(ControlledRunnerTest, FailedInitializeEnds) {
  // When Initialize fails, Close is still expected, its error is logged as closing the agent, and
  // Run ends with the initialization control error.
  control_.init_error_ = utils::Error("no registry");
  control_.close_error_ = utils::Error("close broke");
  StartRun();
  ASSERT_TRUE(WaitReturned());
  EXPECT_THAT(control_.Events(), ::testing::ElementsAre("Initialize", "Close"));
  EXPECT_EQ(logs_.Count("error\tError closing the agent\t{\"error\": \"close broke\"}"), 1);
  EXPECT_EQ(logs_.Count("error\tControl error\t{\"error\": \"controller initialization failed, "
                        "canceling\"}"),
            1);
  EXPECT_EQ(logs_.Count("info\tExiting"), 1);
}

TEST_F(ControlledRunnerTest, UnexpectedFaultEndsWithCriticalError) {
  // An exception from Initialize must be logged as a critical error with its what() text, not as a
  // control error, before Exiting.
  control_.init_throws_ = true;
  StartRun();
  ASSERT_TRUE(WaitReturned());
  EXPECT_EQ(logs_.Count("error\tCritical error\t{\"error\": \"registry exploded\"}"), 1);
  EXPECT_EQ(logs_.Count("Control error"), 0);
  EXPECT_GT(logs_.Index("info\tExiting"), logs_.Index("Critical error"));
}

TEST_F(ControlledRunnerTest, CancellingTheRootEndsWithoutControlError) {
  // A cancelled root ends Run without a control error. Note that the close error here is logged as
  // closing the controller, not the agent as in the test above.
  control_.close_error_ = utils::Error("close broke");
  StartRun();
  ASSERT_NE(NextStream(), nullptr);
  cancel_root_();
  ASSERT_TRUE(WaitReturned());
  EXPECT_EQ(logs_.Count("Control error"), 0);
  EXPECT_EQ(logs_.Count("error\tError closing the controller\t{\"error\": \"close broke\"}"), 1);
  EXPECT_EQ(logs_.Count("info\tExiting"), 1);
}

// State reports and logs travel over the connection being served.
class ReportingTest : public ControlledRunnerTest {
 protected:
  // Each test starts with one live connection and the service handed to Initialize.
  void SetUp() override {
    ControlledRunnerTest::SetUp();
    StartRun();
    stream_ = NextStream();
    ASSERT_NE(stream_, nullptr);
    service_ = control_.WaitService();
    ASSERT_NE(service_, nullptr);
  }
  std::shared_ptr<CommandStream> stream_;
  std::shared_ptr<base::Service> service_;
};

TEST_F(ReportingTest, StateReportCarriesIdentityAndTheAck) {
  auto update = NewResponse(9, agency::INSTALLED, "");
  // Reports go out with the same identity metadata as the command stream, and the Ack comes from
  // the Agency's configured answer.
  api::Ack ack = service_->SendAgentState(update)->Wait(kWait);
  EXPECT_EQ(ack.status(), api::SUCCESS);
  auto report = agency_->NextStateReport(kWait);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->update.SerializeAsString(), update.SerializeAsString());
  ExpectIdentity(report->metadata);

  agency_->SetStateAnswer(Answer::Ack(api::REJECTED, "not now"));
  auto token = service_->SendAgentState(update);
  ack = token->Wait(kWait);
  EXPECT_EQ(ack.status(), api::REJECTED);
  EXPECT_EQ(ack.msg(), "not now");
  // A second wait returns the same at once.
  EXPECT_EQ(token->Wait(0ns).status(), api::REJECTED);
}

TEST_F(ReportingTest, WaitTimesOutAndKeepsItsFirstOutcome) {
  // A held answer makes a zero wait fail with took too long, and that outcome stays even after the
  // Agency later answers.
  agency_->SetStateAnswer(Answer::Hold());
  auto token = service_->SendAgentState(NewResponse(9, agency::STARTED, ""));
  api::Ack ack = token->Wait(0ns);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");
  ASSERT_TRUE(agency_->NextStateReport(kWait).has_value());
  // Set before the release so that the next report is acknowledged at once.
  agency_->SetStateAnswer(Answer::Ack());
  agency_->ReleaseHeld(Answer::Ack(api::SUCCESS));
  // The Agency's later answer does not change the delivered outcome.
  EXPECT_EQ(service_->SendAgentState(NewResponse(9, agency::STOPPED, ""))->Wait(kWait).status(),
            api::SUCCESS);
  ack = token->Wait(kWait);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");
}

TEST_F(ReportingTest, RefusedReportFailsAndReconnects) {
  // A refused report fails with the status message, is logged as a communication error, and forces
  // a restart with back-off 2. The same service object is passed to Initialize again and carries
  // reports over the new connection.
  agency_->SetStateAnswer(Answer::Status(grpc::StatusCode::PERMISSION_DENIED, "who are you"));
  api::Ack ack = service_->SendAgentState(NewResponse(9, agency::STARTED, ""))->Wait(kWait);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "who are you");
  ASSERT_TRUE(logs_.WaitFor("error\tAgency communication error\t{\"error\": \"who are you\"}"));
  ASSERT_TRUE(logs_.WaitFor("warn\tRestart\t{\"backoff\": 2, \"retry\": 1}"));
  EXPECT_TRUE(stream_->WaitDone(kWait));
  ASSERT_NE(NextStream(), nullptr);
  ASSERT_EQ(control_.WaitService(2), service_);
  // Reports made from now on travel over the new connection.
  agency_->SetStateAnswer(Answer::Ack());
  EXPECT_EQ(service_->SendAgentState(NewResponse(9, agency::STOPPED, ""))->Wait(kWait).status(),
            api::SUCCESS);
}

TEST_F(ReportingTest, AbortedReportEndsTheController) {
  // ABORTED on a report ends Run, just as it does when it ends the command stream.
  agency_->SetStateAnswer(Answer::Status(grpc::StatusCode::ABORTED, "stop it"));
  service_->SendAgentState(NewResponse(9, agency::STARTED, ""));
  ASSERT_TRUE(WaitReturned());
  EXPECT_EQ(logs_.Count("error\tControl error\t{\"error\": \"stop it\"}"), 1);
  EXPECT_EQ(logs_.Count("info\tExiting"), 1);
}

TEST_F(ReportingTest, LogsAreSentInChunksWithTheirOwnMetadata) {
  // Expected behaviour: logs are sent in chunks of at most 512 bytes, stdout before stderr,
  // starting at each buffer's read offset. An empty payload is replaced by kNoLogsNotice, 79 bytes
  // long. skip plus 1024 bytes read from 4 leaves 1024, giving 512 and 512; gone read from 4
  // leaves nothing, giving the notice.
  struct Case {
    std::string out, err;
    std::size_t read_out = 0;
    std::vector<std::size_t> lengths;
  };
  std::string k512(512, 'a'), k513(513, 'b'), k1024(1024, 'c');
  const Case cases[] = {
      {"", "", 0, {79}},
      {k512, "", 0, {512}},
      {k513, "", 0, {512, 1}},
      {k512, k512, 0, {512, 512}},
      {"", "e!\n", 0, {3}},
      {"skip" + k1024, "", 4, {512, 512}},
      {"gone", "", 4, {79}},
  };
  for (const Case& c : cases) {
    base::ReadBuffer out{c.out, c.read_out};
    base::ReadBuffer err{c.err, 0};
    auto ack = service_->SendAgentLogs("ctrl-id", 77, out, err);
    ASSERT_TRUE(ack.has_value()) << ack.error().Message();
    EXPECT_EQ(ack->status(), api::SUCCESS);
    auto call = agency_->NextLogs(kWait);
    ASSERT_TRUE(call.has_value());
    std::string payload = std::string(out.Unread()) + std::string(err.Unread());
    if (payload.empty()) payload = std::string(kNoLogsNotice);
    ASSERT_EQ(call->chunks.size(), c.lengths.size());
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(call->chunks[i].length(), static_cast<std::int64_t>(c.lengths[i]));
      EXPECT_EQ(call->chunks[i].content().size(), c.lengths[i]);
      EXPECT_EQ(call->chunks[i].agentid(), 77u);
    }
    EXPECT_EQ(call->Content(), payload);
    EXPECT_EQ(Find(call->metadata, "logslen"), std::to_string(payload.size()));
    EXPECT_EQ(Find(call->metadata, "agentid"), "77");
    EXPECT_EQ(Find(call->metadata, "controllerid"), "ctrl-id");
    // Log calls carry their own metadata, without the identity pairs.
    for (const char* key : {"token", "name", "id", "mac", "arch", "os"}) {
      EXPECT_FALSE(Find(call->metadata, key).has_value()) << key;
    }
  }
  EXPECT_EQ(kNoLogsNotice.size(), 79u);

  agency_->SetLogsAnswer(Answer::Ack(api::FAILURE, "disk full"));
  // A FAILURE Ack still arrives as a value; only call errors make the Result fail.
  auto ack = service_->SendAgentLogs("ctrl-id", 77, {}, {});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "disk full");
}

TEST(ServiceTest, ReportsWithoutAConnectionFailAtOnce) {
  // A service that has never been handed a connection fails both kinds of report at once, with
  // cancellation.
  auto svc = std::make_shared<service>();
  api::Ack ack = svc->SendAgentState(NewResponse(1, agency::STOPPED, ""))->Wait(kWait);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "context canceled");
  auto logs = svc->SendAgentLogs("c", 1, {}, {});
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().Code(), grpc::StatusCode::CANCELLED);
}

TEST(CommunicationErrorsTest, PushNeverBlocksWhenFull) {
  // The queue holds 3. Five pushes must all return, and only the first three, with codes 0 to 2,
  // are kept.
  auto queue = std::make_shared<StatusQueue>(3);
  for (int i = 0; i < 5; ++i) grpcClient::PushStatus(queue, utils::Error("s", i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue->TryPop()->Code(), i);
  EXPECT_FALSE(queue->TryPop().has_value());
}

// Runs in a child process made by the test below: a real Run with real signal handling.
TEST(SignalChild, RunsUntilSignalled) {
  const char* address = std::getenv("RPC_SIGNAL_CHILD_AGENCY");
  // Skips itself when run directly; it runs only when the variable set by SignalTest is present.
  if (address == nullptr) GTEST_SKIP() << "only as the child of SignalTest";
  FakeControl control;
  NewClient(TestConfig(address))->Run(control, utils::Context::Background());
}

TEST(SignalTest, TerminationSignalEndsRunWithExiting) {
  // For each signal, the child's stdout goes to a temporary file. Once the child has connected, it
  // is signalled and must exit with status 0, having logged Connected and Exiting but no control
  // error.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto started = Agency::Start();
    ASSERT_TRUE(started.has_value());
    auto& agency = *started;

    char out_path[] = "/tmp/rpc_signal_XXXXXX";
    int out_fd = ::mkstemp(out_path);
    ASSERT_GE(out_fd, 0);
    ::close(out_fd);

    std::vector<std::string> env_store;
    // Copies the parent's environment and adds the Agency address, so the child finds it and runs
    // its test instead of skipping.
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back("RPC_SIGNAL_CHILD_AGENCY=" + agency->Address());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=SignalChild.RunsUntilSignalled";
    // Runs the same test binary, filtered down to the child test.
    char* argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path, O_WRONLY | O_TRUNC, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);

    // Waiting for the child's stream makes sure the signal arrives while it is connected.
    auto stream = agency->NextStream(kWait);
    EXPECT_NE(stream, nullptr);
    ::kill(pid, sig);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // After kWait the child is killed and reaped, so the loop always ends and no zombie is left.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the controller did not end on the signal";
        break;
      }
      std::this_thread::sleep_for(10ms);  // polling a child's exit; no event to wait on here
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream file(out_path);
    std::stringstream text;
    text << file.rdbuf();
    ::unlink(out_path);
    EXPECT_THAT(text.str(), HasSubstr("\tinfo\tConnected to agency"));
    EXPECT_THAT(text.str(), HasSubstr("\tinfo\tExiting\n"));
    EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("Control error")));
    if (stream) {
      EXPECT_TRUE(stream->WaitDone(kWait));
    }
  }
}

}  // namespace
}  // namespace rpc
