// Keeping a long-running process's heap from holding memory it no longer
// uses.
//
// glibc gives a thread that finds the arenas in use one of its own (up to
// eight per core) and hands back to the system only the free memory at the
// top of a heap. A process whose threads come and go (relays, calls,
// requests) leaves free and half-used pages spread over many arenas, and
// keeps them resident. Two remedies, each where it measured best (see
// docs/ARCHITECTURE.md):
//   - bounding the arenas, so that threads share a few and reuse what
//     others freed: least memory, but threads that allocate a lot at once
//     then wait for each other (the API server lost a fifth or more of its
//     request rate with two arenas);
//   - handing the free pages of every arena back now and then
//     (malloc_trim), which leaves the arenas, and so the rates, as they are.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace foundation::utils {

// The arenas of a process whose threads churn but do not race for memory.
inline constexpr int kMallocArenas = 2;

// Bounds the arenas at kMallocArenas, unless the environment sets the bound
// (MALLOC_ARENA_MAX, or the tunable glibc.malloc.arena_max), which stays.
// Call it first in main, before any thread starts.
inline void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES");
      t != nullptr && std::strstr(t, "glibc.malloc.arena_max") != nullptr) {
    return;
  }
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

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
