/*
 * Runs the blocking halves of a channel's send and receive as a selection over one or two cases
 * and turns the outcome into an Error. ChanSend and ChanRecv build the channel case,
 * runWithContext adds the context's done signal, and Run waits. ChanLen and ChanClosed read state
 * under the channel's own lock.
 */
#include "foundation/concurrency/channel.hpp"

namespace foundation::concurrency {

const Error& ErrSendOnClosed() {
  static const Error e = errors::Sentinel("send on closed channel");
  return e;
}

namespace detail {

std::size_t ChanLen(ChanBase* ch) {
  std::lock_guard<std::mutex> g(ch->mu);
  return ch->LenLocked();
}

bool ChanClosed(ChanBase* ch) {
  std::lock_guard<std::mutex> g(ch->mu);
  return ch->closed;
}

namespace {

// Runs the channel case with ctx's done signal as a second case.
Outcome runWithContext(const Case& op, const Context* ctx, std::optional<TimePoint> deadline) {
  if (ctx == nullptr) return Run({&op, 1}, true, deadline);
  Signal done = ctx->Done();
  // The channel stays case 0, the index both callers test for.
  Case cases[2] = {op, {Op::kSignal, SignalAccess::State(done), nullptr}};
  return Run(cases, true, deadline);
}

}  // namespace

const Error& SendResult(bool closed) {
  static const Error nil;
  return closed ? ErrSendOnClosed() : nil;
}

Error ChanSend(ChanBase* ch, void* src, const Context* ctx, std::optional<TimePoint> deadline) {
  Outcome o = runWithContext({Op::kSend, ch, src}, ctx, deadline);
  if (o.index == 0) return SendResult(o.closed);
  if (o.index == kTimedOut) return ErrDeadlineExceeded();
  // What is left is the done signal, a case added only when ctx is not null.
  return ctx->Err();
}

Error ChanRecv(ChanBase* ch, void* dst, bool* closed, const Context* ctx,
               std::optional<TimePoint> deadline) {
  Outcome o = runWithContext({Op::kRecv, ch, dst}, ctx, deadline);
  if (o.index == 0) {
    *closed = o.closed;
    // Closed and drained is no error; the flag alone reports it.
    return Error();
  }
  if (o.index == kTimedOut) return ErrDeadlineExceeded();
  return ctx->Err();
}

}  // namespace detail
}  // namespace foundation::concurrency
