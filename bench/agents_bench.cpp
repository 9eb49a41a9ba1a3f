// Starting 200 installed agents through the real controller until all 200 STARTED reports are
// made, with the process's thread count while they run, against starting the same 200 programs
// under a private supervisord (startsecs=0) until `supervisorctl status` shows all RUNNING.
// `--agents N` changes the count. Every agent is gone when the program ends.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/package_options.h"
#include "control/controller.h"
#include "control/download/decompress.h"
#include "control/utils/context.h"
#include "control/utils/hashing.h"
#include "testing/recording_service.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kArchive = "package.tar.gz";

// The agents' sleep carries this run's pid, so a leftover process can be told from others.
std::string SleepArgument() { return "99999." + std::to_string(getpid()); }

// Pids of live processes whose command line holds `marker`.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && cmdline.starts_with("sleep")) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Reports and kills what is left of this run's agents; true when nothing was left.
bool NothingLeft(const char* who) {
  // A process killed a moment ago may still be on its way out.
  auto left = ProcessesWith(SleepArgument());
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = ProcessesWith(SleepArgument());
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  if (!left.empty())
    std::printf("%s: %zu agent processes were LEFT RUNNING (killed)\n", who, left.size());
  return left.empty();
}

// The package root <bin>/<HashString(file, version)> holding the archive and its contents, as
// a finished install leaves it.
std::string PreparePackage(const fixtures::TempDir& work) {
  const std::string tree = work.Join("tree");
  bench::MakeTree(tree, 0, 0, 0);
  {
    std::ofstream agent(tree + "/bin/agent", std::ios::trunc);
    agent << "#!/bin/sh\nexec sleep " << SleepArgument() << "\n";
  }
  const std::string root = work.Join("bin/" + utils::HashString({kArchive, "1.0"}));
  fs::create_directories(root);
  bench::RunOrDie({"bsdtar", "-czf", root + "/" + kArchive, "-C", tree, "."});
  if (auto done = download::NewDecompressor()->Decompress(root + "/" + kArchive, root, "x-gzip");
      !done) {
    bench::Die("unpack: " + done.error().Message());
  }
  return root;
}

struct ControllerRun {
  double seconds = 0;
  long threads_before = 0;
  long threads_peak = 0;
  long threads_running = 0;
};

ControllerRun StartWithController(const fixtures::TempDir& work, int agents) {
  setup::Config config;
  config.Id = "bench";
  config.Os = "linux";
  config.Arch = "amd64";
  config.BinFolder = work.Join("bin");
  auto controller = control::NewController(config);
  auto service = std::make_shared<fixtures::RecordingService>();
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  if (!controller->Initialize(ctx, service)) bench::Die("initialize failed");
  for (int id = 1; id <= agents; ++id) {
    agency::InstallRequest request;
    request.set_agentid(id);
    request.set_url(std::string("http://127.0.0.1:9/") + kArchive);  // present: never fetched
    *request.mutable_options() = bench::PackageOptions();
    auto answer = controller->HandleInstall(request);
    if (answer.state() != agency::INSTALLED) bench::Die("install: " + answer.reason());
  }

  ControllerRun run;
  run.threads_before = bench::ThreadCount();
  std::atomic<long> peak = 0;
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max<long>(peak, bench::ThreadCount() - 1);  // not counting the sampler
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = bench::Clock::now();
  for (int id = 1; id <= agents; ++id) {
    agency::StartRequest request;
    request.set_agentid(id);
    request.set_configuration("level: info\n");
    auto answer = controller->HandleStart(request);
    if (answer.state() != agency::STARTING) bench::Die("start: " + answer.reason());
  }
  for (int id = 1; id <= agents; ++id) {
    if (!service->WaitFor(id, agency::STARTED)) bench::Die("no STARTED report");
  }
  run.seconds = bench::Seconds(start);
  std::this_thread::sleep_for(200ms);  // let the agents run a moment before counting
  run.threads_running = bench::ThreadCount() - 1;
  sampler.request_stop();
  sampler.join();
  run.threads_peak = peak;
  if (!controller->Close()) bench::Die("close failed");
  cancel();
  controller.reset();
  return run;
}

// Runs `supervisorctl -c conf <args>` and returns its standard output.
std::string Supervisorctl(const std::string& conf, const std::string& args) {
  FILE* pipe = popen(("supervisorctl -c " + conf + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) bench::Die("popen failed");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

int CountRunning(const std::string& status) {
  int n = 0;
  for (std::size_t at = 0; (at = status.find(" RUNNING ", at)) != std::string::npos; ++at) ++n;
  return n;
}

double StartWithSupervisord(const fixtures::TempDir& work, const std::string& root, int agents) {
  const std::string dir = work.Join("supervisor");
  fs::create_directories(dir + "/logs");
  const std::string conf = dir + "/supervisord.conf";
  {
    std::ofstream out(conf);
    out << "[unix_http_server]\nfile=" << dir << "/supervisor.sock\nchmod=0700\n\n"
        << "[supervisord]\nnodaemon=true\nlogfile=" << dir << "/supervisord.log\npidfile=" << dir
        << "/supervisord.pid\nchildlogdir=" << dir << "/logs\nminfds=1024\n\n"
        << "[rpcinterface:supervisor]\n"
        << "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n"
        << "[supervisorctl]\nserverurl=unix://" << dir << "/supervisor.sock\n\n";
    for (int id = 1; id <= agents; ++id) {
      const std::string config_file = dir + "/agent" + std::to_string(id) + ".yml";
      std::ofstream(config_file) << "level: info\n";
      out << "[program:agent" << id << "]\ncommand=" << root << "/bin/agent --config-file "
          << config_file << "\ndirectory=" << root << "/bin\nautostart=false\n"
          << "autorestart=false\nstartsecs=0\nstopasgroup=true\nkillasgroup=true\n\n";
    }
  }
  std::vector<std::string> args = {"supervisord", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its log lines go to its own log file; the terminal stays for the results.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t supervisord;
  int spawned = posix_spawnp(&supervisord, "supervisord", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) bench::Die("cannot start supervisord");
  // On a failed step supervisord is told to stop (it stops its programs first) and is reaped.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGTERM);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{supervisord};
  auto ready_by = bench::Clock::now() + 60s;
  while (bench::Run({"supervisorctl", "-c", conf, "pid"}, true) != 0) {
    if (bench::Clock::now() > ready_by) bench::Die("supervisord never answered");
    std::this_thread::sleep_for(50ms);
  }

  auto start = bench::Clock::now();
  (void)Supervisorctl(conf, "start all");
  int running = 0;
  while ((running = CountRunning(Supervisorctl(conf, "status"))) < agents) {
    if (bench::Seconds(start) > 300) bench::Die("supervisord never ran them all");
  }
  const double seconds = bench::Seconds(start);

  (void)Supervisorctl(conf, "shutdown");
  int status = 0;
  while (waitpid(supervisord, &status, 0) < 0 && errno == EINTR) {
  }
  reaper.reaped = true;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main([&] {
    const int agents = static_cast<int>(bench::Flag(argc, argv, "--agents", 200));
    fixtures::TempDir work("agents-bench");
    const std::string root = PreparePackage(work);

    auto ours = StartWithController(work, agents);
    bool clean = NothingLeft("controller");
    double theirs = StartWithSupervisord(work, root, agents);
    clean = NothingLeft("supervisord") && clean;

    std::printf("%d agents, each a shell script that execs sleep\n", agents);
    std::printf(
        "controller:  %.3f s until all STARTED reports; threads: %ld before, %ld at most "
        "while starting, %ld while all run\n",
        ours.seconds, ours.threads_before, ours.threads_peak, ours.threads_running);
    std::printf("supervisord: %.3f s from `start all` until all RUNNING (startsecs=0)\n", theirs);
    std::printf("ratio (supervisord time / controller time): %.1fx (goal: at least 5x)\n",
                theirs / ours.seconds);
    std::printf("agents left running afterwards: %s\n", clean ? "none" : "SOME (see above)");
    return clean ? 0 : 1;
  });
}
