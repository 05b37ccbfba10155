/*
 * Bounds the threads that serve calls: slots for calls that run on the receiving thread, a queue
 * with workers for the rest. Submit refuses a call or appends it under mu_; from there Work runs
 * it, Expire refuses it after max_wait, or Withdraw cancels it. Whichever takes the call off the
 * queue clears queued_ under mu_ and alone ends it, after dropping the lock. The inline slots are
 * counted in atomics, apart from the mutex. Workers and the expiring thread start on demand and
 * loop for the life of the process.
 */
#include "firewall/plugin/process/call_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;

namespace {

int Cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

}  // namespace

// With 8 cores this gives 3 inline calls and 8 workers; with one core, 1 and 4.
CallPoolLimits CallPoolLimits::Default() {
  CallPoolLimits l;
  // Half the cores' worth of call loop threads (2 to 16): one of them is
  // always left to receive calls.
  l.inline_calls = std::clamp(Cores() / 2, 2, 16) - 1;
  l.workers = std::max(4, Cores());
  l.queue_calls = 1024;
  l.queue_bytes = 32u << 20;
  l.max_wait = std::chrono::seconds(5);
  return l;
}

CallPool& CallPool::Get() {
  static CallPool* pool = new CallPool();  // its threads may outlive main
  return *pool;
}

CallPool::CallPool() : inline_max_(CallPoolLimits::Default().inline_calls) {
  limits_ = CallPoolLimits::Default();
}

void CallPool::SetLimits(const CallPoolLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  inline_max_.store(limits.inline_calls);
  // The expiring thread may be asleep until a deadline reckoned from the old max_wait; waking it
  // applies the new one to calls already waiting.
  expire_cv_.notify_all();
}

CallPoolLimits CallPool::Limits() {
  std::lock_guard lock(mu_);
  return limits_;
}

// A failed exchange reloads cur, so the limit is checked again before each try. With a limit of 2
// and one slot taken, two threads may both read 1; one stores 2, the other then sees 2 and gets
// false. Only a true result may be paired with LeaveInline.
bool CallPool::EnterInline() {
  const int max = inline_max_.load(std::memory_order_relaxed);
  int cur = inline_running_.load(std::memory_order_relaxed);
  do {
    if (cur >= max) return false;
  } while (!inline_running_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
  return true;
}

void CallPool::LeaveInline() { inline_running_.fetch_sub(1, std::memory_order_release); }

void CallPool::Submit(Call* call, size_t request_bytes) {
  std::unique_lock lock(mu_);
  // The byte limit applies only while others wait: a request larger than queue_bytes is still
  // queued when the queue is empty, or it could never be served.
  if (static_cast<int>(queue_.size()) >= limits_.queue_calls ||
      (!queue_.empty() && queued_bytes_ + request_bytes > limits_.queue_bytes)) {
    const CallPoolLimits l = limits_;
    lock.unlock();
    call->Refuse(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     fmt::format("too many calls waiting for a thread (at most {} calls, {} bytes)",
                                 l.queue_calls, l.queue_bytes)));
    return;
  }
  // A worker for every waiting call that no idle worker takes, up to the
  // limit; and the thread that refuses calls that waited too long.
  std::string no_thread;
  // With one idle worker and one call already queued for it, 1 + 1 > 1 starts another worker.
  while (workers_<limits_.workers&& static_cast<int>(queue_.size()) + 1> idle_) {
    if (auto err = cc::StartDetachedThread([this] { Work(); })) {
      no_thread = err.Message();
      break;
    }
    ++workers_;
    ++idle_;  // counts as idle until it has looked at the queue
  }
  if (!expirer_) {
    if (!cc::StartDetachedThread([this] { Expire(); })) expirer_ = true;
  }
  // A failed thread start matters only when there is no worker at all; otherwise the call waits
  // for an existing one.
  if (workers_ == 0) {
    lock.unlock();
    call->Refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              fmt::format("no thread for the call: {}", no_thread)));
    return;
  }
  call->since_ = std::chrono::steady_clock::now();
  call->bytes_ = request_bytes;
  call->queued_ = true;
  call->pos_ = queue_.insert(queue_.end(), call);
  queued_bytes_ += request_bytes;
  // Only a call that enters an empty queue sets a new earliest deadline. Read this under the lock,
  // and leave call alone after unlocking: a worker may already have run and freed it.
  const bool first = queue_.size() == 1;
  lock.unlock();
  work_cv_.notify_one();
  if (first) expire_cv_.notify_one();
}

void CallPool::Withdraw(Call* call) {
  {
    std::lock_guard lock(mu_);
    // Not queued means a worker or the expiring thread has already taken the call and will end it.
    if (!call->queued_) return;
    call->queued_ = false;
    queue_.erase(call->pos_);
    queued_bytes_ -= call->bytes_;
  }
  call->Refuse(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled while waiting"));
}

CallPool::Counts CallPool::Snapshot() {
  std::lock_guard lock(mu_);
  return Counts{inline_running_.load(), static_cast<int>(queue_.size()), workers_};
}

void CallPool::Work() {
  ::pthread_setname_np(::pthread_self(), "plugin-call");
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    Call* call = queue_.front();
    queue_.pop_front();
    call->queued_ = false;
    queued_bytes_ -= call->bytes_;
    lock.unlock();
    call->Run();  // the call may be gone once it ran
    lock.lock();
    ++idle_;
  }
}

// Refuses the calls at the front of the queue that waited longer than the
// limit. Sleeps while none waits.
void CallPool::Expire() {
  ::pthread_setname_np(::pthread_self(), "plugin-queue");
  std::unique_lock lock(mu_);
  std::vector<Call*> expired;
  while (true) {
    if (queue_.empty()) {
      expire_cv_.wait(lock, [this] { return !queue_.empty(); });
      continue;
    }
    const auto max_wait = limits_.max_wait;
    const auto now = std::chrono::steady_clock::now();
    // Calls are stamped and appended under one lock, so the front has waited longest and the first
    // call still in time ends the scan.
    while (!queue_.empty() && now - queue_.front()->since_ >= max_wait) {
      Call* call = queue_.front();
      queue_.pop_front();
      call->queued_ = false;
      queued_bytes_ -= call->bytes_;
      expired.push_back(call);
    }
    if (!expired.empty()) {
      lock.unlock();
      for (Call* call : expired) {
        call->Refuse(grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            fmt::format("call waited too long for a thread (over {})", Seconds(max_wait))));
      }
      expired.clear();
      lock.lock();
      // The queue and the limits may have changed while unlocked, so look at both afresh before
      // sleeping.
      continue;
    }
    const auto until = std::chrono::steady_clock::time_point(queue_.front()->since_ + max_wait);
    expire_cv_.wait_until(lock, until);
  }
}

}  // namespace firewall::plugin::process
