// OnceAgain: one run of a function per burst of concurrent callers.
//
// Callers that arrive while the function runs wait for it and return
// without running it again (they share its result). Once every caller of
// the burst has left, the next call runs the function anew. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace foundation::utils {

class OnceAgain {
 public:
  // Do runs f unless a run for the current burst of callers has happened.
  void Do(const std::function<void()>& f);
  // Number of callers inside Do now (running f or waiting for it).
  int32_t Waiters() const { return waiters_.load(); }

 private:
  void doSlow(const std::function<void()>& f);

  std::atomic<uint32_t> done_{0};
  std::atomic<int32_t> waiters_{0};
  std::mutex m_;
};

}  // namespace foundation::utils
