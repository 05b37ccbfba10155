// Temporary stand-ins for the shared concurrency kit; replaced once it lands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/errors/errors.hpp"

namespace foundation::modules::standin {

using Duration = std::chrono::nanoseconds;

// Copies share one State, so closing any copy releases the waiters on all of them. Once closed it
// stays closed, and a second Close changes nothing.
class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}
  void Close() const {
    {
      // Set under the lock, so a waiter that has just found it false cannot miss the notification
      // before it sleeps.
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  void Wait() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->closed; });
  }
  bool WaitFor(Duration d) const {
    std::unique_lock l(s_->mu);
    // The result is the predicate's last value: false means the time ran out with the signal still
    // open.
    return s_->cv.wait_for(l, d, [&] { return s_->closed; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// Index of the first closed signal, or -1 when the time-out passed first.
inline int WaitAny(std::initializer_list<Signal> sigs,
                   std::optional<Duration> timeout = std::nullopt) {
  auto end = std::chrono::steady_clock::now() + timeout.value_or(Duration(0));
  for (;;) {
    int i = 0;
    for (const auto& s : sigs) {
      if (s.IsClosed()) return i;
      ++i;
    }
    // Tested after the signals, so a zero time-out still looks at each signal once, and a closed
    // one wins over an expired deadline.
    if (timeout && std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class Context {
 public:
  static Context Background() { return Context(); }
  // Compares identity: only copies of the same context are equal, and two Background() results
  // differ.
  friend bool operator==(const Context& a, const Context& b) { return a.s_ == b.s_; }
  Signal Done() const { return s_->done; }
  Error Err() const {
    std::lock_guard l(s_->mu);
    return s_->err;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  struct State {
    Signal done;
    mutable std::mutex mu;
    Error err;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline std::pair<Context, std::function<void()>> WithCancel(const Context&) {
  Context c;
  auto s = c.s_;
  return {c, [s] {
            {
              std::lock_guard l(s->mu);
              // The first cancel sets the error and later ones keep it. It is stored before done
              // closes, so whoever wakes on Done() finds Err() set.
              if (!s->err) s->err = errors::New("context canceled");
            }
            s->done.Close();
          }};
}

// Nothing joins the thread, so fn must own or outlive-proof whatever it captures.
inline void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Capacity-0 hand-over whose sends give up once the receiver abandoned it.
template <class T>
class HandOver {
 public:
  HandOver() : s_(std::make_shared<State>()) {}
  // Returns false when the receiver abandoned the channel.
  bool Send(T v) const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->abandoned || !s_->slot; });
    if (s_->abandoned) return false;
    s_->slot = std::move(v);
    s_->cv.notify_all();
    // The second wait makes this a hand-over: the sender stays until the slot is emptied or the
    // channel is abandoned.
    s_->cv.wait(l, [&] { return s_->abandoned || !s_->slot; });
    return true;
  }
  T Receive() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->slot.has_value(); });
    T v = std::move(*s_->slot);
    s_->slot.reset();
    // Senders waiting for a free slot and the one waiting for its pickup share cv, so all must be
    // woken to recheck.
    s_->cv.notify_all();
    return v;
  }
  void Abandon() const {
    std::lock_guard l(s_->mu);
    s_->abandoned = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;
    bool abandoned = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace foundation::modules::standin
