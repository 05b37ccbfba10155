#include "foundation/concurrency/timer.hpp"

#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

namespace foundation::concurrency::detail {
namespace {

class TimerQueue {
 public:
  TimerId Schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    TimerId id = ++next_;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    index_.emplace(id, when);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      TimePoint when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock too
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                                                  // guarded by mu_
  TimerId next_ = 0;                                                      // guarded by mu_
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> queue_;  // guarded by mu_
  std::unordered_map<TimerId, TimePoint> index_;                          // guarded by mu_
};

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
