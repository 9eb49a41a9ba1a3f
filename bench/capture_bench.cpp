// The output capture path against a plain copy: a child writes flat out into its standard
// output; once through the process reactor into a LogsBuffer, once read by a plain loop and
// written to /dev/null. Prints both throughputs and their ratio, measured in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "control/buffer/logsbuffer.h"
#include "control/process.h"

// Needed for the environment pointer that posix_spawn hands to the child in Plain.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each round moves 2 GiB. Because head stops after that many bytes, the child always exits on its
// own, and that exit is what ends both measurements.
constexpr long long kBytes = 2LL * 1024 * 1024 * 1024;
constexpr std::size_t kChunk = 256 * 1024;

// These are head's arguments without the program name: copy kBytes of /dev/zero to standard
// output. Spawn gets the program separately, and Plain puts it in argv[0] itself.
std::vector<std::string> WriterArgs() { return {"-c", std::to_string(kBytes), "/dev/zero"}; }

double Captured(control::ProcessLauncher& launcher) {
  // The lambda below holds its own copy of this shared pointer, so the buffer stays alive for as
  // long as the handlers are kept.
  auto buf = buffer::New(1'000'000);
  std::promise<void> ended;
  control::ProcessHandlers handlers;
  handlers.on_stdout = [buf](std::string_view chunk) { buf->Write(chunk); };
  handlers.on_exit = [&](const auto&) { ended.set_value(); };
  auto start = Clock::now();
  auto child = launcher.Spawn({"/usr/bin/head", WriterArgs(), "/"}, std::move(handlers));
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().Message().c_str());
    std::exit(1);
  }
  // The time covers the spawn through the exit handler. Blocking here until then also keeps
  // `ended`, which is captured by reference, alive while the handler can still run.
  ended.get_future().wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Plain() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives fd 1 a copy without the close-on-exec flag, so only the write end reaches head as
  // its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = WriterArgs();
  std::string program = "/usr/bin/head";
  std::vector<char*> argv = {program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file after head exits and
  // the loop below would block.
  close(fds[1]);
  std::vector<char> chunk(kChunk);
  for (;;) {
    // Zero means head closed its end; a negative value, an error, also ends the copy.
    ssize_t n = read(fds[0], chunk.data(), chunk.size());
    if (n <= 0) break;
    (void)!write(null, chunk.data(), static_cast<std::size_t>(n));
  }
  int status;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fds[0]);
  close(null);
  return secs;
}

}  // namespace

int main() {
  auto reactor = control::ProcessReactor::New();
  if (!reactor) return 1;
  auto launcher = (*reactor)->Launcher();
  // Each side keeps its fastest of three rounds. Starting at 1e9 lets the first round's time
  // always win.
  double best_plain = 1e9;
  double best_captured = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_plain = std::min(best_plain, Plain());
    best_captured = std::min(best_captured, Captured(*launcher));
  }
  const double gib = static_cast<double>(kBytes) / (1024.0 * 1024 * 1024);
  std::printf("plain copy to /dev/null: %.2f GiB/s\n", gib / best_plain);
  std::printf("capture into LogsBuffer: %.2f GiB/s\n", gib / best_captured);
  // Time plain over time captured equals capture throughput over plain throughput: plain 1.0 s and
  // captured 1.1 s give 0.91x.
  std::printf("ratio (capture / plain): %.2fx (goal: at least 0.9x)\n", best_plain / best_captured);
  return 0;
}
