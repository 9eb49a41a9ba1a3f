/*
 * Serves Agency requests for agent processes. Each connection gets a Session holding its
 * cancellable context, its service and fresh registries: binaries keyed by a hash of archive name
 * and version, and agents keyed by id. Initialize comes first; each handler takes a snapshot of
 * the current session, answers at once and sends slow work elsewhere: launches to a small work
 * queue, and stops, logs and installs to a task group. An install reuses a registered binary,
 * registers an archive already on disk, or runs a download, decompress and store pipeline whose
 * end answers every agent that joined it.
 */
#include "control/controller.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "control/binaries.h"
#include "control/cache/typed.h"
#include "control/download/decompress.h"
#include "control/download/download.h"
#include "control/logger/logger.h"
#include "control/process.h"
#include "control/rpc/response.h"
#include "control/setup/defaults.h"
#include "control/setup/lexical_path.h"
#include "control/setup/metadata.h"
#include "control/utils/hashing.h"
#include "control/utils/tasks.h"
#include "control/utils/work_queue.h"

namespace control {
namespace {

using agency::AgentState;
using agency::ControlResponse;
using logger::Logger;
using rpc::EmptyResponse;
using rpc::InstallFailedResponse;
using rpc::NewResponse;
using rpc::NotFoundResponse;
using rpc::StartupFailedResponse;
using utils::Error;
using utils::Result;

// Number of threads in the work queue that runs agent launches.
constexpr std::size_t kStartThreads = 4;

using BinariesCache = cache::TypedCache<std::string, std::shared_ptr<Binaries>>;
using AgentsCache = cache::TypedCache<std::uint64_t, std::shared_ptr<AgentProcess>>;

// Everything that belongs to one Agency connection. Background tasks keep the session they began
// in, so work that outlives its connection never registers into the next connection's
// registries; its reports go to the ended connection and fail there.
struct Session {
  // Child of the context given to Initialize. The downloader and every queued launch run under it,
  // and Close or the destructor cancels it.
  utils::ContextPtr ctx;
  utils::CancelFunc cancel;
  std::shared_ptr<base::Service> service;
  // Keyed by the storing hash, so one unpacked package can back many agents.
  BinariesCache binaries;
  AgentsCache agents;
  std::shared_ptr<download::Downloader> downloader;
  std::shared_ptr<download::Decompressor> decompressor;
};

// The archive's file name named by a package URL: the last element of its percent-decoded path.
// Anything that names no file ("", ".", "..", a trailing "/") is refused, so the archive can
// never be the package root or lie outside it.
Result<std::string> SourceFile(const std::string& url) {
  // Bytes below 0x20 and DEL in the raw URL are refused before any parsing.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return utils::Fail(utils::Errorf("parse {:?}: invalid control character in URL", url));
    }
  }
  std::string_view rest = url;
  // The fragment is cut before the query, so a '?' inside a fragment leaves nothing of it behind.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A '%' too near the end gets -1 and is refused; substr then clamps the quoted escape to what
    // is left.
    int hi = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
    int lo = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return utils::Fail(
          utils::Errorf("parse {:?}: invalid URL escape {:?}", url, std::string(rest.substr(i, 3))));
    }
    // Two hex digits make one byte: '%20' is 2*16+0 = 32, a space.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return utils::Fail(setup::ErrInvalidUrl);
  return name;
}

// Outlives its sessions and owns the process reactor, the install bookkeeping and the background
// workers.
class controller final : public base::MainControl {
 public:
  controller(setup::Config config, ControllerOptions options)
      : config_(std::move(config)), options_(options) {}

  ~controller() override {
    // The session is cancelled first, so downloads and launches under its context can end before
    // the joins below.
    if (auto s = Current()) s->cancel();
    // Tasks first: they may still use the reactor through their agents.
    tasks_.Wait();
    // The launch queue is shut down before the reactor its launches use is released.
    starts_.Shutdown();
    reactor_.reset();
  }

  Result<> Initialize(const utils::ContextPtr& ctx, std::shared_ptr<base::Service> service) override {
    Logger().Debug("Initializing");
    // The reactor is made once and kept across reconnections; only the session is replaced.
    if (!reactor_) {
      auto reactor = ProcessReactor::New();
      if (!reactor) return utils::Fail(reactor.error());
      reactor_ = std::move(*reactor);
    }
    // Fresh registries for each session. The samples fix their types: a string key with the binary
    // record, and an id key with the agent record.
    auto binaries = BinariesCache::New(std::string(), BinariesModel());
    if (!binaries) return utils::Fail(binaries.error());
    auto agents = AgentsCache::New(0, AgentProcessModel());
    if (!agents) return utils::Fail(agents.error());
    auto [session_ctx, cancel] = utils::Context::WithCancel(ctx);
    auto downloader = download::NewDownloader(session_ctx, options_.download_timeout);
    auto session = std::make_shared<Session>(Session{
        .ctx = session_ctx,
        .cancel = cancel,
        .service = std::move(service),
        .binaries = std::move(*binaries),
        .agents = std::move(*agents),
        .downloader = std::move(downloader),
        .decompressor = download::NewDecompressor(),
    });
    // Published under mu_ only once fully built, so a handler never sees a half-made session.
    std::lock_guard lock(mu_);
    session_ = std::move(session);
    return {};
  }

  Result<> Close() override {
    Logger().Warn("Closing controller");
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and cancelled outside it. From then on handlers find no session
      // and answer not found or not connected.
      session.swap(session_);
    }
    if (session) session->cancel();
    return {};
  }

  ControlResponse HandleStatus(const agency::StatusRequest& request) override {
    auto id = request.agentid();
    // A snapshot, so a concurrent Initialize or Close cannot change which registry this request
    // reads.
    auto session = Current();
    auto agent = Agent(session, id);
    if (!agent) return NotFoundResponse(id, agent.error());
    auto state = (*agent)->State();
    Logger().Debug("sent agent status", "id", id);
    return EmptyResponse(id, state);
  }

  ControlResponse HandleDelete(const agency::DeleteRequest& request) override {
    auto id = request.agentid();
    auto session = Current();
    auto agent = Agent(session, id);
    if (!agent) return NotFoundResponse(id, agent.error());
    (void)(*agent)->Stop();
    (void)(*agent)->Dispose();
    (void)session->agents.Delete(id);
    // The answer is DELETED whatever Stop, Dispose and the registry delete returned.
    Logger().Warn("deleted agent", "id", id);
    return NewResponse(id, agency::DELETED, "agent was removed and its resources were cleaned");
  }

  ControlResponse HandleStart(const agency::StartRequest& request) override {
    auto id = request.agentid();
    auto session = Current();
    auto agent = Agent(session, id);
    if (!agent) return NotFoundResponse(id, agent.error());
    // A running agent is answered as STARTED with its launch time, and no further launch is
    // queued.
    if ((*agent)->IsRunning()) {
      return NewResponse(id, agency::STARTED,
                         fmt::format("agent is already running since {}", (*agent)->LaunchedAt()));
    }
    if (request.configuration().empty()) {
      return StartupFailedResponse(id, setup::ErrMissingConfiguration);
    }
    // The agent refuses a launch while an earlier one still runs, so a second start that slips in
    // before the first launch only logs its refusal.
    starts_.Post([agent = *agent, ctx = session->ctx, configuration = request.configuration(), id] {
      // Captured by value: the agent reference, the session context and the configuration stay
      // valid after the request returns, even if the agent is deleted meanwhile.
      if (auto started = agent->Start(ctx, configuration); !started) {
        Logger().Error("agent started with errors", "id", id, "err", started.error());
      }
    });
    Logger().Debug("starting agent", "id", id);
    // STARTING is answered before the launch runs; its outcome shows only in the log.
    return NewResponse(id, agency::STARTING, "launching agent process");
  }

  ControlResponse HandleStop(const agency::StopRequest& request) override {
    auto id = request.agentid();
    auto session = Current();
    auto agent = Agent(session, id);
    if (!agent) return NotFoundResponse(id, agent.error());
    // An empty launch time means the agent has never been started.
    if ((*agent)->LaunchedAt().empty()) {
      return NewResponse(id, agency::STOPPED, "agent has not been started yet");
    }
    if ((*agent)->IsRunning()) {
      // Stop may take long, so it runs as a task and STOPPING is answered at once.
      tasks_.Go([agent = *agent, id] {
        if (auto stopped = agent->Stop(); !stopped) {
          Logger().Error("agent stopped with errors", "id", id, "err", stopped.error());
        }
      });
      Logger().Debug("stopping agent", "id", id);
      return NewResponse(id, agency::STOPPING, "stopping agent process");
    }
    return NewResponse(id, agency::STOPPED,
                       fmt::format("agent is already stopped since {}", (*agent)->TerminatedAt()));
  }

  ControlResponse HandleLogs(const agency::LogsRequest& request) override {
    auto id = request.agentid();
    auto session = Current();
    auto agent = Agent(session, id);
    if (!agent) return NotFoundResponse(id, agent.error());
    // The logs are sent in the background; STREAMING is answered whether or not that later
    // succeeds.
    tasks_.Go([agent = *agent, id] {
      if (auto sent = agent->Logs(); !sent) {
        Logger().Error("error sending agent logs", "id", id, "err", sent.error());
      }
    });
    Logger().Debug("sending agent logs", "id", id);
    return NewResponse(id, agency::STREAMING, "streaming agent logs");
  }

  ControlResponse HandleInstall(const agency::InstallRequest& request) override;

 private:
  // Everything the pipeline needs, copied out of the request so it outlives it; session is the one
  // the install began in.
  struct Install {
    std::shared_ptr<Session> session;
    std::uint64_t agent_id;
    std::string url;
    google::protobuf::Struct options;
    std::shared_ptr<const setup::AgentMetadata> metadata;
    std::string source_file;
    std::string storing_hash;
    std::string root_dir;
    std::string file_path;
    std::string binary_path;
  };

  std::shared_ptr<Session> Current() const {
    std::lock_guard lock(mu_);
    return session_;
  }

  static Result<std::shared_ptr<AgentProcess>> Agent(const std::shared_ptr<Session>& session,
                                                      std::uint64_t id) {
    // Without a session there is no connection, and the id is reported as not found.
    if (!session) return utils::Fail(setup::ErrNotFound(id));
    return session->agents.Get(id);
  }

  // Uses reactor_, so it may run only after Initialize has made the reactor.
  std::shared_ptr<AgentProcess> MakeAgent(const Session& session, std::uint64_t id,
                                          std::shared_ptr<Binaries> executable) const {
    return NewAgent(config_.Id, id, std::move(executable), session.service,
                    reactor_->Launcher(), options_.agent);
  }

  Result<> store(const Session& session, std::uint64_t agent_id,
                 std::shared_ptr<const setup::AgentMetadata> metadata, const std::string& root_dir,
                 const std::string& source_file, const std::string& storing_hash);

  // Send errors are ignored, so progress reports are best effort.
  void Report(const Session& session, const ControlResponse& update) const {
    (void)session.service->SendAgentState(update);
  }

  void RunPipeline(const Install& install);
  void FinishPipeline(const Install& install, const std::optional<Error>& err);

  // Supplies the controller id, the OS and architecture for the compatibility check, and the
  // folder installs go under.
  const setup::Config config_;
  const ControllerOptions options_;
  std::unique_ptr<ProcessReactor> reactor_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> session_;  // guarded by mu_
  // Package roots being filled, with the agents that wait for each: a second install of the
  // same package joins the running pipeline instead of racing it in the same folder.
  std::map<std::string, std::vector<std::uint64_t>> installing_;  // guarded by mu_
  // Declared last: tasks are joined before the state they use goes away. Launches are short
  // and come in bursts, so a few threads serve them all; stops, logs and installs may wait long
  // and get a thread each.
  utils::TaskGroup tasks_;
  utils::WorkQueue starts_{kStartThreads};
};

Result<> controller::store(const Session& session, std::uint64_t agent_id,
                           std::shared_ptr<const setup::AgentMetadata> metadata,
                           const std::string& root_dir, const std::string& source_file,
                           const std::string& storing_hash) {
  // The binary is registered first; if that fails, the agent registry is left untouched.
  auto binary = NewBinary(std::move(metadata), root_dir, source_file);
  if (auto saved = session.binaries.Save(storing_hash, binary); !saved) return saved;
  // A replaced record must not leave its process running outside the registry.
  if (auto previous = session.agents.Get(agent_id); previous && (*previous)->IsRunning()) {
    (void)(*previous)->Stop();
  }
  // Replaces any earlier agent under this id with one bound to the new binary.
  return session.agents.Save(agent_id, MakeAgent(session, agent_id, binary));
}

ControlResponse controller::HandleInstall(const agency::InstallRequest& request) {
  auto id = request.agentid();
  auto session = Current();
  // The checks run in order, each answering with its own failure: connection, URL, file name,
  // metadata, then compatibility.
  if (!session) return InstallFailedResponse(id, Error("controller is not connected"));
  if (request.url().empty()) return InstallFailedResponse(id, setup::ErrInvalidUrl);
  auto source_file = SourceFile(request.url());
  if (!source_file) return InstallFailedResponse(id, source_file.error());
  auto metadata = setup::ExtractMetadata(request.has_options() ? &request.options() : nullptr);
  if (!metadata) return InstallFailedResponse(id, metadata.error());
  if (auto compatible = setup::CheckCompatibility(*metadata, config_.Os, config_.Arch);
      !compatible) {
    return InstallFailedResponse(id, compatible.error());
  }
  // Archive name plus version name the package, so two URLs with the same file name and version
  // share one root folder and one binary record.
  auto storing_hash = utils::HashString({*source_file, metadata->Version});
  auto shared_metadata = std::make_shared<const setup::AgentMetadata>(std::move(*metadata));

  // Already registered: an id that already has an agent is left as it is, whatever binary that
  // agent uses; any other id gets a new agent on this binary.
  if (auto binary = session->binaries.Get(storing_hash)) {
    Logger().Debug("binary already installed", "binary", (*binary)->Filename(), "directory",
                   (*binary)->Directory());
    if (session->agents.Contains(id)) {
      return NewResponse(id, agency::INSTALLED, "already installed and cached");
    }
    Logger().Debug("caching new agent", "agent", id);
    if (auto saved = session->agents.Save(id, MakeAgent(*session, id, *binary)); !saved) {
      return InstallFailedResponse(id, saved.error());
    }
    Logger().Debug("installed agent", "file", (*binary)->Filename(), "directory",
                   (*binary)->Directory());
    return NewResponse(id, agency::INSTALLED, "agent correctly installed");
  }

  Install install{.session = session,
                  .agent_id = id,
                  .url = request.url(),
                  .options = request.options(),
                  .metadata = shared_metadata,
                  .source_file = *source_file,
                  .storing_hash = storing_hash,
                  .root_dir = setup::JoinPath({config_.BinFolder, storing_hash}),
                  .file_path = {},
                  .binary_path = {}};
  // The archive path and the binary folder both lie under root_dir, which is BinFolder joined with
  // the hash.
  install.file_path = setup::JoinPath({install.root_dir, install.source_file});
  install.binary_path = setup::JoinPath({install.root_dir, shared_metadata->BinaryDir()});

  {
    std::lock_guard lock(mu_);
    // A pipeline for this package is already running, so the id joins its waiting list and gets
    // its answer when FinishPipeline reports.
    if (auto running = installing_.find(storing_hash); running != installing_.end()) {
      running->second.push_back(id);
      return NewResponse(id, agency::INSTALLING, "installing and preparing agent");
    }
  }

  // EEXIST is accepted, so a folder left by an earlier attempt is reused; the process umask
  // further narrows the mode.
  if (::mkdir(install.root_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return InstallFailedResponse(
        id, utils::Errorf("cannot create directory: mkdir {}: {}", install.root_dir,
                          std::strerror(errno)));
  }
  struct stat st{};
  // lstat does not follow links, so a link at the archive path counts as present.
  if (::lstat(install.file_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return InstallFailedResponse(
          id, utils::Errorf("stat {}: {}", install.file_path, std::strerror(errno)));
    }
    {
      std::lock_guard lock(mu_);
      // Registered before the task starts, so a request arriving meanwhile joins this pipeline.
      // The starting id is the first waiter and gets its final report from FinishPipeline.
      installing_[storing_hash] = {id};
    }
    // The controller joins its tasks before it dies, so they may use it freely.
    tasks_.Go([this, install = std::move(install)] { RunPipeline(install); });
    return NewResponse(id, agency::INSTALLING, "installing and preparing agent");
  }

  // The archive is already on disk, so the package is registered from the folder as it stands,
  // without downloading or unpacking again, unless this id's agent is running.
  if (auto existing = session->agents.Get(id); existing && (*existing)->IsRunning()) {
    return InstallFailedResponse(id, ErrAgentRunning);
  }
  if (auto stored = store(*session, id, shared_metadata, install.root_dir, install.source_file,
                          storing_hash);
      !stored) {
    return InstallFailedResponse(id, stored.error());
  }
  Logger().Debug("installed agent", "file", shared_metadata->Binary, "directory",
                 install.binary_path);
  return NewResponse(id, agency::INSTALLED, "agent correctly installed");
}

void controller::RunPipeline(const Install& install) {
  const Session& session = *install.session;
  const auto& meta = *install.metadata;
  // Every failure goes through fail and success ends in FinishPipeline, so each run clears its
  // installing_ entry exactly once.
  auto fail = [&](Error err) { FinishPipeline(install, err); };

  // A URL may carry user information; it never reaches the log.
  const std::string from = download::RedactUrl(install.url);
  Logger().Debug("downloading", "file", install.source_file, "to", install.root_dir, "from", from);
  // Progress reports go to the service of the session the install began in, so they fail quietly
  // once that connection has ended.
  Report(session, NewResponse(install.agent_id, agency::DOWNLOADING,
                              fmt::format("downloading {}", install.source_file)));
  auto content_type =
      session.downloader->FromWebDav(install.file_path, install.url, &install.options);
  if (!content_type) {
    Logger().Error("error downloading", "from", from, "err", content_type.error());
    return fail(content_type.error());
  }
  // Only content types listed in setup::CompressedTypes are accepted; the message names zip and
  // x-gzip.
  auto kind = setup::CompressedTypes.find(*content_type);
  if (kind == setup::CompressedTypes.end()) {
    auto err = utils::Errorf("unexpected file type {}: only {} or {} file types are supported",
                             *content_type, "zip", "x-gzip");
    Logger().Error("decompression error", "error", err);
    return fail(err);
  }
  Logger().Debug("decompress", "file", install.source_file, "detected-type", kind->second);
  Report(session, NewResponse(install.agent_id, agency::DECOMPRESSING,
                              fmt::format("decompressing {}", install.source_file)));
  // Unpacks into root_dir, next to the archive.
  if (auto unpacked =
          session.decompressor->Decompress(install.file_path, install.root_dir, kind->second);
      !unpacked) {
    Logger().Error("decompress error", "file", install.source_file, "err", unpacked.error());
    return fail(unpacked.error());
  }
  Logger().Debug("storing", "executable", meta.Binary, "from", install.source_file);
  // The starting agent is registered here, and any earlier running agent under its id is stopped.
  if (auto stored = store(session, install.agent_id, install.metadata, install.root_dir,
                          install.source_file, install.storing_hash);
      !stored) {
    Logger().Error("error storing installation", "executable", meta.Binary, "err",
                   stored.error());
    return fail(stored.error());
  }
  FinishPipeline(install, std::nullopt);
}

void controller::FinishPipeline(const Install& install, const std::optional<Error>& err) {
  const Session& session = *install.session;
  std::vector<std::uint64_t> waiting;
  {
    std::lock_guard lock(mu_);
    // Extracted under the lock, so a later request for this package no longer joins this run; it
    // finds the binary or starts anew.
    auto node = installing_.extract(install.storing_hash);
    if (!node.empty()) waiting = std::move(node.mapped());
  }
  if (err) {
    Logger().Warn("removing", "directory", install.root_dir, "file", install.source_file);
    std::error_code ignored;
    // Errors are ignored; the root folder is removed together with any partial download and
    // unpacked files.
    std::filesystem::remove_all(install.root_dir, ignored);
    // Every waiter, the starting id included, gets the failure.
    for (auto id : waiting) Report(session, InstallFailedResponse(id, *err));
    return;
  }
  // Agents that asked for the same package while it was being fetched share it now.
  auto binary = session.binaries.Get(install.storing_hash);
  for (auto id : waiting) {
    // The starting id was registered by store. Other waiters get a new agent on the binary unless
    // theirs is running, and all of them are reported INSTALLED.
    if (id != install.agent_id && binary) {
      if (auto previous = session.agents.Get(id); !previous || !(*previous)->IsRunning()) {
        (void)session.agents.Save(id, MakeAgent(session, id, *binary));
      }
    }
    Logger().Debug("installed agent", "file", install.metadata->Binary, "directory",
                   install.binary_path);
    Report(session, NewResponse(id, agency::INSTALLED, "agent installed and cached"));
  }
}

}  // namespace

std::shared_ptr<base::MainControl> NewController(setup::Config config, ControllerOptions options) {
  // The returned controller has no session until Initialize is called.
  return std::make_shared<controller>(std::move(config), options);
}

}  // namespace control
