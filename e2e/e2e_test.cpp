// The whole road through the real controller executable: a local Agency (in this process),
// apache WebDAV with digest authentication serving the sample agent's packages, and the
// sample agent running as the controller's child.
#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/target.h"
#include "testing/temp_dir.h"
#include "testing/webdav_server.h"
#include "tools/agency/agency.h"

// Passed to every posix_spawn below, so the children inherit this process's environment, including
// the E2E_DAV and E2E_PACKAGES variables that RunScript sets.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using agency_tool::Agency;
using agency_tool::CommandStream;

// The same bound serves each wait in these tests: the connection, an answer, state reports, a logs
// call and the controller's exit.
constexpr auto kStep = 20s;  // generous bound for one step on a loaded machine

// Joins a file name onto the package folder given by the SAMPLE_AGENT_PACKAGES macro.
std::string PackagePath(const std::string& name) {
  return std::string(SAMPLE_AGENT_PACKAGES) + "/" + name;
}

// The real controller as a child process, its standard output and error in files.
class ControllerProcess {
 public:
  // Standard input comes from /dev/null and both output files are truncated. When posix_spawn
  // fails, pid_ stays -1, so Started() reports false instead of the test signalling a random
  // process.
  ControllerProcess(const fixtures::TempDir& dir, const std::vector<std::string>& args)
      : out_(dir.Join("controller.out")), err_(dir.Join("controller.err")) {
    std::vector<std::string> argv_s = {CONTROLLER_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into argv_s, which outlives the posix_spawn call that reads them; the
    // trailing nullptr ends the argument list.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, CONTROLLER_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    // A pidfd becomes readable when the process ends. This is what lets Wait give up after a
    // timeout, which waitpid alone cannot do.
    pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  }
  // If no Wait ever reaped the controller, it is killed and reaped here, so no controller outlives
  // its test or stays as a zombie.
  ~ControllerProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool Started() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The wait status once the process has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // Once reaped, the pid must not be waited on again, so the cached status is returned instead.
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both leave the status unknown. The
    // millisecond count is passed as is, for example 20000 for kStep.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int status = 0;
    // The pidfd was readable, so the process has ended and this waitpid returns at once with its
    // status.
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = status;
    return status_;
  }

  std::string Out() const { return fixtures::ReadFile(out_); }
  std::string Err() const { return fixtures::ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// A zombie still has its /proc entry, so false here means the process was reaped, not merely that
// it stopped running.
bool ProcessExists(pid_t pid) { return std::filesystem::exists(fmt::format("/proc/{}", pid)); }

// The state letter of a process (R, S, Z, ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  // A missing process gives an empty string, which takes the 0 branch below.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')' is
  // used. In "42 (sample agent) S 1 ...", the state letter two characters after it is 'S'.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Agents orphaned by a controller that fails to clean up become our children, so the
    // checks below see them instead of init reaping them unseen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Both package formats are placed under the digest/ folder of the server, which is where every
    // install URL in these tests points.
    auto dav = fixtures::WebDavServer::Start();
    ASSERT_TRUE(dav.has_value()) << dav.error().Message();
    dav_ = std::move(*dav);
    for (const char* name : {"sample-agent.tar.gz", "sample-agent.zip"}) {
      dav_->PlaceFile(std::string("digest/") + name, PackagePath(name));
    }
    auto agency = Agency::Start();
    ASSERT_TRUE(agency.has_value()) << agency.error().Message();
    agency_ = std::move(*agency);
    // Agents started with this configuration print a line "heartbeat N: e2e beat" every 50 ms; the
    // log checks below wait for those lines.
    fixtures::WriteFile(dir_.Join("agent.yml"), "interval_ms: 50\nmessage: e2e beat\n");
  }

  // Any recorded agent still present is killed. The non-blocking waitpid can only reap agents that
  // have become children of this process as subreaper.
  void TearDown() override {
    for (pid_t pid : agent_pids_) {
      if (ProcessExists(pid)) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  // The token and name given here come back in the stream metadata that FullRoad checks.
  void LaunchAgainst(const std::string& address) {
    controller_ = std::make_unique<ControllerProcess>(
        dir_, std::vector<std::string>{"--agency", address, "--bin", dir_.Join("bin"), "--token",
                                       "e2e-token", "--name", "e2e-host", "--debug"});
    EXPECT_TRUE(controller_->Started());
  }

  // Returns null when the controller does not connect within kStep; callers ASSERT on that before
  // using the stream.
  std::shared_ptr<CommandStream> Launch() {
    LaunchAgainst(agency_->Address());
    auto stream = agency_->NextStream(kStep);
    EXPECT_NE(stream, nullptr) << "controller did not connect\n" << Output();
    return stream;
  }

  std::string Output() const {
    return controller_ ? controller_->Out() + "\n--- stderr\n" + controller_->Err() : "";
  }

  // Sends one command and takes the next response on the same stream. On timeout it returns an
  // empty response, so the caller's own checks report the mismatch.
  agency::ControlResponse Ask(CommandStream& stream, const agency::ControlCommand& command) {
    stream.Send(command);
    auto answer = stream.NextResponse(kStep);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << command.ShortDebugString();
    return answer.value_or(agency::ControlResponse());
  }

  // The options come from the JSON file beside the packages. A parse failure marks the test
  // failed, but the command is still returned with whatever was parsed.
  static agency::ControlCommand Install(std::uint64_t id, const std::string& url) {
    agency::ControlCommand c;
    c.mutable_install()->set_agentid(id);
    c.mutable_install()->set_url(url);
    // The options file the build writes beside the packages: what an agent author copies.
    auto json = fixtures::ReadFile(PackagePath("sample-agent.options.json"));
    EXPECT_TRUE(
        google::protobuf::util::JsonStringToMessage(json, c.mutable_install()->mutable_options())
            .ok());
    return c;
  }
  static agency::ControlCommand Start(std::uint64_t id, const std::string& config) {
    agency::ControlCommand c;
    c.mutable_start()->set_agentid(id);
    c.mutable_start()->set_configuration(config);
    return c;
  }
  // Builds a command by letting the setter fill one sub-message; the four id-only commands below
  // use it.
  template <class Setter>
  static agency::ControlCommand Simple(Setter set) {
    agency::ControlCommand c;
    set(c);
    return c;
  }
  static agency::ControlCommand Status(std::uint64_t id) {
    return Simple([&](auto& c) { c.mutable_status()->set_agentid(id); });
  }
  static agency::ControlCommand Logs(std::uint64_t id) {
    return Simple([&](auto& c) { c.mutable_logs()->set_agentid(id); });
  }
  static agency::ControlCommand Stop(std::uint64_t id) {
    return Simple([&](auto& c) { c.mutable_stop()->set_agentid(id); });
  }
  static agency::ControlCommand Delete(std::uint64_t id) {
    return Simple([&](auto& c) { c.mutable_delete_()->set_agentid(id); });
  }

  // Takes state reports until every state in `want` has been seen for `id` (reports travel in
  // separate calls and may overtake each other). Reports of other agents are kept for later.
  std::map<agency::AgentState, std::string> AwaitReports(std::uint64_t id,
                                                         std::set<agency::AgentState> want) {
    // Each state maps to the reason of its latest report, so a repeated state overwrites the
    // earlier reason.
    std::map<agency::AgentState, std::string> seen;
    auto take = [&](const agency::ControlResponse& r) {
      seen[r.state()] = r.reason();
      want.erase(r.state());
    };
    // Held reports come first: an earlier wait for another agent may already have set aside
    // reports for this id.
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->agentid() == id) {
        take(*it);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kStep;
    while (!want.empty() && std::chrono::steady_clock::now() < deadline) {
      // The 500 ms poll makes the loop check the deadline at least that often, even when no report
      // arrives.
      auto report = agency_->NextStateReport(500ms);
      if (!report) continue;
      if (report->update.agentid() == id) {
        take(report->update);
      } else {
        held_.push_back(report->update);
      }
    }
    // Since a std::set is ordered, the state named in the message is the lowest-valued one still
    // missing.
    EXPECT_TRUE(want.empty()) << "agent " << id << " missed " << want.size() << " state(s), first "
                              << (want.empty() ? "" : agency::AgentState_Name(*want.begin()))
                              << "\n"
                              << Output();
    // Returned even when incomplete. Callers read states with operator[], so a missing state reads
    // as an empty reason.
    return seen;
  }

  // Installs and starts agent `id` from `package` and returns its process id, read from the
  // agent's own output through the logs command.
  pid_t InstallAndStart(CommandStream& stream, std::uint64_t id, const std::string& package) {
    // Only the two answers and the awaited reports are checked here; the pid comes later from the
    // logs.
    auto answer = Ask(stream, Install(id, dav_->Url("digest/" + package)));
    EXPECT_EQ(answer.state(), agency::INSTALLING) << answer.reason();
    AwaitReports(id, {agency::INSTALLED});
    answer = Ask(stream, Start(id, fixtures::ReadFile(dir_.Join("agent.yml"))));
    EXPECT_EQ(answer.state(), agency::STARTING) << answer.reason();
    AwaitReports(id, {agency::STARTED});
    // Waiting for the second heartbeat gives the agent time to have printed its "started, pid"
    // line as well.
    std::string content = LogsContaining(stream, id, "heartbeat 2: e2e beat");
    std::smatch m;
    std::regex started("started, pid (\\d+)");
    if (!std::regex_search(content, m, started)) {
      ADD_FAILURE() << "no pid in the agent's output: " << content;
      return -1;
    }
    // The capture group holds only digits, so stoi parses it.
    pid_t pid = std::stoi(m[1]);
    // Recorded so that TearDown can kill and reap the agent if the test leaves it running.
    agent_pids_.push_back(pid);
    return pid;
  }

  // Asks for the agent's logs until their content holds `text`.
  std::string LogsContaining(CommandStream& stream, std::uint64_t id, const std::string& text) {
    std::string content;
    auto deadline = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = Ask(stream, Logs(id));
      EXPECT_EQ(answer.state(), agency::STREAMING);
      EXPECT_EQ(answer.reason(), "streaming agent logs");
      auto call = agency_->NextLogs(kStep);
      // No logs call within kStep ends the loop and falls through to the failure below.
      if (!call) break;
      EXPECT_FALSE(call->chunks.empty());
      for (const auto& chunk : call->chunks) EXPECT_EQ(chunk.agentid(), id);
      content = call->Content();
      if (content.find(text) != std::string::npos) return content;
    }
    ADD_FAILURE() << "logs of agent " << id << " never held \"" << text << "\": " << content;
    return content;
  }

  // Ends the stream with `code` and expects the controller to exit with status 0.
  void EndAndExpectExit(CommandStream& stream, grpc::StatusCode code) {
    stream.End(grpc::Status(code, "e2e ends"));
    auto status = controller_->Wait(kStep);
    ASSERT_TRUE(status.has_value()) << "controller still running after the end\n" << Output();
    // WIFEXITED is false for a controller ended by a signal, so a crash also fails this check.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();
  }

  // Every line after the start-up banner is a log entry of the documented form.
  void ExpectLogFormat() {
    // An entry is a timestamp (digit groups of 2, 2 and 4 separated by dots, then a time to the
    // millisecond), a tab, a level, a tab, a message without tabs, and optionally a tab and a
    // brace-delimited object.
    static const std::regex kLine(
        R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\t(debug|info|warn|error)\t[^\t]+(\t\{.*\})?$)");
    std::istringstream out(controller_->Out());
    std::string line;
    bool banner = true;
    int entries = 0;
    while (std::getline(out, line)) {
      if (banner) {
        // The line starting with "Bin" ends the banner and is itself skipped; every later line
        // must match.
        banner = !line.starts_with("Bin");
        continue;
      }
      ++entries;
      EXPECT_TRUE(std::regex_match(line, kLine)) << "not a log line: [" << line << "]";
    }
    // More than three entries are required, so an almost empty output cannot pass the format check
    // trivially.
    EXPECT_GT(entries, 3) << controller_->Out();
  }

  // Members are destroyed in reverse order, so the controller is killed and reaped before the
  // Agency and the WebDAV server go away.
  fixtures::TempDir dir_{"e2e"};
  std::unique_ptr<fixtures::WebDavServer> dav_;
  std::unique_ptr<Agency> agency_;
  std::unique_ptr<ControllerProcess> controller_;
  // Reports for other agents that arrived while one agent's reports were awaited; AwaitReports
  // consumes them later.
  std::vector<agency::ControlResponse> held_;
  std::vector<pid_t> agent_pids_;
};

// Parameterised by the package file name, so the same road runs for the tar.gz and the zip
// archive.
class FullRoad : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullRoad, InstallStartLogsStopDeleteThenAbortedEnds) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);

  // The controller sends its identity as stream metadata: the launch arguments, the platform
  // constants from main/target.h, and a non-empty mac and id.
  const auto& md = stream->metadata();
  EXPECT_EQ(agency_tool::Find(md, "token"), "e2e-token");
  EXPECT_EQ(agency_tool::Find(md, "name"), "e2e-host");
  EXPECT_EQ(agency_tool::Find(md, "os"), app::ControllerOS);
  EXPECT_EQ(agency_tool::Find(md, "arch"), app::ControllerARCH);
  EXPECT_FALSE(agency_tool::Find(md, "mac").value_or("").empty());
  EXPECT_FALSE(agency_tool::Find(md, "id").value_or("").empty());

  const std::string package = GetParam();
  auto answer = Ask(*stream, Install(1, dav_->Url("digest/" + package)));
  EXPECT_EQ(answer.agentid(), 1u);
  EXPECT_EQ(answer.state(), agency::INSTALLING);
  EXPECT_EQ(answer.reason(), "installing and preparing agent");
  // An install that downloads reports three stages, each with a reason naming the package.
  auto install = AwaitReports(1, {agency::DOWNLOADING, agency::DECOMPRESSING, agency::INSTALLED});
  EXPECT_EQ(install[agency::DOWNLOADING], "downloading " + package);
  EXPECT_EQ(install[agency::DECOMPRESSING], "decompressing " + package);
  EXPECT_EQ(install[agency::INSTALLED], "agent installed and cached");
  EXPECT_EQ(Ask(*stream, Status(1)).state(), agency::INSTALLED);

  answer = Ask(*stream, Start(1, fixtures::ReadFile(dir_.Join("agent.yml"))));
  EXPECT_EQ(answer.state(), agency::STARTING);
  EXPECT_EQ(answer.reason(), "launching agent process");
  auto started = AwaitReports(1, {agency::STARTED});
  EXPECT_TRUE(started[agency::STARTED].starts_with("started at ")) << started[agency::STARTED];
  EXPECT_EQ(Ask(*stream, Status(1)).state(), agency::STARTED);

  // Standard output first, then standard error, as the agent wrote them.
  std::string logs = LogsContaining(*stream, 1, "heartbeat 3: e2e beat");
  // The first two heartbeats open the logs, so nothing else is written to standard output before
  // them.
  EXPECT_TRUE(logs.starts_with("heartbeat 1: e2e beat\nheartbeat 2: e2e beat\n")) << logs;
  EXPECT_NE(logs.find("sample-agent: started, pid "), std::string::npos) << logs;

  answer = Ask(*stream, Stop(1));
  EXPECT_EQ(answer.state(), agency::STOPPING);
  EXPECT_EQ(answer.reason(), "stopping agent process");
  auto stopped = AwaitReports(1, {agency::STOPPED});
  EXPECT_EQ(Ask(*stream, Status(1)).state(), agency::STOPPED);

  // Delete answers DELETED at once, with no separate report, and a later status no longer finds
  // the id.
  answer = Ask(*stream, Delete(1));
  EXPECT_EQ(answer.state(), agency::DELETED);
  answer = Ask(*stream, Status(1));
  EXPECT_EQ(answer.state(), agency::NOT_FOUND);
  EXPECT_EQ(answer.reason(), "id 1 was not found");

  // ABORTED ends the controller with status 0; its log shows both the control error and the exit.
  EndAndExpectExit(*stream, grpc::StatusCode::ABORTED);
  std::string out = controller_->Out();
  EXPECT_NE(out.find("Control error"), std::string::npos) << out;
  EXPECT_NE(out.find("Exiting"), std::string::npos) << out;
  ExpectLogFormat();
}

INSTANTIATE_TEST_SUITE_P(Packages, FullRoad,
                         ::testing::Values("sample-agent.tar.gz", "sample-agent.zip"),
                         [](const auto& info) {
                           // Test names get a suffix from the package: "Zip" for the zip archive,
                           // otherwise "TarGz".
                           return std::string(info.param).ends_with("zip") ? "Zip" : "TarGz";
                         });

TEST_F(EndToEnd, AgentExitCodeFromItsConfigurationIsReported) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Ask(*stream, Install(4, dav_->Url("digest/sample-agent.tar.gz"))).state(),
            agency::INSTALLING);
  AwaitReports(4, {agency::INSTALLED});
  // The configuration makes the agent exit by itself with code 3 after two heartbeats, 10 ms
  // apart.
  EXPECT_EQ(Ask(*stream, Start(4, "interval_ms: 10\nexit_after: 2\nexit_code: 3\n")).state(),
            agency::STARTING);
  // STARTED and PROCESS_EXITED may arrive in either order, so both are awaited in one call.
  auto reports = AwaitReports(4, {agency::STARTED, agency::PROCESS_EXITED});
  EXPECT_EQ(reports[agency::PROCESS_EXITED], "agent process exited: code 3");
  std::string logs = LogsContaining(*stream, 4, "exiting with code 3 after 2 heartbeats");
  EXPECT_TRUE(logs.starts_with("heartbeat 1: ")) << logs;
  EndAndExpectExit(*stream, grpc::StatusCode::ABORTED);
  ExpectLogFormat();
}

// Ending with UNAVAILABLE makes the controller reconnect instead of exiting, and its log then
// holds "Restart"; the EndingCode codes produce neither.
TEST_F(EndToEnd, ReconnectionForgetsAgentsAndReinstallsFromTheArchiveOnDisk) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);
  pid_t pid = InstallAndStart(*stream, 1, "sample-agent.tar.gz");
  ASSERT_GT(pid, 0);

  stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
  // The bound is longer than kStep to leave room for the back-off wait before the reconnection.
  auto again = agency_->NextStream(30s);
  ASSERT_NE(again, nullptr) << "no reconnection\n" << Output();
  EXPECT_EQ(agency_tool::Find(again->metadata(), "token"), "e2e-token");

  // The agent of the ended connection was killed and reaped: no process, not even a zombie.
  auto deadline = std::chrono::steady_clock::now() + kStep;
  while (ProcessExists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling /proc; nothing to wait on for another's child
  }
  EXPECT_FALSE(ProcessExists(pid)) << "agent " << pid << " state " << ProcessState(pid);

  // After reconnecting, the controller has no record of agent 1.
  auto status = Ask(*again, Status(1));
  EXPECT_EQ(status.state(), agency::NOT_FOUND);
  EXPECT_EQ(status.reason(), "id 1 was not found");

  // With the package gone from the server, only the archive on disk can satisfy the install.
  std::filesystem::remove(dav_->DocumentRoot() + "/digest/sample-agent.tar.gz");
  // The install answers INSTALLED directly, not INSTALLING with download reports, which shows the
  // archive kept under --bin was used.
  auto answer = Ask(*again, Install(1, dav_->Url("digest/sample-agent.tar.gz")));
  EXPECT_EQ(answer.state(), agency::INSTALLED);
  EXPECT_EQ(answer.reason(), "agent correctly installed");
  EXPECT_EQ(Ask(*again, Start(1, "interval_ms: 50\n")).state(), agency::STARTING);
  AwaitReports(1, {agency::STARTED});

  EndAndExpectExit(*again, grpc::StatusCode::ABORTED);
  std::string out = controller_->Out();
  EXPECT_NE(out.find("Restart"), std::string::npos) << out;
  ExpectLogFormat();
}

// Each code in the list makes the controller exit with status 0 and no restart.
class EndingCode : public EndToEnd, public ::testing::WithParamInterface<grpc::StatusCode> {};

TEST_P(EndingCode, EndsTheControllerWithExitZero) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);
  EndAndExpectExit(*stream, GetParam());
  std::string out = controller_->Out();
  EXPECT_NE(out.find("Control error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Restart"), std::string::npos) << out;
  ExpectLogFormat();
}

INSTANTIATE_TEST_SUITE_P(Codes, EndingCode,
                         ::testing::Values(grpc::StatusCode::ABORTED, grpc::StatusCode::NOT_FOUND,
                                           grpc::StatusCode::FAILED_PRECONDITION,
                                           grpc::StatusCode::INTERNAL));

TEST_F(EndToEnd, SigtermWhileAgentsRunLeavesNoAgentProcessAndNoZombie) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);
  pid_t first = InstallAndStart(*stream, 1, "sample-agent.tar.gz");
  // Agents from both archive formats are running when the signal arrives.
  pid_t second = InstallAndStart(*stream, 2, "sample-agent.zip");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  controller_->Signal(SIGTERM);
  auto status = controller_->Wait(kStep);
  ASSERT_TRUE(status.has_value()) << "controller ignored SIGTERM\n" << Output();
  // SIGTERM is an orderly end: the log holds "Exiting" but no control error.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Being the subreaper, this process would now hold any agent the controller left behind,
  // running or as a zombie.
  for (pid_t pid : {first, second}) {
    EXPECT_FALSE(ProcessExists(pid)) << "agent " << pid << " left in state " << ProcessState(pid);
  }
  std::string out = controller_->Out();
  EXPECT_NE(out.find("Exiting"), std::string::npos) << out;
  EXPECT_EQ(out.find("Control error"), std::string::npos) << out;
  ExpectLogFormat();
}

// A controller killed with SIGKILL can do no cleanup, so this checks that the agent ends without
// it.
TEST_F(EndToEnd, AgentsDieWithAControllerKilledOutright) {
  auto stream = Launch();
  ASSERT_NE(stream, nullptr);
  pid_t agent = InstallAndStart(*stream, 1, "sample-agent.tar.gz");
  ASSERT_GT(agent, 0);

  controller_->Signal(SIGKILL);
  ASSERT_TRUE(controller_->Wait(kStep).has_value());
  // The agent is reparented to this process (the subreaper); it must end by itself, with no
  // one left to stop it.
  auto deadline = std::chrono::steady_clock::now() + kStep;
  int status = 0;
  pid_t reaped = 0;
  while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
    // waitpid works here only because the subreaper setting made the orphaned agent a child of
    // this process; it returns 0 while the agent still runs.
    reaped = ::waitpid(agent, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reaped, agent) << "agent outlived its controller in state " << ProcessState(agent);
  // The agent is expected to have been ended by SIGKILL, not to have exited on its own.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The local Agency tool with a script, in JSON mode, and the controller against it.
class AgencyTool : public EndToEnd {
 protected:
  // The tool's exit status, or -1 when it did not exit normally, and one parsed JSON object per
  // line of its standard output.
  struct Run {
    int status = -1;
    std::vector<nlohmann::json> events;
  };

  // Runs the tool on `script` (written to a file beside agent.yml) with the WebDAV address in
  // ${E2E_DAV} and the package folder in ${E2E_PACKAGES}; starts the controller as soon as the
  // tool says where it listens.
  Run RunScript(const std::string& script) {
    // The script file goes into the test folder, beside agent.yml, where the script's "start 1
    // agent.yml" finds it.
    fixtures::WriteFile(dir_.Join("e2e.agency"), script);
    ::setenv("E2E_DAV", dav_->Origin().c_str(), 1);
    ::setenv("E2E_PACKAGES", SAMPLE_AGENT_PACKAGES, 1);
    int fds[2];
    // Both pipe ends are close-on-exec, so neither the tool beyond its dup'ed stdout nor the
    // controller spawned later holds the write end open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Listening on port 0 lets the system pick a free port, which the tool reports in its "Agency
    // listening on" line.
    std::vector<std::string> argv_s = {AGENCY_TOOL, "--listen", "127.0.0.1:0",
                                       "--json",    "--script", dir_.Join("e2e.agency")};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string err = dir_.Join("agency.err");
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, AGENCY_TOOL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    // The write end was closed in this process, so reading stops at EOF once the tool exits.
    Run run;
    std::FILE* out = ::fdopen(fds[0], "r");
    char* line = nullptr;
    std::size_t cap = 0;
    // getline allocates and grows the buffer itself, starting from a null pointer and zero
    // capacity; it is freed after the loop.
    while (::getline(&line, &cap, out) > 0) {
      // With exceptions disabled, a line that is not JSON yields a discarded value instead of
      // throwing.
      auto event = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
      if (event.is_discarded()) continue;
      std::string text = event.value("text", "");
      // The controller is launched once, on the first listening line, with the address that
      // follows the prefix.
      if (!controller_ && text.starts_with("Agency listening on ")) {
        LaunchAgainst(text.substr(std::string("Agency listening on ").size()));
      }
      run.events.push_back(std::move(event));
    }
    std::free(line);
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code is kept only for a normal exit; a signal leaves -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // Returns the state of each event of the given kind, in the order the tool printed them.
  static std::vector<std::string> States(const Run& run, const std::string& event) {
    std::vector<std::string> states;
    for (const auto& e : run.events) {
      if (e["event"] == event) states.push_back(e["state"]);
    }
    return states;
  }
  static bool Has(const std::vector<std::string>& states, const std::string& state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

TEST_F(AgencyTool, ScriptDrivesTheWholeRoadAndPrintsItAsJson) {
  Run run = RunScript(R"(# the road in the tool's own language
install 1 ${E2E_DAV}/digest/sample-agent.zip ${E2E_PACKAGES}/sample-agent.options.json
wait 1 INSTALLED
start 1 agent.yml
wait 1 STARTED
sleep 200ms
logs 1
wait-logs 1
stop 1
wait 1 STOPPED
end ABORTED that is all
quit
)");
  // On failure, the tool's standard error file is shown.
  EXPECT_EQ(run.status, 0) << fixtures::ReadFile(dir_.Join("agency.err"));
  ASSERT_NE(controller_, nullptr);
  auto status = controller_->Wait(kStep);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const nlohmann::json* connected = nullptr;
  const nlohmann::json* logs = nullptr;
  for (const auto& e : run.events) {
    EXPECT_NE(e["event"], "error") << e.dump();
    if (e["event"] == "connected") connected = &e;
    if (e["event"] == "logs") logs = &e;
  }
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["identity"]["name"], "e2e-host");
  // The tool prints the token masked as "***", as it does the install password below.
  EXPECT_EQ((*connected)["identity"]["token"], "***");
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ((*logs)["agentId"], 1);
  EXPECT_TRUE(std::string((*logs)["content"]).starts_with("heartbeat 1: e2e beat\n"))
      << logs->dump();

  auto answers = States(run, "answer");
  for (const char* s : {"INSTALLING", "STARTING", "STREAMING", "STOPPING"}) {
    EXPECT_TRUE(Has(answers, s)) << s;
  }
  auto reports = States(run, "report");
  for (const char* s : {"DOWNLOADING", "DECOMPRESSING", "INSTALLED", "STARTED", "STOPPED"}) {
    EXPECT_TRUE(Has(reports, s)) << s;
  }
  // The stream's end is the last command; the note that the stream closed may follow it.
  auto ended = std::find_if(run.events.begin(), run.events.end(),
                            [](const auto& e) { return e["event"] == "ended"; });
  ASSERT_NE(ended, run.events.end());
  EXPECT_EQ((*ended)["code"], "ABORTED");
  EXPECT_EQ((*ended)["message"], "that is all");
  for (auto it = ended + 1; it != run.events.end(); ++it) {
    EXPECT_NE((*it)["event"], "sent") << it->dump();
  }
  for (const auto& e : run.events) {
    if (e["event"] == "sent" && e["command"] == "install") {
      EXPECT_EQ(e["options"]["password"], "***");
    }
  }
}

TEST_F(AgencyTool, ScriptStopsAtAFailedInstallWithExitStatusOne) {
  // In the fmt string, doubled braces stand for literal braces, so ${{E2E_DAV}} becomes
  // ${E2E_DAV}; the single {} takes the controller's architecture. The os value is what makes the
  // install fail.
  Run run = RunScript(fmt::format(
      R"(install 1 ${{E2E_DAV}}/digest/sample-agent.zip {{"agent": "a", "arch": "{}", "binary": "a", "os": "plan9", "type": "t", "version": "1", "path": ["a"]}}
wait 1 INSTALLED
end ABORTED not reached
)",
      app::ControllerARCH));
  // A failed wait stops the script with status 1, and the error is its last event.
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back()["event"], "error");
  EXPECT_EQ(run.events.back()["text"],
            "agent 1 reported INSTALL_FAILED while waiting for INSTALLED");
  EXPECT_EQ(States(run, "answer"), std::vector<std::string>{"INSTALL_FAILED"});
  // The end line comes after the failed wait, so the stream is never ended by the script.
  for (const auto& e : run.events) EXPECT_NE(e["event"], "ended") << e.dump();
}

}  // namespace
