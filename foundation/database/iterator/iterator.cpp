#include "foundation/database/iterator/iterator.hpp"

#include <algorithm>

#include "foundation/concurrency/select.hpp"

namespace foundation::database::iterator {

namespace cc = foundation::concurrency;

std::shared_ptr<Iterator> New() { return std::make_shared<Iterator>(); }

void Records::walkLocked() const {
  // Steps grow, so that the first results come at once and a long walk
  // pays for a step only now and then.
  Error err;
  // A cancelled walk makes nothing more.
  const bool more = !owner_->Done.IsClosed() && walk_->Next(records_, want_, err);
  want_ = std::min<size_t>(want_ * 2, 64);
  if (more) return;
  // The last reader step ends the walk; the producer only waits for it.
  walk_.reset();
  walkOver_.store(true, std::memory_order_release);
  owner_->Finish(std::move(err));
}

inline cc::Received<RecordPtr> Records::receive(Wait w, const cc::Context* ctx,
                                                const cc::Signal* stop,
                                                cc::TimePoint deadline) const {
  std::lock_guard<cc::BiasedMutex> g(mu_);
  // Mostly a record of the current group is there to take.
  if (pos_ < records_.size() && records_[pos_]) [[likely]] {
    cc::Received<RecordPtr> r;
    r.item = std::move(records_[pos_++]);
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return r;
  }
  return receiveLocked(w, ctx, stop, deadline);
}

cc::Received<RecordPtr> Records::receiveLocked(Wait w, const cc::Context* ctx,
                                               const cc::Signal* stop,
                                               cc::TimePoint deadline) const {
  cc::Received<RecordPtr> r;
  bool stepped = false;
  for (;;) {
    while (pos_ == records_.size()) {
      records_.clear();
      pos_ = 0;
      if (walking_ && walk_) {
        // One step per receive at least (as a channel hands over what is
        // ready); the wait is checked between steps, so that steps that
        // find nothing cannot keep a bounded receive past its end.
        if (stepped) {
          switch (w) {
            case Wait::kContext:
              if (Error err = ctx->Err()) {
                r.err = std::move(err);
                return r;
              }
              break;
            case Wait::kSignal:
              if (stop->IsClosed()) {
                r.err = cc::ErrCanceled();
                return r;
              }
              break;
            case Wait::kDeadline:
              if (cc::Clock::now() >= deadline) {
                r.err = cc::ErrDeadlineExceeded();
                return r;
              }
              break;
            case Wait::kNone:
            case Wait::kBlock:
              break;
          }
        }
        stepped = true;
        walkLocked();
        // Without blocking: one step, whatever it made.
        if (w == Wait::kNone && records_.empty() && walk_) return r;
        continue;
      }
      cc::Received<Group> b;
      switch (w) {
        case Wait::kBlock:
          b = batches_.Receive();
          break;
        case Wait::kContext:
          b = batches_.Receive(*ctx);
          break;
        case Wait::kSignal: {
          std::optional<Group> got;
          auto sel = cc::Select({cc::RecvCase(batches_, got), cc::SignalCase(*stop)});
          if (sel.index == 0) {
            b.item = std::move(got);
            b.closed = sel.closed;
          } else {
            b.err = cc::ErrCanceled();
          }
          break;
        }
        case Wait::kDeadline:
          b = batches_.ReceiveUntil(deadline);
          break;
        case Wait::kNone:
          b = batches_.TryReceive();
          break;
      }
      if (!b.item) {
        r.closed = b.closed;
        r.err = std::move(b.err);
        return r;
      }
      if (b.item->walk) {
        walking_ = true;
      } else {
        records_ = std::move(b.item->records);
      }
    }
    RecordPtr rec = std::move(records_[pos_++]);
    if (!rec) continue;
    r.item = std::move(rec);
    // Only readers write it, and they hold mu_.
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return r;
  }
}

cc::Received<RecordPtr> Records::Receive() const {
  return receive(Wait::kBlock, nullptr, nullptr, {});
}

cc::Received<RecordPtr> Records::Receive(const cc::Context& ctx) const {
  return receive(Wait::kContext, &ctx, nullptr, {});
}

cc::Received<RecordPtr> Records::Receive(const cc::Signal& stop) const {
  return receive(Wait::kSignal, nullptr, &stop, {});
}

cc::Received<RecordPtr> Records::ReceiveUntil(cc::TimePoint deadline) const {
  return receive(Wait::kDeadline, nullptr, nullptr, deadline);
}

cc::Received<RecordPtr> Records::ReceiveFor(cc::Duration timeout) const {
  return ReceiveUntil(cc::detail::DeadlineAfter(timeout));
}

cc::Received<RecordPtr> Records::TryReceive() const {
  return receive(Wait::kNone, nullptr, nullptr, {});
}

bool Iterator::Send(RecordPtr r) {
  Batch b;
  b.push_back(std::move(r));
  return SendBatch(std::move(b), cc::Duration::max()) == Sent::kSent;
}

Iterator::Sent Iterator::SendBatch(Batch batch, cc::Duration stall) {
  Records::Group g;
  g.records = std::move(batch);
  return send(g, stall);
}

void Iterator::Drive(std::unique_ptr<Walk> walk, cc::Duration stall, Error onStall) {
  // Set before the sign goes out: readers look at it only once they took
  // the sign, and until then it is the producer's alone.
  Next.walk_ = std::move(walk);
  Records::Group sign;
  sign.walk = true;
  if (send(sign, cc::Duration::max()) != Sent::kSent) {
    Next.walk_.reset();
    Finish(Error{});
    return;
  }
  // From here on no reader waits for a hand-over while it holds the reader
  // lock: the sign is there to take, or the walk is over and Next closed.
  const cc::Duration slice = std::max<cc::Duration>(stall / 4, std::chrono::milliseconds(1));
  uint64_t seen = Next.taken_.load(std::memory_order_relaxed);
  cc::TimePoint progress = cc::Clock::now();
  for (;;) {
    if (Done.WaitUntil(std::min(progress + stall, cc::Clock::now() + slice))) {
      // Cancelled, or the reader walked to the end and finished.
      if (Next.walkOver_.load(std::memory_order_acquire)) return;
      std::lock_guard<cc::BiasedMutex> g(Next.mu_);
      if (!Next.walk_) return;
      Next.walk_.reset();
      Next.walkOver_.store(true, std::memory_order_release);
      Finish(Error{});
      return;
    }
    cc::TimePoint now = cc::Clock::now();
    uint64_t taken = Next.taken_.load(std::memory_order_relaxed);
    if (taken != seen) {
      seen = taken;
      progress = now;
      continue;
    }
    if (now - progress < stall) continue;
    if (Next.walkOver_.load(std::memory_order_acquire)) return;
    std::lock_guard<cc::BiasedMutex> g(Next.mu_);
    if (!Next.walk_) return;
    // A reader may have been in the middle of a long step.
    if (Next.taken_.load(std::memory_order_relaxed) != seen) continue;
    // What a queue would have held when the producer gave up stays
    // readable.
    Error err;
    const bool more = Next.walk_->Next(Next.records_, kStallKeep, err);
    Next.walk_.reset();
    Next.walkOver_.store(true, std::memory_order_release);
    Finish(more ? std::move(onStall) : std::move(err));
    return;
  }
}

Iterator::Sent Iterator::send(Records::Group& batch, cc::Duration stall) {
  if (batch.records.empty() && !batch.walk) return Done.IsClosed() ? Sent::kDone : Sent::kSent;
  // A send case moves the group only when it completes.
  auto s = cc::TrySelect({cc::SendCase(Next.batches_, batch), cc::SignalCase(Done)});
  if (s.index == 0) return s.closed ? Sent::kDone : Sent::kSent;
  if (s.index == 1) return Sent::kDone;
  if (stall == cc::Duration::max()) {
    s = cc::Select({cc::SendCase(Next.batches_, batch), cc::SignalCase(Done)});
    return s.index == 0 && !s.closed ? Sent::kSent : Sent::kDone;
  }
  // Wait in slices: a reader still working through the groups it took is
  // slow, not stalled, and must not make the query time out.
  const cc::Duration slice = std::max<cc::Duration>(stall / 4, std::chrono::milliseconds(1));
  uint64_t seen = Next.taken_.load(std::memory_order_relaxed);
  cc::TimePoint progress = cc::Clock::now();
  for (;;) {
    cc::TimePoint until = std::min(progress + stall, cc::Clock::now() + slice);
    s = cc::SelectUntil(until, {cc::SendCase(Next.batches_, batch), cc::SignalCase(Done)});
    if (s.index == 0) return s.closed ? Sent::kDone : Sent::kSent;
    if (s.index == 1) return Sent::kDone;
    cc::TimePoint now = cc::Clock::now();
    uint64_t taken = Next.taken_.load(std::memory_order_relaxed);
    if (taken != seen) {
      seen = taken;
      progress = now;
    } else if (now - progress >= stall) {
      return Sent::kStalled;
    }
  }
}

void Iterator::Finish(Error err) {
  {
    std::lock_guard<std::mutex> g(errLock_);
    err_ = std::move(err);
  }
  Next.batches_.Close();
  bool expected = false;
  if (doneClosed_.compare_exchange_strong(expected, true)) Done.Close();
}

void Iterator::Cancel() {
  bool expected = false;
  if (doneClosed_.compare_exchange_strong(expected, true)) Done.Close();
}

Error Iterator::Err() const {
  std::lock_guard<std::mutex> g(errLock_);
  return err_;
}

}  // namespace foundation::database::iterator
