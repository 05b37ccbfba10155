// Test helpers: a framework with short durations and captured log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/modules/modules.hpp"

namespace foundation::modules::testing {

using namespace std::chrono_literals;

// Collects lines from any thread; shared so late threads never dangle.
class Lines {
 public:
  void Add(std::string s) {
    {
      std::lock_guard l(mu_);
      lines_.push_back(std::move(s));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while other threads go on adding.
  std::vector<std::string> All() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Lines that contain part, in order.
  std::vector<std::string> With(const std::string& part) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  bool Has(const std::string& part) const {
    std::lock_guard l(mu_);
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count(const std::string& part) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // Waits until a line containing part shows up.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      for (const auto& s : lines_) {
        if (s.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Counts lines whatever their text, and more than n also satisfies it. Returns at once if enough
  // lines are already there.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The sink holds its own reference to the lines, so a thread that logs after the Host is gone
// still has a place to write.
struct Host {
  Framework* fw = Framework::New();
  std::shared_ptr<Lines> logs = std::make_shared<Lines>();

  Host() {
    fw->SetLogSink([logs = logs](LogLevel level, const std::string& msg) {
      // Indexed by the numeric level, which must be 0 to 6: level 4 turns the message "x" into
      // "WARN x", the form the tests match.
      static const char* names[] = {"", "TRAC", "DEBU", "INFO", "WARN", "ERRO", "CRIT"};
      logs->Add(std::string(names[static_cast<int>(level)]) + " " + msg);
    });
    fw->timing.moduleStartTimeout = 10s;
    fw->timing.moduleStopTimeout = 10s;
  }
};

// Polls cond until it holds or the time-out passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // The deadline is tested only after cond has failed, so cond runs at least once even with a
    // zero time-out. It runs on the calling thread without a lock, so what it reads must be safe
    // to share.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace foundation::modules::testing
