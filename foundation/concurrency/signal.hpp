// Signal: a close-once event.
//
// A Signal starts open and is closed at most once; closing wakes every present
// waiter and every later wait returns at once. It is a cheap shared handle:
// copies refer to the same signal, and any copy may close it. It can be a
// select case (SignalCase in select.hpp). All members are thread-safe.
#pragma once

#include <memory>

#include "foundation/concurrency/waitable.hpp"

namespace foundation::concurrency {

class Context;
namespace detail {
struct SignalAccess;
}

class Signal {
 public:
  // A new, open signal.
  Signal();

  // Closes the signal; true when this call closed it, false when it was closed already.
  bool Close() const;
  // Whether the signal is closed; never blocks.
  bool IsClosed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or d has passed; true when closed.
  bool WaitFor(Duration d) const;
  // Blocks until the signal is closed or the deadline; true when closed.
  bool WaitUntil(TimePoint deadline) const;

  // Identity: copies of one signal compare equal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

 private:
  friend class Context;
  friend struct detail::SignalAccess;
  explicit Signal(std::shared_ptr<detail::SignalState> s) : s_(std::move(s)) {}
  // The shared signal that never closes (the done signal of a background context).
  static Signal Never();

  std::shared_ptr<detail::SignalState> s_;
};

namespace detail {
struct SignalAccess {
  static SignalState* State(const Signal& s) { return s.s_.get(); }
  static const std::shared_ptr<SignalState>& Shared(const Signal& s) { return s.s_; }
};
}  // namespace detail

}  // namespace foundation::concurrency
