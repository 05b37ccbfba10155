// WaitGroup and ErrGroup: waiting for a set of activities.
//
// Both are cheap shared handles (copies refer to the same group), so they can
// be captured by value in the activities they track. All members are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/waitable.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::concurrency {

namespace detail {
struct WaitGroupState;
struct ErrGroupState;
}  // namespace detail

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  WaitGroup();

  // Adds n (may be negative). Throws std::logic_error when the count would
  // drop below zero: that is a bug in the caller.
  void Add(std::int64_t n = 1) const;
  // Add(-1).
  void Done() const;
  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero (nil) or ctx ends (ctx.Err()).
  Error Wait(const Context& ctx) const;
  // Blocks until the count is zero or the deadline; true when zero.
  bool WaitUntil(TimePoint deadline) const;

 private:
  std::shared_ptr<detail::WaitGroupState> s_;
};

// Runs activities and keeps the first error; with a context, that first
// error also cancels the group's context so that the others can stop early.
class ErrGroup {
 public:
  // A group without a context.
  ErrGroup();

  struct WithCtx;
  // `auto [group, ctx] = ErrGroup::WithContext(parent);` ctx ends at the first
  // error, when Wait returns, or when parent ends.
  static WithCtx WithContext(const Context& parent);

  // Runs fn on its own activity (Spawn).
  void Go(std::function<Error()> fn) const;
  // Blocks until every fn has returned; the first non-nil error, or nil.
  Error Wait() const;

 private:
  std::shared_ptr<detail::ErrGroupState> s_;
};

struct ErrGroup::WithCtx {
  ErrGroup group;
  Context ctx;
};

}  // namespace foundation::concurrency
