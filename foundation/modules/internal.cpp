#include "foundation/modules/internal.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace foundation::modules {

void spawn(std::function<void()> fn) { standin::Go(std::move(fn)); }

// Stand-in until the shared error reports land.
errors::Error reportPanic(const Module& m, const std::string& taskName, const char* taskType,
                          const std::string& panicValue) {
  auto err = errors::Errorf("panic: {}", panicValue);
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fprintf(stderr,
               "===== Error Report =====\nMessage: %s\nModuleName: %s\nTaskName: %s\nTaskType: "
               "%s\n\n===== End of Report =====\n",
               err.Message().c_str(), m.Name().c_str(), taskName.c_str(), taskType);
  return err;
}

void reportError(const Module& m, const std::string& taskName, const errors::Error& err) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fprintf(stderr,
               "===== Error Report =====\nMessage: %s\nModuleName: %s\nTaskName: %s\n\n===== End "
               "of Report =====\n",
               err.Message().c_str(), m.Name().c_str(), taskName.c_str());
}

}  // namespace foundation::modules
