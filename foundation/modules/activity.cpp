#include "foundation/modules/activity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace foundation::modules {

namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 0;                     // guarded by mu
  std::map<uint64_t, Activity> running;  // guarded by mu
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

pid_t currentTid() {
  thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace

ActivityScope::ActivityScope(const std::string& module, const char* kind, const std::string& name) {
  Activity a{module, kind, name, currentTid()};
  Registry& r = registry();
  std::lock_guard l(r.mu);
  id_ = r.next++;
  r.running.emplace(id_, std::move(a));
}

ActivityScope::~ActivityScope() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.running.erase(id_);
}

std::vector<Activity> RunningActivities() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  std::vector<Activity> out;
  out.reserve(r.running.size());
  for (const auto& [id, a] : r.running) out.push_back(a);
  return out;
}

}  // namespace foundation::modules
