// Internal machinery shared by Signal, Channel<T> and Select; not for direct use.
//
// Every object a thread can block on (a signal or a channel) is a Waitable with
// its own mutex. A blocked operation (a single send/receive/wait, or a whole
// select) is one Waiter on the blocked thread's stack plus one Entry per case,
// queued on that case's object. Whoever makes a case ready (a sender, a
// receiver, a close) claims the Waiter with one compare-and-swap on its state;
// exactly one case of a select can win that race. The winner completes the
// transfer into or out of the waiter's slot while holding the object's mutex,
// then wakes the waiter.
//
// Lock order: object mutexes in address order (a select takes all of its
// objects' mutexes at once), then Waiter::mu, which is innermost. The cost of a
// select is therefore one lock per distinct object to poll, and, when it has to
// block, a second round of locks to withdraw its entries afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace foundation::concurrency {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

namespace detail {

// Values of Waiter::state besides a winning case index.
inline constexpr int kPending = -1;
inline constexpr int kTimedOut = -2;

struct Waiter {
  // kPending until claimed: then the winning case index, or kTimedOut.
  std::atomic<int> state{kPending};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // guarded by mu; the winner finished its transfer
  bool closed = false;  // guarded by mu; the winning case met a closed channel
};

// One case of a blocked operation, queued on the case's object.
struct Entry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;   // receive: std::optional<T>*; send: T*
  Entry* prev = nullptr;  // prev, next, queued: guarded by the object's mu
  Entry* next = nullptr;
  bool queued = false;
};

// Intrusive FIFO of entries; guarded by the owning object's mu.
class EntryQueue {
 public:
  void PushBack(Entry* e);
  // REQUIRES: e is queued here.
  void Remove(Entry* e);
  // Pops entries until one whose waiter it can claim for that entry's case;
  // entries of waiters already claimed elsewhere are dropped. Null when none.
  Entry* ClaimFront();
  bool Empty() const { return head_ == nullptr; }

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// Marks the claimed waiter's operation finished and wakes it.
// REQUIRES: the caller claimed e's waiter and holds the object's mu.
void Wake(Entry* e, bool closed);

class Waitable {
 public:
  virtual ~Waitable() = default;
  std::mutex mu;
};

class SignalState final : public Waitable {
 public:
  explicit SignalState(bool never = false) : never(never) {}
  const bool never;                 // a signal nobody can close (a background context)
  std::atomic<bool> closed{false};  // written under mu, read lock-free
  EntryQueue waiters;               // guarded by mu
};

// The type-independent half of a channel; ChanState<T> adds the buffer.
class ChanBase : public Waitable {
 public:
  explicit ChanBase(std::size_t cap) : cap(cap) {}
  const std::size_t cap;
  bool closed = false;  // guarded by mu
  EntryQueue recvq;     // guarded by mu; blocked receivers
  EntryQueue sendq;     // guarded by mu; blocked senders (buffer full or capacity 0)

  // All REQUIRE mu held. src points at a T, dst at a std::optional<T>.
  virtual std::size_t LenLocked() const = 0;
  virtual void PushLocked(void* src) = 0;
  virtual void PopLocked(void* dst) = 0;
  virtual void Hand(void* src, void* dst) = 0;
};

enum class Op : std::uint8_t { kRecv, kSend, kSignal };

struct Case {
  Op op;
  Waitable* obj;  // ChanBase for kRecv/kSend, SignalState for kSignal
  void* slot;     // as Entry::slot; unused for kSignal
};

struct Outcome {
  int index = -1;       // winning case; -1 none ready (non-blocking), kTimedOut
  bool closed = false;  // the winning case met a closed channel
};

// Completes exactly one ready case. Non-blocking when block is false; a
// blocking run gives up at deadline (when set) with index kTimedOut.
Outcome Run(std::span<const Case> cases, bool block, std::optional<TimePoint> deadline);

// The non-blocking forms; REQUIRE ch->mu held. Return whether the operation
// completed; *closed tells a closed channel.
bool TrySendLocked(ChanBase* ch, void* src, bool* closed);
bool TryRecvLocked(ChanBase* ch, void* dst, bool* closed);

// Closes; false when it was closed already.
bool CloseChan(ChanBase* ch);
bool CloseSignal(SignalState* s);

}  // namespace detail
}  // namespace foundation::concurrency
