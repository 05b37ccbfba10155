// Running framework activities: which worker, task or micro-task of which
// module each thread is running right now. The debug report shows them
// next to the process's threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace foundation::modules {

struct Activity {
  std::string module;
  std::string kind;  // "worker", "task", "microtask"
  std::string name;
  pid_t tid = 0;  // the kernel's id of the running thread
};

// Marks the calling thread as running the activity for the scope's life.
class ActivityScope {
 public:
  ActivityScope(const std::string& module, const char* kind, const std::string& name);
  ~ActivityScope();
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  uint64_t id_;
};

// A snapshot of the activities running now, oldest first.
std::vector<Activity> RunningActivities();

}  // namespace foundation::modules
