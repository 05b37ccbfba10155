// gRPC plumbing of the plugin kinds' adapters. Pulls in the gRPC headers:
// include only from .cpp files.
//
// Client side: a ClientCall binds a Context to a grpc::ClientContext, so that
// the call ends when the context ends. Server side: every call's handler gets
// a Context that ends when the call is cancelled or done, so that a handler
// blocked on a channel notices a peer that gave up.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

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

// NewCallContext makes the context of an incoming call: a child of the
// background context with the call's deadline.
cc::CancelableContext NewCallContext(const grpc::CallbackServerContext& server_ctx);

// UnaryCall runs a unary handler: right on gRPC's thread when no other
// handler runs there, else on a thread of its own (a kept worker). Either may
// block; a cancel reaches an inline handler within a few milliseconds.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  using Handler = std::function<grpc::Status(const cc::Context&)>;

  // Start runs handler with the call's context and finishes the call with
  // the status it gives. Return the result from the service method.
  static grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* server_ctx, Handler handler);

  void OnCancel() override { call_.cancel(); }
  void OnDone() override;

 private:
  explicit UnaryCall(cc::CancelableContext call) : call_(std::move(call)) {}
  cc::CancelableContext call_;
};

// StreamCall runs a server-streaming handler on a thread of its own; the
// handler writes with Write, which blocks until the message is sent.
template <class T>
class StreamCall final : public grpc::ServerWriteReactor<T> {
 public:
  using Handler = std::function<grpc::Status(const cc::Context&, StreamCall&)>;

  static grpc::ServerWriteReactor<T>* Start(grpc::CallbackServerContext* server_ctx,
                                            Handler handler) {
    auto* call = new StreamCall(NewCallContext(*server_ctx));
    cc::Spawn([call, handler = std::move(handler)] {
      grpc::Status status = handler(call->call_.ctx, *call);
      call->Finish(status);  // OnDone may delete call from here on
    });
    return call;
  }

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
