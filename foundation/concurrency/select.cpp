/*
 * Turns a list of select cases into one call of detail::Run and its outcome into a Selected. Every
 * public form ends in run: Select blocks without a deadline, SelectUntil blocks up to one,
 * SelectFor turns its timeout into one, and TrySelect does not block.
 */
#include "foundation/concurrency/select.hpp"

#include <vector>

namespace foundation::concurrency {

SelectCase SignalCase(const Signal& s) {
  return SelectCase(detail::Op::kSignal, detail::SignalAccess::Shared(s), nullptr);
}

SelectCase DoneCase(const Context& ctx) { return SignalCase(ctx.Done()); }

namespace {

Selected run(std::span<const SelectCase> cases, bool block, std::optional<TimePoint> deadline) {
  // Up to 8 cases fit on the stack without an allocation; with a ninth the whole list goes to the
  // heap vector.
  constexpr std::size_t kInline = 8;
  detail::Case inline_cases[kInline];
  std::vector<detail::Case> heap;
  detail::Case* raw = inline_cases;
  if (cases.size() > kInline) {
    heap.resize(cases.size());
    raw = heap.data();
  }
  // The copies hold plain pointers, so the SelectCase objects that own the channels and signals
  // must outlive Run.
  for (std::size_t i = 0; i < cases.size(); ++i) raw[i] = cases[i].Raw();
  detail::Outcome o = detail::Run({raw, cases.size()}, block, deadline);
  Selected s;
  if (o.index == detail::kTimedOut) {
    s.err = ErrDeadlineExceeded();
    return s;
  }
  s.index = o.index;
  s.closed = o.closed;
  // A closed receive leaves err nil; only a send makes it an error. The index is tested first
  // because a negative one must not subscript raw.
  if (o.index >= 0 && o.closed && raw[o.index].op == detail::Op::kSend) s.err = ErrSendOnClosed();
  return s;
}

}  // namespace

Selected Select(std::span<const SelectCase> cases) { return run(cases, true, std::nullopt); }
Selected Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}

Selected SelectUntil(TimePoint deadline, std::span<const SelectCase> cases) {
  return run(cases, true, deadline);
}
Selected SelectUntil(TimePoint deadline, std::initializer_list<SelectCase> cases) {
  return SelectUntil(deadline, std::span<const SelectCase>(cases.begin(), cases.size()));
}
Selected SelectFor(Duration timeout, std::initializer_list<SelectCase> cases) {
  return SelectUntil(detail::DeadlineAfter(timeout), cases);
}

Selected TrySelect(std::span<const SelectCase> cases) { return run(cases, false, std::nullopt); }
Selected TrySelect(std::initializer_list<SelectCase> cases) {
  return TrySelect(std::span<const SelectCase>(cases.begin(), cases.size()));
}

}  // namespace foundation::concurrency
