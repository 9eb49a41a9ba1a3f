/*
 * These tests drive one controller through its six command handlers against a local WebDAV server
 * that serves tar.gz and zip packages, a slow package, a zip whose entry climbs out of its folder,
 * and a text file named like an archive. SetUpTestSuite builds and places these once for the
 * suite. SetUp gives each test a fresh bin folder, a controller and a RecordingService connected
 * through Initialize with a cancellable context. Handlers return an immediate answer, and the
 * later progress is checked through the recorded reports and log calls, using WaitFor and
 * WaitForLogs. Reconnect swaps in a new service so a test can see what the controller forgets and
 * what stays on disk.
 */
#include "control/controller.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/logger/logger.h"
#include "control/setup/defaults.h"
#include "control/utils/hashing.h"
#include "testing/archives.h"
#include "testing/recording_service.h"
#include "testing/temp_dir.h"
#include "testing/webdav_server.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agency::AgentState;
using fixtures::ArchiveEntry;
using fixtures::RecordingService;
using fixtures::WebDavServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Prints its pid and both output streams, then waits to be stopped.
constexpr const char* kAgentScript =
    "#!/bin/sh\n"
    "echo \"pid $$ args $1 $(basename \"$2\")\"\n"
    "echo warming >&2\n"
    "exec sleep 1000\n";

// Bytes that gzip cannot shrink, so a package served by the slow area takes a while to arrive.
std::string Noise(std::size_t n) {
  // A xorshift generator with a fixed seed gives the same bytes on every run, so the slow archive
  // is reproducible, and bytes this irregular keep the compressed archive close to its 40 KiB
  // input.
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The credentials match the test server, so downloads authenticate. The os default matches
// config.Os in SetUp. Tests pass another version to turn the same archive into a second package,
// or another os to hit the mismatch error. The path list points at the script inside the archive.
google::protobuf::Struct Options(const std::string& version = "1.0",
                                 const std::string& os = "linux") {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["agent"].set_string_value("sample");
  f["arch"].set_string_value("amd64");
  f["os"].set_string_value(os);
  f["binary"].set_string_value("agent");
  f["type"].set_string_value("probe");
  f["version"].set_string_value(version);
  auto* path = f["path"].mutable_list_value();
  path->add_values()->set_string_value("bin");
  path->add_values()->set_string_value("agent");
  f["username"].set_string_value(WebDavServer::kUser);
  f["password"].set_string_value(WebDavServer::kPassword);
  return s;
}

// Reducing reports to (state, reason) pairs lets gmock matchers compare whole sequences and print
// them readably when an expectation fails.
std::vector<std::pair<AgentState, std::string>> States(
    const std::vector<agency::ControlResponse>& reports) {
  std::vector<std::pair<AgentState, std::string>> out;
  for (const auto& r : reports) out.emplace_back(r.state(), r.reason());
  return out;
}

// Signal 0 sends nothing and only checks that the pid exists and may be signalled; an unreaped
// zombie still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ControllerTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. release() hands ownership to the static raw pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto server = WebDavServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server).release();
    fixtures::TempDir build("packages");
    // The bin/ directory entry and mode 0755 on the script are what let the first test find an
    // executable bin/agent after unpacking.
    std::vector<ArchiveEntry> entries = {
        {.name = "bin/", .kind = fixtures::EntryKind::Dir, .mode = 0755},
        {.name = "bin/agent", .content = kAgentScript, .mode = 0755},
        {.name = "README", .content = "sample agent\n"},
    };
    ASSERT_TRUE(fixtures::WriteTarGz(build.Join("agent.tar.gz"), entries));
    ASSERT_TRUE(fixtures::WriteZip(build.Join("agent.zip"), entries));
    server_->PlaceFile("digest/agent.tar.gz", build.Join("agent.tar.gz"));
    server_->PlaceFile("basic/agent.zip", build.Join("agent.zip"));
    // The slow package keeps every normal entry, so it still holds a runnable bin/agent; only the
    // extra noise makes it larger.
    auto slow = entries;
    slow.push_back({.name = "noise.bin", .content = Noise(40 * 1024)});
    ASSERT_TRUE(fixtures::WriteTarGz(build.Join("slow.tar.gz"), slow));
    server_->PlaceFile("slow/slow.tar.gz", build.Join("slow.tar.gz"));
    // The entry name leaves the unpacking root. The pipeline test expects a failure during
    // DECOMPRESSING and no evil file next to the bin folder.
    std::vector<ArchiveEntry> evil = {{.name = "../evil", .content = "x"}};
    ASSERT_TRUE(fixtures::WriteZip(build.Join("evil.zip"), evil));
    server_->PlaceFile("evil.zip", build.Join("evil.zip"));
    // This is plain text under an archive name, which the pipeline test expects to be rejected by
    // its content type after the download.
    server_->Place("notes.tar.gz", "just some text\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A controller per test on its own bin_ folder keeps package roots from leaking between tests;
  // kill_timeout bounds how long stopping an agent may wait.
  void SetUp() override {
    setup::Config config;
    config.Id = "controller-id";
    config.Os = "linux";
    config.Arch = "amd64";
    config.BinFolder = bin_.Path();
    ControllerOptions options;
    options.agent.kill_timeout = 5s;
    controller_ = NewController(config, options);
    Connect();
  }

  // Close ends the connection first, then the context is cancelled, and last the reset destroys
  // the controller, which joins its background tasks and kills the agents it launched. The Close
  // result is ignored because teardown goes on either way.
  void TearDown() override {
    (void)controller_->Close();
    cancel_();
    controller_.reset();
  }

  // A new RecordingService per connection makes Reports and Logs start empty after every
  // Reconnect.
  void Connect() {
    service_ = std::make_shared<RecordingService>();
    std::tie(ctx_, cancel_) = utils::Context::WithCancel(utils::Context::Background());
    ASSERT_TRUE(controller_->Initialize(ctx_, service_));
  }

  // Cancelling before Close lets background work of the old connection see the cancellation;
  // unlike TearDown, Close must succeed here.
  void Reconnect() {
    cancel_();
    ASSERT_TRUE(controller_->Close());
    Connect();
  }

  // Each helper fills only the agent id and the command's own fields, then calls the handler
  // directly and returns its immediate answer.
  agency::ControlResponse Install(std::uint64_t id, const std::string& url,
                                  google::protobuf::Struct options = Options()) {
    agency::InstallRequest request;
    request.set_agentid(id);
    request.set_url(url);
    *request.mutable_options() = std::move(options);
    return controller_->HandleInstall(request);
  }
  agency::ControlResponse Status(std::uint64_t id) {
    agency::StatusRequest r;
    r.set_agentid(id);
    return controller_->HandleStatus(r);
  }
  agency::ControlResponse Start(std::uint64_t id, const std::string& configuration) {
    agency::StartRequest r;
    r.set_agentid(id);
    r.set_configuration(configuration);
    return controller_->HandleStart(r);
  }
  agency::ControlResponse Stop(std::uint64_t id) {
    agency::StopRequest r;
    r.set_agentid(id);
    return controller_->HandleStop(r);
  }
  agency::ControlResponse Logs(std::uint64_t id) {
    agency::LogsRequest r;
    r.set_agentid(id);
    return controller_->HandleLogs(r);
  }
  agency::ControlResponse Delete(std::uint64_t id) {
    agency::DeleteRequest r;
    r.set_agentid(id);
    return controller_->HandleDelete(r);
  }

  // Installs the tar.gz package for `id` and waits for its end.
  void InstallAndWait(std::uint64_t id) {
    auto answer = Install(id, server_->Url("digest/agent.tar.gz"));
    ASSERT_EQ(answer.state(), agency::INSTALLING) << answer.reason();
    // On failure the recorded states are printed, showing where the pipeline stopped.
    ASSERT_TRUE(service_->WaitFor(id, agency::INSTALLED)) << testing::PrintToString(States(service_->Reports(id)));
  }

  // Starts `id` and returns the pid its process printed.
  pid_t StartAndWait(std::uint64_t id) {
    EXPECT_EQ(Start(id, "level: debug\n").state(), agency::STARTING);
    EXPECT_TRUE(service_->WaitFor(id, agency::STARTED));
    // Each Logs call is expected to add one recorded log call, so i + 1 is the count to wait for.
    // The loop polls until the script's first echo shows up in out, and WaitForLogs returning
    // false ends it early.
    for (int i = 0; i < 3000; ++i) {
      (void)Logs(id);
      if (!service_->WaitForLogs(i + 1)) break;
      auto out = service_->Logs().back().out;
      // stoi stops at the first non-digit, so "pid 1234 args ..." yields 1234.
      if (auto at = out.find("pid "); at != std::string::npos) return std::stoi(out.substr(at + 4));
    }
    ADD_FAILURE() << "the agent never printed its pid";
    return -1;
  }

  // The tests expect a package root to be the bin folder joined with a hash of the archive file
  // name and version, so agent.tar.gz at 1.0 and at 2.0 land in two roots.
  std::string RootFor(const std::string& file, const std::string& version = "1.0") {
    return bin_.Join(utils::HashString({file, version}));
  }

  static inline WebDavServer* server_ = nullptr;
  fixtures::TempDir bin_{"bin"};
  std::shared_ptr<base::MainControl> controller_;
  std::shared_ptr<RecordingService> service_;
  utils::ContextPtr ctx_;
  utils::CancelFunc cancel_;
};

TEST_F(ControllerTest, FirstInstallDownloadsUnpacksAndRegisters) {
  for (const auto& [id, path, file] :
       std::vector<std::tuple<std::uint64_t, std::string, std::string>>{
           {7, "digest/agent.tar.gz", "agent.tar.gz"}, {9, "basic/agent.zip", "agent.zip"}}) {
    EXPECT_EQ(Status(id).state(), agency::NOT_FOUND);
    auto answer = Install(id, server_->Url(path));
    EXPECT_EQ(answer.agentid(), id);
    EXPECT_THAT(std::pair(answer.state(), answer.reason()),
                Pair(agency::INSTALLING, "installing and preparing agent"));
    ASSERT_TRUE(service_->WaitFor(id, agency::INSTALLED)) << file;
    EXPECT_THAT(States(service_->Reports(id)),
                ElementsAre(Pair(agency::DOWNLOADING, "downloading " + file),
                            Pair(agency::DECOMPRESSING, "decompressing " + file),
                            Pair(agency::INSTALLED, "agent installed and cached")));
    auto status = Status(id);
    EXPECT_EQ(status.state(), agency::INSTALLED);
    EXPECT_EQ(status.reason(), "");
    auto root = RootFor(file);
    // The downloaded archive stays in the root next to the unpacked files, which is what the
    // reconnection test relies on for reuse.
    EXPECT_TRUE(fs::is_regular_file(fs::path(root) / file));
    EXPECT_TRUE(fs::is_regular_file(fs::path(root) / "bin" / "agent"));
    EXPECT_EQ(fs::status(fs::path(root) / "bin" / "agent").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
}

// The logger sink is called from background tasks, so the buffer is guarded by a mutex. The test
// expects the download line to be logged while the password inserted into the URL never appears.
TEST_F(ControllerTest, CredentialsInThePackageUrlNeverReachTheLog) {
  std::mutex mu;
  std::string log;
  logger::Logger().Configure(logger::Level::Debug, [&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
    return true;
  });
  auto url = server_->Url("digest/agent.tar.gz");
  // Inserting right after "//" places the user info before the host, making it part of the URL's
  // authority.
  url.insert(url.find("//") + 2, "mallory:hunter2@");
  EXPECT_EQ(Install(7, url).state(), agency::INSTALLING);
  ASSERT_TRUE(service_->WaitFor(7, agency::INSTALLED));
  // Disabling the sink before reading stops further appends while the buffer is examined.
  logger::Logger().Disable();
  std::lock_guard lock(mu);
  EXPECT_THAT(log, HasSubstr("\tdownloading\t"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("hunter2")));
}

// Three paths are covered here: the same id asking for the same package, a new id asking for a
// package already registered, and a new version that is another package.
TEST_F(ControllerTest, RepeatedInstallsAnswerAtOnce) {
  InstallAndWait(7);
  auto again = Install(7, server_->Url("digest/agent.tar.gz"));
  EXPECT_THAT(std::pair(again.state(), again.reason()),
              Pair(agency::INSTALLED, "already installed and cached"));
  auto other = Install(8, server_->Url("digest/agent.tar.gz"));
  EXPECT_THAT(std::pair(other.state(), other.reason()),
              Pair(agency::INSTALLED, "agent correctly installed"));
  EXPECT_EQ(Status(8).state(), agency::INSTALLED);
  // An empty report list shows that no background task ran for id 8.
  EXPECT_TRUE(service_->Reports(8).empty()) << "no download for a registered package";

  // Another version of the same archive is another package.
  auto newer = Install(9, server_->Url("digest/agent.tar.gz"), Options("2.0"));
  EXPECT_EQ(newer.state(), agency::INSTALLING);
  ASSERT_TRUE(service_->WaitFor(9, agency::INSTALLED));
  EXPECT_TRUE(fs::exists(RootFor("agent.tar.gz", "2.0")));
}

// The reconnection drops every registration, yet the archive and its root remain, so the install
// answers INSTALLED without any progress reports.
TEST_F(ControllerTest, AfterReconnectionTheArchiveOnDiskIsReused) {
  InstallAndWait(7);
  Reconnect();
  EXPECT_EQ(Status(7).state(), agency::NOT_FOUND);
  EXPECT_EQ(Status(7).reason(), "id 7 was not found");
  auto answer = Install(7, server_->Url("digest/agent.tar.gz"));
  EXPECT_THAT(std::pair(answer.state(), answer.reason()),
              Pair(agency::INSTALLED, "agent correctly installed"));
  EXPECT_TRUE(service_->Reports(7).empty());
  EXPECT_EQ(Status(7).state(), agency::INSTALLED);
}

TEST_F(ControllerTest, InvalidInstallCommandsFailAtOnceAndTouchNothing) {
  auto no_metadata = google::protobuf::Struct();
  auto bad_version = Options();
  (*bad_version.mutable_fields())["version"].set_number_value(3);
  struct Case {
    std::string url;
    google::protobuf::Struct options;
    std::string reason;
  };
  // An empty expected reason means only the state and a non-empty reason are checked, as for the
  // bad percent escape and the numeric version.
  std::vector<Case> cases = {
      {"", Options(), "invalid url"},
      {server_->Url("digest/"), Options(), "invalid url"},
      {server_->Url("digest/.."), Options(), "invalid url"},
      {server_->Url("digest/a%zz.tar.gz"), Options(), ""},
      {server_->Url("digest/agent.tar.gz"), no_metadata, "missing agent's metadata"},
      {server_->Url("digest/agent.tar.gz"), Options("1.0", "windows"),
       "the requested OS is windows but the controller is runing on linux"},
      {server_->Url("digest/agent.tar.gz"), bad_version, ""},
  };
  for (const auto& c : cases) {
    auto answer = Install(5, c.url, c.options);
    EXPECT_EQ(answer.state(), agency::INSTALL_FAILED) << c.url;
    if (!c.reason.empty()) EXPECT_EQ(answer.reason(), c.reason) << c.url;
    EXPECT_FALSE(answer.reason().empty()) << c.url;
  }
  // An empty bin folder and no reports show that a refused command neither created files nor
  // started background work.
  EXPECT_TRUE(fs::is_empty(bin_.Path()));
  EXPECT_TRUE(service_->Reports(5).empty());
}

TEST_F(ControllerTest, PipelineFailuresAreReportedAndCleanedUp) {
  struct Case {
    std::uint64_t id;
    std::string path;
    std::string file;
    std::vector<AgentState> states;
    std::string reason_part;
  };
  std::vector<Case> cases = {
      {21, "digest/missing.tar.gz", "missing.tar.gz",
       {agency::DOWNLOADING, agency::INSTALL_FAILED}, "404"},
      {22, "notes.tar.gz", "notes.tar.gz",
       {agency::DOWNLOADING, agency::INSTALL_FAILED},
       "unexpected file type text/plain; charset=utf-8: only zip or x-gzip file types are "
       "supported"},
      {23, "evil.zip", "evil.zip",
       {agency::DOWNLOADING, agency::DECOMPRESSING, agency::INSTALL_FAILED}, "illegal"},
      // A reference without scheme and host gets through the handler and fails in the download.
      {24, "/digest/agent.tar.gz", "agent.tar.gz",
       {agency::DOWNLOADING, agency::INSTALL_FAILED}, "invalid url"},
      {25, "wrong-password", "agent.tar.gz",
       {agency::DOWNLOADING, agency::INSTALL_FAILED}, "401"},
  };
  for (const auto& c : cases) {
    auto options = Options();
    // A path that starts with "/" is sent as it stands, without the server's scheme and host.
    std::string url = c.path.starts_with("/") ? c.path : server_->Url(c.path);
    // This case reuses a good URL with a wrong password, so the server answers 401.
    if (c.path == "wrong-password") {
      url = server_->Url("digest/agent.tar.gz");
      (*options.mutable_fields())["password"].set_string_value("wrong");
    }
    auto answer = Install(c.id, url, options);
    ASSERT_EQ(answer.state(), agency::INSTALLING) << c.path;
    ASSERT_TRUE(service_->WaitFor(c.id, agency::INSTALL_FAILED)) << c.path;
    auto reports = service_->Reports(c.id);
    std::vector<AgentState> states;
    for (const auto& r : reports) states.push_back(r.state());
    EXPECT_EQ(states, c.states) << c.path;
    EXPECT_THAT(reports.back().reason(), HasSubstr(c.reason_part)) << c.path;
    // A failed install leaves no package root behind and no registration.
    EXPECT_FALSE(fs::exists(RootFor(c.file))) << c.path;
    EXPECT_EQ(Status(c.id).state(), agency::NOT_FOUND);
  }
  EXPECT_FALSE(fs::exists(fs::path(bin_.Path()).parent_path() / "evil"));
}

// The slow package keeps the first download running while the second install of the same URL
// arrives. Both must reach INSTALLED with a single package root.
TEST_F(ControllerTest, OverlappingInstallsOfOnePackageShareOneDownload) {
  auto url = server_->Url("slow/slow.tar.gz");
  EXPECT_EQ(Install(31, url).state(), agency::INSTALLING);
  EXPECT_EQ(Install(32, url).state(), agency::INSTALLING);
  ASSERT_TRUE(service_->WaitFor(31, agency::INSTALLED));
  ASSERT_TRUE(service_->WaitFor(32, agency::INSTALLED));
  EXPECT_EQ(Status(31).state(), agency::INSTALLED);
  EXPECT_EQ(Status(32).state(), agency::INSTALLED);
  EXPECT_TRUE(fs::is_regular_file(fs::path(RootFor("slow.tar.gz")) / "bin" / "agent"));
}

TEST_F(ControllerTest, CommandsForUnknownAgentsAnswerNotFound) {
  // Each of the five non-install commands must answer NOT_FOUND, echo the id and carry a positive
  // timestamp.
  std::vector<agency::ControlResponse> answers = {Status(4), Start(4, "x"), Stop(4), Logs(4),
                                                  Delete(4)};
  for (const auto& a : answers) {
    EXPECT_EQ(a.state(), agency::NOT_FOUND);
    EXPECT_EQ(a.reason(), "id 4 was not found");
    EXPECT_EQ(a.agentid(), 4u);
    EXPECT_GT(a.timestamp(), 0);
  }
}

TEST_F(ControllerTest, StartStopLogsAndDeleteFollowTheAgentsLife) {
  InstallAndWait(7);
  auto never = Stop(7);
  EXPECT_THAT(std::pair(never.state(), never.reason()),
              Pair(agency::STOPPED, "agent has not been started yet"));
  // An empty configuration is refused at once and the agent stays INSTALLED.
  auto empty = Start(7, "");
  EXPECT_THAT(std::pair(empty.state(), empty.reason()),
              Pair(agency::STARTUP_FAILED, "missing agent's configuration"));
  EXPECT_EQ(Status(7).state(), agency::INSTALLED);

  // Before any start, Logs still answers STREAMING and records one call with empty output.
  auto logs_before = Logs(7);
  EXPECT_THAT(std::pair(logs_before.state(), logs_before.reason()),
              Pair(agency::STREAMING, "streaming agent logs"));
  ASSERT_TRUE(service_->WaitForLogs(1));
  EXPECT_EQ(service_->Logs()[0].out + service_->Logs()[0].err, "");

  auto starting = Start(7, "level: debug\n");
  EXPECT_THAT(std::pair(starting.state(), starting.reason()),
              Pair(agency::STARTING, "launching agent process"));
  ASSERT_TRUE(service_->WaitFor(7, agency::STARTED));
  EXPECT_THAT(service_->Reports(7).back().reason(), StartsWith("started at "));
  // The configuration is written into the package root under ConfigFileName(7) and passed to the
  // script as --config-file, whose basename the script prints.
  auto config_file = fs::path(RootFor("agent.tar.gz")) / (ConfigFileName(7));
  EXPECT_EQ(fixtures::ReadFile(config_file), "level: debug\n");

  auto again = Start(7, "level: debug\n");
  EXPECT_EQ(again.state(), agency::STARTED);
  EXPECT_THAT(again.reason(), StartsWith("agent is already running since "));

  pid_t pid = -1;
  // Counting starts at 2 because the call made before Start was the first recorded log call.
  for (std::size_t calls = 2; pid < 0 && calls < 2000; ++calls) {
    (void)Logs(7);
    ASSERT_TRUE(service_->WaitForLogs(calls));
    auto call = service_->Logs().back();
    EXPECT_EQ(call.controller_id, "controller-id");
    if (auto at = call.out.find("pid "); at != std::string::npos) {
      EXPECT_THAT(call.out, HasSubstr("args --config-file " + config_file.filename().string()));
      pid = std::stoi(call.out.substr(at + 4));
    }
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));

  auto stopping = Stop(7);
  EXPECT_THAT(std::pair(stopping.state(), stopping.reason()),
              Pair(agency::STOPPING, "stopping agent process"));
  ASSERT_TRUE(service_->WaitFor(7, agency::STOPPED));
  EXPECT_EQ(service_->Reports(7).back().reason(), "agent process manually stopped");
  auto stopped = Stop(7);
  EXPECT_EQ(stopped.state(), agency::STOPPED);
  EXPECT_THAT(stopped.reason(), StartsWith("agent is already stopped since "));

  // Delete removes the configuration file but keeps the package root.
  auto deleted = Delete(7);
  EXPECT_THAT(std::pair(deleted.state(), deleted.reason()),
              Pair(agency::DELETED, "agent was removed and its resources were cleaned"));
  EXPECT_FALSE(fs::exists(config_file));
  EXPECT_EQ(Status(7).state(), agency::NOT_FOUND);
  EXPECT_EQ(Delete(7).state(), agency::NOT_FOUND);
  EXPECT_TRUE(fs::exists(RootFor("agent.tar.gz"))) << "the package stays for later installs";
}

TEST_F(ControllerTest, DeleteOfARunningAgentStopsItFirst) {
  InstallAndWait(7);
  pid_t pid = StartAndWait(7);
  ASSERT_GT(pid, 0);
  // Alive is false right after Delete answers, so the process is gone before the answer, and the
  // STOPPED report still follows.
  EXPECT_EQ(Delete(7).state(), agency::DELETED);
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(service_->WaitFor(7, agency::STOPPED));
}

TEST_F(ControllerTest, ConnectionEndKillsTheAgentsAndForgetsThem) {
  InstallAndWait(7);
  pid_t pid = StartAndWait(7);
  ASSERT_GT(pid, 0);
  Reconnect();
  // The kill after a reconnection may lag, so this polls for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Status(7).state(), agency::NOT_FOUND);
}

TEST_F(ControllerTest, InstallingAnotherPackageOverARunningAgentIsRefused) {
  InstallAndWait(7);
  // This step leaves both versions on disk. After the reconnection, the 1.0 install answers at
  // once from disk. A 2.0 install for the same id must then be refused while the agent runs, and
  // the process and state must stay as they were.
  ASSERT_EQ(Install(9, server_->Url("digest/agent.tar.gz"), Options("2.0")).state(),
            agency::INSTALLING);
  ASSERT_TRUE(service_->WaitFor(9, agency::INSTALLED));
  Reconnect();
  // Both archives are on disk now and neither package is registered.
  ASSERT_EQ(Install(7, server_->Url("digest/agent.tar.gz")).state(), agency::INSTALLED);
  pid_t pid = StartAndWait(7);
  ASSERT_GT(pid, 0);
  auto answer = Install(7, server_->Url("digest/agent.tar.gz"), Options("2.0"));
  EXPECT_THAT(std::pair(answer.state(), answer.reason()),
              Pair(agency::INSTALL_FAILED, "agent is already running"));
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Status(7).state(), agency::STARTED);
}

}  // namespace
}  // namespace control
