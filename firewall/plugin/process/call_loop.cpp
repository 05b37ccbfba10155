#include "firewall/plugin/process/call_loop.hpp"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "firewall/plugin/process/text.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

namespace {

// How often a standby thread looks whether the thread on the queue is still
// in the handler it took, while calls come.
constexpr auto kTick = std::chrono::milliseconds(5);
// Ticks without an event after which it sleeps until the next one.
constexpr int kQuietTicks = 20;

}  // namespace

cc::CancelableContext CallContext(const grpc::ServerContextBase& server_ctx) {
  auto deadline = server_ctx.deadline();
  // A call without a deadline reports the far future.
  auto left = deadline - std::chrono::system_clock::now();
  if (left < std::chrono::hours(24 * 365 * 100)) {
    return cc::WithTimeout(cc::Context::Background(),
                           std::chrono::duration_cast<cc::Duration>(left));
  }
  return cc::WithCancel(cc::Context::Background());
}

std::unique_ptr<CallLoop> CallLoop::For(grpc::ServerBuilder& builder,
                                        const std::vector<std::shared_ptr<grpc::Service>>& services) {
  std::vector<QueuedCalls*> queued;
  for (const auto& s : services) {
    if (auto* q = dynamic_cast<QueuedCalls*>(s.get())) queued.push_back(q);
  }
  if (queued.empty()) return nullptr;
  return std::unique_ptr<CallLoop>(new CallLoop(builder.AddCompletionQueue(), std::move(queued)));
}

CallLoop::CallLoop(std::unique_ptr<grpc::ServerCompletionQueue> cq,
                   std::vector<QueuedCalls*> services)
    : cq_(std::move(cq)),
      services_(std::move(services)),
      // One thread more than handlers may block inline: one is left for the
      // queue.
      max_threads_(std::max(1, CallPool::Get().Limits().inline_calls) + 1) {}

CallLoop::~CallLoop() { Stop(); }

Error CallLoop::Start() {
  try {
    for (QueuedCalls* s : services_) s->StartCalls(*this);
  } catch (const std::bad_alloc&) {
    return errors::New("cannot serve calls: out of memory");
  }
  std::lock_guard lock(mu_);
  std::thread t;
  if (Error err = cc::StartThread(&t, [this] { Serve(); })) {
    return errors::Errorf("cannot serve calls: {}", err);
  }
  threads_.push_back(std::move(t));  // it starts its standby thread
  return {};
}

void CallLoop::AddThreadLocked() {
  if (static_cast<int>(threads_.size()) >= max_threads_ || closed_) return;
  std::thread t;
  if (Error err = cc::StartThread(&t, [this] { Serve(); })) {
    // Without it a handler that blocks holds the other calls up until it
    // returns; they are still served.
    LogLine(fmt::format("plugin calls: no standby thread: {}", err));
    return;
  }
  threads_.push_back(std::move(t));
}

void CallLoop::CallGone() {
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(mu_);
    gone_cv_.notify_all();
  }
}

void CallLoop::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Calls still running answer on this queue (and post their method's
    // next call): it ends only after them. Without a thread the queue is
    // drained below.
    if (!threads_.empty()) {
      gone_cv_.wait(lock, [this] { return live_.load(std::memory_order_acquire) == 0; });
    }
  }
  cq_->Shutdown();
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  if (threads.empty()) {
    void* tag;
    bool ok;
    while (cq_->Next(&tag, &ok)) {
      (void)published_.load(std::memory_order_acquire);
      static_cast<Tag*>(tag)->Proceed(ok);
    }
  }
  // A thread serving the last events may still add a standby thread until
  // the queue reports its end: join those too, or their handles would end
  // the process when the loop is destroyed.
  while (!threads.empty()) {
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    threads = std::exchange(threads_, {});
  }
}

bool CallLoop::PostFailureInjected() {
  int n = fail_posts_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (fail_posts_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void CallLoop::RepayLocked() {
  if (stopped_ || closed_ || !owing_.exchange(false, std::memory_order_acquire)) return;
  for (auto& m : methods_) m->Repay();
  // Failed again: the watcher tries at its ticks, also while nothing comes.
  if (owing_.load(std::memory_order_acquire) && watcher_asleep_) {
    watcher_asleep_ = false;
    watch_cv_.notify_one();
  }
}

int CallLoop::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void CallLoop::Serve() {
  ::pthread_setname_np(::pthread_self(), "plugin-serve");
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (owing_.load(std::memory_order_relaxed)) RepayLocked();
    if (polling_ > 0) {
      StandBy(lock);
      continue;
    }
    // Whoever else is busy, some thread must watch this one.
    if (!watching_ && sleepers_ == 0) AddThreadLocked();
    polling_ = 1;
    lock.unlock();
    void* tag = nullptr;
    bool ok = false;
    const bool got = cq_->Next(&tag, &ok);
    (void)published_.load(std::memory_order_acquire);
    lock.lock();
    polling_ = 0;
    if (!got) {
      closed_ = true;
      watch_cv_.notify_all();
      sleep_cv_.notify_all();
      break;
    }
    ++taken_;
    if (watcher_asleep_) {
      watcher_asleep_ = false;
      watch_cv_.notify_one();
    }
    lock.unlock();
    static_cast<Tag*>(tag)->Proceed(ok);
    lock.lock();
  }
}

void CallLoop::StandBy(std::unique_lock<std::mutex>& lock) {
  if (watching_) {
    ++sleepers_;
    sleep_cv_.wait(lock, [this] { return closed_ || !watching_; });
    --sleepers_;
    return;
  }
  // While some thread waits on the queue or serves what it took from there
  // (polling_ is 0 only while one does), watch it.
  watching_ = true;
  uint64_t seen = taken_;
  int quiet = 0;
  while (!closed_) {
    if (quiet >= kQuietTicks && !owing_.load(std::memory_order_relaxed)) {
      // Nothing comes: sleep until the thread on the queue takes an event.
      watcher_asleep_ = true;
      watch_cv_.wait(lock, [this] { return closed_ || !watcher_asleep_; });
      watcher_asleep_ = false;
      quiet = 0;
      seen = taken_;
      continue;
    }
    watch_cv_.wait_for(lock, kTick);
    if (owing_.load(std::memory_order_relaxed)) RepayLocked();
    if (polling_ == 0 && taken_ == seen) break;  // the last event taken is still being served
    quiet = taken_ == seen ? quiet + 1 : 0;
    seen = taken_;
  }
  // Off to the queue (or the loop closed): another thread watches.
  watching_ = false;
  if (sleepers_ > 0) {
    sleep_cv_.notify_one();
  } else {
    AddThreadLocked();
  }
}

// The calls.

QueuedUnary::~QueuedUnary() {
  if (started_flag_) call_.cancel();
  loop_.CallGone();
}

void QueuedUnary::Proceed(Step step, bool ok) {
  switch (step) {
    case Step::kStarted:
      if (!ok) {
        // The server stops: the call never came, nor will its done event.
        delete this;
        return;
      }
      Started();
      return;
    case Step::kFinished:
      Unref();
      return;
    case Step::kDone:
      Done();
      Unref();
      return;
  }
}

void QueuedUnary::Started() {
  PostNext();  // the method's next call may come while this one runs
  {
    std::lock_guard lock(mu_);
    call_ = CallContext(server_ctx_);
    started_flag_ = true;
    if (cancelled_) {
      call_.cancel();
      // Nothing ran: cancelled before it started.
    }
  }
  CallPool& pool = CallPool::Get();
  switch (mode_) {
    case CallMode::kAtOnce:
      Answer();
      return;
    case CallMode::kQuick:
      if (pool.EnterInline()) {
        Answer();
        pool.LeaveInline();
        return;
      }
      break;
    case CallMode::kWaiting:
      break;
  }
  pool.Submit(this, RequestBytes());
}

void QueuedUnary::Done() {
  // The done event tells whether the call was cancelled.
  if (!server_ctx_.IsCancelled()) return;
  cc::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (started_flag_) cancel = call_.cancel;
  }
  cancel();
  CallPool::Get().Withdraw(this);  // refused now if it still waits
}

void QueuedUnary::Run() { Answer(); }

void QueuedUnary::Answer() {
  cc::Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = call_.ctx;
  }
  grpc::Status status = Handle(ctx);
  call_.cancel();  // the handler is done; call_ no longer changes once started
  End(status);
}

void QueuedUnary::Refuse(const grpc::Status& status) { End(status); }

void QueuedUnary::End(const grpc::Status& status) {
  Send(status);  // the finished event may delete this from here on
}

void QueuedUnary::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace firewall::plugin::process
