/*
 * Handles a generation's boolean and signal as a pair under the shared mutex, so that a Refresh
 * racing with a notification adopts the old pair or the new one, not a mix.
 */
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::utils {

BroadcastFlag::BroadcastFlag() : s_(std::make_shared<State>()) {
  s_->flag = std::make_shared<std::atomic<bool>>(false);
}

Flag BroadcastFlag::NewFlag() const {
  concurrency::Signal closed;
  closed.Close();
  return Flag(std::make_shared<std::atomic<bool>>(true), closed, s_);
}

void BroadcastFlag::NotifyAndReset() const {
  std::lock_guard<std::mutex> l(s_->lock);
  // Set before the signal closes, so that a woken waiter already finds the boolean set.
  s_->flag->store(true);
  s_->signal.Close();
  // A new object rather than a cleared one, because holders of the old generation must go on
  // seeing it set.
  s_->flag = std::make_shared<std::atomic<bool>>(false);
  s_->signal = concurrency::Signal();
}

void Flag::Refresh() {
  std::lock_guard<std::mutex> l(broadcaster_->lock);
  flag_ = broadcaster_->flag;
  signal_ = broadcaster_->signal;
}

}  // namespace foundation::utils
