#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/utils/error.h"

namespace control {

namespace internal {
class ReactorCore;
}

// An owned file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a reaped child ended: by exit with `code`, or killed by `signal`.
struct ExitStatus {
  bool exited = false;
  int code = 0;
  int signal = 0;
};

struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string working_dir;
};

// What a child's events are handed to. All run on the reactor's loop thread, one at a time.
struct ProcessHandlers {
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // After the process was reaped. Everything it wrote before it ended has been passed on by then;
  // output of helpers that still hold its pipes may follow. The error means the wait failed.
  std::function<void(const utils::Result<ExitStatus>&)> on_exit;
};

// A launched child process: the leader of a process group of its own, reached through a pidfd.
// Thread-safe. Signals are only sent while the process is not reaped, so they never reach a
// process that reused its number.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True until the process has been reaped and its exit handler has returned.
  bool Running() const;
  // Sends `signal` to the process and its whole process group; nothing once it was reaped.
  void Kill(int signal) const;
  // Waits until Running() is false or `deadline` passed; true when it is.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class internal::ReactorCore;
  // Collects the ended process's status; signals stop here.
  utils::Result<ExitStatus> Reap();
  // After the exit handler: wakes the waiters.
  void Finish();

  const pid_t pid_;
  const UniqueFd pidfd_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool reaped_ = false;    // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

// Launches child processes. Thread-safe; a handle stays valid after its reactor is gone, but
// launches then fail.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `request.program` with `args`, `working_dir` as its working directory, the caller's
  // environment, standard input from /dev/null and standard output and error into two pipes that
  // the reactor reads. The child gets no other descriptor, a process group of its own, default
  // signal handling, and dies with SIGKILL when the reactor's launching thread ends (so also when
  // the controller dies). Errors name the step that failed and the system's error text.
  [[nodiscard]] virtual utils::Result<std::shared_ptr<ChildProcess>> Spawn(
      const SpawnRequest& request, ProcessHandlers handlers) = 0;
};

// Serves the pipes and ends of every launched child from one event loop (epoll over the pipes and
// pidfds), plus one launching thread, so the thread count does not grow with the children. The
// controller owns it; destroying it kills every child it launched, reaps them all (running their
// exit handlers) and joins both threads.
class ProcessReactor {
 public:
  [[nodiscard]] static utils::Result<std::unique_ptr<ProcessReactor>> New();
  ~ProcessReactor();
  ProcessReactor(const ProcessReactor&) = delete;
  ProcessReactor& operator=(const ProcessReactor&) = delete;

  std::shared_ptr<ProcessLauncher> Launcher() const;

  explicit ProcessReactor(std::shared_ptr<internal::ReactorCore> core);

 private:
  std::shared_ptr<internal::ReactorCore> core_;
  std::jthread launching_;
  std::jthread loop_;
};

}  // namespace control
