// gRPC plumbing of the plugin kinds' adapters. Pulls in the gRPC headers:
// include only from .cpp files.
//
// Client side: a ClientCall binds a Context to a grpc::ClientContext, so that
// the call ends when the context ends. Server side: every call's handler gets
// a Context that ends when the call is cancelled or done, so that a handler
// blocked on a channel notices a peer that gave up.
//
// The plugin's own services (base, decider, reporter) are served from their
// server's call loop (ServeUnary): a quick call runs on the thread that read
// it, with no hand-over to another thread; the rest wait for the call
// pool's workers in a bounded queue. The host's services for the plugin
// (config, notification) are on gRPC's callback API: UnaryCall and
// StreamCall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>

#include "firewall/plugin/process/call_loop.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::shared::rpc {

namespace cc = foundation::concurrency;
using foundation::Error;

// ToStatus turns an implementation's error into the status of its call.
grpc::Status ToStatus(const Error& err);

// FromStatus turns the status of a failed call into an error; nil for OK. A
// call that ended because ctx ended gives an error with ctx's error as cause
// and text.
Error FromStatus(const grpc::Status& status, const cc::Context& ctx);

// ClientCall is one outgoing call bound to ctx: it is cancelled when ctx
// ends. Keep it alive until the call has finished.
class ClientCall {
 public:
  explicit ClientCall(const cc::Context& ctx);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  grpc::ClientContext* Get() const { return client_.get(); }
  // The error of a call whose context has ended already; nil otherwise.
  Error Precheck() const;
  // The call's result as an error (FromStatus with this call's context).
  Error Result(const grpc::Status& status) const { return FromStatus(status, ctx_); }

 private:
  cc::Context ctx_;
  std::shared_ptr<grpc::ClientContext> client_;  // shared with the cancel callback
  cc::AfterFuncHandle cancel_;
};

// EndedWithHeaders reports whether the server's end came with its headers:
// the stream is over already and its final status can be read at once. This
// gRPC tells so only through the flag behind its callback API's
// OnReadInitialMetadataDone(false). REQUIRES: the call's initial metadata
// has arrived.
bool EndedWithHeaders(grpc::ClientContext* ctx);

// OpenedStream is a server stream a client has opened: the server took it
// (sent its headers, or ended it with OK) and its messages can be read one
// at a time, by one thread. Cancelled when the context it was opened with
// ends.
//
// It runs on a completion queue of its own: the callback API's shared queue
// does not survive channels coming and going in this gRPC, and the
// synchronous reader does not tell a failed call from an accepted one.
template <class R>
class OpenedStream {
 public:
  using Starter = std::function<std::unique_ptr<grpc::ClientAsyncReader<R>>(
      grpc::ClientContext*, grpc::CompletionQueue*)>;

  // Open starts the call with start (the stub's PrepareAsync method) and
  // waits, as long as ctx lasts, for the server's headers or the stream's
  // end. Only the final status tells a refusal: a stream that ends with an
  // error before any message gives that error (the server's text); one that
  // ends with OK was taken, whether or not headers came first, and reads as
  // a stream without messages. Servers on other stacks end a stream they
  // have nothing for without headers.
  static foundation::Result<std::shared_ptr<OpenedStream>> Open(const cc::Context& ctx,
                                                                const Starter& start) {
    std::shared_ptr<OpenedStream> s(new OpenedStream(ctx));
    if (Error err = s->call_.Precheck()) return foundation::errors::Unexpected(err);
    s->reader_ = start(s->call_.Get(), &s->cq_);
    s->reader_->StartCall(s.get());
    bool ok = s->Wait();
    if (ok) {
      s->reader_->ReadInitialMetadata(s.get());
      ok = s->Wait();
    }
    if (ok && !EndedWithHeaders(s->call_.Get())) return s;  // open, messages may follow
    // Over already, or it never reached a server: the final status decides.
    grpc::Status status = s->Finish();
    if (Error err = s->call_.Result(status)) return foundation::errors::Unexpected(err);
    return s;
  }

  ~OpenedStream() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Read waits for the next message; false at the stream's end.
  bool Read(R* out) {
    if (finished_) return false;
    reader_->Read(out, this);
    return Wait();
  }
  // Cancel ends the stream; Read then gives false. Any thread.
  void Cancel() { call_.Get()->TryCancel(); }
  // Finish waits for the stream's end and gives its status, with no Read
  // running; again, the same status.
  grpc::Status Finish() {
    if (!finished_) {
      reader_->Finish(&status_, this);
      (void)Wait();
      finished_ = true;
    }
    return status_;
  }

 private:
  explicit OpenedStream(const cc::Context& ctx) : call_(ctx) {}

  // One operation runs at a time: its completion is the next event.
  bool Wait() {
    void* tag;
    bool ok = false;
    if (!cq_.Next(&tag, &ok)) return false;
    return ok;
  }

  grpc::CompletionQueue cq_;  // outlives the call's operations
  ClientCall call_;
  std::unique_ptr<grpc::ClientAsyncReader<R>> reader_;
  bool finished_ = false;  // the reading thread's
  grpc::Status status_;    // once finished_
};

// NewCallContext makes the context of an incoming call: a child of the
// background context with the call's deadline.
cc::CancelableContext NewCallContext(const grpc::ServerContextBase& server_ctx);

// ServeUnary serves every call of a unary method of the plugin's own
// services from loop (from the service's QueuedCalls::StartCalls): request
// posts a call (the service's generated RequestX), handler answers it. The
// handler's context ends at the call's deadline, when the call is cancelled
// and when the handler is done. A call whose context ended while it waited
// for a worker gets its context's error without the handler.
template <class Req, class Resp>
void ServeUnary(process::CallLoop& loop, process::UnaryRequest<Req, Resp> request,
                process::UnaryHandler<Req, Resp> handler,
                process::CallMode mode = process::CallMode::kQuick) {
  process::ServeUnary<Req, Resp>(
      loop, mode, std::move(request),
      [handler = std::move(handler)](const cc::Context& ctx, const Req& req, Resp* resp) {
        if (Error err = ctx.Err()) return ToStatus(err);
        return handler(ctx, req, resp);
      });
}

// Permit holds one slot of a CallLimits until it goes.
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<CallLimits> limits, bool stream)
      : limits_(std::move(limits)), stream_(stream) {}
  Permit(Permit&& o) noexcept : limits_(std::move(o.limits_)), stream_(o.stream_) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      if (limits_) limits_->Release(stream_);
      limits_ = std::move(o.limits_);
      stream_ = o.stream_;
    }
    return *this;
  }
  ~Permit() {
    if (limits_) limits_->Release(stream_);
  }

 private:
  std::shared_ptr<CallLimits> limits_;
  bool stream_ = false;
};

// TryPermit takes a slot of limits (none needed when limits is null); the
// status to refuse the call with when the cap is reached.
grpc::Status TryPermit(const std::shared_ptr<CallLimits>& limits, bool stream, Permit* out);

// UnaryCall runs a unary handler: right on gRPC's thread when no other
// handler runs there, else on a thread of its own (a kept worker). Either may
// block; a cancel reaches an inline handler without delay. With limits, a
// call beyond their cap is refused with RESOURCE_EXHAUSTED.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  using Handler = std::function<grpc::Status(const cc::Context&)>;

  // Start runs handler with the call's context and finishes the call with
  // the status it gives. Return the result from the service method.
  static grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* server_ctx, Handler handler,
                                         std::shared_ptr<CallLimits> limits = nullptr);
  // StartWaiting is Start for a handler that may wait long (for the user):
  // it never runs on gRPC's own thread, so that the call's cancel reaches it
  // at once rather than through a watcher that keeps waking up to look.
  static grpc::ServerUnaryReactor* StartWaiting(grpc::CallbackServerContext* server_ctx,
                                                Handler handler,
                                                std::shared_ptr<CallLimits> limits = nullptr);

  void OnCancel() override { call_.cancel(); }
  void OnDone() override;

 private:
  explicit UnaryCall(cc::CancelableContext call) : call_(std::move(call)) {}
  static grpc::ServerUnaryReactor* Run(grpc::CallbackServerContext* server_ctx, Handler handler,
                                       std::shared_ptr<CallLimits> limits, bool may_inline);
  cc::CancelableContext call_;
};

// StreamCall runs a server-streaming handler on a thread of its own; the
// handler writes with Write, which blocks until the message is sent. With
// limits, a stream beyond their cap is refused with RESOURCE_EXHAUSTED, and
// so is one for which no thread can be had.
template <class T>
class StreamCall final : public grpc::ServerWriteReactor<T> {
 public:
  using Handler = std::function<grpc::Status(const cc::Context&, StreamCall&)>;

  static grpc::ServerWriteReactor<T>* Start(grpc::CallbackServerContext* server_ctx,
                                            Handler handler,
                                            std::shared_ptr<CallLimits> limits = nullptr) {
    auto* call = new StreamCall(NewCallContext(*server_ctx));
    Permit permit;
    if (grpc::Status refused = TryPermit(limits, true, &permit); !refused.ok()) {
      call->Finish(refused);
      return call;
    }
    auto permit_ptr = std::make_shared<Permit>(std::move(permit));
    Error err = cc::TrySpawn([call, handler = std::move(handler), permit_ptr]() mutable {
      grpc::Status status = handler(call->call_.ctx, *call);
      permit_ptr.reset();    // the slot is free before the peer hears of the end
      call->Finish(status);  // OnDone may delete call from here on
    });
    if (err) call->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Message()));
    return call;
  }

  // Accept tells the client that the stream is taken: its open returns
  // now rather than at the first message. Called by the handler only, once,
  // before any Write.
  void Accept() {
    {
      std::lock_guard lock(mu_);
      write_done_ = false;
    }
    this->StartSendInitialMetadata();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return write_done_; });
  }
  void OnSendInitialMetadataDone(bool ok) override { OnWriteDone(ok); }

  // Write sends msg; false when the send failed (the call is cancelled or
  // broken). Called by the handler only.
  bool Write(const T& msg) {
    {
      std::lock_guard lock(mu_);
      write_done_ = false;
    }
    this->StartWrite(&msg);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return write_done_; });
    return write_ok_;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_ok_ = ok;
    write_done_ = true;
    cv_.notify_all();
  }
  void OnCancel() override { call_.cancel(); }
  void OnDone() override {
    call_.cancel();
    delete this;
  }

 private:
  explicit StreamCall(cc::CancelableContext call) : call_(std::move(call)) {}

  cc::CancelableContext call_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool write_done_ = false;  // guarded by mu_
  bool write_ok_ = false;    // guarded by mu_
};

}  // namespace firewall::plugin::shared::rpc
