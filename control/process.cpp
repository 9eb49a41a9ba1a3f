#include "control/process.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <unordered_map>

#include "control/utils/queue.h"

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

// glibc's own entry point of clone(2). The public name is intercepted by ThreadSanitizer, whose
// handling does not fit a child that shares our memory until it execs.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace control {

namespace {

using utils::Errorf;
using utils::Fail;
using utils::Result;

// waitid's id type for a pidfd; the C library headers do not name it yet.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kChildStack = 64 * 1024;
// How much of an ended child's pipes is drained before its end is reported, so helpers that
// keep writing cannot hold the report back.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

std::string SysError(int err) { return std::strerror(err); }

// Moves `fd` to a number of 3 or more, so that placing it on 0, 1 or 2 in the child never
// collides with another of the three.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Errorf("dup: {}", SysError(errno)));
  return UniqueFd(moved);
}

// Everything the child needs, prepared by the parent: between clone and exec the child may only
// make raw system calls, since it runs on the parent's memory while the parent waits.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int in_fd;
  int out_fd;
  int err_fd;
  pid_t parent;
  volatile int failed_step;  // 0 on success; written by the child only
  volatile int failed_errno;
};

enum Step { kStepNone = 0, kStepChdir = 1, kStepExec = 2, kStepSetup = 3 };

// The kernel's layout of struct sigaction, for resetting dispositions with a raw system call.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  // The launching thread blocks every signal, so no handler can run here before the
  // dispositions are back to their defaults.
  KernelSigaction dfl{};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  unsigned long empty_mask = 0;
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      syscall(SYS_getppid) != args->parent || syscall(SYS_setpgid, 0, 0) != 0 ||
      syscall(SYS_dup3, args->in_fd, 0, 0) < 0 || syscall(SYS_dup3, args->out_fd, 1, 0) < 0 ||
      syscall(SYS_dup3, args->err_fd, 2, 0) < 0) {
    args->failed_errno = errno;
    args->failed_step = kStepSetup;
    syscall(SYS_exit_group, 127);
  }
  // Descriptors that other code left without close-on-exec must not reach the agent either.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  if (syscall(SYS_chdir, args->dir) != 0) {
    args->failed_errno = errno;
    args->failed_step = kStepChdir;
    syscall(SYS_exit_group, 127);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof(empty_mask));
  syscall(SYS_execve, args->path, args->argv, args->envp);
  args->failed_errno = errno;
  args->failed_step = kStepExec;
  syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

bool ChildProcess::Running() const {
  std::lock_guard lock(mu_);
  return !finished_;
}

void ChildProcess::Kill(int signal) const {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // While the leader is not reaped its number, and so its group's, cannot be reused.
  ::kill(-pid_, signal);
  pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
}

bool ChildProcess::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return finished_; });
}

Result<ExitStatus> ChildProcess::Reap() {
  siginfo_t info{};
  int rc;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    do {
      rc = waitid(kIdPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
    // Also when the wait failed (someone else reaped it): the number may be reused already.
    reaped_ = true;
  }
  if (rc != 0) return Fail(Errorf("wait: {}", SysError(err)));
  if (info.si_code == CLD_EXITED) return ExitStatus{true, info.si_status, 0};
  return ExitStatus{false, 0, info.si_status};
}

void ChildProcess::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

namespace internal {

class ReactorCore final : public ProcessLauncher, public std::enable_shared_from_this<ReactorCore> {
 public:
  static Result<std::shared_ptr<ReactorCore>> Make() {
    auto core = std::shared_ptr<ReactorCore>(new ReactorCore());
    core->epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!core->epoll_) return Fail(Errorf("epoll_create1: {}", SysError(errno)));
    core->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core->wake_) return Fail(Errorf("eventfd: {}", SysError(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (epoll_ctl(core->epoll_.get(), EPOLL_CTL_ADD, core->wake_.get(), &ev) != 0) {
      return Fail(Errorf("epoll_ctl: {}", SysError(errno)));
    }
    auto null = AboveStdio(UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!null || !*null) return Fail(Errorf("open /dev/null: {}", SysError(errno)));
    core->devnull_ = std::move(*null);
    return core;
  }

  Result<std::shared_ptr<ChildProcess>> Spawn(const SpawnRequest& request,
                                              ProcessHandlers handlers) override {
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    pending->handlers = std::move(handlers);
    auto result = pending->done.get_future();
    if (closing_.load() || !requests_.Push(nullptr, pending)) return Fail(ErrStopped());
    return result.get();
  }

  // The launching thread: the parent of every child, so it must live as long as they may.
  void RunLaunching() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    while (auto pending = requests_.Pop(nullptr)) {
      auto& p = **pending;
      if (stack == MAP_FAILED) {
        p.done.set_value(Fail(Errorf("mmap: {}", SysError(errno))));
      } else if (closing_.load()) {
        p.done.set_value(Fail(ErrStopped()));
      } else {
        p.done.set_value(Launch(p.request, std::move(p.handlers), stack));
      }
    }
    if (stack != MAP_FAILED) munmap(stack, kChildStack);
  }

  void RunLoop() {
    std::vector<char> scratch(kReadChunk);
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_.get(), events, 64, -1);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        std::uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
          std::uint64_t count;
          while (read(wake_.get(), &count, sizeof(count)) > 0) {
          }
          continue;
        }
        std::shared_ptr<Child> child;
        int kind = 0;
        {
          std::lock_guard lock(mu_);
          auto it = watches_.find(token);
          if (it == watches_.end()) continue;
          child = it->second.child;
          kind = it->second.kind;
        }
        if (kind == kExit) {
          HandleExit(*child, scratch);
        } else {
          ReadOnce(*child, kind, scratch);
        }
        ForgetIfDone(child);
      }
      std::lock_guard lock(mu_);
      if (stopping_ && unreaped_ == 0) break;
    }
  }

  // No more launches: pending ones fail.
  void CloseLaunching() {
    closing_ = true;
    requests_.Close();
  }

  // Kills every child; the loop ends once all of them are reaped.
  void Stop() {
    std::vector<std::shared_ptr<ChildProcess>> alive;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, child] : children_) alive.push_back(child->process);
    }
    for (auto& process : alive) process->Kill(SIGKILL);
    Wake();
  }

  // After the loop thread has ended: closes the pipes left open by lingering helpers.
  void Clear() {
    std::lock_guard lock(mu_);
    watches_.clear();
    children_.clear();
  }

 private:
  static constexpr std::uint64_t kWakeToken = 0;
  enum Kind { kStdout = 1, kStderr = 2, kExit = 3 };

  struct Pending {
    SpawnRequest request;
    ProcessHandlers handlers;
    std::promise<Result<std::shared_ptr<ChildProcess>>> done;
  };

  // A child as the loop sees it; fields other than `process` are touched by the loop thread only
  // once registered.
  struct Child {
    std::uint64_t id = 0;
    std::shared_ptr<ChildProcess> process;
    ProcessHandlers handlers;
    UniqueFd out;
    UniqueFd err;
    bool reaped = false;
  };

  struct Watch {
    std::shared_ptr<Child> child;
    int kind;
  };

  ReactorCore() : requests_(1024) {}

  static utils::Error ErrStopped() { return utils::Error("process launcher is stopped"); }

  void Wake() {
    std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof(one));
  }

  Result<std::shared_ptr<ChildProcess>> Launch(const SpawnRequest& request,
                                               ProcessHandlers handlers, void* stack) {
    int out_fds[2];
    int err_fds[2];
    if (pipe2(out_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", SysError(errno)));
    UniqueFd out_read(out_fds[0]);
    UniqueFd out_write(out_fds[1]);
    if (pipe2(err_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", SysError(errno)));
    UniqueFd err_read(err_fds[0]);
    UniqueFd err_write(err_fds[1]);
    auto out_child = AboveStdio(std::move(out_write));
    if (!out_child) return Fail(out_child.error());
    auto err_child = AboveStdio(std::move(err_write));
    if (!err_child) return Fail(err_child.error());
    fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

    std::vector<std::string> argv_text;
    argv_text.reserve(request.args.size() + 1);
    argv_text.push_back(request.program);
    for (const auto& a : request.args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    ChildArgs args{};
    args.path = request.program.c_str();
    args.argv = argv.data();
    args.envp = environ;
    args.dir = request.working_dir.c_str();
    args.in_fd = devnull_.get();
    args.out_fd = out_child->get();
    args.err_fd = err_child->get();
    args.parent = getpid();
    args.failed_step = kStepNone;

    int pidfd = -1;
    // Shares our memory and suspends this thread until the child execs or exits: no copy of the
    // controller's address space, whatever its size.
    pid_t pid = __clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
    if (pid < 0) return Fail(Errorf("clone: {}", SysError(errno)));
    auto process = std::make_shared<ChildProcess>(pid, pidfd);
    if (args.failed_step != kStepNone) {
      (void)process->Reap();
      process->Finish();
      int err = args.failed_errno;
      switch (args.failed_step) {
        case kStepChdir:
          return Fail(Errorf("chdir {}: {}", request.working_dir, SysError(err)));
        case kStepExec:
          return Fail(Errorf("exec {}: {}", request.program, SysError(err)));
        default:
          return Fail(Errorf("prepare {}: {}", request.program, SysError(err)));
      }
    }

    auto child = std::make_shared<Child>();
    child->process = process;
    child->handlers = std::move(handlers);
    child->out = std::move(out_read);
    child->err = std::move(err_read);
    std::lock_guard lock(mu_);
    child->id = next_token_;
    next_token_ += 4;
    children_.emplace(child->id, child);
    ++unreaped_;
    for (int kind : {kStdout, kStderr, kExit}) {
      int fd = kind == kStdout ? child->out.get() : kind == kStderr ? child->err.get() : pidfd;
      watches_.emplace(child->id + kind, Watch{child, kind});
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = child->id + kind;
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    }
    return process;
  }

  // One read per readiness, so that one flooding child cannot starve the others. False once the
  // pipe is finished.
  bool ReadOnce(Child& child, int kind, std::vector<char>& scratch) {
    UniqueFd& fd = kind == kStdout ? child.out : child.err;
    if (!fd) return false;
    ssize_t got = read(fd.get(), scratch.data(), scratch.size());
    if (got > 0) {
      auto& sink = kind == kStdout ? child.handlers.on_stdout : child.handlers.on_stderr;
      if (sink) sink(std::string_view(scratch.data(), static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    {
      std::lock_guard lock(mu_);
      watches_.erase(child.id + kind);
    }
    fd.reset();
    return false;
  }

  void HandleExit(Child& child, std::vector<char>& scratch) {
    for (int kind : {kStdout, kStderr}) {
      std::size_t drained = 0;
      while (drained < kDrainLimit && ReadOnce(child, kind, scratch)) drained += scratch.size();
    }
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, child.process->pidfd_.get(), nullptr);
    auto status = child.process->Reap();
    child.reaped = true;
    {
      std::lock_guard lock(mu_);
      watches_.erase(child.id + kExit);
      --unreaped_;
    }
    if (child.handlers.on_exit) child.handlers.on_exit(status);
    child.process->Finish();
  }

  void ForgetIfDone(const std::shared_ptr<Child>& child) {
    if (!child->reaped || child->out || child->err) return;
    std::shared_ptr<Child> last;
    {
      std::lock_guard lock(mu_);
      auto it = children_.find(child->id);
      if (it == children_.end()) return;
      last = std::move(it->second);
      children_.erase(it);
    }
    // The handlers go with it, outside the lock.
  }

  UniqueFd epoll_;
  UniqueFd wake_;
  UniqueFd devnull_;
  std::atomic<bool> closing_{false};
  utils::Queue<std::shared_ptr<Pending>> requests_;

  std::mutex mu_;
  std::unordered_map<std::uint64_t, Watch> watches_;                    // guarded by mu_
  std::unordered_map<std::uint64_t, std::shared_ptr<Child>> children_;  // guarded by mu_
  std::uint64_t next_token_ = 4;                                        // guarded by mu_
  std::size_t unreaped_ = 0;                                            // guarded by mu_
  bool stopping_ = false;                                               // guarded by mu_
};

}  // namespace internal

ProcessReactor::ProcessReactor(std::shared_ptr<internal::ReactorCore> core)
    : core_(std::move(core)),
      launching_([core = core_] { core->RunLaunching(); }),
      loop_([core = core_] { core->RunLoop(); }) {}

Result<std::unique_ptr<ProcessReactor>> ProcessReactor::New() {
  auto core = internal::ReactorCore::Make();
  if (!core) return Fail(core.error());
  return std::make_unique<ProcessReactor>(std::move(*core));
}

ProcessReactor::~ProcessReactor() {
  core_->CloseLaunching();
  launching_.join();
  core_->Stop();
  loop_.join();
  core_->Clear();
}

std::shared_ptr<ProcessLauncher> ProcessReactor::Launcher() const { return core_; }

}  // namespace control
