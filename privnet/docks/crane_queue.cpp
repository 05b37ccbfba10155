/*
 * Passes containers between threads through two blocking structures, each guarded by one mutex
 * with a condition variable per side. Messages enter one of two bounded deques through Push or
 * TryPush and leave in batches through take, which also carries a pending flush signal to its
 * caller. Shipments go through Give, which blocks until Take calls have removed all it added or
 * the hand-over closes. Closing either structure sets a flag under the lock and wakes both sides,
 * and waiters check that flag before touching the queues.
 */
#include "privnet/docks/crane_queue.hpp"

#include <limits>

namespace privnet::docks {

namespace cc = foundation::concurrency;
using foundation::container::Container;

bool LoadingQueue::Push(Container c, bool important, const cc::Context* also) {
  auto& q = important ? important_ : regular_;
  int& waiting = important ? importantWaiting_ : regularWaiting_;
  bool wake;
  {
    std::unique_lock l(mu_);
    while (!closed_ && q.size() >= capacity_) {
      // The context is checked only before sleeping and after waking, so its end must be followed
      // by WakeSubmitters to free a sleeper.
      if (also != nullptr && also->Err()) return false;
      ++waiting;
      roomCv_.wait(l);
      --waiting;
    }
    if (closed_ || (also != nullptr && also->Err())) return false;
    q.push_back(std::move(c));
    // Skipping the notify is harmless when this is false: the loader looks at both queues under
    // the same lock before it sleeps.
    wake = loaderWaiting_;
  }
  if (wake) loaderCv_.notify_one();
  return true;
}

bool LoadingQueue::TryPush(Container c, bool important) {
  auto& q = important ? important_ : regular_;
  bool wake;
  {
    std::lock_guard g(mu_);
    if (closed_ || q.size() >= capacity_) return false;
    q.push_back(std::move(c));
    wake = loaderWaiting_;
  }
  if (wake) loaderCv_.notify_one();
  return true;
}

void LoadingQueue::takeLocked(size_t maxBytes, std::vector<Container>& out) {
  size_t bytes = 0;
  for (auto* q : {&important_, &regular_}) {
    // The size is tested before each message, so the last may overshoot: with maxBytes 1000 and
    // messages of 600 bytes, two are taken.
    while (!q->empty() && bytes < maxBytes) {
      bytes += q->front().Length();
      out.push_back(std::move(q->front()));
      q->pop_front();
    }
  }
}

bool LoadingQueue::roomForWaitersLocked() const {
  // With capacity 100, submitters sleep on while their queue holds 51 and are woken at 50.
  const size_t low = capacity_ / 2;
  return (importantWaiting_ > 0 && important_.size() <= low) ||
         (regularWaiting_ > 0 && regular_.size() <= low);
}

LoadingQueue::Taken LoadingQueue::Take(size_t maxBytes, std::optional<cc::TimePoint> until) {
  return take(maxBytes, until, true);
}

LoadingQueue::Taken LoadingQueue::TryTake(size_t maxBytes) { return take(maxBytes, std::nullopt, false); }

LoadingQueue::Taken LoadingQueue::take(size_t maxBytes, std::optional<cc::TimePoint> until, bool wait) {
  Taken t;
  bool wake;
  {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) return t;
      if (flush_ || !important_.empty() || !regular_.empty()) break;
      if (!wait) {
        t.got = Got::kEmpty;
        return t;
      }
      loaderWaiting_ = true;
      bool timedOut = false;
      if (until) {
        timedOut = loaderCv_.wait_until(l, *until) == std::cv_status::timeout;
      } else {
        loaderCv_.wait(l);
      }
      loaderWaiting_ = false;
      // A message, flush or close may arrive as the deadline passes; it wins over the time-out by
      // going round the loop again.
      if (timedOut && !closed_ && !flush_ && important_.empty() && regular_.empty()) {
        t.got = Got::kTimeout;
        return t;
      }
    }
    if (flush_) {
      t.got = Got::kFlush;
      t.flush = std::move(flush_);
      // A moved-from optional still holds a value, so without the reset the next take would report
      // this flush again.
      flush_.reset();
      maxBytes = std::numeric_limits<size_t>::max();
    } else {
      t.got = Got::kMessages;
    }
    takeLocked(maxBytes, t.msgs);
    wake = roomForWaitersLocked();
  }
  if (wake) roomCv_.notify_all();
  return t;
}

bool LoadingQueue::RequestFlush(cc::Signal done) {
  {
    std::lock_guard g(mu_);
    if (closed_ || flush_) return false;
    flush_ = std::move(done);
  }
  loaderCv_.notify_one();
  return true;
}

void LoadingQueue::Close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  loaderCv_.notify_all();
  roomCv_.notify_all();
}

void LoadingQueue::WakeSubmitters() {
  // Taking the lock orders this after a submitter's check of its context.
  { std::lock_guard g(mu_); }
  roomCv_.notify_all();
}

bool Unloading::Give(Container c) {
  std::vector<Container> items;
  items.push_back(std::move(c));
  return Give(std::move(items));
}

bool Unloading::Give(std::vector<Container> items) {
  if (items.empty()) return true;
  std::unique_lock l(mu_);
  // One giver at a time: a second one waits for the first one's items to go.
  giverCv_.wait(l, [&] { return closed_ || items_.empty(); });
  if (closed_) return false;
  for (auto& c : items) items_.push_back(std::move(c));
  given_ += items.size();
  // Waiting for a count, not for an empty queue, keeps a second giver's items from delaying this
  // one: if given_ goes from 5 to 8, it returns once taken_ reaches 8.
  const uint64_t mine = given_;
  if (takersWaiting_ > 0) {
    l.unlock();
    takerCv_.notify_one();
    l.lock();
  }
  giverCv_.wait(l, [&] { return closed_ || taken_ >= mine; });
  // Tested before giving up, so a close after the last item was taken still counts as success.
  if (taken_ >= mine) return true;
  items_.clear();
  return false;
}

std::optional<Container> Unloading::Take(std::optional<cc::TimePoint> until, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  std::unique_lock l(mu_);
  ++takersWaiting_;
  bool ready = true;
  auto pred = [&] { return closed_ || !items_.empty(); };
  if (until) {
    ready = takerCv_.wait_until(l, *until, pred);
  } else {
    takerCv_.wait(l, pred);
  }
  --takersWaiting_;
  if (closed_ || !ready) {
    if (timedOut != nullptr) *timedOut = !closed_;
    return std::nullopt;
  }
  std::optional<Container> c = std::move(items_.front());
  items_.pop_front();
  ++taken_;
  const bool last = items_.empty();
  // Give wakes a single taker however many items it adds, so each taker passes the wake-up on.
  const bool more = !last && takersWaiting_ > 0;
  l.unlock();
  // The giver waits for its last item to go; another taker may take the
  // next one.
  if (last) giverCv_.notify_all();
  if (more) takerCv_.notify_one();
  return c;
}

void Unloading::Close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  takerCv_.notify_all();
  giverCv_.notify_all();
}

}  // namespace privnet::docks
