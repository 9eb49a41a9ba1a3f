/*
 * Runs parsed steps against a local Agency and keeps track of what comes back. Three watcher
 * threads, started in the constructor, poll the Agency for new command streams, state reports and
 * logs calls. Each prints what arrives and appends it to a shared, numbered event list under mu_,
 * waking cv_. Run turns a step into a command and sends it on the current stream, or else waits,
 * sleeps, or ends the stream. Send marks a sequence number per agent, so WaitFor only counts
 * events that arrive after the latest command to that agent.
 */
#include "tools/agency/session.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agency_tool {

namespace {

using utils::Errorf;
using utils::Fail;

// Poll period of every watcher loop and of the waits for a controller; stop requests and finished
// streams are noticed at this granularity.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kConnectWait = std::chrono::seconds(30);
constexpr auto kEndWait = std::chrono::seconds(10);

std::string Resolve(const std::string& base_dir, const std::string& name) {
  std::filesystem::path p(name);
  // A relative name is joined to base_dir, so base "scripts" and "opts.json" give
  // "scripts/opts.json". An absolute name, or an empty base, is used as given.
  if (p.is_absolute() || base_dir.empty()) return name;
  return (std::filesystem::path(base_dir) / p).string();
}

utils::Result<std::string> ReadWhole(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored, since a start configuration is sent as the
  // file's raw content.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot read {}", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

utils::Result<std::unique_ptr<Session>> Session::Start(AgencyOptions options, Printer& printer) {
  auto agency = Agency::Start(std::move(options));
  if (!agency) return Fail(agency.error());
  std::unique_ptr<Session> s(new Session(std::move(*agency), printer));
  return s;
}

Session::Session(std::unique_ptr<Agency> agency, Printer& printer)
    : agency_(std::move(agency)), printer_(printer) {
  // The watchers use agency_ and printer_, which the initializer list has already set before the
  // threads start.
  watchers_.emplace_back([this](std::stop_token st) { WatchStreams(st); });
  watchers_.emplace_back([this](std::stop_token st) { WatchReports(st); });
  watchers_.emplace_back([this](std::stop_token st) { WatchLogs(st); });
}

Session::~Session() {
  for (auto& w : watchers_) w.request_stop();
  watchers_.clear();  // joins before the Agency goes
}

void Session::Record(std::uint64_t id, agency::AgentState state, bool logs) {
  {
    std::lock_guard lock(mu_);
    // Sequence numbers grow by one per event and are never reused; the per-agent marks are
    // compared against them.
    events_.push_back(Event{next_seq_++, id, state, logs});
  }
  cv_.notify_all();
}

void Session::WatchStreams(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto stream = agency_->NextStream(kPoll);
    if (!stream) continue;
    printer_.Connected(stream->metadata());
    {
      std::lock_guard lock(mu_);
      current_ = stream;
      // Each new stream starts as not ended by us, so its close message depends only on an END
      // sent on that stream.
      ended_by_us_ = false;
    }
    cv_.notify_all();
    while (!stop.stop_requested()) {
      bool done = stream->Done();
      auto response = stream->NextResponse(kPoll);
      if (response) {
        printer_.Answer(*response);
        Record(response->agentid(), response->state(), false);
        continue;
      }
      // Done was read before the last poll came back empty, so nothing is left unprinted.
      if (done) break;
    }
    if (stop.stop_requested()) return;
    bool ours;
    {
      std::lock_guard lock(mu_);
      ours = ended_by_us_;
    }
    // ended_by_us_ is set by the END step before it ends the stream.
    printer_.StreamClosed(ours ? "ended by the Agency" : "ended by the controller or the network");
    cv_.notify_all();
  }
}

void Session::WatchReports(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto report = agency_->NextStateReport(kPoll);
    if (!report) continue;
    printer_.Report(report->update);
    Record(report->update.agentid(), report->update.state(), false);
  }
}

void Session::WatchLogs(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto call = agency_->NextLogs(kPoll);
    if (!call) continue;
    printer_.Logs(*call);
    // A logs call with no chunks is recorded under agent id 0.
    std::uint64_t id = call->chunks.empty() ? 0 : call->chunks.front().agentid();
    Record(id, agency::UNKNOWN, true);
  }
}

utils::Result<std::shared_ptr<CommandStream>> Session::Stream() {
  std::unique_lock lock(mu_);
  auto open = [&] { return current_ != nullptr && !current_->Done(); };
  if (!open()) {
    lock.unlock();
    printer_.Note("waiting for the controller to connect");
    lock.lock();
    // Done() changes without a notification when the controller goes away; poll for it.
    auto deadline = std::chrono::steady_clock::now() + kConnectWait;
    while (!open()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(Errorf("no controller connected within {}s", kConnectWait.count()));
      }
      cv_.wait_for(lock, kPoll);
    }
  }
  return current_;
}

utils::Result<void> Session::Send(const agency::ControlCommand& command, std::uint64_t id) {
  auto stream = Stream();
  if (!stream) return Fail(stream.error());
  {
    std::lock_guard lock(mu_);
    // The next recorded event will carry this number, so a later WaitFor for this agent ignores
    // everything that arrived before this command. Example: with events 0 to 4 recorded, sending
    // status to agent 7 marks 5, and a report for agent 7 numbered 5 satisfies a wait on agent 7.
    marks_[id] = next_seq_;
  }
  printer_.Sent(command);
  (*stream)->Send(command);
  return {};
}

utils::Result<void> Session::WaitFor(std::uint64_t id, bool logs, agency::AgentState state,
                                     std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) timeout = kDefaultWait;
  std::unique_lock lock(mu_);
  // An agent that was never sent a command gets mark 0 here, so every recorded event for it
  // counts.
  std::uint64_t mark = marks_[id];
  auto seen = [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
      // A logs wait accepts any logs event for the agent; a state wait needs an event that is not
      // logs and has exactly that state.
      return e.seq >= mark && e.id == id && e.logs == logs && (logs || e.state == state);
    });
  };
  // A failed install or start is final: waiting on for another state would only time out.
  auto failed = [&]() -> const Event* {
    for (const auto& e : events_) {
      if (e.seq >= mark && e.id == id && !e.logs && e.state != state &&
          (e.state == agency::INSTALL_FAILED || e.state == agency::STARTUP_FAILED)) {
        return &e;
      }
    }
    return nullptr;
  };
  // With a predicate, wait_for returns the predicate's final value at the timeout, so true means a
  // match or a failure was found in time.
  if (cv_.wait_for(lock, timeout, [&] { return seen() || failed() != nullptr; })) {
    // A match wins over a failure. Waiting for INSTALL_FAILED itself is never cut short, since
    // failed() skips the awaited state.
    if (seen()) return {};
    return Fail(Errorf("agent {} reported {} while waiting for {}", id,
                       agency::AgentState_Name(failed()->state),
                       logs ? "logs" : agency::AgentState_Name(state)));
  }
  if (logs) return Fail(Errorf("no logs of agent {} within {}ms", id, timeout.count()));
  return Fail(Errorf("agent {} did not reach {} within {}ms", id, agency::AgentState_Name(state),
                     timeout.count()));
}

// Returns false only for quit, telling the caller to stop; every other step returns true on
// success. Cases that build a command break out of the switch and are sent at the end. Waits,
// sleep, end, help and quit return before sending.
utils::Result<bool> Session::Run(const Step& step, const std::string& base_dir) {
  agency::ControlCommand command;
  switch (step.kind) {
    case StepKind::Install: {
      auto* install = command.mutable_install();
      install->set_agentid(step.id);
      install->set_url(step.url);
      if (!step.argument.empty()) {
        std::string json = step.argument;
        // An argument starting with "{" is inline JSON; anything else names a file resolved
        // against base_dir.
        if (!json.starts_with("{")) {
          auto text = ReadWhole(Resolve(base_dir, step.argument));
          if (!text) return Fail(text.error());
          json = *text;
        }
        auto status = google::protobuf::util::JsonStringToMessage(json, install->mutable_options());
        if (!status.ok()) {
          return Fail(Errorf("install options are not a JSON object: {}", status.ToString()));
        }
      }
      break;
    }
    case StepKind::Start: {
      command.mutable_start()->set_agentid(step.id);
      if (!step.argument.empty()) {
        auto config = ReadWhole(Resolve(base_dir, step.argument));
        if (!config) return Fail(config.error());
        command.mutable_start()->set_configuration(*config);
      }
      break;
    }
    case StepKind::Status:
      command.mutable_status()->set_agentid(step.id);
      break;
    case StepKind::Logs:
      command.mutable_logs()->set_agentid(step.id);
      break;
    case StepKind::Stop:
      command.mutable_stop()->set_agentid(step.id);
      break;
    case StepKind::Delete:
      command.mutable_delete_()->set_agentid(step.id);
      break;
    case StepKind::Wait:
      if (auto ok = WaitFor(step.id, false, step.state, step.timeout); !ok) return Fail(ok.error());
      return true;
    case StepKind::WaitLogs:
      if (auto ok = WaitFor(step.id, true, agency::UNKNOWN, step.timeout); !ok) {
        return Fail(ok.error());
      }
      return true;
    case StepKind::WaitConnect: {
      std::unique_lock lock(mu_);
      auto timeout = step.timeout.count() == 0 ? kDefaultWait : step.timeout;
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (current_ == nullptr || current_->Done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          return Fail(Errorf("no controller connected within {}ms", timeout.count()));
        }
        cv_.wait_for(lock, kPoll);
      }
      return true;
    }
    case StepKind::Sleep:
      std::this_thread::sleep_for(step.timeout);
      return true;
    case StepKind::End: {
      auto stream = Stream();
      if (!stream) return Fail(stream.error());
      {
        std::lock_guard lock(mu_);
        // Set before End, so the watcher reports the close as ended by the Agency when it sees the
        // stream finish.
        ended_by_us_ = true;
      }
      // The controller logs the message as its error text; an empty one would say nothing.
      std::string message = step.message.empty() ? "ended by the local Agency" : step.message;
      printer_.Ended(step.code, message);
      (*stream)->End(grpc::Status(step.code, message));
      // Return only once the status is out, so a quit right after cannot cut it off.
      if (!(*stream)->WaitDone(kEndWait)) return Fail(Errorf("the stream did not end"));
      return true;
    }
    case StepKind::Help:
      printer_.Note(CommandHelp());
      return true;
    case StepKind::Quit:
      return false;
  }
  if (auto ok = Send(command, step.id); !ok) return Fail(ok.error());
  return true;
}

}  // namespace agency_tool
