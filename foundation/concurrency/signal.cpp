/*
 * Implements the close-once event on the machinery that also serves select. A wait first reads the
 * closed flag and, only if it is unset, runs a single signal case that blocks until the close or
 * the deadline.
 */
#include "foundation/concurrency/signal.hpp"

namespace foundation::concurrency {

Signal::Signal() : s_(std::make_shared<detail::SignalState>()) {}

Signal Signal::Never() {
  // Leaked: detached threads may still wait on it during exit.
  static auto* never = new std::shared_ptr<detail::SignalState>(
      std::make_shared<detail::SignalState>(/*never=*/true));
  return Signal(*never);
}

bool Signal::Close() const {
  // Its state is shared by every holder of the never-closing signal, so a close must be refused
  // here.
  if (s_->never) return false;
  return detail::CloseSignal(s_.get());
}

bool Signal::IsClosed() const { return s_->closed.load(std::memory_order_acquire); }

void Signal::Wait() const {
  if (IsClosed()) return;
  detail::Case c{detail::Op::kSignal, s_.get(), nullptr};
  detail::Run({&c, 1}, true, std::nullopt);
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Signal::WaitUntil(TimePoint deadline) const {
  if (IsClosed()) return true;
  detail::Case c{detail::Op::kSignal, s_.get(), nullptr};
  return detail::Run({&c, 1}, true, deadline).index == 0;
}

}  // namespace foundation::concurrency
