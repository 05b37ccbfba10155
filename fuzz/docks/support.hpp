// Shared by the docks fuzz targets: the invariant check, a bounded wait
// and the started modules the cranes and terminals run in.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/terminal/module.hpp"

namespace docks_fuzz {

inline void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

// Waits up to limit for cond; false when it never held.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// The threads of this process, from /proc; -1 when it cannot be read.
inline int ThreadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

struct Modules {
  foundation::modules::Module* terminal = nullptr;
  foundation::modules::Module* docks = nullptr;
};

// Starts a framework with the modules "rng", "terminal" and "docks";
// beforeStart registers the operations (the registry locks at the start).
// The framework shuts down at exit.
inline Modules StartModules(const std::function<void(const Modules&)>& beforeStart) {
  namespace modules = foundation::modules;
  Modules out;
  modules::Framework* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  foundation::rng::Default().Register(*fw);
  out.terminal = privnet::terminal::detail::registerModule(
      *fw, false, [] { return std::shared_ptr<foundation::rng::Feeder>(); });
  out.docks = fw->Register("docks", nullptr, nullptr, nullptr);
  beforeStart(out);
  check(!fw->Start());
  // Stop the workers before the exit handlers tear down OpenSSL under them.
  static modules::Framework* started = fw;
  std::atexit([] { (void)started->Shutdown(); });
  return out;
}

}  // namespace docks_fuzz
