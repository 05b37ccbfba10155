#include "foundation/database/iterator/iterator.hpp"

#include <algorithm>

#include "foundation/concurrency/select.hpp"

namespace foundation::database::iterator {

namespace cc = foundation::concurrency;

std::shared_ptr<Iterator> New() { return std::make_shared<Iterator>(); }

StoredBatch::StoredBatch(std::string dbName) : s_(std::make_shared<State>()) {
  s_->dbName = std::move(dbName);
}

void StoredBatch::Reserve(size_t n) { s_->entries.reserve(n); }

void StoredBatch::Add(std::string_view key, std::span<const uint8_t> value) {
  // Not shared before it is sent: no lock needed.
  s_->entries.push_back(Entry{key.data(), value.data(), key.size(), value.size()});
}

size_t StoredBatch::Size() const { return s_ ? s_->entries.size() : 0; }

void StoredBatch::State::copyOutLocked() {
  if (!borrowed) return;
  size_t n = 0;
  for (const Entry& e : entries) n += e.keyLen + e.valueLen;
  own.reserve(n);
  for (const Entry& e : entries) {
    own.append(e.key, e.keyLen);
    own.append(reinterpret_cast<const char*>(e.value), e.valueLen);
  }
  const char* p = own.data();
  for (Entry& e : entries) {
    e.key = p;
    e.value = reinterpret_cast<const uint8_t*>(p + e.keyLen);
    p += e.keyLen + e.valueLen;
  }
  borrowed = false;
}

void Records::takeStoredLocked(StoredBatch::State& s) const {
  // Under the group's lock the producer keeps its bytes valid; the records
  // are made from them straight away, many to one allocation.
  std::lock_guard<std::mutex> g(s.mu);
  records_.clear();
  records_.reserve(s.entries.size());
  for (const StoredBatch::Entry& e : s.entries) {
    auto v = record::ParseStored({e.value, e.valueLen});
    if (!v) continue;
    records_.push_back(arena_.NewStored(s.dbName, std::string_view(e.key, e.keyLen), *v));
  }
  s.taken.store(true, std::memory_order_release);
}

size_t Records::sizeLocked() const { return records_.size(); }

RecordPtr Records::nextLocked() const { return std::move(records_[pos_++]); }

cc::Received<RecordPtr> Records::receive(Wait w, const cc::Context* ctx, const cc::Signal* stop,
                                         cc::TimePoint deadline) const {
  std::lock_guard<std::mutex> g(mu_);
  cc::Received<RecordPtr> r;
  for (;;) {
    while (pos_ == sizeLocked()) {
      records_.clear();
      pos_ = 0;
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
      if (b.item->stored) {
        takeStoredLocked(*b.item->stored);
      } else {
        records_ = std::move(b.item->records);
      }
    }
    RecordPtr rec = nextLocked();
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

Iterator::Sent Iterator::SendStored(StoredBatch batch, cc::Duration stall) {
  if (batch.Size() == 0) return Done.IsClosed() ? Sent::kDone : Sent::kSent;
  // Forget the groups the reader took already.
  std::erase_if(lent_, [](const auto& s) { return s->taken.load(std::memory_order_acquire); });
  lent_.push_back(batch.s_);
  Records::Group g;
  g.stored = std::move(batch.s_);
  Sent sent = send(g, stall);
  // A group that did not go out is nobody's; the producer keeps nothing.
  if (g.stored) lent_.pop_back();
  return sent;
}

void Iterator::ReleaseStored() {
  for (const auto& s : lent_) {
    if (s->taken.load(std::memory_order_acquire)) continue;
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->taken.load(std::memory_order_relaxed)) s->copyOutLocked();
  }
  lent_.clear();
}

Iterator::Sent Iterator::send(Records::Group& batch, cc::Duration stall) {
  if (batch.records.empty() && !batch.stored) return Done.IsClosed() ? Sent::kDone : Sent::kSent;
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
