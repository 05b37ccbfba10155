// Ticker: a shared source of periodic ticks.
//
// Ticks go into a channel with room for one (C()); a tick that finds the
// previous one still untaken is dropped, so a slow consumer sees fewer ticks,
// never a burst. Any number of threads may wait on C() (directly or as a
// select case); each tick is taken by exactly one of them. The Ticker is a
// cheap shared handle; ticking stops on Stop() or when the last handle is gone.
#pragma once

#include <memory>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/waitable.hpp"

namespace foundation::concurrency {

namespace detail {
struct TickerState;
}

class Ticker {
 public:
  // Ticks every period, the first tick one period from now.
  // REQUIRES: period > 0 (throws std::invalid_argument otherwise).
  explicit Ticker(Duration period);

  // The tick channel; each item is the time of its tick.
  Channel<TimePoint> C() const;
  // Stops ticking; a tick already in the channel stays there. Idempotent.
  void Stop() const;

 private:
  std::shared_ptr<detail::TickerState> s_;
};

}  // namespace foundation::concurrency
