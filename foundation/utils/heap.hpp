// Keeping a long-running process's heap from holding memory it no longer
// uses.
//
// glibc gives a thread that finds the arenas in use one of its own (up to
// eight per core) and hands back to the system only the free memory at the
// top of a heap. A process whose threads come and go (relays, calls,
// requests) leaves free and half-used pages spread over many arenas, and
// keeps them resident. Handing the free pages of every arena back now and
// then (malloc_trim) leaves the arenas, and so the rates, as they are;
// bounding the arenas instead made threads that allocate at once wait for
// each other (the API server lost a fifth or more of its request rate with
// two arenas, a relay node with 16 relays at once about a fifth).
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace foundation::utils {

// How often a process gives freed memory back: a trim walks the free chunks
// of each arena under that arena's lock, and a process holds at most what
// it freed since the last one.
inline constexpr std::chrono::milliseconds kMallocTrimPeriod{30000};

// A thread that calls malloc_trim(0) every period until the trimmer goes.
class MallocTrimmer {
 public:
  // Starts the thread; without one (no thread could be started) it does
  // nothing, and Running() says so. The thread takes no signals: it starts
  // with all of them blocked, whatever the process does with them later.
  explicit MallocTrimmer(std::chrono::milliseconds every) : every_(every) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {  // a process without a thread to spare goes on untrimmed
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~MallocTrimmer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  MallocTrimmer(const MallocTrimmer&) = delete;
  MallocTrimmer& operator=(const MallocTrimmer&) = delete;

  bool Running() const { return thread_.joinable(); }
  // Trims done so far.
  uint64_t Trims() const { return trims_.load(); }

 private:
  void loop() {
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, every_, [this] { return stop_; })) {
      l.unlock();
      (void)::malloc_trim(0);
      trims_.fetch_add(1);
      l.lock();
    }
  }

  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<uint64_t> trims_{0};
  std::thread thread_;
};

// Starts the process's trimmer, once, for the life of the process. Its
// thread takes no signals and reads no environment, so it may start before
// the process sets its signal mask or its environment.
inline void TrimFreedMemoryPeriodically(std::chrono::milliseconds every = kMallocTrimPeriod) {
  // Kept for the life of the process, reachable.
  static MallocTrimmer* trimmer = new MallocTrimmer(every);
  (void)trimmer;
}

}  // namespace foundation::utils
