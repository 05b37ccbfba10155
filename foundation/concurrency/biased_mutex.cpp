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

void BiasedMutex::lockSlow(uintptr_t me) {
  uintptr_t o = owner_.load(std::memory_order_relaxed);
  // Nobody holds it while it has no owner: the first thread takes it and
  // then goes in as the owner (or, taken away at once, as anyone).
  if (o == kNone && biasAllowed() &&
      owner_.compare_exchange_strong(o, me, std::memory_order_acquire)) {
    lock();
    return;
  }
  mu_.lock();
  revokeLocked();
  heldByOwner_ = false;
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
