/*
 * Implements a test Agency as an asynchronous generic gRPC server. One loop thread drains a single
 * completion queue, and each client call is a Call whose five Tag entries come back from the queue
 * as its operations complete. Other threads never touch calls directly: they hand closures to
 * Post, which wakes the loop with an alarm, and they read what the loop recorded from unbounded
 * queues with timeouts. CommandStream handles reach the loop only through a shared Link, which
 * Shutdown clears before stopping the server, so handles that outlive the Agency do nothing.
 */
#include "tools/agency/agency.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "control/utils/context.h"
#include "control/utils/queue.h"

namespace agency_tool {

namespace {

// The largest size_t is passed to the constructor of every queue below.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// OnNew compares these full method paths with ctx.method(). Any other path is finished with
// UNIMPLEMENTED.
constexpr const char* kCommandMethod = "/agency.AgentControl/ReceiveControlCommand";
constexpr const char* kStateMethod = "/agency.AgentControl/SendAgentState";
constexpr const char* kLogsMethod = "/agency.AgentControl/SendAgentLogs";

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // When Dump fails the result is empty, which protobuf parses as a default message.
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

template <class T>
std::optional<T> PopFor(utils::Queue<T>& q, std::chrono::nanoseconds timeout) {
  // The timeout is tied to a fresh context, which is cancelled after Pop returns so it does not
  // linger.
  auto [ctx, cancel] = utils::Context::WithTimeout(utils::Context::Background(), timeout);
  auto v = q.Pop(ctx);
  cancel();
  return v;
}

}  // namespace

// Linear scan; when a key repeats, the first value is returned.
std::optional<std::string> Find(const Metadata& md, const std::string& key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Answer Answer::Ack(api::ResponseStatus status, std::string msg) {
  Answer a;
  a.ack.set_status(status);
  a.ack.set_msg(std::move(msg));
  return a;
}

// Answer() uses only `status` here when it is not OK. With an OK code, the call would be acked
// with a default Ack.
Answer Answer::Status(grpc::StatusCode code, std::string message) {
  Answer a;
  a.status = grpc::Status(code, std::move(message));
  return a;
}

Answer Answer::Hold() {
  Answer a;
  a.hold = true;
  return a;
}

std::string LogsCall::Content() const {
  std::string out;
  for (const auto& c : chunks) out += c.content();
  return out;
}

struct Call;

// Lets stream handles reach the server loop for as long as it runs.
struct Link {
  std::mutex mu;
  Agency::Impl* impl = nullptr;  // guarded by mu; cleared on shutdown
};

// What a CommandStream handle shares with the server loop.
struct CommandStream::State {
  // `responses` is filled by the loop and drained by NextResponse. `done` is set in OnDone and
  // wakes WaitDone.
  explicit State(Metadata md) : metadata(std::move(md)) {}
  const Metadata metadata;
  utils::Queue<agency::ControlResponse> responses{kUnbounded};
  std::shared_ptr<Link> link;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

namespace {
enum class Method { kUnknown, kCommand, kState, kLogs };
// The numeric values 0 to 4 index Call::tags, so this order and the size of that array must agree.
enum class Kind { kNew, kRead, kWrite, kFinish, kDone };
}  // namespace

// Its address is the completion-queue tag, and Loop casts it back to find the call and the event
// kind.
struct Tag {
  Call* call;
  Kind kind;
};

// One call; touched only by the loop thread.
struct Call {
  // Each tag points back at this object, so a Call must stay where it is. It lives behind a
  // unique_ptr in calls_.
  Call() {
    for (int k = 0; k < 5; ++k) tags[k] = Tag{this, static_cast<Kind>(k)};
  }
  Tag* tag(Kind k) { return &tags[static_cast<int>(k)]; }

  grpc::GenericServerContext ctx;
  grpc::GenericServerAsyncReaderWriter stream{&ctx};
  Tag tags[5];
  // Reap frees a call only when it is started, done and `pending` is zero. Every queued operation
  // adds one, and every returned tag removes one.
  int pending = 0;      // operations whose tags have not come back
  bool started = false; // matched to a client call
  bool done = false;    // the done notification came back
  bool finishing = false;
  Method method = Method::kUnknown;
  Metadata metadata;
  grpc::ByteBuffer in;

  // Command stream.
  std::shared_ptr<CommandStream::State> stream_state;
  // Serialized commands waiting to be written. `writing` is true while one write, or the initial
  // metadata, is outstanding, because a stream allows one write at a time.
  std::deque<grpc::ByteBuffer> out;
  bool writing = false;
  // The status asked for by End. Pump applies it only once `out` is empty.
  std::optional<grpc::Status> end;

  // Logs stream.
  std::vector<agency::Logs> chunks;
};

class Agency::Impl {
 public:
  Impl() { link_->impl = this; }
  ~Impl() { Shutdown(); }

  [[nodiscard]] utils::Result<> Start(const Options& options) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(options.address, grpc::InsecureServerCredentials(), &port);
    // Controllers ping idle connections; accept that instead of answering with too_many_pings.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.RegisterAsyncGenericService(&generic_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) {
      return utils::Fail(utils::Errorf("cannot listen on {}", options.address));
    }
    auto colon = options.address.rfind(':');
    address_ = options.address.substr(0, colon) + ":" + std::to_string(port);
    // One call is requested before the loop starts, so the first client call can be matched.
    RequestCall();
    loop_ = std::jthread([this] { Loop(); });
    return {};
  }

  std::string Address() const { return address_; }

  void Shutdown() {
    {
      // The link is cleared first, so handles stop posting work before the loop goes away.
      std::lock_guard lock(link_->mu);
      link_->impl = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      // The Agency destructor and then ~Impl both call Shutdown; the second call returns here.
      if (shutting_down_) return;
      shutting_down_ = true;
    }
    if (server_) {
      // A deadline of now cancels open calls. After the queue drains, its Shutdown makes Next
      // return false, which ends Loop.
      server_->Shutdown(gpr_now(GPR_CLOCK_REALTIME));
      cq_->Shutdown();
    }
    if (loop_.joinable()) loop_.join();
    // Calls are freed only after the join, because the loop thread owned them.
    calls_.clear();
  }

  // Runs `fn` on the loop thread.
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    posted_.push_back(std::move(fn));
    // A non-null wake_ means an alarm is already queued, and it will run this closure too. Loop
    // resets wake_ while taking posted_, so the next Post arms a new alarm.
    if (!wake_) {
      wake_ = std::make_unique<grpc::Alarm>();
      // A cancelled alarm comes out of the queue at once; one set to fire now waits for the
      // timer thread, which costs about a millisecond per posted operation.
      wake_->Set(cq_.get(), gpr_inf_future(GPR_CLOCK_REALTIME), &wake_tag_);
      wake_->Cancel();
    }
  }

  void SetStateAnswer(Answer a) {
    std::lock_guard lock(mu_);
    state_answer_ = std::move(a);
  }
  void SetLogsAnswer(Answer a) {
    std::lock_guard lock(mu_);
    logs_answer_ = std::move(a);
  }
  void ReleaseHeld(Answer a) {
    Post([this, a = std::move(a)] {
      // The list is moved out first. Answer skips calls that are already finishing, and Answer
      // ignores `hold`, so a Hold() answer acks with a default Ack.
      auto held = std::move(held_);
      held_.clear();
      for (Call* c : held) Answer(c, a);
    });
  }

  utils::Queue<std::shared_ptr<CommandStream>> streams{kUnbounded};
  utils::Queue<StateReport> reports{kUnbounded};
  utils::Queue<LogsCall> logs{kUnbounded};

 private:
  void RequestCall() {
    auto call = std::make_unique<Call>();
    call->ctx.AsyncNotifyWhenDone(call->tag(Kind::kDone));
    generic_.RequestCall(&call->ctx, &call->stream, cq_.get(), cq_.get(), call->tag(Kind::kNew));
    // This counts the kNew tag. The done notification is counted only when OnNew sees the call
    // matched.
    call->pending = 1;
    calls_.push_back(std::move(call));
  }

  void Loop() {
    void* raw = nullptr;
    bool ok = false;
    // The wake tag is the address of an int member, distinct from every Tag. Every other event
    // lowers `pending`, is dispatched, and then gets a chance to write (Pump) and to be freed
    // (Reap).
    while (cq_->Next(&raw, &ok)) {
      if (raw == &wake_tag_) {
        std::unique_ptr<grpc::Alarm> fired;
        std::deque<std::function<void()>> fns;
        {
          std::lock_guard lock(mu_);
          fired = std::move(wake_);
          fns.swap(posted_);
        }
        for (auto& fn : fns) fn();
        continue;
      }
      auto* tag = static_cast<Tag*>(raw);
      Call* c = tag->call;
      --c->pending;
      switch (tag->kind) {
        case Kind::kNew: OnNew(c, ok); break;
        case Kind::kRead: OnRead(c, ok); break;
        case Kind::kWrite:
          c->writing = false;
          // A failed write means the stream is broken, so queued commands are dropped.
          if (!ok) c->out.clear();
          break;
        case Kind::kFinish: break;
        case Kind::kDone: OnDone(c); break;
      }
      Pump(c);
      // Reap may delete `c`, so it must be the last use of `c` in the iteration.
      Reap(c);
    }
  }

  void OnNew(Call* c, bool ok) {
    // An unmatched call keeps started false, so Reap never frees it. Shutdown's clear does.
    if (!ok) return;  // shutting down
    c->started = true;
    ++c->pending;  // the done notification
    {
      std::lock_guard lock(mu_);
      // A fresh call is requested so the next client call has a slot waiting.
      if (!shutting_down_) RequestCall();
    }
    for (const auto& [k, v] : c->ctx.client_metadata()) {
      c->metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    const std::string& method = c->ctx.method();
    if (method == kCommandMethod) {
      c->method = Method::kCommand;
      c->stream_state = std::make_shared<CommandStream::State>(c->metadata);
      c->stream_state->link = link_;
      // Sends headers at once so the controller sees an established stream.
      c->stream.SendInitialMetadata(c->tag(Kind::kWrite));
      c->writing = true;
      ++c->pending;
      streams.TryPush(std::make_shared<CommandStream>(c->stream_state));
      Read(c);
    } else if (method == kStateMethod) {
      c->method = Method::kState;
      Read(c);
    } else if (method == kLogsMethod) {
      c->method = Method::kLogs;
      Read(c);
    } else {
      // Calls to any other method path end here with UNIMPLEMENTED.
      Finish(c, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method));
    }
  }

  void Read(Call* c) {
    c->in.Clear();
    c->stream.Read(&c->in, c->tag(Kind::kRead));
    ++c->pending;
  }

  void Finish(Call* c, const grpc::Status& status) {
    // A call is finished at most once, whether through Finish, Answer or Pump.
    if (c->finishing) return;
    c->finishing = true;
    c->stream.Finish(status, c->tag(Kind::kFinish));
    ++c->pending;
  }

  void Answer(Call* c, const agency_tool::Answer& a) {
    if (c->finishing) return;
    if (!a.status.ok()) {
      Finish(c, a.status);
      return;
    }
    c->finishing = true;
    // The Ack and the OK status go out as one operation with one tag.
    c->stream.WriteAndFinish(ToBuffer(a.ack.SerializeAsString()), grpc::WriteOptions(),
                             grpc::Status::OK, c->tag(Kind::kFinish));
    ++c->pending;
  }

  void OnRead(Call* c, bool ok) {
    switch (c->method) {
      case Method::kCommand:
        // A failed read means the controller half-closed or the call broke. Reading stops, but the
        // call stays open until End or OnDone. A parse failure is not checked, so whatever parsed
        // is pushed.
        if (ok) {
          agency::ControlResponse r;
          r.ParseFromString(FromBuffer(c->in));
          c->stream_state->responses.TryPush(std::move(r));
          if (!c->finishing) Read(c);
        }
        break;
      case Method::kState: {
        // Only the first message is read; a call that closes before sending one ends with
        // INTERNAL.
        if (!ok) {
          Finish(c, grpc::Status(grpc::StatusCode::INTERNAL, "no state report"));
          break;
        }
        StateReport report;
        report.update.ParseFromString(FromBuffer(c->in));
        report.metadata = c->metadata;
        reports.TryPush(std::move(report));
        agency_tool::Answer a;
        {
          std::lock_guard lock(mu_);
          a = state_answer_;
        }
        // A held call waits in held_ until ReleaseHeld answers it or OnDone drops it.
        if (a.hold) {
          held_.push_back(c);
        } else {
          Answer(c, a);
        }
        break;
      }
      case Method::kLogs:
        // Chunks are read until the client half-closes, and only then is the whole stream recorded
        // and answered.
        if (ok) {
          agency::Logs chunk;
          chunk.ParseFromString(FromBuffer(c->in));
          c->chunks.push_back(std::move(chunk));
          Read(c);
        } else {
          logs.TryPush(LogsCall{std::move(c->chunks), c->metadata});
          agency_tool::Answer a;
          {
            std::lock_guard lock(mu_);
            a = logs_answer_;
          }
          // Holding applies only to state reports.
          a.hold = false;
          Answer(c, a);
        }
        break;
      case Method::kUnknown:
        break;
    }
  }

  void OnDone(Call* c) {
    c->done = true;
    // The call may be freed right after this event, so it must leave held_ before ReleaseHeld
    // could reach it.
    std::erase(held_, c);
    if (c->stream_state) {
      c->out.clear();
      std::lock_guard lock(c->stream_state->mu);
      c->stream_state->done = true;
      c->stream_state->cv.notify_all();
      // Closing lets NextResponse return nothing once the responses already queued have been
      // taken.
      c->stream_state->responses.Close();
    }
  }

  // Writes queued commands one at a time, then the requested end.
  void Pump(Call* c) {
    // For example, Send A, Send B, then End(OK): A is written, B is written when A's tag returns,
    // and Finish(OK) runs when B's tag returns.
    if (c->method != Method::kCommand || c->done || c->writing || c->finishing) return;
    if (!c->out.empty()) {
      c->stream.Write(c->out.front(), c->tag(Kind::kWrite));
      c->out.pop_front();
      c->writing = true;
      ++c->pending;
    } else if (c->end) {
      Finish(c, *c->end);
    }
  }

  void Reap(Call* c) {
    if (!c->started || !c->done || c->pending > 0) return;
    std::erase_if(calls_, [c](const auto& p) { return p.get() == c; });
  }


 public:
  // Runs `fn` with the stream's call on the loop, if the call is still there.
  void OnCall(const std::shared_ptr<CommandStream::State>& st, std::function<void(Call*)> fn) {
    // The weak pointer keeps a queued closure from holding the State alive. Once every holder has
    // dropped it, the closure does nothing.
    std::weak_ptr<CommandStream::State> weak = st;
    Post([this, weak, fn = std::move(fn)] {
      auto s = weak.lock();
      if (!s) return;
      for (auto& c : calls_) {
        if (c->stream_state == s) {
          fn(c.get());
          // Starts writing anything `fn` just queued.
          Pump(c.get());
          return;
        }
      }
    });
  }

 private:
  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::list<std::unique_ptr<Call>> calls_;  // loop thread only (and Shutdown after the join)
  std::vector<Call*> held_;                 // loop thread only
  int wake_tag_ = 0;

  std::mutex mu_;
  bool shutting_down_ = false;                 // guarded by mu_
  std::unique_ptr<grpc::Alarm> wake_;          // guarded by mu_
  std::deque<std::function<void()>> posted_;   // guarded by mu_
  agency_tool::Answer state_answer_ = agency_tool::Answer::Ack();  // guarded by mu_
  agency_tool::Answer logs_answer_ = agency_tool::Answer::Ack();   // guarded by mu_

  std::jthread loop_;
};

namespace {
// Runs `fn` with the stream's call on the server loop, if both are still there.
void WithCall(const std::shared_ptr<CommandStream::State>& st, std::function<void(Call*)> fn) {
  // The lock order is link->mu, then Impl::mu_ inside Post. Shutdown never holds both at once.
  if (!st->link) return;
  std::lock_guard lock(st->link->mu);
  if (st->link->impl) st->link->impl->OnCall(st, std::move(fn));
}
}  // namespace

const Metadata& CommandStream::metadata() const { return state_->metadata; }

void CommandStream::Send(const agency::ControlCommand& command) {
  SendRaw(command.SerializeAsString());
}

void CommandStream::SendRaw(std::string bytes) {
  WithCall(state_, [bytes = std::move(bytes)](Call* c) {
    // Bytes sent after End, or after the call is over, are dropped.
    if (!c->end && !c->done) c->out.push_back(ToBuffer(bytes));
  });
}

std::optional<agency::ControlResponse> CommandStream::NextResponse(
    std::chrono::nanoseconds timeout) {
  return PopFor(state_->responses, timeout);
}

void CommandStream::End(grpc::Status status) {
  WithCall(state_, [status = std::move(status)](Call* c) {
    // The first End wins; later ones are ignored.
    if (!c->end) c->end = status;
  });
}

bool CommandStream::WaitDone(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Returns false only when the timeout passes first.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

bool CommandStream::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Agency::Agency(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Agency::~Agency() { impl_->Shutdown(); }

utils::Result<std::unique_ptr<Agency>> Agency::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  // On failure the Impl is destroyed here, and its destructor's Shutdown copes with a null
  // server_.
  if (auto started = impl->Start(options); !started) return utils::Fail(started.error());
  return std::unique_ptr<Agency>(new Agency(std::move(impl)));
}

std::string Agency::Address() const { return impl_->Address(); }

std::shared_ptr<CommandStream> Agency::NextStream(std::chrono::nanoseconds timeout) {
  // Returns nullptr when no stream arrives in time.
  return PopFor(impl_->streams, timeout).value_or(nullptr);
}

std::optional<StateReport> Agency::NextStateReport(std::chrono::nanoseconds timeout) {
  return PopFor(impl_->reports, timeout);
}

std::optional<LogsCall> Agency::NextLogs(std::chrono::nanoseconds timeout) {
  return PopFor(impl_->logs, timeout);
}

void Agency::SetStateAnswer(Answer answer) { impl_->SetStateAnswer(std::move(answer)); }
void Agency::SetLogsAnswer(Answer answer) { impl_->SetLogsAnswer(std::move(answer)); }
void Agency::ReleaseHeld(Answer answer) { impl_->ReleaseHeld(std::move(answer)); }

}  // namespace agency_tool
