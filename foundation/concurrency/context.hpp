// Context: a cancellation tree with deadlines, a done signal and one value slot per node.
//
// A Context is a cheap shared handle. Background() is never cancelled. A
// derived context (WithCancel, WithDeadline, WithTimeout) ends when its cancel
// function is called, its deadline passes, or its parent ends, whichever comes
// first; it then closes Done() and Err() names why (ErrCanceled or
// ErrDeadlineExceeded; a child ended by its parent reports the parent's error).
// Cancelling a node cancels its whole subtree. A cancelled context detaches
// from its parent, and a context nobody holds any more detaches by itself, so
// long-lived parents do not collect dead children. WithValue adds one key/value
// pair; Value() walks towards the root. All members are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/waitable.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::concurrency {

// "context canceled": the context's cancel function was called.
const Error& ErrCanceled();
// "context deadline exceeded": the context's deadline passed (also the error
// of the deadline forms of channel and select operations).
const Error& ErrDeadlineExceeded();

namespace detail {
struct CtxNode;
struct CtxAccess;
const void* FindValue(const CtxNode& n, const void* key);
}  // namespace detail

// A typed key for WithValue. Identity is the key object's address, so declare
// keys as long-lived objects: `inline constexpr ContextKey<int> kTenant{"tenant"};`.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // The background context.
  Context();
  static Context Background();

  // Closed when the context ends; never closes for a background context.
  Signal Done() const;
  // Nil while the context is alive; afterwards ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<TimePoint> Deadline() const;
  // The value stored under key by the nearest WithValue on the way to the root.
  template <class T>
  std::optional<T> Value(const ContextKey<T>& key) const {
    const void* v = detail::FindValue(*n_, &key);
    if (v == nullptr) return std::nullopt;
    return *static_cast<const T*>(v);
  }

  // Identity: copies of one context compare equal.
  friend bool operator==(const Context& a, const Context& b) { return a.n_ == b.n_; }

 private:
  friend struct detail::CtxAccess;
  explicit Context(std::shared_ptr<detail::CtxNode> n) : n_(std::move(n)) {}

  std::shared_ptr<detail::CtxNode> n_;
};

// Cancels its context (with ErrCanceled) and the context's subtree; idempotent,
// cheap to copy, safe from any thread. A default CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct detail::CtxAccess;
  explicit CancelFunc(std::shared_ptr<detail::CtxNode> n) : n_(std::move(n)) {}
  std::shared_ptr<detail::CtxNode> n_;
};

// `auto [ctx, cancel] = WithCancel(parent);`
struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or parent ends.
CancelableContext WithCancel(const Context& parent);
// A child that also ends at deadline (or at the parent's earlier deadline).
CancelableContext WithDeadline(const Context& parent, TimePoint deadline);
// WithDeadline(parent, now + timeout).
CancelableContext WithTimeout(const Context& parent, Duration timeout);

namespace detail {
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

// A child that carries value under key and otherwise behaves as parent.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Registration of an AfterFunc callback.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Unregisters the callback; true when this call kept it from running; false
  // when it already started, was stopped before, or its context never ends.
  bool Stop() const;

 private:
  friend struct detail::CtxAccess;
  AfterFuncHandle(std::shared_ptr<detail::CtxNode> n, std::uint64_t id)
      : n_(std::move(n)), id_(id) {}
  std::shared_ptr<detail::CtxNode> n_;
  std::uint64_t id_ = 0;
};

// Runs fn once, on its own detached activity (Spawn), when ctx ends; at once
// when it has ended already. The registration keeps ctx's node alive until it
// runs or is stopped. On a context that can never end, fn never runs.
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace foundation::concurrency
