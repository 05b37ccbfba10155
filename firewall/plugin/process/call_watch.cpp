#include "firewall/plugin/process/call_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;

namespace {

constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kTickMax = std::chrono::seconds(2);
// Ticks without calls after which the watcher sleeps until the next one.
constexpr int kQuietTicks = 20;

}  // namespace

class CallWatcher {
 public:
  static CallWatcher& Get() {
    static CallWatcher* w = new CallWatcher();  // its thread may outlive main
    return *w;
  }

  void Add(CallWatch* c) {
    std::lock_guard lock(mu_);
    c->since_ = tick_;
    c->next_ = head_;
    if (head_ != nullptr) head_->prev_ = c;
    head_ = c;
    ++adds_;
    // Without a watcher a call learns of a cancel only when it ends by
    // itself (or at its deadline); it still runs.
    if (!started_) {
      started_ = true;
      if (cc::StartDetachedThread([this] { Loop(); })) started_ = false;
    } else if (idle_) {
      cv_.notify_one();
    }
  }

  void Remove(CallWatch* c) {
    std::lock_guard lock(mu_);
    if (c->prev_ != nullptr) c->prev_->next_ = c->next_;
    if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
    if (head_ == c) head_ = c->next_;
  }

  void LookNow() {
    std::lock_guard lock(mu_);
    look_now_ = true;
    cv_.notify_one();
  }

 private:
  void Loop() {
    ::pthread_setname_np(::pthread_self(), "plugin-cancel");
    std::unique_lock lock(mu_);
    std::vector<cc::CancelFunc> cancels;
    while (true) {
      idle_ = true;
      cv_.wait(lock, [this] { return head_ != nullptr || look_now_; });
      idle_ = false;
      std::chrono::steady_clock::duration interval = kTick;
      unsigned long seen = adds_;
      for (int quiet = 0; quiet < kQuietTicks || head_ != nullptr;) {
        const auto tick = std::chrono::steady_clock::now() + interval;
        // Only LookNow cuts a tick short; new calls wait for the next one.
        cv_.wait_until(lock, tick, [this] { return look_now_; });
        const bool now = look_now_;
        look_now_ = false;
        ++tick_;
        // A call registered before the previous tick has run for a tick at
        // least: ask gRPC about it.
        bool long_calls = false;
        for (CallWatch* c = head_; c != nullptr; c = c->next_) {
          if (c->since_ + 1 >= tick_ && !now) continue;
          long_calls = true;
          if (c->ctx_->IsCancelled()) cancels.push_back(c->cancel_);
        }
        const bool fresh = adds_ != seen;
        seen = adds_;
        interval = fresh || now ? std::chrono::steady_clock::duration(kTick)
                                : std::min<std::chrono::steady_clock::duration>(
                                      interval * 4, kTickMax);
        // Long calls alone are no flow of calls: the watcher stays while
        // they run, at its longest tick.
        quiet = fresh || long_calls ? 0 : quiet + 1;
        if (!cancels.empty()) {
          lock.unlock();
          for (auto& cancel : cancels) cancel();  // idempotent, fine after the call
          cancels.clear();
          lock.lock();
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  CallWatch* head_ = nullptr;  // guarded by mu_
  unsigned long tick_ = 0;     // guarded by mu_
  unsigned long adds_ = 0;     // guarded by mu_
  bool started_ = false;       // guarded by mu_
  bool idle_ = false;          // guarded by mu_
  bool look_now_ = false;      // guarded by mu_
};

namespace {

// The name gRPC gave the current thread, read once per thread.
const char* OwnThreadName() {
  thread_local char name[16] = {};
  thread_local bool known = false;
  if (!known) {
    known = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0;
  }
  return name;
}

}  // namespace

CallWatch::CallWatch(const grpc::ServerContextBase* ctx, cc::CancelFunc cancel,
                     const char* thread_name)
    : ctx_(ctx), cancel_(std::move(cancel)) {
  if (thread_name != nullptr && OwnThreadName()[0] != '\0') {
    renamed_ = ::pthread_setname_np(::pthread_self(), thread_name) == 0;
  }
  CallWatcher::Get().Add(this);
}

CallWatch::~CallWatch() {
  CallWatcher::Get().Remove(this);
  if (renamed_) ::pthread_setname_np(::pthread_self(), OwnThreadName());
}

void CallWatch::LookNow() { CallWatcher::Get().LookNow(); }

}  // namespace firewall::plugin::process
