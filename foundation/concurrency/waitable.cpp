#include "foundation/concurrency/waitable.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace foundation::concurrency::detail {

void EntryQueue::PushBack(Entry* e) {
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) {
    tail_->next = e;
  } else {
    head_ = e;
  }
  tail_ = e;
  e->queued = true;
}

void EntryQueue::Remove(Entry* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head_ = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail_ = e->prev;
  }
  e->prev = e->next = nullptr;
  e->queued = false;
}

Entry* EntryQueue::ClaimFront() {
  while (Entry* e = head_) {
    Remove(e);
    int expected = kPending;
    if (e->waiter->state.compare_exchange_strong(expected, e->index, std::memory_order_acq_rel)) {
      return e;
    }
  }
  return nullptr;
}

void Wake(Entry* e, bool closed) {
  Waiter* w = e->waiter;
  // Notify under w->mu: the waiter may return and destroy w right after.
  std::lock_guard<std::mutex> g(w->mu);
  w->closed = closed;
  w->done = true;
  w->cv.notify_one();
}

bool TrySendLocked(ChanBase* ch, void* src, bool* closed) {
  if (ch->closed) {
    *closed = true;
    return true;
  }
  if (Entry* r = ch->recvq.ClaimFront()) {
    ch->Hand(src, r->slot);
    Wake(r, false);
    return true;
  }
  if (ch->LenLocked() < ch->cap) {
    ch->PushLocked(src);
    return true;
  }
  return false;
}

bool TryRecvLocked(ChanBase* ch, void* dst, bool* closed) {
  if (ch->LenLocked() > 0) {
    ch->PopLocked(dst);
    // A sender blocked on the full buffer moves its item into the freed room.
    if (Entry* s = ch->sendq.ClaimFront()) {
      ch->PushLocked(s->slot);
      Wake(s, false);
    }
    return true;
  }
  if (Entry* s = ch->sendq.ClaimFront()) {
    ch->Hand(s->slot, dst);
    Wake(s, false);
    return true;
  }
  if (ch->closed) {
    *closed = true;
    return true;
  }
  return false;
}

namespace {

bool tryCaseLocked(const Case& c, bool* closed) {
  switch (c.op) {
    case Op::kRecv:
      return TryRecvLocked(static_cast<ChanBase*>(c.obj), c.slot, closed);
    case Op::kSend:
      return TrySendLocked(static_cast<ChanBase*>(c.obj), c.slot, closed);
    case Op::kSignal: {
      auto* s = static_cast<SignalState*>(c.obj);
      return s->closed.load(std::memory_order_relaxed);
    }
  }
  return false;
}

EntryQueue& queueFor(const Case& c) {
  switch (c.op) {
    case Op::kRecv:
      return static_cast<ChanBase*>(c.obj)->recvq;
    case Op::kSend:
      return static_cast<ChanBase*>(c.obj)->sendq;
    case Op::kSignal:
      break;
  }
  return static_cast<SignalState*>(c.obj)->waiters;
}

bool neverReady(const Case& c) {
  return c.op == Op::kSignal && static_cast<SignalState*>(c.obj)->never;
}

// Small buffers that spill to the heap only for selects over many cases.
template <class T, std::size_t N>
class SmallVec {
 public:
  explicit SmallVec(std::size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return n_ > N ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return n_; }
  void shrink(std::size_t n) { n_ = n; }

 private:
  std::size_t n_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

// Per-thread xorshift for the poll order; fairness only, not security.
std::uint32_t nextRandom() {
  thread_local std::uint64_t s =
      reinterpret_cast<std::uintptr_t>(&s) ^
      static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ 0x9e3779b97f4a7c15ULL;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return static_cast<std::uint32_t>(s >> 32);
}

class LockSet {
 public:
  // objs: distinct, sorted by address.
  LockSet(Waitable** objs, std::size_t n) : objs_(objs), n_(n) {}
  void Lock() {
    for (std::size_t i = 0; i < n_; ++i) objs_[i]->mu.lock();
  }
  void Unlock() {
    for (std::size_t i = n_; i > 0; --i) objs_[i - 1]->mu.unlock();
  }

 private:
  Waitable** objs_;
  std::size_t n_;
};

}  // namespace

bool CloseChan(ChanBase* ch) {
  std::lock_guard<std::mutex> g(ch->mu);
  if (ch->closed) return false;
  ch->closed = true;
  while (Entry* r = ch->recvq.ClaimFront()) Wake(r, true);
  while (Entry* s = ch->sendq.ClaimFront()) Wake(s, true);
  return true;
}

bool CloseSignal(SignalState* s) {
  std::lock_guard<std::mutex> g(s->mu);
  if (s->closed.load(std::memory_order_relaxed)) return false;
  s->closed.store(true, std::memory_order_release);
  while (Entry* e = s->waiters.ClaimFront()) Wake(e, false);
  return true;
}

Outcome Run(std::span<const Case> cases, bool block, std::optional<TimePoint> deadline) {
  const std::size_t n = cases.size();
  SmallVec<Waitable*, 4> objs(n);
  std::size_t nobj = 0;
  for (const Case& c : cases) {
    if (!neverReady(c)) objs[nobj++] = c.obj;
  }
  std::sort(objs.data(), objs.data() + nobj);
  nobj = static_cast<std::size_t>(std::unique(objs.data(), objs.data() + nobj) - objs.data());
  LockSet locks(objs.data(), nobj);

  // Poll in a random order so that one busy case cannot starve the others.
  SmallVec<std::uint32_t, 4> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[nextRandom() % i]);

  locks.Lock();
  for (std::size_t k = 0; k < n; ++k) {
    const Case& c = cases[order[k]];
    if (neverReady(c)) continue;
    bool closed = false;
    if (tryCaseLocked(c, &closed)) {
      locks.Unlock();
      return {static_cast<int>(order[k]), closed};
    }
  }
  if (!block || (deadline && Clock::now() >= *deadline)) {
    locks.Unlock();
    return {block ? kTimedOut : -1, false};
  }

  Waiter w;
  SmallVec<Entry, 4> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (neverReady(cases[i])) continue;
    Entry& e = entries[i];
    e.waiter = &w;
    e.index = static_cast<int>(i);
    e.slot = cases[i].slot;
    queueFor(cases[i]).PushBack(&e);
  }
  locks.Unlock();

  {
    bool timed = deadline.has_value();
    const TimePoint until = deadline.value_or(TimePoint::max());
    std::unique_lock<std::mutex> lk(w.mu);
    while (!w.done) {
      if (!timed) {
        w.cv.wait(lk);
        continue;
      }
      if (w.cv.wait_until(lk, until) == std::cv_status::timeout && !w.done) {
        int expected = kPending;
        if (w.state.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel)) break;
        // A winner claimed us just now and is finishing its transfer.
        timed = false;
      }
    }
  }

  // Withdraw the entries nobody took.
  locks.Lock();
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i].queued) queueFor(cases[i]).Remove(&entries[i]);
  }
  locks.Unlock();

  int state = w.state.load(std::memory_order_acquire);
  if (state == kTimedOut) return {kTimedOut, false};
  std::lock_guard<std::mutex> g(w.mu);
  return {state, w.closed};
}

}  // namespace foundation::concurrency::detail
