#include "firewall/plugin/shared/rpc.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "firewall/plugin/shared/rpc_internal.hpp"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/support/client_callback.h>

namespace firewall::plugin::shared {

std::vector<foundation::Error> StatusError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

foundation::Error NewStatusError(grpc::StatusCode code, std::string message,
                                 foundation::Error cause) {
  return foundation::Error(
      std::make_shared<const StatusError>(code, std::move(message), std::move(cause)));
}

grpc::StatusCode StatusCodeOf(const foundation::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* s = foundation::errors::As<StatusError>(err)) {
    if (s->Code() != grpc::StatusCode::OK) return s->Code();
  }
  return grpc::StatusCode::UNKNOWN;
}

const foundation::Error& ErrNetRPCNotSupported() {
  static const auto* err =
      new foundation::Error(foundation::errors::Sentinel("net/rpc plugin protocol not supported"));
  return *err;
}

namespace rpc {

namespace {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return {};
  }
}

// The error of a call that ended because its context ended.
Error contextError(const Error& ctx_err) {
  grpc::StatusCode code = foundation::errors::Is(ctx_err, cc::ErrDeadlineExceeded())
                              ? grpc::StatusCode::DEADLINE_EXCEEDED
                              : grpc::StatusCode::CANCELLED;
  return NewStatusError(code, ctx_err.Message(), ctx_err);
}

}  // namespace

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  grpc::StatusCode code = StatusCodeOf(err);
  // As gRPC runtimes do: a handler that gives up with its context's error
  // ends the call as cancelled or timed out.
  if (code == grpc::StatusCode::UNKNOWN) {
    if (foundation::errors::Is(err, cc::ErrCanceled())) {
      code = grpc::StatusCode::CANCELLED;
    } else if (foundation::errors::Is(err, cc::ErrDeadlineExceeded())) {
      code = grpc::StatusCode::DEADLINE_EXCEEDED;
    }
  }
  return grpc::Status(code, err.Message());
}

Error FromStatus(const grpc::Status& status, const cc::Context& ctx) {
  if (status.ok()) return {};
  grpc::StatusCode code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (Error ctx_err = ctx.Err()) return contextError(ctx_err);
  }
  std::string message = status.error_message();
  if (message.empty()) {
    std::string_view name = CodeName(code);
    message = name.empty() ? fmt::format("rpc error: code = Code({})", static_cast<int>(code))
                           : fmt::format("rpc error: code = {}", name);
  }
  return NewStatusError(code, std::move(message));
}

bool EndedWithHeaders(grpc::ClientContext* ctx) {
  // gRPC answers this only through a reactor's hook; any reactor will do.
  struct Probe final : grpc::ClientReadReactor<google::protobuf::Empty> {};
  Probe probe;
  return ctx->c_call() != nullptr && probe.InternalTrailersOnly(ctx->c_call());
}

ClientCall::ClientCall(const cc::Context& ctx)
    : ctx_(ctx), client_(std::make_shared<grpc::ClientContext>()) {
  // The context alone ends the call, deadline included: a second timer in
  // gRPC would race it and make the call's error depend on which came first.
  cancel_ = cc::AfterFunc(ctx, [client = client_] { client->TryCancel(); });
}

ClientCall::~ClientCall() { cancel_.Stop(); }

Error ClientCall::Precheck() const {
  Error err = ctx_.Err();
  if (!err) return {};
  return contextError(err);
}

cc::CancelableContext NewCallContext(const grpc::ServerContextBase& server_ctx) {
  return process::CallContext(server_ctx);
}

namespace {

// How long gRPC's thread waits for a handler on a worker to finish the call
// itself: finishing from a foreign thread costs gRPC milliseconds.
constexpr auto kInlineFinishWait = std::chrono::milliseconds(2);
// How long a worker thread waits for its next handler before it ends.
constexpr auto kWorkerIdleKeep = std::chrono::seconds(30);
// How often the call of a handler running on gRPC's thread is looked at for a
// cancel, from the first tick that finds it still running. The same handler
// still running at the next tick is looked at half as often each time, up to
// kInlineCancelCheckMax: one waiting for long (a Configure that waits for
// the user) leaves the process idle rather than waking it every tick.
constexpr auto kInlineCancelCheck = std::chrono::milliseconds(5);
constexpr auto kInlineCancelCheckMax = std::chrono::seconds(1);
// Ticks without a new inline run after which the watcher sleeps until one.
constexpr int kInlineQuietTicks = 20;

// Workers runs handlers on threads it keeps for a while after each, so that
// a call costs a wake-up rather than a new thread. A handler never waits for
// a thread: with none idle, a new one starts.
class Workers {
 public:
  static Workers& Get() {
    static Workers* w = new Workers();  // its threads may outlive main
    return *w;
  }

  // Run fails only when no thread can be had; fn is then dropped unrun.
  Error Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (idle_ > 0) {
      --idle_;  // taken by whichever idle thread wakes first
      tasks_.push_back(std::move(fn));
      lock.unlock();
      cv_.notify_one();
      return {};
    }
    lock.unlock();
    return cc::StartDetachedThread([this, fn = std::move(fn)]() mutable { Loop(std::move(fn)); });
  }

 private:
  void Loop(std::function<void()> fn) {
    ::pthread_setname_np(::pthread_self(), "plugin-call");
    while (true) {
      fn();
      fn = nullptr;  // the handler's captures go before the thread idles
      std::unique_lock lock(mu_);
      ++idle_;
      if (!cv_.wait_for(lock, kWorkerIdleKeep, [this] { return !tasks_.empty(); })) {
        --idle_;
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int idle_ = 0;                             // guarded by mu_
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

// InlineRunner lets one handler at a time run right on the gRPC thread that
// received its call: no hand-over to another thread and back. One at most,
// so that gRPC keeps threads for everything else even when it blocks.
//
// gRPC tells a call about a cancel only once its method has returned, which
// an inline handler delays; so while one runs longer than a tick, a watcher
// looks at its call every tick and ends its context on a cancel.
class InlineRunner {
 public:
  static InlineRunner& Get() {
    static InlineRunner* r = new InlineRunner();  // its watcher may outlive main
    return *r;
  }

  // Enter claims the inline slot for the call; false when it is taken.
  bool Enter(const grpc::CallbackServerContext* server_ctx, cc::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    busy_ = true;
    ++runs_;
    server_ctx_ = server_ctx;
    cancel_ = std::move(cancel);
    if (!watcher_started_) {
      watcher_started_ = true;
      // Without a watcher an inline handler learns of a cancel only when it
      // ends by itself; the call still runs.
      if (cc::StartDetachedThread([this] { Watch(); })) watcher_started_ = false;
    } else if (watcher_idle_) {
      cv_.notify_one();
    }
    return true;
  }

  // Leave gives the slot back. REQUIRES: Enter gave true.
  void Leave() {
    std::lock_guard lock(mu_);
    busy_ = false;
    server_ctx_ = nullptr;
    cancel_ = {};
  }

 private:
  void Watch() {
    ::pthread_setname_np(::pthread_self(), "plugin-cancel");
    std::unique_lock lock(mu_);
    while (true) {
      watcher_idle_ = true;
      cv_.wait(lock, [this] { return busy_; });
      watcher_idle_ = false;
      // Tick while inline runs keep coming, so that a steady flow of calls
      // costs a tick now and then rather than a wake-up per call.
      uint64_t seen = runs_;
      std::chrono::steady_clock::duration interval = kInlineCancelCheck;
      for (int quiet = 0; quiet < kInlineQuietTicks;) {
        const uint64_t run = runs_;
        const bool running = busy_;
        const auto tick = std::chrono::steady_clock::now() + interval;
        while (cv_.wait_until(lock, tick) != std::cv_status::timeout) {
        }
        // The same run still going a tick later: look at its call.
        const bool same = running && busy_ && runs_ == run;
        interval = same ? std::min<std::chrono::steady_clock::duration>(interval * 2,
                                                                        kInlineCancelCheckMax)
                        : std::chrono::steady_clock::duration(kInlineCancelCheck);
        // A run blocked for long is no flow of calls: it does not use up the
        // quiet ticks, which would only restart this loop.
        quiet = runs_ == seen && !same ? quiet + 1 : 0;
        seen = runs_;
        if (!same || !server_ctx_->IsCancelled()) continue;
        cc::CancelFunc cancel = cancel_;
        lock.unlock();
        cancel();  // idempotent, and safe after the call has ended
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;                                        // guarded by mu_
  uint64_t runs_ = 0;                                        // guarded by mu_
  const grpc::CallbackServerContext* server_ctx_ = nullptr;  // guarded by mu_, set while busy_
  cc::CancelFunc cancel_;                                    // guarded by mu_
  bool watcher_started_ = false;                             // guarded by mu_
  bool watcher_idle_ = false;                                // guarded by mu_
};

}  // namespace

grpc::Status TryPermit(const std::shared_ptr<CallLimits>& limits, bool stream, Permit* out) {
  if (!limits) return grpc::Status::OK;
  if (!limits->TryAcquire(stream)) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("too many concurrent {} on this connection (at most {})",
                                    stream ? "streams" : "calls", limits->Max(stream)));
  }
  *out = Permit(limits, stream);
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* UnaryCall::Start(grpc::CallbackServerContext* server_ctx, Handler handler,
                                           std::shared_ptr<CallLimits> limits) {
  return Run(server_ctx, std::move(handler), std::move(limits), true);
}

grpc::ServerUnaryReactor* UnaryCall::StartWaiting(grpc::CallbackServerContext* server_ctx,
                                                  Handler handler,
                                                  std::shared_ptr<CallLimits> limits) {
  return Run(server_ctx, std::move(handler), std::move(limits), false);
}

grpc::ServerUnaryReactor* UnaryCall::Run(grpc::CallbackServerContext* server_ctx, Handler handler,
                                         std::shared_ptr<CallLimits> limits, bool may_inline) {
  auto permit = std::make_shared<Permit>();
  if (grpc::Status refused = TryPermit(limits, false, permit.get()); !refused.ok()) {
    grpc::ServerUnaryReactor* reactor = server_ctx->DefaultReactor();
    reactor->Finish(refused);
    return reactor;
  }
  cc::CancelableContext call_ctx = NewCallContext(*server_ctx);
  InlineRunner& runner = InlineRunner::Get();
  if (may_inline && runner.Enter(server_ctx, call_ctx.cancel)) {
    grpc::Status status = handler(call_ctx.ctx);
    runner.Leave();
    permit.reset();
    call_ctx.cancel();  // the call is done
    // gRPC's own reactor ends the call without a trip through its executor.
    grpc::ServerUnaryReactor* reactor = server_ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }
  auto* call = new UnaryCall(std::move(call_ctx));
  // The handler runs on a thread of its own, as it may block for long (a
  // Configure waits for the user). A handler that is done soon is still
  // finished here, on gRPC's own thread; a slow one finishes itself later.
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;      // guarded by mu
    bool detached = false;  // guarded by mu
    grpc::Status status;    // guarded by mu
  };
  auto h = std::make_shared<Handover>();
  Error err = Workers::Get().Run([call, h, handler = std::move(handler), permit]() mutable {
    grpc::Status status = handler(call->call_.ctx);
    permit.reset();
    std::unique_lock lock(h->mu);
    if (h->detached) {
      lock.unlock();
      call->Finish(status);  // OnDone may delete call from here on
      return;
    }
    h->status = std::move(status);
    h->done = true;
    h->cv.notify_one();
  });
  if (err) {
    call->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message()));
    return call;
  }
  std::unique_lock lock(h->mu);
  if (h->cv.wait_for(lock, kInlineFinishWait, [&] { return h->done; })) {
    grpc::Status status = std::move(h->status);
    lock.unlock();
    call->Finish(status);
  } else {
    h->detached = true;
  }
  return call;
}

void UnaryCall::OnDone() {
  call_.cancel();
  delete this;
}

}  // namespace rpc

foundation::Result<std::any> GRPCOnlyKind::Server() const {
  return foundation::errors::Unexpected(ErrNetRPCNotSupported());
}

foundation::Result<std::any> GRPCOnlyKind::Client() const {
  return foundation::errors::Unexpected(ErrNetRPCNotSupported());
}

}  // namespace firewall::plugin::shared
