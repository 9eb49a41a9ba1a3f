/*
 * Tests the agent record against real shell-script packages written into a temporary directory,
 * spawned through a real ProcessReactor, and reported to a RecordingService that keeps each state
 * report and log upload. Helpers read /proc to find this process's children, process groups and
 * thread count, so the tests can check that kills reach whole groups and leave no zombies. Waits
 * poll up to kPatience instead of sleeping for fixed times. One test runs this binary again as a
 * host and kills it, to check that agents die with their controller.
 */
#include "control/agents.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/binaries.h"
#include "control/process.h"
#include "testing/recording_service.h"

// Passed to posix_spawn so that the host process in ControllerDeathKillsItsAgents inherits this
// environment plus the pid file variable.
extern char** environ;

namespace control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The upper bound of every polling loop: a hung case fails after this long instead of blocking the
// suite.
constexpr auto kPatience = 30s;

using fixtures::RecordingService;

// Reduces reports to (state, reason) pairs, so a whole expected sequence compares in one EXPECT_EQ
// with timestamps ignored.
std::vector<std::pair<agency::AgentState, std::string>> States(
    const std::vector<agency::ControlResponse>& reports) {
  std::vector<std::pair<agency::AgentState, std::string>> out;
  for (const auto& r : reports) out.emplace_back(r.state(), r.reason());
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  char state;
};

// Reads /proc/<pid>/stat for every numeric entry. A process that vanishes between listing and
// reading yields empty text with no ')' and is skipped.
std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " lands on the state letter, which is followed by ppid and pgrp in that order.
    std::istringstream rest(stat.substr(close + 2));
    ProcInfo info{static_cast<pid_t>(std::stol(name)), 0, 0, '?'};
    rest >> info.state >> info.ppid >> info.pgrp;
    out.push_back(info);
  }
  return out;
}

// Our children, zombies included.
std::vector<pid_t> ChildPids() {
  std::vector<pid_t> out;
  for (const auto& p : AllProcesses()) {
    if (p.ppid == getpid()) out.push_back(p.pid);
  }
  return out;
}

// Waits until no live (non-zombie) process is left in the process group `pgrp`.
bool GroupGone(pid_t pgrp) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    bool alive = false;
    // A zombie is already dead but stays listed until it is reaped, so it does not count as alive.
    for (const auto& p : AllProcesses()) alive |= p.pgrp == pgrp && p.state != 'Z';
    if (!alive) return true;
    std::this_thread::yield();
  }
  return false;
}

// /proc/self/task holds one entry per thread of this process.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Each test gets a fresh temporary package root: the script lives in bin/agent.sh, and the
// configuration files are written into the root itself.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agents_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    auto reactor = ProcessReactor::New();
    ASSERT_TRUE(reactor) << reactor.error().Message();
    reactor_ = std::move(*reactor);
    service_ = std::make_shared<RecordingService>();
    ctx_ = utils::Context::Background();
  }

  void TearDown() override {
    // Destroying the reactor ends the agents it launched, as
    // StopOfAnAgentThatSurvivesTheKillTimesOut shows, before their directory is removed.
    reactor_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes the package's executable: a shell script with `body`.
  void WriteAgent(const std::string& body, fs::perms perms = fs::perms(0755)) {
    // The script runs with bin as its working directory, which is where "touch ready" creates the
    // file WaitReady looks for.
    std::ofstream(root_ / "bin" / "agent.sh") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(root_ / "bin" / "agent.sh", perms);
  }

  // The metadata points at bin/agent.sh under root, so the executable is that script, its
  // directory is root/bin, and configuration files go into root.
  std::shared_ptr<Binaries> Package(const fs::path& root) {
    auto metadata = std::make_shared<setup::AgentMetadata>();
    metadata->Binary = "agent.sh";
    metadata->PathSegments = {"bin", "agent.sh"};
    return NewBinary(metadata, root.string(), "agent.tar.gz");
  }

  std::shared_ptr<AgentProcess> MakeAgent(std::uint64_t id, AgentOptions options = {}) {
    return NewAgent("controller-1", id, Package(root_), service_, reactor_->Launcher(), options);
  }

  // Waits for the end of the current launch to be recorded.
  void WaitEnded(const std::shared_ptr<AgentProcess>& agent) {
    // Polls IsRunning, which turns false only after Exited has recorded the end of the launch.
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (agent->IsRunning() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_FALSE(agent->IsRunning());
  }

  // Waits until the agent has touched its "ready" file in its working directory.
  void WaitReady() {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(root_ / "bin" / "ready") && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(fs::exists(root_ / "bin" / "ready"));
  }

  fs::path root_;
  std::unique_ptr<ProcessReactor> reactor_;
  std::shared_ptr<RecordingService> service_;
  utils::ContextPtr ctx_;
};

// The expected names are fixed hash outputs; the UINT64_MAX case checks that the id is cast to
// signed before it is turned into text.
TEST(AgentNames, ConfigFileNameHashesTheSignedDecimalId) {
  EXPECT_EQ(ConfigFileName(42), "79517eb8b4a55a96e7833a99a325815a38c7ccd5.yml");
  EXPECT_EQ(ConfigFileName(UINT64_MAX), "664bf004d27435feb58b586481a7f4822602c257.yml");
}

TEST(AgentNames, TimeFormatIsDayMonthYearTimeZone) {
  // TZ is pinned so the formatted zone and hour do not depend on the machine, and it is unset
  // again afterwards for the other tests.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::sys_days{std::chrono::March / 5 / 2024} + 14h + 7min + 59s;
  EXPECT_EQ(FormatAgentTime(t), "05 Mar 24 14:07 UTC");
  unsetenv("TZ");
  tzset();
}

TEST(AgentNames, ClassifyExitTable) {
  struct Case {
    utils::Result<ExitStatus> status;
    agency::AgentState state;
    std::string reason;
  };
  // The cases cover each branch of ClassifyExit: code 0, code 1, another code, death by a signal
  // and a failed wait.
  std::vector<Case> cases = {
      {ExitStatus{true, 0, 0}, agency::STOPPED, "agent process stopped"},
      {ExitStatus{true, 1, 0}, agency::PROCESS_EXITED, "agent process died"},
      {ExitStatus{true, 3, 0}, agency::PROCESS_EXITED, "agent process exited: code 3"},
      {ExitStatus{true, 255, 0}, agency::PROCESS_EXITED, "agent process exited: code 255"},
      {ExitStatus{false, 0, SIGKILL}, agency::PROCESS_EXITED, "agent process died"},
      {utils::Fail(utils::Error("wait: No child processes")), agency::PROCESS_EXITED,
       "agent process exited: unknown reason"},
  };
  for (const auto& c : cases) {
    auto [state, reason] = ClassifyExit(c.status);
    EXPECT_EQ(state, c.state) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(AgentTest, NewAgentIsInstalledAndIdle) {
  auto agent = MakeAgent(7);
  EXPECT_EQ(agent->Id(), 7u);
  EXPECT_EQ(agent->State(), agency::INSTALLED);
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(agent->LaunchedAt(), "");
  EXPECT_EQ(agent->TerminatedAt(), "");
  EXPECT_EQ(AgentProcessModel()->Id(), 0u);
}

TEST_F(AgentTest, StartRunsTheExecutableWithItsConfigurationAndCapturesOutput) {
  // The script prints its arguments, its working directory, the line it reads from stdin and the
  // configuration file it was given, then writes one line to stderr. stdin is /dev/null, so the
  // read yields an empty line.
  WriteAgent(
      "echo \"args: $1 $2\"\n"
      "echo \"cwd: $(pwd)\"\n"
      "read line; echo \"stdin: [$line]\"\n"
      "cat \"$2\"\n"
      "echo to-stderr >&2\n");
  auto agent = MakeAgent(42);
  // The control bytes check that the file is written byte for byte, with nothing converted.
  const std::string config = "key: value\n\x01\x02 binary\n";
  ASSERT_TRUE(agent->Start(ctx_, config));
  // Exit 0 is classified as STOPPED, so this waits for the natural end of the launch.
  ASSERT_TRUE(service_->WaitFor(42, agency::STOPPED));
  WaitEnded(agent);

  const fs::path config_path = root_ / ConfigFileName(42);
  auto reports = service_->Reports(42);
  // Exactly two reports are expected: STARTED and the natural exit, with nothing in between.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state(), agency::STARTED);
  EXPECT_EQ(reports[0].reason(), "started at " + agent->LaunchedAt());
  EXPECT_GT(reports[0].timestamp(), 0);
  EXPECT_EQ(States({reports[1]})[0],
            std::make_pair(agency::STOPPED, std::string("agent process stopped")));
  EXPECT_EQ(agent->State(), agency::STOPPED);
  EXPECT_THAT(agent->LaunchedAt(),
              MatchesRegex("[0-9]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2} .+"));
  EXPECT_NE(agent->TerminatedAt(), "");

  EXPECT_EQ(ReadFile(config_path), config);
  // Only the permission bits are compared, and they must be owner read and write.
  EXPECT_EQ(fs::status(config_path).permissions() & fs::perms::all, fs::perms(0600));

  ASSERT_TRUE(agent->Logs());
  auto logs = service_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].controller_id, "controller-1");
  EXPECT_EQ(logs[0].agent_id, 42u);
  // Expected stdout: "--config-file" and the absolute configuration path, the working directory
  // root/bin, the empty stdin line, then the configuration bytes.
  EXPECT_EQ(logs[0].out, "args: --config-file " + config_path.string() + "\n" +
                             "cwd: " + (root_ / "bin").string() + "\n" + "stdin: []\n" + config);
  EXPECT_EQ(logs[0].err, "to-stderr\n");
}

TEST_F(AgentTest, ExitsAreClassified) {
  struct Case {
    std::string body;
    agency::AgentState state;
    std::string reason;
  };
  // A script that kills itself with TERM counts as died, just like KILL, because every death by
  // signal is classified the same way.
  const std::vector<Case> cases = {
      {"exit 0", agency::STOPPED, "agent process stopped"},
      {"exit 1", agency::PROCESS_EXITED, "agent process died"},
      {"exit 3", agency::PROCESS_EXITED, "agent process exited: code 3"},
      {"kill -KILL $$", agency::PROCESS_EXITED, "agent process died"},
      {"kill -TERM $$", agency::PROCESS_EXITED, "agent process died"},
  };
  // Each case uses a new id, so the reports of the cases do not mix in the shared service.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    WriteAgent(c.body);
    auto agent = MakeAgent(++id);
    ASSERT_TRUE(agent->Start(ctx_, "x"));
    ASSERT_TRUE(service_->WaitFor(id, c.state)) << c.body;
    WaitEnded(agent);
    auto reports = service_->Reports(id);
    ASSERT_EQ(reports.size(), 2u) << c.body;
    EXPECT_EQ(reports[1].reason(), c.reason) << c.body;
    EXPECT_EQ(agent->State(), c.state) << c.body;
  }
}

TEST_F(AgentTest, IdenticalConfigurationIsNotRewritten) {
  WriteAgent("cat \"$2\"");
  auto agent = MakeAgent(5);
  ASSERT_TRUE(agent->Start(ctx_, "first"));
  ASSERT_TRUE(service_->WaitFor(5, agency::STOPPED, 1));
  WaitEnded(agent);
  const fs::path config_path = root_ / ConfigFileName(5);
  // Only a rewrite would undo this change.
  std::ofstream(config_path) << "changed by hand";

  ASSERT_TRUE(agent->Start(ctx_, "first"));
  ASSERT_TRUE(service_->WaitFor(5, agency::STOPPED, 2));
  WaitEnded(agent);
  EXPECT_EQ(ReadFile(config_path), "changed by hand");
  ASSERT_TRUE(agent->Logs());
  // The second launch's buffers hold only that run's output, because Start creates new buffers for
  // each launch.
  EXPECT_EQ(service_->Logs().back().out, "changed by hand") << "each launch has new buffers";

  ASSERT_TRUE(agent->Start(ctx_, "second"));
  ASSERT_TRUE(service_->WaitFor(5, agency::STOPPED, 3));
  WaitEnded(agent);
  EXPECT_EQ(ReadFile(config_path), "second");
}

TEST_F(AgentTest, UnwritableConfigurationFailsTheStart) {
  WriteAgent("exit 0");
  // The package root does not exist, so the configuration open fails with ENOENT before any spawn.
  auto agent = NewAgent("c", 9, Package(root_ / "missing"), service_, reactor_->Launcher());
  auto started = agent->Start(ctx_, "cfg");
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), StartsWith("error creating config file: "));
  EXPECT_THAT(started.error().Message(), HasSubstr("No such file or directory"));
  EXPECT_EQ(agent->State(), agency::STARTUP_FAILED);
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(States(service_->Reports(9)),
            (std::vector<std::pair<agency::AgentState, std::string>>{
                {agency::STARTUP_FAILED, started.error().Message()}}));
}

TEST_F(AgentTest, ConfigurationIsNeverWrittenThroughALink) {
  WriteAgent("exit 0");
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  // A link with the configuration's name points at a file outside the package; O_NOFOLLOW makes
  // the open fail, and the target keeps its text.
  fs::create_symlink(victim, root_ / ConfigFileName(11));
  auto agent = MakeAgent(11);
  EXPECT_FALSE(agent->Start(ctx_, "cfg"));
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(agent->State(), agency::STARTUP_FAILED);
}

TEST_F(AgentTest, FailedLaunchLeavesTheAgentNotRunning) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error_text;
  };
  // The cases are a missing script and a script without the execute bit. In both, the error must
  // name the file and the errno text.
  const std::vector<Case> cases = {
      {"missing", [] {}, "No such file or directory"},
      {"not_executable", [&] { WriteAgent("exit 0", fs::perms(0644)); }, "Permission denied"},
  };
  std::uint64_t id = 200;
  for (const auto& c : cases) {
    // Removed first, so the "missing" case finds nothing left behind by an earlier case.
    fs::remove(root_ / "bin" / "agent.sh");
    c.prepare();
    auto agent = MakeAgent(++id);
    auto started = agent->Start(ctx_, "cfg");
    ASSERT_FALSE(started) << c.name;
    EXPECT_THAT(started.error().Message(), HasSubstr(c.error_text)) << c.name;
    EXPECT_THAT(started.error().Message(), HasSubstr("agent.sh")) << c.name;
    EXPECT_FALSE(agent->IsRunning()) << c.name;
    EXPECT_EQ(agent->State(), agency::STARTUP_FAILED) << c.name;
    EXPECT_EQ(agent->LaunchedAt(), "") << c.name;
    EXPECT_EQ(States(service_->Reports(id)),
              (std::vector<std::pair<agency::AgentState, std::string>>{
                  {agency::STARTUP_FAILED, started.error().Message()}}))
        << c.name;
  }
  // Failed spawns must leave no child at all, not even an unreaped one.
  EXPECT_TRUE(ChildPids().empty()) << "a failed launch leaves no zombie";
}

TEST_F(AgentTest, StartUnderACancelledContextFails) {
  WriteAgent("exit 0");
  auto [ctx, cancel] = utils::Context::WithCancel(ctx_);
  cancel();
  auto agent = MakeAgent(12);
  auto started = agent->Start(ctx, "cfg");
  ASSERT_FALSE(started);
  // The returned error is the context's own cancellation error.
  EXPECT_EQ(started.error(), utils::ErrCanceled);
  EXPECT_EQ(agent->State(), agency::STARTUP_FAILED);
  EXPECT_FALSE(agent->IsRunning());
}

TEST_F(AgentTest, StartWhileRunningNeverMakesASecondProcess) {
  WriteAgent("exec sleep 1000");
  auto agent = MakeAgent(13);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  auto again = agent->Start(ctx_, "cfg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrAgentRunning);
  // There is one child and one report (STARTED), because the second Start returned before
  // spawning.
  EXPECT_EQ(ChildPids().size(), 1u);
  EXPECT_EQ(service_->Reports(13).size(), 1u);
  EXPECT_EQ(agent->State(), agency::STARTED);
}

TEST_F(AgentTest, StopKillsARunningAgentAtOnce) {
  // SIGTERM is ignored, so only an immediate kill ends it.
  WriteAgent("trap '' TERM\nsleep 1000 &\ntouch ready\nexec sleep 1000");
  auto agent = MakeAgent(14);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  WaitReady();
  auto children = ChildPids();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(agent->Stop());
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(agent->State(), agency::STOPPED);
  EXPECT_NE(agent->TerminatedAt(), "");
  EXPECT_EQ(States(service_->Reports(14)),
            (std::vector<std::pair<agency::AgentState, std::string>>{
                {agency::STARTED, "started at " + agent->LaunchedAt()},
                {agency::STOPPED, "agent process manually stopped"}}));
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(GroupGone(children[0])) << "the helper in the agent's group must die too";
}

TEST_F(AgentTest, StopOfAnAgentThatSurvivesTheKillTimesOut) {
  WriteAgent("trap '' TERM\ntouch ready\nexec sleep 1000");
  // A 200ms kill timeout combined with SIGTERM, which the script ignores, makes Stop run out of
  // time.
  auto agent = MakeAgent(15, AgentOptions{200ms, SIGTERM});
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  WaitReady();
  auto stopped = agent->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), ErrProcessTimeout);
  EXPECT_EQ(agent->State(), agency::PROCESS_EXITED);
  // After the timeout the process is still alive, even though the state already reads
  // PROCESS_EXITED.
  EXPECT_TRUE(agent->IsRunning());
  EXPECT_EQ(service_->Reports(15).back().reason(), "agent process timeout");

  // The controller going away kills it for good; the exit is still reported.
  reactor_.reset();
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(States(service_->Reports(15)),
            (std::vector<std::pair<agency::AgentState, std::string>>{
                {agency::STARTED, "started at " + agent->LaunchedAt()},
                {agency::PROCESS_EXITED, "agent process timeout"},
                {agency::PROCESS_EXITED, "agent process died"}}));
  EXPECT_TRUE(ChildPids().empty());
}

TEST_F(AgentTest, StopOfANeverStartedAgentChangesNothing) {
  auto agent = MakeAgent(16);
  // There is no process, so Stop succeeds without changing the state or sending a report.
  EXPECT_TRUE(agent->Stop());
  EXPECT_EQ(agent->State(), agency::INSTALLED);
  EXPECT_TRUE(service_->Reports(16).empty());
}

// Exit 0 races Stop: either Exited reports the natural stop or Stop reports the manual one. Each
// round must add exactly two reports, the STARTED and one end.
TEST_F(AgentTest, StopRacingTheExitReportsTheEndOnce) {
  WriteAgent("exit 0");
  auto agent = MakeAgent(17);
  for (int round = 1; round <= 30; ++round) {
    ASSERT_TRUE(agent->Start(ctx_, "cfg"));
    ASSERT_TRUE(agent->Stop());
    WaitEnded(agent);
    auto reports = service_->Reports(17);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(2 * round)) << "round " << round;
    const auto& end = reports.back();
    EXPECT_EQ(end.state(), agency::STOPPED);
    EXPECT_THAT(end.reason(),
                ::testing::AnyOf("agent process stopped", "agent process manually stopped"));
    EXPECT_EQ(agent->State(), agency::STOPPED);
  }
}

// Cancelling the context passed to Start sends SIGKILL to the group, and the exit is reported as
// "died".
TEST_F(AgentTest, CancellingTheLaunchContextKillsTheGroupAndLeavesNoZombie) {
  WriteAgent("sleep 1000 &\ntouch ready\nexec sleep 1000");
  auto [ctx, cancel] = utils::Context::WithCancel(ctx_);
  auto agent = MakeAgent(18);
  ASSERT_TRUE(agent->Start(ctx, "cfg"));
  WaitReady();
  auto children = ChildPids();
  ASSERT_EQ(children.size(), 1u);
  cancel();
  ASSERT_TRUE(service_->WaitFor(18, agency::PROCESS_EXITED));
  WaitEnded(agent);
  EXPECT_EQ(service_->Reports(18).back().reason(), "agent process died");
  EXPECT_TRUE(ChildPids().empty());
  EXPECT_TRUE(GroupGone(children[0]));
}

TEST_F(AgentTest, ChildGetsOnlyStandardDescriptors) {
  // A descriptor someone left inheritable must not reach the agent either.
  int loose = dup(STDIN_FILENO);
  ASSERT_GE(loose, 0);
  // find lists each descriptor open in the child together with its link target, one per line.
  WriteAgent("exec find /proc/self/fd/ -mindepth 1 -maxdepth 1 -printf '%f %l\\n'");
  auto agent = MakeAgent(19);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  ASSERT_TRUE(service_->WaitFor(19, agency::STOPPED));
  WaitEnded(agent);
  close(loose);
  ASSERT_TRUE(agent->Logs());
  std::istringstream lines(service_->Logs().back().out);
  std::set<int> fds;
  for (std::string line; std::getline(lines, line);) {
    int fd = std::stoi(line);
    std::string target = line.substr(line.find(' ') + 1);
    fds.insert(fd);
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd == 1 || fd == 2) {
      EXPECT_THAT(target, StartsWith("pipe:"));
    } else {
      // What find opens itself: the listed folder and its working directory.
      EXPECT_TRUE(target.starts_with("/proc/") || target == (root_ / "bin").string()) << line;
    }
  }
  EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
}

TEST_F(AgentTest, LogsKeepTheLastMillionBytesOfEachStream) {
  WriteAgent("seq 1 250000\nseq 1 10 >&2");
  auto agent = MakeAgent(20);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  ASSERT_TRUE(service_->WaitFor(20, agency::STOPPED));
  WaitEnded(agent);
  std::string all;
  // Rebuilds the script's whole stdout, over 1.5MB, so its tail can be compared with the kept
  // buffer.
  for (int i = 1; i <= 250000; ++i) all += std::to_string(i) + "\n";
  ASSERT_GT(all.size(), 1'500'000u);
  ASSERT_TRUE(agent->Logs());
  auto logs = service_->Logs().back();
  EXPECT_EQ(logs.out.size(), 1'000'000u);
  // Compared with == inside EXPECT_TRUE, so a failure does not print both megabyte-sized strings.
  EXPECT_TRUE(logs.out == all.substr(all.size() - 1'000'000)) << "not the tail in order";
  EXPECT_EQ(logs.err, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
}

TEST_F(AgentTest, LogsBeforeAnyLaunchSendTwoEmptyCopies) {
  auto agent = MakeAgent(21);
  ASSERT_TRUE(agent->Logs());
  auto logs = service_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].out, "");
  EXPECT_EQ(logs[0].err, "");
}

TEST_F(AgentTest, LogsPassOnRefusalsAndTransportErrors) {
  auto agent = MakeAgent(22);
  api::Ack refused;
  refused.set_status(api::REJECTED);
  refused.set_msg("no room");
  // The recording service answers the next log upload with this refusal; its msg becomes the error
  // text.
  service_->AnswerLogs(refused);
  auto sent = agent->Logs();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "no room");

  const utils::Error broken("connection lost");
  // A transport failure must come back as the same error value, unchanged.
  service_->AnswerLogs(utils::Fail(broken));
  sent = agent->Logs();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), broken);
}

TEST_F(AgentTest, DisposeRemovesTheConfigurationFile) {
  // The agent was never started, so no file was written and Dispose is a successful no-op.
  auto never = MakeAgent(23);
  EXPECT_TRUE(never->Dispose());

  WriteAgent("exit 0");
  auto agent = MakeAgent(24);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  ASSERT_TRUE(service_->WaitFor(24, agency::STOPPED));
  const fs::path config_path = root_ / ConfigFileName(24);
  ASSERT_TRUE(fs::exists(config_path));
  EXPECT_TRUE(agent->Dispose());
  EXPECT_FALSE(fs::exists(config_path));
  // The file is already gone, so unlink fails and its error is passed on.
  auto again = agent->Dispose();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("No such file or directory"));
}

// Two hundred running agents cost no thread of their own.
TEST_F(AgentTest, ManyAgentsShareTheReactorThreads) {
  WriteAgent("exec sleep 1000");
  const std::size_t threads_before = ThreadCount();
  auto [ctx, cancel] = utils::Context::WithCancel(ctx_);
  std::vector<std::shared_ptr<AgentProcess>> agents;
  for (std::uint64_t id = 1000; id < 1200; ++id) {
    agents.push_back(MakeAgent(id));
    ASSERT_TRUE(agents.back()->Start(ctx, "cfg"));
  }
  EXPECT_EQ(ChildPids().size(), 200u);
  // No thread count growth means the 200 processes are watched by threads that existed before.
  EXPECT_LE(ThreadCount(), threads_before);
  std::set<std::string> configs;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().extension() == ".yml") configs.insert(entry.path().filename());
  }
  // Every id in the same package root must have its own configuration file.
  EXPECT_EQ(configs.size(), 200u) << "agents of one package have a file each";

  // One cancel of the shared parent context kills all 200 agents.
  cancel();
  for (const auto& agent : agents) {
    ASSERT_TRUE(service_->WaitFor(agent->Id(), agency::PROCESS_EXITED));
    WaitEnded(agent);
  }
  EXPECT_TRUE(ChildPids().empty());
}

// Run by ControllerDeathKillsItsAgents in a process of its own: launches an agent, names its pid
// in a file, then waits to be killed.
TEST_F(AgentTest, HostForDeathTest) {
  const char* pid_file = std::getenv("AGENTS_TEST_PID_FILE");
  if (pid_file == nullptr) GTEST_SKIP() << "only run by ControllerDeathKillsItsAgents";
  WriteAgent("exec sleep 1000");
  auto agent = MakeAgent(30);
  ASSERT_TRUE(agent->Start(ctx_, "cfg"));
  auto children = ChildPids();
  ASSERT_EQ(children.size(), 1u);
  // The pid is written to a temporary file and then renamed, so the parent never reads a partly
  // written number.
  const std::string tmp = std::string(pid_file) + ".tmp";
  std::ofstream(tmp) << children[0];
  fs::rename(tmp, pid_file);
  // Waits on a context that is never cancelled, so the host only ends by being killed.
  utils::Context::WithCancel(ctx_).first->Wait();
}

TEST_F(AgentTest, ControllerDeathKillsItsAgents) {
  const std::string pid_file = (root_ / "agent.pid").string();
  // Runs this same test binary limited to HostForDeathTest, with the pid file path in its
  // environment and its stdout sent to /dev/null.
  std::string filter = "--gtest_filter=AgentTest.HostForDeathTest";
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text = {"AGENTS_TEST_PID_FILE=" + pid_file};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t host;
  ASSERT_EQ(posix_spawn(&host, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t agent = std::stoi(ReadFile(pid_file));
  // SIGKILL runs no destructors or cleanup in the host, so the agent must be ended without any of
  // the host's own code running.
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status;
  // Reaps the host, so it does not stay behind as a zombie child of this test.
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(GroupGone(agent)) << "the agent outlived its controller";
}

}  // namespace
}  // namespace control
