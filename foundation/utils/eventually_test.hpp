// Test support: waiting for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace foundation::utils::testing {

// Whether cond() came true within timeout (polled every millisecond).
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace foundation::utils::testing
