// BroadcastFlag: tells any number of holders that something changed.
//
// A generation is a boolean and a signal. NotifyAndReset sets the current
// generation's boolean, closes its signal (waking every waiter) and installs
// a fresh, unset generation. Each holder keeps a Flag that points to the
// generation it adopted last; it sees that generation set and closed until it
// calls Refresh, which adopts the current one.
//
// BroadcastFlag is a shared handle: copies refer to the same broadcaster, and
// its members are thread-safe. A Flag belongs to one holder (thread) at a
// time, though any number of threads may wait on its signal.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "foundation/concurrency/signal.hpp"

namespace foundation::utils {

class Flag;

class BroadcastFlag {
 public:
  // A broadcaster whose first generation is unset and open.
  BroadcastFlag();

  // NewFlag returns a holder's flag that starts set with a closed signal, so
  // that the holder first brings itself up to date and then calls Refresh.
  Flag NewFlag() const;
  // NotifyAndReset notifies the current generation and starts a new one.
  void NotifyAndReset() const;

 private:
  friend class Flag;
  struct State {
    std::mutex lock;
    std::shared_ptr<std::atomic<bool>> flag;  // guarded by lock
    concurrency::Signal signal;               // guarded by lock
  };
  std::shared_ptr<State> s_;
};

class Flag {
 public:
  // The generation's signal: closed once the generation was notified.
  concurrency::Signal Signal() const { return signal_; }
  // Whether the holder's generation was notified.
  bool IsSet() const { return flag_->load(); }
  // Refresh adopts the broadcaster's current generation.
  void Refresh();

 private:
  friend class BroadcastFlag;
  Flag(std::shared_ptr<std::atomic<bool>> flag, concurrency::Signal signal,
       std::shared_ptr<BroadcastFlag::State> broadcaster)
      : flag_(std::move(flag)), signal_(std::move(signal)), broadcaster_(std::move(broadcaster)) {}

  std::shared_ptr<std::atomic<bool>> flag_;
  concurrency::Signal signal_;
  std::shared_ptr<BroadcastFlag::State> broadcaster_;
};

// NewBroadcastFlag returns a new broadcaster.
inline BroadcastFlag NewBroadcastFlag() { return BroadcastFlag(); }

}  // namespace foundation::utils
