#include "foundation/concurrency/biased_mutex.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define GW_BIASED_MUTEX_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GW_BIASED_MUTEX_OFF 1
#endif
#endif

namespace foundation::concurrency {
namespace {

// A token per live thread; never 0 or 1.
uintptr_t threadToken() {
  thread_local char t;
  return reinterpret_cast<uintptr_t>(&t);
}

// Whether owners may lock without read-modify-writes: only where the heavy
// barrier that takes ownership away works.
bool biasAllowed() {
#ifdef GW_BIASED_MUTEX_OFF
  return false;
#else
  static const bool ok =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return ok;
#endif
}

// Every running thread of the process passes a full memory barrier.
void heavyBarrier() { syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

}  // namespace

void BiasedMutex::lock() {
  const uintptr_t me = threadToken();
  uintptr_t o = owner_.load(std::memory_order_relaxed);
  if (o == kNone && biasAllowed()) {
    // Nobody holds it while it has no owner: the first thread takes it.
    if (owner_.compare_exchange_strong(o, me, std::memory_order_acquire)) o = me;
  }
  if (o == me) {
    busy_.store(true, std::memory_order_relaxed);
    // The other side of this Dekker pair is revokeLocked: its store to
    // owner_, the heavy barrier, then its load of busy_. The barrier makes a
    // compiler fence enough here.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (owner_.load(std::memory_order_relaxed) == me) {
      // The previous holder was this thread: any other thread takes the
      // ownership away before it holds the lock, and it never comes back.
      heldByOwner_ = true;
      return;
    }
    busy_.store(false, std::memory_order_release);
  }
  mu_.lock();
  revokeLocked();
  heldByOwner_ = false;
}

void BiasedMutex::unlock() {
  if (heldByOwner_) {
    heldByOwner_ = false;
    busy_.store(false, std::memory_order_release);
    return;
  }
  mu_.unlock();
}

void BiasedMutex::revokeLocked() {
  uintptr_t o = owner_.load(std::memory_order_relaxed);
  if (o == kRevoked || (o == kNone && !biasAllowed())) return;
  if (o == kNone && owner_.compare_exchange_strong(o, kRevoked, std::memory_order_relaxed)) {
    return;  // nobody ever owned it
  }
  owner_.store(kRevoked, std::memory_order_relaxed);
  heavyBarrier();
  // The owner either saw the revocation or is inside; wait until it leaves.
  for (int i = 0; busy_.load(std::memory_order_acquire); i++) {
    if (i < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, 10 * (i - 99))));
    }
  }
}

bool BiasedMutex::Biased() const {
  uintptr_t o = owner_.load(std::memory_order_relaxed);
  return o != kNone && o != kRevoked;
}

}  // namespace foundation::concurrency
