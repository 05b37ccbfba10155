#include "foundation/concurrency/timer.hpp"

#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/concurrency/spawn.hpp"

namespace foundation::concurrency::detail {

struct TimerQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;       // guarded by mu
  bool stopping = false;      // guarded by mu
  bool failReported = false;  // guarded by mu
  TimerId next = 0;           // guarded by mu
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> queue;  // guarded by mu
  std::unordered_map<TimerId, TimePoint> index;                          // guarded by mu
};

namespace {

void loop(const std::shared_ptr<TimerQueue::State>& s) {
  std::unique_lock<std::mutex> lk(s->mu);
  while (!s->stopping) {
    if (s->queue.empty()) {
      s->cv.wait(lk);
      continue;
    }
    auto it = s->queue.begin();
    TimePoint when = it->first.first;
    if (Clock::now() < when) {
      s->cv.wait_until(lk, when);
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    s->index.erase(it->first.second);
    s->queue.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // release captures outside the lock too
    lk.lock();
  }
}

void reportStartFailure(const Error& err) {
  // Written directly: the logger relies on this package.
  std::string line = "[ERR] timers wait for the next schedule: " + err.Message() + "\n";
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

TimerQueue::TimerQueue() : s_(std::make_shared<State>()) {}

TimerQueue::~TimerQueue() {
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> pending;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->stopping = true;
    pending.swap(s_->queue);
    s_->index.clear();
  }
  s_->cv.notify_all();
}

TimerId TimerQueue::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->started) {
    // The thread holds the state, so it outlives a test's queue.
    if (Error err = StartDetachedThread([s = s_] { loop(s); })) {
      if (!s_->failReported) {
        s_->failReported = true;
        reportStartFailure(err);
      }
    } else {
      s_->started = true;
      s_->failReported = false;
    }
  }
  TimerId id = ++s_->next;
  auto it = s_->queue.emplace(std::make_pair(when, id), std::move(fn)).first;
  s_->index.emplace(id, when);
  if (it == s_->queue.begin()) s_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->index.find(id);
  if (it == s_->index.end()) return false;
  s_->queue.erase(std::make_pair(it->second, id));
  s_->index.erase(it);
  return true;
}

namespace {

TimerQueue& queue() {
  // Leaked: the timer thread runs until the process ends.
  static auto* q = new TimerQueue();
  return *q;
}

}  // namespace

TimerId ScheduleAt(TimePoint when, std::function<void()> fn) {
  return queue().Schedule(when, std::move(fn));
}

bool CancelTimer(TimerId id) { return id != 0 && queue().Cancel(id); }

}  // namespace foundation::concurrency::detail
