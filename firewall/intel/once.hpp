// A run-once guard that can be re-armed, for the entity's lazy loaders.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace firewall::intel {

class onceGuard {
 public:
  // Do runs fn unless it ran since the guard was made or last re-armed. A
  // caller that comes while fn runs waits for it and then returns without
  // running it. When fn throws, the run still counts as done (so nobody
  // waits for a run that never ends) and onFail gets the exception's text.
  template <class F, class G>
  void Do(F&& fn, G&& onFail) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    try {
      fn();
    } catch (const std::exception& e) {
      onFail(std::string(e.what()));
    } catch (...) {
      onFail(std::string("unknown exception"));
    }
  }

  // Re-arms the guard; waits for a run in progress to end first.
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    done_.store(false, std::memory_order_release);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace firewall::intel
