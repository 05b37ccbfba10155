// The unary calls of the plugin's own services, served from the server's
// completion queue by a few threads of our own ("plugin-serve"). Pulls in
// the gRPC headers: include only from .cpp files.
//
// One thread at a time waits on the queue. It runs a quick call's handler
// itself, answers, and waits again: a call costs the one wake-up of the
// thread that reads it. (gRPC's own threads, callback or synchronous, pass
// the queue from one to the next whenever one of them takes an event: one
// more wake-up per call, and on the callback API a few more between its
// threads and its executor.)
//
// While that thread is in a handler nobody waits on the queue. A standby
// thread looks every tick (5 ms) while calls come and takes the queue over
// when the thread that took the last event still holds it, so a handler
// that blocks holds the others up for a tick or two; quiet, it sleeps until
// the next event. There is one more thread than inline slots (the call
// pool's), so one is always left to wait on the queue. Handlers that may
// wait long, and quick ones beyond the inline slots, go to the call pool's
// workers.
//
// A call's cancel reaches its context through the call's done event: at
// once when the handler runs on a worker, within a tick or two inline.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "firewall/plugin/process/call_pool.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

class CallLoop;

// How a unary call is served.
enum class CallMode {
  // Done soon: on the thread that read it while an inline slot is free, else
  // on a worker.
  kQuick,
  // May wait long (Configure waits for the user): always on a worker.
  kWaiting,
  // Never waits (health checks, the controller's Shutdown): on the thread
  // that read it, without a slot.
  kAtOnce,
};

// A service with unary methods served from a CallLoop: register it as any
// service; the server's loop calls StartCalls once it serves.
class QueuedCalls {
 public:
  virtual ~QueuedCalls() = default;
  // Serves each queued method of the service (ServeUnary).
  virtual void StartCalls(CallLoop& loop) = 0;
};

// The context of an incoming call: a child of the background context with
// the call's deadline.
foundation::concurrency::CancelableContext CallContext(const grpc::ServerContextBase& server_ctx);

class CallLoop {
 public:
  // An event of the loop's queue.
  class Tag {
   public:
    virtual ~Tag() = default;
    virtual void Proceed(bool ok) = 0;
  };
  // A method served from the loop; it lives as long as the loop.
  class Method {
   public:
    virtual ~Method() = default;
    // Posts again the calls whose posts failed.
    virtual void Repay() = 0;
  };

  // A loop for a server with services, its queue added to builder; null
  // when no service is QueuedCalls. Call before the server is built.
  static std::unique_ptr<CallLoop> For(grpc::ServerBuilder& builder,
                                       const std::vector<std::shared_ptr<grpc::Service>>& services);
  ~CallLoop();  // Stop()
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Once the server is started: serves the services' calls.
  foundation::Error Start();
  // Once the server is shut down: waits for the calls still running to end,
  // ends the queue and waits for the threads. Idempotent.
  void Stop();

  grpc::ServerCompletionQueue* Queue() const { return cq_.get(); }
  // Keeps method until the loop goes.
  template <class M>
  M* Own(std::unique_ptr<M> method) {
    M* m = method.get();
    std::lock_guard lock(mu_);
    methods_.push_back(std::move(method));
    return m;
  }
  // A call object came or went: Stop waits for all to go.
  void CallCreated() { live_.fetch_add(1, std::memory_order_relaxed); }
  void CallGone();
  // Call right before handing gRPC an operation whose event comes back on
  // the queue: what the caller did counts as done before the event is
  // served. (gRPC orders them in its own libraries, where a thread
  // sanitizer cannot see it.)
  void Publish() { published_.fetch_add(1, std::memory_order_release); }

  // A post of a method's next call failed (out of memory): the loop posts it
  // again before it waits for its next event, and at every tick until it is
  // posted, so the method is served again once memory is there.
  void Owe() { owing_.store(true, std::memory_order_release); }
  // Whether this post is to fail as if out of memory (FailPostsForTesting).
  bool PostFailureInjected();

  // The loop's threads; for tests.
  int Threads();
  // The next n posts of calls fail as if out of memory; for tests.
  void FailPostsForTesting(int n) { fail_posts_.store(n); }

 private:
  CallLoop(std::unique_ptr<grpc::ServerCompletionQueue> cq, std::vector<QueuedCalls*> services);
  void Serve();
  // Returns when the calling thread is to wait on the queue, or the loop is
  // closed.
  void StandBy(std::unique_lock<std::mutex>& lock);
  // A thread to stand by, while there are fewer than the limit. REQUIRES: mu_.
  void AddThreadLocked();
  // Posts what the methods owe, unless the loop stops. REQUIRES: mu_.
  void RepayLocked();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::vector<QueuedCalls*> services_;
  const int max_threads_;
  std::atomic<int> live_{0};  // call objects
  std::atomic<uint64_t> published_{0};
  std::atomic<bool> owing_{false};  // some method owes a post
  std::atomic<int> fail_posts_{0};

  std::mutex mu_;
  std::condition_variable gone_cv_;                // the last call went
  std::vector<std::unique_ptr<Method>> methods_;  // guarded by mu_
  std::condition_variable watch_cv_;  // the watching standby thread
  std::condition_variable sleep_cv_;  // the other standby threads
  std::vector<std::thread> threads_;  // guarded by mu_
  int polling_ = 0;                   // threads waiting on the queue (0 or 1); guarded by mu_
  uint64_t taken_ = 0;                // events taken so far; guarded by mu_
  bool watching_ = false;             // a standby thread watches; guarded by mu_
  bool watcher_asleep_ = false;       // ... and sleeps until the next event; guarded by mu_
  int sleepers_ = 0;                  // standby threads that do not watch; guarded by mu_
  bool closed_ = false;               // the queue ended; guarded by mu_
  bool stopped_ = false;
};

// One unary call served from a CallLoop; the method's type is in
// QueuedUnaryCall below.
class QueuedUnary : public CallPool::Call {
 public:
  void Run() override;
  void Refuse(const grpc::Status& status) override;

 protected:
  QueuedUnary(CallLoop& loop, CallMode mode) : loop_(loop), mode_(mode) { loop.CallCreated(); }
  ~QueuedUnary() override;

  // Asks for the done event; call before the request is posted.
  void WatchDone() { server_ctx_.AsyncNotifyWhenDone(&done_); }
  CallLoop::Tag* StartedTag() { return &started_; }
  CallLoop::Tag* FinishedTag() { return &finished_; }

  // The method's part: post the method's next call, run the handler, send
  // the answer (Publish, then Finish with FinishedTag), the request's size.
  virtual void PostNext() = 0;
  virtual grpc::Status Handle(const foundation::concurrency::Context& ctx) = 0;
  virtual void Send(const grpc::Status& status) = 0;
  virtual size_t RequestBytes() const = 0;

  grpc::ServerContext server_ctx_;
  CallLoop& loop_;

 private:
  enum class Step { kStarted, kFinished, kDone };
  struct StepTag final : CallLoop::Tag {
    StepTag(QueuedUnary* c, Step s) : call(c), step(s) {}
    void Proceed(bool ok) override { call->Proceed(step, ok); }
    QueuedUnary* call;
    Step step;
  };

  void Proceed(Step step, bool ok);
  void Started();
  void Done();
  // Runs the handler with the call's context and answers.
  void Answer();
  // Sends status as the call's end; once.
  void End(const grpc::Status& status);
  void Unref();

  const CallMode mode_;
  StepTag started_{this, Step::kStarted};
  StepTag finished_{this, Step::kFinished};
  StepTag done_{this, Step::kDone};
  // The finished and the done event; each drops one.
  std::atomic<int> refs_{2};

  std::mutex mu_;  // the started and the done event may run at once
  foundation::concurrency::CancelableContext call_;  // guarded by mu_ until started
  bool started_flag_ = false;                        // guarded by mu_
  bool cancelled_ = false;                           // guarded by mu_

  template <class Req, class Resp>
  friend class QueuedUnaryCall;
};

// How a service posts a call of one method: its generated RequestX, e.g.
// [this](auto... a) { RequestDecideOnConnection(a...); } with
// (server context, request, responder, call queue, notification queue, tag).
template <class Req, class Resp>
using UnaryRequest =
    std::function<void(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Resp>*,
                       grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*)>;

// What answers a call: the call's context (which ends when the call is
// cancelled, at its deadline and when the handler is done), its request
// and the answer to fill in.
template <class Req, class Resp>
using UnaryHandler =
    std::function<grpc::Status(const foundation::concurrency::Context&, const Req&, Resp*)>;

template <class Req, class Resp>
class QueuedUnaryCall final : public QueuedUnary {
 public:
  struct Method final : CallLoop::Method {
    Method(CallLoop& l, CallMode m, UnaryRequest<Req, Resp> r, UnaryHandler<Req, Resp> h)
        : loop(l), mode(m), request(std::move(r)), handler(std::move(h)) {}
    CallLoop& loop;
    CallMode mode;
    UnaryRequest<Req, Resp> request;
    UnaryHandler<Req, Resp> handler;
    // Posts one call. One that cannot be allocated is owed: the loop posts
    // it again.
    void Post() {
      if (TryPost()) return;
      owed.fetch_add(1);
      loop.Owe();
    }
    void Repay() override {
      for (int n = owed.exchange(0); n > 0; --n) Post();
    }
    std::atomic<int> owed{0};

   private:
    bool TryPost() {
      if (loop.PostFailureInjected()) return false;
      QueuedUnaryCall* c = nullptr;
      try {
        c = new QueuedUnaryCall(this);
      } catch (const std::bad_alloc&) {
        return false;
      }
      c->WatchDone();
      loop.Publish();
      try {
        request(&c->server_ctx_, &c->req_, &c->writer_, loop.Queue(), loop.Queue(),
                c->StartedTag());
      } catch (const std::bad_alloc&) {
        delete c;  // never posted: no event will come for it
        return false;
      }
      return true;
    }
  };

 private:
  explicit QueuedUnaryCall(Method* m) : QueuedUnary(m->loop, m->mode), method_(m) {}

  void PostNext() override { method_->Post(); }
  grpc::Status Handle(const foundation::concurrency::Context& ctx) override {
    return method_->handler(ctx, req_, &resp_);
  }
  void Send(const grpc::Status& status) override {
    loop_.Publish();
    if (status.ok()) {
      writer_.Finish(resp_, status, FinishedTag());
    } else {
      writer_.FinishWithError(status, FinishedTag());
    }
  }
  size_t RequestBytes() const override { return req_.ByteSizeLong(); }

  Method* method_;
  Req req_;
  Resp resp_;
  grpc::ServerAsyncResponseWriter<Resp> writer_{&server_ctx_};
};

// ServeUnary serves every call of one unary method from loop. Call from
// QueuedCalls::StartCalls.
template <class Req, class Resp>
void ServeUnary(CallLoop& loop, CallMode mode, UnaryRequest<Req, Resp> request,
                UnaryHandler<Req, Resp> handler) {
  using Method = typename QueuedUnaryCall<Req, Resp>::Method;
  loop.Own(std::make_unique<Method>(loop, mode, std::move(request), std::move(handler)))->Post();
}

}  // namespace firewall::plugin::process
