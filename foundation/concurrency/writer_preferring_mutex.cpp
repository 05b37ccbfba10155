#include "foundation/concurrency/writer_preferring_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace foundation::concurrency {

namespace {

// As the standard mutexes do: a failure here is a misuse (locking twice for
// writing, or more readers than the lock can count).
void check(int err, const char* what) {
  if (err != 0) throw std::system_error(err, std::system_category(), what);
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
  pthread_rwlockattr_t a;
  pthread_rwlockattr_init(&a);
  // Readers wait while a writer waits; the price is that a reader must not
  // take the lock again while it holds it.
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &a);
  pthread_rwlockattr_destroy(&a);
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rw_); }

void WriterPreferringMutex::lock() { check(pthread_rwlock_wrlock(&rw_), "write lock"); }

bool WriterPreferringMutex::try_lock() {
  int err = pthread_rwlock_trywrlock(&rw_);
  if (err == EBUSY) return false;
  check(err, "write lock");
  return true;
}

void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void WriterPreferringMutex::lock_shared() { check(pthread_rwlock_rdlock(&rw_), "read lock"); }

bool WriterPreferringMutex::try_lock_shared() {
  int err = pthread_rwlock_tryrdlock(&rw_);
  if (err == EBUSY) return false;
  check(err, "read lock");
  return true;
}

void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace foundation::concurrency
