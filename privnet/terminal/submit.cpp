/*
 * Hands messages to a terminal's sender through a queue, under one deadline computed up front.
 * Both Submit methods race room in the queue against the end of the context; the fair one then
 * waits again, until the sender's Accept closes the item's signal.
 */
#include "privnet/terminal/submit.hpp"

#include <optional>
#include <thread>

#include "foundation/concurrency/select.hpp"

namespace privnet::terminal {

namespace cc = foundation::concurrency;
namespace container = foundation::container;

namespace {

// No deadline for a timeout of zero or less; far timeouts saturate.
std::optional<cc::TimePoint> deadlineFor(Duration timeout) {
  if (timeout <= Duration::zero()) return std::nullopt;
  cc::TimePoint now = cc::Clock::now();
  // Comparing with the remaining range avoids the overflow of now + timeout; Duration::max() ends
  // here.
  if (timeout >= cc::TimePoint::max() - now) return cc::TimePoint::max();
  return now + timeout;
}

cc::Selected selectUntil(const std::optional<cc::TimePoint>& deadline,
                         std::initializer_list<cc::SelectCase> cases) {
  if (!deadline) return cc::Select(cases);
  return cc::SelectUntil(*deadline, cases);
}

}  // namespace

container::Container FairChannelItem::Accept() {
  // The submitter may wake before the move below; it holds a copy of the signal, not the item.
  read_.Close();
  return std::move(data_);
}

Error PlainChannel::Submit(container::Container c, bool highPriority, Duration timeout) {
  SubmitItem item = std::make_unique<PlainChannelItem>(std::move(c), highPriority);
  auto deadline = deadlineFor(timeout);
  cc::Selected s = selectUntil(deadline, {cc::SendCase(queue_, item), cc::DoneCase(ctx_)});
  switch (s.index) {
    case 0:
      return s.err ? ErrStopping() : Error();  // a closed queue: the terminal is gone
    case 1:
      return ErrStopping();
    default:
      return ErrTimeout().With("plain channel submit timeout");
  }
}

Error FairChannel::Submit(container::Container c, bool highPriority, Duration timeout) {
  auto owned = std::make_unique<FairChannelItem>(std::move(c), highPriority);
  // Taken before the send, because the queued item belongs to the receiver, which may destroy it.
  cc::Signal read = owned->Read();
  SubmitItem item = std::move(owned);
  auto deadline = deadlineFor(timeout);

  cc::Selected s = selectUntil(deadline, {cc::SendCase(queue_, item), cc::DoneCase(ctx_)});
  if (s.index == 1 || (s.index == 0 && s.err)) return ErrStopping();
  if (s.index != 0) return ErrTimeout().With("fair channel submit timeout");

  std::this_thread::yield();

  // The deadline is not restarted: with a 1 s timeout and 300 ms spent queueing, 700 ms remain. An
  // error from here leaves the item queued, so it may still be accepted.
  s = selectUntil(deadline, {cc::DoneCase(ctx_), cc::SignalCase(read)});
  if (s.index == 0) return ErrStopping();
  if (s.index != 1) return ErrTimeout().With("fair channel submit timeout");

  std::this_thread::yield();
  return Error();
}

std::shared_ptr<PlainChannel> NewPlainChannel(cc::Context ctx, size_t size) {
  return std::make_shared<PlainChannel>(std::move(ctx), size);
}

std::shared_ptr<FairChannel> NewFairChannel(cc::Context ctx, size_t size) {
  return std::make_shared<FairChannel>(std::move(ctx), size);
}

}  // namespace privnet::terminal
