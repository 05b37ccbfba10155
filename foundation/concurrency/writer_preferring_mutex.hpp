#pragma once

#include <pthread.h>

namespace foundation::concurrency {

// A reader-writer lock in which a waiting writer goes ahead of the readers
// that arrive after it. With a plain shared mutex, readers whose holds
// overlap keep the lock shared for as long as they keep coming, and a writer
// may wait for ever; here the readers already inside finish, then the writer
// runs, then the readers that queued behind it.
//
// Not recursive: a thread that holds the read lock and asks for it again
// waits behind a writer that queued in between, which waits for that thread.
// Take it once per path.
//
// Meets the standard's SharedMutex requirements (std::unique_lock,
// std::shared_lock).
class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace foundation::concurrency
