/*
 * Counts outstanding work and lets callers wait for zero, and on top of that runs functions that
 * may fail, keeping the first error and cancelling the rest through a context. Waiters block on a
 * signal that belongs to one round of counting. The state is shared, so a running function can
 * outlive the group object that started it.
 */
#include "foundation/concurrency/group.hpp"

#include <stdexcept>

#include "foundation/concurrency/spawn.hpp"

namespace foundation::concurrency {
namespace detail {

struct WaitGroupState {
  std::mutex mu;
  std::int64_t count = 0;  // guarded by mu
  // Closed whenever count is zero; replaced when count leaves zero.
  Signal zero;  // guarded by mu

  WaitGroupState() { zero.Close(); }

  Signal current() {
    std::lock_guard<std::mutex> g(mu);
    return zero;
  }
};

struct ErrGroupState {
  WaitGroup wg;
  CancelFunc cancel;  // no-op without a context
  std::mutex mu;
  Error first;  // guarded by mu
};

}  // namespace detail

WaitGroup::WaitGroup() : s_(std::make_shared<detail::WaitGroupState>()) {}

void WaitGroup::Add(std::int64_t n) const {
  std::optional<Signal> release;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    std::int64_t next = s_->count + n;
    if (next < 0) throw std::logic_error("negative WaitGroup counter");
    // Leaving zero starts a new round with a fresh signal: Add(2) from 0 creates one, and the
    // second Done() closes it. The copy in release still wakes that round's waiters if another Add
    // replaces the signal first.
    if (s_->count == 0 && next > 0) s_->zero = Signal();
    if (s_->count > 0 && next == 0) release = s_->zero;
    s_->count = next;
  }
  if (release) release->Close();
}

void WaitGroup::Done() const { Add(-1); }

void WaitGroup::Wait() const { s_->current().Wait(); }

Error WaitGroup::Wait(const Context& ctx) const {
  Signal zero = s_->current();
  if (zero.IsClosed()) return Error();
  Signal done = ctx.Done();
  detail::Case cases[2] = {
      {detail::Op::kSignal, detail::SignalAccess::State(zero), nullptr},
      {detail::Op::kSignal, detail::SignalAccess::State(done), nullptr},
  };
  detail::Outcome o = detail::Run(cases, true, std::nullopt);
  return o.index == 0 ? Error() : ctx.Err();
}

bool WaitGroup::WaitUntil(TimePoint deadline) const { return s_->current().WaitUntil(deadline); }

ErrGroup::ErrGroup() : s_(std::make_shared<detail::ErrGroupState>()) {}

ErrGroup::WithCtx ErrGroup::WithContext(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ErrGroup g;
  g.s_->cancel = cancel;
  return {g, ctx};
}

namespace {

void recordError(const std::shared_ptr<detail::ErrGroupState>& s, const Error& err) {
  bool firstErr = false;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->first) {
      s->first = err;
      firstErr = true;
    }
  }
  if (firstErr) s->cancel();
}

}  // namespace

void ErrGroup::Go(std::function<Error()> fn) const {
  // Counting before the spawn keeps Wait() from seeing zero while fn has yet to start.
  s_->wg.Add(1);
  Error spawnErr = TrySpawn([s = s_, fn = std::move(fn)] {
    // The error is recorded before Done(), so a Wait() released by the last function finds it.
    if (Error err = fn()) recordError(s, err);
    s->wg.Done();
  });
  // A function that could not start fails the group like one that failed.
  if (spawnErr) {
    recordError(s_, spawnErr);
    s_->wg.Done();
  }
}

Error ErrGroup::Wait() const {
  s_->wg.Wait();
  // Ends the group's context after success too, so it does not stay attached to a long-lived
  // parent. After a failure the context is already cancelled and this changes nothing.
  s_->cancel();
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->first;
}

}  // namespace foundation::concurrency
