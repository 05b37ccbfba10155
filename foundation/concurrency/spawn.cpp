#include "foundation/concurrency/spawn.hpp"

#include <thread>

namespace foundation::concurrency {
namespace {

struct Activities {
  std::mutex mu;
  std::condition_variable idle;
  std::int64_t running = 0;  // guarded by mu

  void Finish() {
    std::lock_guard<std::mutex> g(mu);
    if (--running == 0) idle.notify_all();
  }
};

Activities& activities() {
  // Leaked: detached activities may still finish during exit.
  static auto* a = new Activities();
  return *a;
}

}  // namespace

void Spawn(std::function<void()> fn) {
  Activities& a = activities();
  {
    std::lock_guard<std::mutex> g(a.mu);
    ++a.running;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      struct Done {
        ~Done() { activities().Finish(); }
      } done;
      fn();
      fn = nullptr;  // destroy captures before the activity counts as finished
    }).detach();
  } catch (...) {
    a.Finish();
    throw;
  }
}

std::int64_t RunningActivities() {
  Activities& a = activities();
  std::lock_guard<std::mutex> g(a.mu);
  return a.running;
}

bool WaitActivitiesIdle(TimePoint deadline) {
  Activities& a = activities();
  std::unique_lock<std::mutex> lk(a.mu);
  return a.idle.wait_until(lk, deadline, [&] { return a.running == 0; });
}

}  // namespace foundation::concurrency
