/*
 * Ties the database system to the life cycle of a module. Preparing settles the directory tree,
 * starting initialises the system and creates three repeating maintenance tasks, and stopping
 * shuts it down. The callbacks take no arguments, so the location, the module and the task list
 * live in process-wide statics, and registering with another framework replaces the module that
 * start uses.
 */
#include "foundation/database/dbmodule/dbmodule.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/tasks.hpp"

namespace foundation::database::dbmodule {

namespace {

std::atomic<utils::DirStructure*>& location() {
  static std::atomic<utils::DirStructure*> l{nullptr};
  return l;
}

// A location set beforehand wins; the data root is only the fallback. With neither, the module
// fails here, before anything is opened.
Error prep() {
  if (location().load() == nullptr) {
    utils::DirStructure* root = dataroot::Root();
    if (root == nullptr) return errors::New("database location not specified");
    location().store(root);
  }
  return Error{};
}

std::atomic<modules::Module*>& module() {
  static std::atomic<modules::Module*> m{nullptr};
  return m;
}

std::mutex& tasksMu() {
  // Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
  static std::mutex* m = new std::mutex();
  return *m;
}
std::vector<std::shared_ptr<modules::Task>>& tasks() {
  static auto* t = new std::vector<std::shared_ptr<modules::Task>>();
  return *t;
}

using MaintainFn = Error (*)(const Context&);

void startMaintenance(modules::Module* m, const char* name, modules::Duration interval,
                      const char* msg, MaintainFn fn) {
  // The task keeps the bare msg pointer, so callers must pass text that outlives it, such as a
  // literal.
  auto t = modules::NewTask(m, name, [msg, fn](const Context& ctx, modules::Task&) {
    log::Info(msg);
    return fn(ctx);
  });
  t->Repeat(interval).MaxDelay(interval);
  std::lock_guard<std::mutex> g(tasksMu());
  tasks().push_back(std::move(t));
}

Error start() {
  // An error converts to true, so a failed Initialize returns before any task is created.
  if (Error err = Initialize(location().load())) return err;
  using std::chrono::hours;
  using std::chrono::minutes;
  modules::Module* m = module().load();
  {
    std::lock_guard<std::mutex> g(tasksMu());
    // Drops the tasks of an earlier start, so that the list holds those of the latest one.
    tasks().clear();
  }
  startMaintenance(m, "basic maintenance", minutes(10), "database: running Maintain", &Maintain);
  startMaintenance(m, "thorough maintenance", hours(1), "database: running MaintainThorough",
                   &MaintainThorough);
  startMaintenance(m, "record maintenance", hours(1), "database: running MaintainRecordStates",
                   &MaintainRecordStates);
  return Error{};
}

Error stop() { return Shutdown(); }

}  // namespace

void SetDatabaseLocation(utils::DirStructure* root) { location().store(root); }

modules::Module* RegisterModule(modules::Framework& fw) {
  modules::Module* m = fw.Register(kModuleName, &prep, &start, &stop);
  module().store(m);
  return m;
}

std::vector<std::shared_ptr<modules::Task>> MaintenanceTasks() {
  std::lock_guard<std::mutex> g(tasksMu());
  // Returns a copy made under the lock; a later start does not change the caller's list.
  return tasks();
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    storage::bbolt::InitComponent();
    modules::InitComponent();
    RegisterModule(modules::Default());
  });
}

}  // namespace foundation::database::dbmodule
