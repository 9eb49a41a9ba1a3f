/*
 * Runs one agent executable per record. Start writes the configuration file beside the package and
 * spawns the executable through a ProcessLauncher, with stdout and stderr feeding fresh bounded
 * buffers and the child's life tied to a cancellable context. State, timestamps and the current
 * process are kept under one shared mutex, and each change is pushed to the Service as a
 * ControlResponse while that lock is held. The exit callback and Stop both carry the number of the
 * launch they belong to, so an end that arrives after a newer Start is dropped. Logs copies the
 * buffers under a separate mutex and sends them.
 */
#include "control/agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "control/buffer/logsbuffer.h"
#include "control/utils/hashing.h"
#include "control/utils/timer.h"

namespace control {

namespace {

using agency::AgentState;
using utils::Errorf;
using utils::Fail;
using utils::Result;

// Each launch gets two buffers of this size; the Logs test shows that only the newest 1'000'000
// bytes of a longer stream are kept.
constexpr std::int64_t kOutputBufferSize = 1'000'000;

// Owner-only: the configuration may hold credentials, and the agent runs as our own user.
constexpr mode_t kConfigMode = 0600;

// Creates or truncates the file with mode 0600 and writes every byte, retrying after EINTR and
// after short writes. Any failing step returns an error naming the step, the path and errno's
// text.
Result<> WriteConfig(const std::string& path, const std::string& bytes) {
  // The lambda reads errno when it is called, so it must run right after the failing call, before
  // anything else can change errno.
  auto fail = [&](const char* op) {
    return Fail(Errorf("{} {}: {}", op, path, std::strerror(errno)));
  };
  // A package could carry a link under the predictable name; never write through it.
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kConfigMode));
  if (!fd) return fail("open");
  // open applies the mode only when it creates the file, and the umask may narrow it; fchmod also
  // sets 0600 on a file that already existed with wider bits.
  if (fchmod(fd.get(), kConfigMode) != 0) return fail("chmod");
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so done advances by n until everything is out; for
  // example, 10 bytes taken as 6 and then 4 end with done == 10.
  while (done < bytes.size()) {
    ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is released before closing so the UniqueFd does not close it a second time, and
  // a failing close is returned as an error.
  if (close(fd.release()) != 0) return fail("close");
  return {};
}

// The exit callback holds only a weak reference taken through enable_shared_from_this, so a
// callback that fires after the record is destroyed does nothing.
class agent final : public AgentProcess, public std::enable_shared_from_this<agent> {
 public:
  agent(std::string controller_id, std::uint64_t id, std::shared_ptr<Binaries> executable,
        std::shared_ptr<base::Service> sender, std::shared_ptr<ProcessLauncher> launcher,
        AgentOptions options)
      : id_(id),
        controllerId_(std::move(controller_id)),
        sender_(std::move(sender)),
        executable_(std::move(executable)),
        launcher_(std::move(launcher)),
        options_(options) {}

  std::uint64_t Id() const override { return id_; }

  AgentState State() const override {
    std::shared_lock lock(mu_);
    return state_;
  }

  std::string LaunchedAt() const override {
    std::shared_lock lock(mu_);
    return launchedAt_;
  }

  std::string TerminatedAt() const override {
    std::shared_lock lock(mu_);
    return terminatedAt_;
  }

  bool IsRunning() const override {
    std::shared_lock lock(mu_);
    return process_ && process_->Running();
  }

  // Holds the write lock for the whole launch, so a concurrent Start sees the running process and
  // fails with ErrAgentRunning instead of spawning a second one. The file is rewritten only when
  // the text differs from the last one written, or when none was written yet. Starting twice with
  // "first" leaves a hand edit in place; starting with "second" replaces it.
  Result<> Start(const utils::ContextPtr& ctx, const std::string& configuration) override {
    std::unique_lock lock(mu_);
    if (process_ && process_->Running()) return Fail(ErrAgentRunning);
    if (!executable_ || !launcher_) return Fail(utils::Error("agent has no package"));

    if (configuration != configStream_ || configPath_.empty()) {
      std::string path =
          (std::filesystem::path(executable_->RootDir()) / ConfigFileName(id_)).string();
      // The failure is recorded and reported before it is returned, so the Service sees
      // STARTUP_FAILED with the same message the caller gets.
      if (auto written = WriteConfig(path, configuration); !written) {
        state_ = agency::STARTUP_FAILED;
        auto err = Errorf("error creating config file: {}", written.error());
        Report(agency::STARTUP_FAILED, err.Message());
        return Fail(err);
      }
      // The text is cached only after a successful write, so a failed write is tried again on the
      // next Start, even with the same text.
      configStream_ = configuration;
      configPath_ = std::move(path);
    }
    state_ = agency::STARTING;

    // The running context is a child of ctx, so cancelling ctx or calling running_cancel from Stop
    // both end it and fire the kill subscribed below.
    auto [running_ctx, running_cancel] = utils::Context::WithCancel(ctx);
    // If ctx is already cancelled, the child context is done at once and the launch is abandoned
    // before any spawn. Its error, for example the cancellation error, becomes the STARTUP_FAILED
    // reason.
    if (auto done = running_ctx->Err()) return LaunchFailed(*done);

    auto out = buffer::New(kOutputBufferSize);
    auto err = buffer::New(kOutputBufferSize);
    // The number is committed to launch_ only after a successful spawn, so failed spawns never
    // advance the count.
    const std::uint64_t launch = launch_ + 1;
    ProcessHandlers handlers;
    handlers.on_stdout = [out](std::string_view chunk) { out->Write(chunk); };
    handlers.on_stderr = [err](std::string_view chunk) { err->Write(chunk); };
    // The handler first cancels the running context. It then updates the record only if the record
    // still exists, and Exited ignores it if a newer launch has taken over.
    handlers.on_exit = [weak = weak_from_this(), launch,
                        cancel = running_cancel](const Result<ExitStatus>& status) {
      cancel();
      if (auto self = weak.lock()) self->Exited(launch, status);
    };
    SpawnRequest request{
        executable_->Filepath(), {"--config-file", configPath_}, executable_->Directory()};
    auto child = launcher_->Spawn(request, std::move(handlers));
    // The fresh context is cancelled before the failure is recorded. No process is stored and
    // launchedAt_ keeps its earlier value.
    if (!child) {
      running_cancel();
      return LaunchFailed(child.error());
    }

    launch_ = launch;
    process_ = *child;
    runningCtx_ = running_ctx;
    runningCancel_ = running_cancel;
    // Kills the process with options_.kill_signal as soon as the running context ends, whether
    // that comes from the caller's ctx, from Stop or from the exit handler. Storing the
    // subscription replaces the one from the previous launch.
    killOnCancel_ = running_ctx->OnDone(
        [process = *child, signal = options_.kill_signal] { process->Kill(signal); });
    {
      // The buffers are swapped under their own mutex so that Logs can read them without mu_,
      // which Start holds while spawning.
      std::lock_guard buffers(buffersMu_);
      stdout_ = std::move(out);
      stderr_ = std::move(err);
    }
    // Cleared so that a running launch never shows the previous launch's end time.
    terminatedAt_.clear();
    state_ = agency::STARTED;
    launchedAt_ = FormatAgentTime(std::chrono::system_clock::now());
    Report(agency::STARTED, "started at " + launchedAt_);
    return {};
  }

  // Reads what it needs under the lock, then kills and waits without the lock, so Exited can take
  // it and record the end meanwhile. If the process already ended, Exited did the reporting and
  // Stop returns success without a report.
  Result<> Stop() override {
    std::shared_ptr<ChildProcess> process;
    utils::CancelFunc cancel;
    std::uint64_t launch;
    {
      std::unique_lock lock(mu_);
      if (!process_ || !process_->Running()) return {};
      // Holding STOPPING keeps the exit of this launch from being reported a second time.
      state_ = agency::STOPPING;
      process = process_;
      cancel = runningCancel_;
      launch = launch_;
    }
    // Cancelling the running context fires the kill subscribed in Start.
    cancel();
    // ended is false when the process is still alive after kill_timeout.
    const bool ended = process->WaitUntil(std::chrono::steady_clock::now() + options_.kill_timeout);
    std::unique_lock lock(mu_);
    // A newer launch owns the record; this stop has nothing left to say.
    if (launch_ != launch) return ended ? Result<>{} : Fail(ErrProcessTimeout);
    // If Exited ran during the wait, it saw STOPPING and stayed silent, so this branch reports the
    // end once, as a manual stop.
    if (ended) {
      state_ = agency::STOPPED;
      Report(agency::STOPPED, "agent process manually stopped");
      return {};
    }
    // The process is still alive here, but the record reads PROCESS_EXITED. Because the state is
    // no longer STOPPING, a later real exit is reported again by Exited.
    state_ = agency::PROCESS_EXITED;
    Report(agency::PROCESS_EXITED, ErrProcessTimeout.Message());
    return Fail(ErrProcessTimeout);
  }

  // Takes the buffer pointers under buffersMu_ and copies their contents after releasing it, so
  // buffersMu_ is never held while a buffer's own lock is taken. Before any launch, both copies
  // are empty. A transport error is returned as is; an acknowledgement other than SUCCESS returns
  // its msg as the error.
  Result<> Logs() override {
    std::shared_ptr<buffer::LogsBuffer> out;
    std::shared_ptr<buffer::LogsBuffer> err;
    {
      std::lock_guard lock(buffersMu_);
      out = stdout_;
      err = stderr_;
    }
    base::ReadBuffer out_copy{out ? out->Copy() : std::string(), 0};
    base::ReadBuffer err_copy{err ? err->Copy() : std::string(), 0};
    if (!sender_) return Fail(utils::Error("agent has no service"));
    auto ack = sender_->SendAgentLogs(controllerId_, id_, out_copy, err_copy);
    if (!ack) return Fail(ack.error());
    if (ack->status() == api::SUCCESS) return {};
    return Fail(utils::Error(ack->msg()));
  }

  // With no file ever written this succeeds. configPath_ is kept after the unlink, so a second
  // call fails with unlink's error.
  Result<> Dispose() override {
    std::unique_lock lock(mu_);
    if (configPath_.empty()) return {};
    if (unlink(configPath_.c_str()) != 0) {
      return Fail(Errorf("remove {}: {}", configPath_, std::strerror(errno)));
    }
    return {};
  }

 private:
  // Called with the write lock held.
  Result<> LaunchFailed(const utils::Error& err) {
    state_ = agency::STARTUP_FAILED;
    Report(agency::STARTUP_FAILED, err.Message());
    return Fail(err);
  }

  // The exit waiter of launch `launch`, on the reactor's thread.
  void Exited(std::uint64_t launch, const Result<ExitStatus>& status) {
    auto [state, reason] = ClassifyExit(status);
    std::unique_lock lock(mu_);
    // A newer launch owns the record: this end was before its start.
    if (launch_ != launch) return;
    if (state_ != agency::STOPPING && state_ != agency::STOPPED) {
      state_ = state;
      Report(state, reason);
    }
    terminatedAt_ = FormatAgentTime(std::chrono::system_clock::now());
  }

  // Reports are handed over under the record's lock, so they leave in the order of the changes.
  void Report(AgentState state, const std::string& reason) {
    if (!sender_) return;
    agency::ControlResponse update;
    update.set_agentid(id_);
    update.set_timestamp(utils::UnixMilli());
    update.set_state(state);
    update.set_reason(reason);
    (void)sender_->SendAgentState(update);
  }

  mutable std::shared_mutex mu_;
  const std::uint64_t id_;
  const std::string controllerId_;
  const std::shared_ptr<base::Service> sender_;
  const std::shared_ptr<Binaries> executable_;
  const std::shared_ptr<ProcessLauncher> launcher_;
  const AgentOptions options_;
  AgentState state_ = agency::INSTALLED;        // guarded by mu_
  utils::ContextPtr runningCtx_;                // guarded by mu_
  utils::CancelFunc runningCancel_;             // guarded by mu_
  utils::Subscription killOnCancel_;            // guarded by mu_
  std::shared_ptr<ChildProcess> process_;       // guarded by mu_
  std::uint64_t launch_ = 0;                    // guarded by mu_; counts successful launches
  std::string launchedAt_;                      // guarded by mu_
  std::string terminatedAt_;                    // guarded by mu_
  std::string configStream_;                    // guarded by mu_
  std::string configPath_;                      // guarded by mu_
  mutable std::mutex buffersMu_;                // never held while a buffer's own lock is taken
  std::shared_ptr<buffer::LogsBuffer> stdout_;  // guarded by buffersMu_
  std::shared_ptr<buffer::LogsBuffer> stderr_;  // guarded by buffersMu_
};

}  // namespace

std::shared_ptr<AgentProcess> NewAgent(std::string controller_id, std::uint64_t id,
                                       std::shared_ptr<Binaries> executable,
                                       std::shared_ptr<base::Service> sender,
                                       std::shared_ptr<ProcessLauncher> launcher,
                                       AgentOptions options) {
  return std::make_shared<agent>(std::move(controller_id), id, std::move(executable),
                                 std::move(sender), std::move(launcher), options);
}

// With no package, launcher or service, Start fails with "agent has no package", Logs fails with
// "agent has no service", and Report sends nothing.
std::shared_ptr<AgentProcess> AgentProcessModel() {
  return std::make_shared<agent>(std::string(), 0, nullptr, nullptr, nullptr, AgentOptions{});
}

// Hashes the id's decimal text read as a signed 64-bit number, together with "config", so each
// agent id in a package gets its own file. UINT64_MAX becomes "-1" before hashing.
std::string ConfigFileName(std::uint64_t id) {
  return utils::HashString({std::to_string(static_cast<std::int64_t>(id)), "config"}) + ".yml";
}

// localtime_r follows the process's TZ, which the test sets to UTC to get "05 Mar 24 14:07 UTC".
// strftime returns 0 if the text would pass 64 bytes, which gives an empty string.
std::string FormatAgentTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof(text), "%d %b %y %H:%M %Z", &local);
  return std::string(text, n);
}

// Exit code 0 gives STOPPED. Code 1 and death by signal give "died". Other codes are named, so 3
// gives "agent process exited: code 3". A failed wait gives "unknown reason".
std::pair<agency::AgentState, std::string> ClassifyExit(const Result<ExitStatus>& status) {
  if (!status) return {agency::PROCESS_EXITED, "agent process exited: unknown reason"};
  if (!status->exited) return {agency::PROCESS_EXITED, "agent process died"};
  if (status->code == 0) return {agency::STOPPED, "agent process stopped"};
  if (status->code == 1) return {agency::PROCESS_EXITED, "agent process died"};
  return {agency::PROCESS_EXITED,
          fmt::format("agent process exited: code {}", static_cast<std::uint32_t>(status->code))};
}

}  // namespace control
