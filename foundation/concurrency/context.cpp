/*
 * Builds contexts as nodes that hold their parent strongly, while a cancellable node knows its
 * children only weakly, so dropping the last handle frees a branch. Ending a node, whether by a
 * cancel call, a timer or an ended parent, goes through cancelNode, which records the reason,
 * closes the signal, ends the children and then starts the callbacks. Nodes that carry only a
 * value have no cancel state and use that of the nearest cancellable ancestor. Callbacks are
 * started with no node lock held.
 */
#include "foundation/concurrency/context.hpp"

#include <map>
#include <unordered_map>
#include <vector>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/timer.hpp"

namespace foundation::concurrency {

const Error& ErrCanceled() {
  static const Error e = errors::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = errors::Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

// The cancellable half of a node.
struct CancelState {
  std::mutex mu;
  Signal done;
  Error err;  // guarded by mu; set once
  // Live children; a child removes itself when cancelled or destroyed.
  std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children;  // guarded by mu
  std::map<std::uint64_t, std::function<void()>> afterFuncs;      // guarded by mu
  std::uint64_t nextFunc = 0;                                     // guarded by mu
  // Set while afterFuncs is non-empty so that a registration keeps the node.
  std::shared_ptr<CtxNode> keepAlive;  // guarded by mu
  TimerId timer = 0;                   // guarded by mu
};

struct CtxNode : std::enable_shared_from_this<CtxNode> {
  // All but cs's contents are immutable after construction.
  std::shared_ptr<CtxNode> parent;
  // This node when cancellable, else the nearest cancellable ancestor; null
  // when nothing on the way to the root can be cancelled.
  CtxNode* canceler = nullptr;
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::unique_ptr<CancelState> cs;

  ~CtxNode() {
    if (!cs) return;
    CancelTimer(cs->timer);  // no other reference exists, so no lock is needed
    // The strong parent reference is still held here, so the canceler above is alive. Erasing does
    // nothing if a cancel already removed the entry.
    if (parent && parent->canceler) {
      CancelState& p = *parent->canceler->cs;
      std::lock_guard<std::mutex> g(p.mu);
      p.children.erase(this);
    }
  }
};

const void* FindValue(const CtxNode& n, const void* key) {
  for (const CtxNode* p = &n; p != nullptr; p = p->parent.get()) {
    if (p->key == key) return p->value.get();
  }
  return nullptr;
}

struct CtxAccess {
  static const std::shared_ptr<CtxNode>& Node(const Context& c) { return c.n_; }
  static Context MakeContext(std::shared_ptr<CtxNode> n) { return Context(std::move(n)); }
  static CancelFunc MakeCancel(std::shared_ptr<CtxNode> n) { return CancelFunc(std::move(n)); }
  static AfterFuncHandle MakeHandle(std::shared_ptr<CtxNode> n, std::uint64_t id) {
    return AfterFuncHandle(std::move(n), id);
  }
};

namespace {

std::shared_ptr<CtxNode> background() {
  // Leaked: detached threads may use it during exit.
  static auto* bg = new std::shared_ptr<CtxNode>(std::make_shared<CtxNode>());
  return *bg;
}

// Ends n and its subtree. Pass detach as false when the parent's map has no entry for n, because
// the parent has just emptied it or n was never linked.
void cancelNode(const std::shared_ptr<CtxNode>& n, const Error& err, bool detach) {
  CancelState& c = *n->cs;
  std::unordered_map<CtxNode*, std::weak_ptr<CtxNode>> children;
  std::map<std::uint64_t, std::function<void()>> funcs;
  std::shared_ptr<CtxNode> keep;
  TimerId timer = 0;
  {
    std::lock_guard<std::mutex> g(c.mu);
    // The first reason wins: a cancel after the deadline has passed stops here, and Err() keeps
    // reporting the deadline.
    if (c.err) return;
    c.err = err;
    // The contents are moved out so that the work below runs unlocked. Dropping the last reference
    // to a child runs ~CtxNode, which locks this same mutex and would deadlock if it were still
    // held.
    children.swap(c.children);
    funcs.swap(c.afterFuncs);
    keep.swap(c.keepAlive);
    timer = std::exchange(c.timer, 0);
  }
  c.done.Close();
  for (auto& [raw, weak] : children) {
    if (auto child = weak.lock()) cancelNode(child, err, false);
  }
  if (detach && n->parent && n->parent->canceler) {
    CancelState& p = *n->parent->canceler->cs;
    std::lock_guard<std::mutex> g(p.mu);
    p.children.erase(n.get());
  }
  CancelTimer(timer);
  for (auto& [id, fn] : funcs) Spawn(std::move(fn));
}

// The new node is not yet known to its parent, so a caller can still set its deadline before
// propagate makes it visible to other threads.
std::shared_ptr<CtxNode> newCancelNode(const Context& parent) {
  const auto& p = CtxAccess::Node(parent);
  auto n = std::make_shared<CtxNode>();
  n->parent = p;
  n->canceler = n.get();
  n->deadline = p->deadline;
  n->cs = std::make_unique<CancelState>();
  return n;
}

// Links n under its parent's canceler, or cancels n when that has ended.
void propagate(const std::shared_ptr<CtxNode>& n) {
  CtxNode* pc = n->parent->canceler;
  if (pc == nullptr) return;
  Error perr;
  {
    // Testing err and adding the child under one lock leaves no gap: a concurrent cancel either
    // finds n in the map or has set err before the test.
    std::lock_guard<std::mutex> g(pc->cs->mu);
    if (pc->cs->err) {
      perr = pc->cs->err;
    } else {
      pc->cs->children.emplace(n.get(), n);
    }
  }
  if (perr) cancelNode(n, perr, false);
}

}  // namespace

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& p = CtxAccess::Node(parent);
  auto n = std::make_shared<CtxNode>();
  n->parent = p;
  n->canceler = p->canceler;
  n->deadline = p->deadline;
  n->key = key;
  n->value = std::move(value);
  return CtxAccess::MakeContext(std::move(n));
}

}  // namespace detail

using detail::CtxAccess;

Context::Context() : n_(detail::background()) {}

Context Context::Background() { return Context(); }

Signal Context::Done() const {
  if (n_->canceler == nullptr) return Signal::Never();
  return n_->canceler->cs->done;
}

Error Context::Err() const {
  if (n_->canceler == nullptr) return Error();
  detail::CancelState& c = *n_->canceler->cs;
  // err is set before done closes, and cancel returns only after closing it.
  if (!c.done.IsClosed()) return Error();
  std::lock_guard<std::mutex> g(c.mu);
  return c.err;
}

std::optional<TimePoint> Context::Deadline() const { return n_->deadline; }

void CancelFunc::operator()() const {
  if (n_) detail::cancelNode(n_, ErrCanceled(), true);
}

CancelableContext WithCancel(const Context& parent) {
  auto n = detail::newCancelNode(parent);
  detail::propagate(n);
  return {CtxAccess::MakeContext(n), CtxAccess::MakeCancel(n)};
}

CancelableContext WithDeadline(const Context& parent, TimePoint deadline) {
  const auto& p = CtxAccess::Node(parent);
  // If the parent is due in 10ms and the request is for 1h, the child needs no timer: it inherits
  // the 10ms deadline and ends with the parent.
  if (p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto n = detail::newCancelNode(parent);
  n->deadline = deadline;
  detail::propagate(n);
  if (Clock::now() >= deadline) {
    detail::cancelNode(n, ErrDeadlineExceeded(), true);
  } else {
    // With the lock held from the err test until the id is stored, a concurrent cancelNode either
    // prevents the timer or finds its id. The callback holds a weak reference, so a pending timer
    // does not keep a dropped context alive.
    std::lock_guard<std::mutex> g(n->cs->mu);
    if (!n->cs->err) {
      n->cs->timer = detail::ScheduleAt(deadline, [w = std::weak_ptr<detail::CtxNode>(n)] {
        if (auto s = w.lock()) detail::cancelNode(s, ErrDeadlineExceeded(), true);
      });
    }
  }
  return {CtxAccess::MakeContext(n), CtxAccess::MakeCancel(n)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  TimePoint now = Clock::now();
  // A huge timeout is clamped to the last time point, since now + timeout would overflow. A zero
  // or negative timeout gives a deadline already reached, so the context starts ended.
  TimePoint deadline = timeout >= TimePoint::max() - now ? TimePoint::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

bool AfterFuncHandle::Stop() const {
  if (!n_) return false;
  detail::CancelState& c = *n_->cs;
  std::shared_ptr<detail::CtxNode> keep;
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(c.mu);
    // cancelNode takes the whole map under this same lock, so a callback is either erased here or
    // started there, not both. Once the map is empty, the node's reference to itself must go too,
    // or the node would never be freed.
    removed = c.afterFuncs.erase(id_) > 0;
    if (c.afterFuncs.empty()) keep.swap(c.keepAlive);
  }
  return removed;
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  detail::CtxNode* cn = CtxAccess::Node(ctx)->canceler;
  if (cn == nullptr) return {};
  std::shared_ptr<detail::CtxNode> n = cn->shared_from_this();
  detail::CancelState& c = *n->cs;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.err) {
      id = ++c.nextFunc;
      c.afterFuncs.emplace(id, std::move(fn));
      if (!c.keepAlive) c.keepAlive = n;
    }
  }
  // Ids start at 1, so 0 means that the context had already ended and fn was not moved into the
  // map.
  if (id == 0) {
    Spawn(std::move(fn));
    return {};
  }
  return CtxAccess::MakeHandle(std::move(n), id);
}

}  // namespace foundation::concurrency
