// Channel<T>: a thread-safe FIFO of fixed capacity, closable, usable in Select.
//
// A Channel is a cheap shared handle; copies refer to the same channel.
// Capacity N buffers up to N items; capacity 0 is a hand-over: a send returns
// only once a receiver has taken the item. Closing is idempotent and wakes all
// blocked senders and receivers; a send on a closed channel fails with
// ErrSendOnClosed (instead of crashing), a receive on a closed channel drains
// the remaining items first and then reports closed. Blocked senders and
// receivers are served in arrival order. All members are thread-safe.
//
// Cost: one mutex per channel; an item moves once into the buffer and once
// out, or once directly from sender to receiver when one is already waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/waitable.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::concurrency {

// "send on closed channel"
const Error& ErrSendOnClosed();

// What a receive got.
template <class T>
struct Received {
  std::optional<T> item;  // the item taken, if any
  bool closed = false;    // no item: the channel is closed and drained
  // No item and not closed: the context's error, or ErrDeadlineExceeded for the
  // deadline forms; nil for TryReceive on an empty open channel.
  Error err;

  bool ok() const { return item.has_value(); }
  explicit operator bool() const { return item.has_value(); }
};

namespace detail {

struct ChanAccess;

// Saturating now + d.
inline TimePoint DeadlineAfter(Duration d) {
  TimePoint now = Clock::now();
  return d >= TimePoint::max() - now ? TimePoint::max() : now + d;
}

template <class T>
class ChanState final : public ChanBase {
 public:
  explicit ChanState(std::size_t cap) : ChanBase(cap) {}
  std::size_t LenLocked() const override { return buf_.size(); }
  void PushLocked(void* src) override { buf_.push_back(std::move(*static_cast<T*>(src))); }
  void PopLocked(void* dst) override {
    *static_cast<std::optional<T>*>(dst) = std::move(buf_.front());
    buf_.pop_front();
  }
  void Hand(void* src, void* dst) override {
    *static_cast<std::optional<T>*>(dst) = std::move(*static_cast<T*>(src));
  }

  // Non-blocking forms; the common case (nobody waiting) skips the queues.
  bool TrySend(T* item, bool* isClosed) {
    std::lock_guard<std::mutex> g(mu);
    if (!closed && recvq.Empty() && buf_.size() < cap) {
      buf_.push_back(std::move(*item));
      return true;
    }
    return TrySendLocked(this, item, isClosed);
  }
  bool TryRecv(std::optional<T>* dst, bool* isClosed) {
    std::lock_guard<std::mutex> g(mu);
    if (!buf_.empty() && sendq.Empty()) {
      *dst = std::move(buf_.front());
      buf_.pop_front();
      return true;
    }
    return TryRecvLocked(this, dst, isClosed);
  }

 private:
  std::deque<T> buf_;  // guarded by mu
};

std::size_t ChanLen(ChanBase* ch);
bool ChanClosed(ChanBase* ch);
const Error& SendResult(bool closed);
// The blocking halves of send and receive, after the non-blocking attempt
// failed; see Channel. ChanRecv returns the error for Received::err.
Error ChanSend(ChanBase* ch, void* src, const Context* ctx, std::optional<TimePoint> deadline);
Error ChanRecv(ChanBase* ch, void* dst, bool* closed, const Context* ctx,
               std::optional<TimePoint> deadline);

}  // namespace detail

template <class T>
class Channel {
 public:
  // A new channel with room for capacity items (0: hand-over).
  explicit Channel(std::size_t capacity = 0)
      : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the item is buffered or taken. Nil, or ErrSendOnClosed.
  Error Send(T item) const { return send(&item, nullptr, std::nullopt); }
  // As Send; fails with ctx.Err() when ctx ends first (or has ended already).
  Error Send(const Context& ctx, T item) const { return send(&item, &ctx, std::nullopt); }
  // As Send; fails with ErrDeadlineExceeded when the deadline passes first.
  Error SendUntil(TimePoint deadline, T item) const { return send(&item, nullptr, deadline); }
  Error SendFor(Duration timeout, T item) const {
    return SendUntil(detail::DeadlineAfter(timeout), std::move(item));
  }
  // Sends without blocking; false (and the item dropped) when full or closed.
  // On a capacity-0 channel it succeeds only when a receiver is waiting.
  bool TrySend(T item) const {
    bool closed = false;
    return s_->TrySend(&item, &closed) && !closed;
  }

  // Blocks until an item arrives or the channel is closed and drained.
  Received<T> Receive() const { return recv(nullptr, std::nullopt); }
  // As Receive; err = ctx.Err() when ctx ends first (or has ended already).
  Received<T> Receive(const Context& ctx) const { return recv(&ctx, std::nullopt); }
  // As Receive; err = ErrDeadlineExceeded when the deadline passes first.
  Received<T> ReceiveUntil(TimePoint deadline) const { return recv(nullptr, deadline); }
  Received<T> ReceiveFor(Duration timeout) const {
    return recv(nullptr, detail::DeadlineAfter(timeout));
  }
  // Receives without blocking; neither item nor closed when empty.
  Received<T> TryReceive() const {
    Received<T> r;
    s_->TryRecv(&r.item, &r.closed);
    return r;
  }

  // Closes the channel; true when this call closed it.
  bool Close() const { return detail::CloseChan(s_.get()); }
  bool IsClosed() const { return detail::ChanClosed(s_.get()); }
  // Items buffered now.
  std::size_t Len() const { return detail::ChanLen(s_.get()); }
  std::size_t Cap() const { return s_->cap; }

  // Identity: copies of one channel compare equal.
  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  friend struct detail::ChanAccess;

  Error send(T* item, const Context* ctx, std::optional<TimePoint> deadline) const {
    if (ctx != nullptr) {
      if (Error e = ctx->Err()) return e;
    }
    bool closed = false;
    if (s_->TrySend(item, &closed)) return detail::SendResult(closed);
    return detail::ChanSend(s_.get(), item, ctx, deadline);
  }

  Received<T> recv(const Context* ctx, std::optional<TimePoint> deadline) const {
    Received<T> r;
    if (ctx != nullptr) {
      if ((r.err = ctx->Err())) return r;
    }
    if (!s_->TryRecv(&r.item, &r.closed)) {
      r.err = detail::ChanRecv(s_.get(), &r.item, &r.closed, ctx, deadline);
    }
    return r;
  }

  std::shared_ptr<detail::ChanState<T>> s_;
};

namespace detail {
struct ChanAccess {
  template <class T>
  static std::shared_ptr<ChanBase> Shared(const Channel<T>& ch) {
    return ch.s_;
  }
};
}  // namespace detail

}  // namespace foundation::concurrency
