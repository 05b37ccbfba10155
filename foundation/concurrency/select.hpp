// Select: wait on several channel operations and signals, complete exactly one.
//
//   std::optional<Job> job;
//   Selected s = Select({RecvCase(jobs, job), SendCase(results, std::move(r)), DoneCase(ctx)});
//   switch (s.index) { ... }
//
// Cases may mix channels of different element types, signals and context done
// signals. Exactly one ready case completes; when several are ready one is
// chosen at random. A blocked select is served like any blocked send or
// receive: a sender arriving later hands its item straight into the select's
// receive case, a receiver arriving later takes the item of its send case.
// Cases are polled with all their objects' mutexes held (taken in address
// order), so concurrent selects over the same channels neither deadlock nor
// lose items; the cost is one lock per distinct object per poll.
//
// Case objects point at caller storage (the receive target, the item to send):
// build them in the Select call itself, as above. A send case moves its item
// only when it completes.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/waitable.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::concurrency {

// One case of a select; made by RecvCase, SendCase, SignalCase and DoneCase.
class SelectCase {
 public:
  // Internal; use the helpers below.
  SelectCase(detail::Op op, std::shared_ptr<detail::Waitable> obj, void* slot)
      : keep_(std::move(obj)), c_{op, keep_.get(), slot} {}
  const detail::Case& Raw() const { return c_; }

 private:
  std::shared_ptr<detail::Waitable> keep_;  // keeps the object alive for the select
  detail::Case c_;
};

// Receives into out (set only when an item was taken).
template <class T>
SelectCase RecvCase(const Channel<T>& ch, std::optional<T>& out) {
  return SelectCase(detail::Op::kRecv, detail::ChanAccess::Shared(ch), &out);
}
// Sends item; item is moved from only when this case completes.
template <class T>
SelectCase SendCase(const Channel<T>& ch, std::type_identity_t<T>& item) {
  return SelectCase(detail::Op::kSend, detail::ChanAccess::Shared(ch), &item);
}
template <class T>
SelectCase SendCase(const Channel<T>& ch, std::type_identity_t<T>&& item) {
  return SelectCase(detail::Op::kSend, detail::ChanAccess::Shared(ch), &item);
}
// Ready once s is closed.
SelectCase SignalCase(const Signal& s);
// Ready once ctx has ended (SignalCase(ctx.Done())); never for a background context.
SelectCase DoneCase(const Context& ctx);

struct Selected {
  // The completed case's position, or -1 when none completed (the default
  // form found nothing ready, or the deadline passed).
  int index = -1;
  // Receive case: the channel was closed and drained, nothing was received.
  // Send case: the channel was closed, nothing was sent (err is set).
  bool closed = false;
  // ErrSendOnClosed for a send case on a closed channel; ErrDeadlineExceeded
  // when the deadline passed; nil otherwise.
  Error err;
};

// Blocks until one case completes.
Selected Select(std::span<const SelectCase> cases);
Selected Select(std::initializer_list<SelectCase> cases);
// As Select, giving up at deadline (index -1, ErrDeadlineExceeded).
Selected SelectUntil(TimePoint deadline, std::span<const SelectCase> cases);
Selected SelectUntil(TimePoint deadline, std::initializer_list<SelectCase> cases);
Selected SelectFor(Duration timeout, std::initializer_list<SelectCase> cases);
// The default form: completes a case that is ready now, else index -1 at once.
Selected TrySelect(std::span<const SelectCase> cases);
Selected TrySelect(std::initializer_list<SelectCase> cases);

}  // namespace foundation::concurrency
