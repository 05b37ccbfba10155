#include "foundation/concurrency/ticker.hpp"

#include <stdexcept>

#include "foundation/concurrency/timer.hpp"

namespace foundation::concurrency {
namespace detail {

struct TickerState {
  explicit TickerState(Duration period) : period(period) {}
  ~TickerState() { CancelTimer(timer); }

  const Duration period;
  const Channel<TimePoint> ch{1};
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  TimerId timer = 0;     // guarded by mu
  TimePoint next;        // guarded by mu
};

namespace {

// REQUIRES s->mu held.
void armLocked(const std::shared_ptr<TickerState>& s) {
  s->timer = ScheduleAt(s->next, [w = std::weak_ptr<TickerState>(s)] {
    auto s = w.lock();
    if (!s) return;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->stopped) return;
    TimePoint now = Clock::now();
    s->ch.TrySend(now);
    // Keep the grid unless the timer thread fell behind by a whole period.
    s->next += s->period;
    if (s->next <= now) s->next = now + s->period;
    armLocked(s);
  });
}

}  // namespace
}  // namespace detail

Ticker::Ticker(Duration period) {
  if (period <= Duration::zero()) throw std::invalid_argument("non-positive interval for Ticker");
  s_ = std::make_shared<detail::TickerState>(period);
  std::lock_guard<std::mutex> g(s_->mu);
  s_->next = Clock::now() + period;
  detail::armLocked(s_);
}

Channel<TimePoint> Ticker::C() const { return s_->ch; }

void Ticker::Stop() const {
  detail::TimerId t = 0;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->stopped = true;
    t = std::exchange(s_->timer, 0);
  }
  detail::CancelTimer(t);
}

}  // namespace foundation::concurrency
