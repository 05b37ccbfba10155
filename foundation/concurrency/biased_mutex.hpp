// BiasedMutex: a mutex for data that one thread uses almost all the time,
// such as the results of a query that one reader takes one by one.
//
// The first thread to lock it becomes its owner and from then on locks and
// unlocks it with plain loads and stores, without the atomic
// read-modify-writes a mutex costs. The first time another thread locks it,
// that thread takes the ownership away for good: it makes every running
// thread of the process pass a memory barrier (membarrier(2), about a
// microsecond), waits until the owner is out, and from then on the
// BiasedMutex is an ordinary mutex. Where the kernel lacks that barrier, or
// under ThreadSanitizer (which cannot see it), it is an ordinary mutex from
// the start. Meets the Lockable requirements; not recursive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace foundation::concurrency {

class BiasedMutex {
 public:
  BiasedMutex() = default;
  BiasedMutex(const BiasedMutex&) = delete;
  BiasedMutex& operator=(const BiasedMutex&) = delete;

  void lock() {
    // The owner's way in, inline: it runs once per locking.
    const uintptr_t me = reinterpret_cast<uintptr_t>(&threadToken);
    if (owner_.load(std::memory_order_relaxed) == me) {
      busy_.store(true, std::memory_order_relaxed);
      // The other side of this Dekker pair is revokeLocked: its store to
      // owner_, the heavy barrier, then its load of busy_. The barrier makes
      // a compiler fence enough here.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (owner_.load(std::memory_order_relaxed) == me) {
        // The previous holder was this thread: any other thread takes the
        // ownership away before it holds the lock, and it never comes back.
        heldByOwner_ = true;
        return;
      }
      busy_.store(false, std::memory_order_release);
    }
    lockSlow(me);
  }
  void unlock() {
    if (heldByOwner_) {
      heldByOwner_ = false;
      busy_.store(false, std::memory_order_release);
      return;
    }
    mu_.unlock();
  }

  // Whether the owner still locks without read-modify-writes; for tests.
  bool Biased() const;

 private:
  static constexpr uintptr_t kNone = 0;     // nobody locked it yet
  static constexpr uintptr_t kRevoked = 1;  // an ordinary mutex now
  // A token per live thread: its address, never 0 or 1.
  static inline thread_local char threadToken = 0;

  // lock for every thread but the owner.
  void lockSlow(uintptr_t me);
  // Takes the ownership away from an owner.
  // REQUIRES: mu_ held.
  void revokeLocked();

  std::atomic<uintptr_t> owner_{kNone};  // the owning thread's token
  std::atomic<bool> busy_{false};        // the owner holds the lock
  bool heldByOwner_ = false;             // written by whoever holds the lock
  std::mutex mu_;
};

}  // namespace foundation::concurrency
