/*
 * Tests the database module inside private frameworks: the failure without a location, a full
 * start and stop, and the timing of the maintenance tasks. The running cases point the module at a
 * temporary directory, start the framework, use the database system, then shut down and clean up.
 * Location, task list and database registry are shared by the whole process, so each running case
 * puts them back for the next one.
 */
#include "foundation/database/dbmodule/dbmodule.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/modules/scheduler.hpp"

namespace foundation::database::dbmodule {
namespace {

// Relies on neither a database location nor a data root being set, which is why the other cases
// clear the location when they finish. The message is searched for rather than compared, leaving
// room for text the framework adds.
TEST(DatabaseModule, PrepareWithoutLocationFails) {
  ResetForTesting();
  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  ASSERT_NE(RegisterModule(*fw), nullptr);
  Error err = fw->Start();
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Message().find("database location not specified"), std::string::npos)
      << err.Message();
}

TEST(DatabaseModule, StartAndStop) {
  ResetForTesting();
  storage::bbolt::InitComponent();
  std::string tmpl = (std::filesystem::temp_directory_path() / "dbmodule-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and therefore needs the writable buffer of tmpl; the
  // result is copied into dir.
  std::string dir = mkdtemp(tmpl.data());
  auto root = utils::NewDirStructure(dir, 0755);
  // The module stores only this raw pointer, so root must stay alive until the location is cleared
  // again.
  SetDatabaseLocation(root.get());

  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  auto* m = RegisterModule(*fw);
  ASSERT_TRUE(fw->Start().IsNil());
  EXPECT_TRUE(m->Online());
  EXPECT_TRUE(IsInitialized());
  auto tasks = MaintenanceTasks();
  ASSERT_EQ(tasks.size(), 3u);
  struct {
    const char* name;
    std::chrono::minutes every;
  } want[] = {{"basic maintenance", std::chrono::minutes(10)},
              {"thorough maintenance", std::chrono::minutes(60)},
              {"record maintenance", std::chrono::minutes(60)}};
  // The list keeps the order in which start() creates the tasks, so each one can be matched by
  // index.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(tasks[i]->Name(), want[i].name);
    EXPECT_EQ(tasks[i]->RepeatInterval(), want[i].every);
    EXPECT_FALSE(tasks[i]->Canceled());
  }

  auto db = std::make_shared<Database>();
  db->Name = "core";
  db->StorageType = "bbolt";
  ASSERT_TRUE(Register(db).has_value());
  // The first look-up starts the storage, which creates the file checked next.
  ASSERT_TRUE(getController("core").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/databases/core/bbolt/db.bbolt"));

  ASSERT_TRUE(fw->Shutdown().IsNil());
  EXPECT_TRUE(IsShuttingDown());
  // The static location would otherwise dangle once root goes out of scope, and a later prepare
  // would take it for a valid setting.
  SetDatabaseLocation(nullptr);
  ResetForTesting();
  std::filesystem::remove_all(dir);
}

// An injected storage that counts the maintenance it is asked for.
class CountingStorage final : public storage::InjectBase, public storage::Maintainer {
 public:
  Error Maintain(const Context&) override {
    basic++;
    return Error{};
  }
  Error MaintainThorough(const Context&) override {
    thorough++;
    return Error{};
  }
  Error MaintainRecordStates(const Context&, storage::TimePoint purgeDeletedBefore,
                             bool shadowDelete) override {
    // The counter rises while the lock is held. A test that has seen the count and then takes mu
    // therefore waits until both values below are written.
    std::lock_guard<std::mutex> g(mu);
    records++;
    lastPurgeBefore = purgeDeletedBefore;
    lastShadowDelete = shadowDelete;
    return Error{};
  }
  // Atomic because the tasks raise these while the test thread polls them.
  std::atomic<int> basic{0}, thorough{0}, records{0};
  std::mutex mu;
  storage::TimePoint lastPurgeBefore;  // guarded by mu
  bool lastShadowDelete = false;       // guarded by mu
};

// Waits (briefly, in real time) until cond holds.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    // The time is checked only after cond has failed, so a condition that already holds succeeds
    // without waiting.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(DatabaseModule, MaintenanceTasksRunOnTheirSchedule) {
  ResetForTesting();
  storage::bbolt::InitComponent();
  std::string tmpl = (std::filesystem::temp_directory_path() / "dbmodule-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  auto root = utils::NewDirStructure(dir, 0755);
  SetDatabaseLocation(root.get());

  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  // The scheduler runs on a clock the test moves.
  auto& sched = modules::Scheduler::Of(*fw);
  // Static so that the clock callback can read it without capturing anything. Static
  // initialisation happens once per process, hence the assignment below for a repeated run.
  static std::atomic<int64_t> clockSeconds{1'000'000};
  clockSeconds = 1'000'000;
  // Set before the framework starts, so that the first due times count from 1,000,000.
  sched.SetClock([] { return modules::WallTime(std::chrono::seconds(clockSeconds.load())); });
  // Moving the clock does not wake the scheduler by itself; Recalculate makes it look at its tasks
  // against the new time.
  auto advance = [&](std::chrono::seconds d) {
    clockSeconds += d.count();
    sched.Recalculate();
  };

  RegisterModule(*fw);
  ASSERT_TRUE(fw->Start().IsNil());
  auto db = std::make_shared<Database>();
  db->Name = "maintained";
  db->StorageType = kStorageTypeInjected;
  ASSERT_TRUE(Register(db).has_value());
  auto counting = std::make_shared<CountingStorage>();
  auto ctrl = InjectDatabase("maintained", counting);
  ASSERT_TRUE(ctrl.has_value());
  auto tasks = MaintenanceTasks();
  ASSERT_EQ(tasks.size(), 3u);

  // Nothing is due before ten minutes have passed.
  advance(std::chrono::seconds(599));
  // Gives a task that was wrongly considered due the chance to run and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counting->basic + counting->thorough + counting->records, 0);

  // Basic maintenance every ten minutes; it is scheduled again afterwards.
  advance(std::chrono::seconds(2));
  // The clock stands at 1,000,601, one second past the ten minutes. Waiting for the task to finish
  // matters because its next time is checked right after.
  ASSERT_TRUE(eventually([&] { return counting->basic == 1 && !tasks[0]->Executing(); }));
  // The next run counts from the time of this one, not from the planned 1,000,600, giving
  // 1,001,201.
  EXPECT_EQ(tasks[0]->ExecuteAt(), modules::WallTime(std::chrono::seconds(1'000'601 + 600)));
  EXPECT_EQ(counting->thorough, 0);
  EXPECT_EQ(counting->records, 0);

  // Thorough and record maintenance once an hour.
  advance(std::chrono::seconds(3000));
  // The overdue basic run may come before or after them.
  ASSERT_TRUE(eventually([&] {
    // The clock is now at 1,003,601, just past the hour. The basic task is overdue as well, and
    // its count is given only a lower bound.
    return counting->thorough == 1 && counting->records == 1 && counting->basic >= 2;
  }));
  {
    std::lock_guard<std::mutex> g(counting->mu);
    // The purge must be told the database's own setting, along with a threshold that was really
    // filled in.
    EXPECT_EQ(counting->lastShadowDelete, (*ctrl)->ShadowDelete());
    EXPECT_NE(counting->lastPurgeBefore, storage::TimePoint{});
  }

  ASSERT_TRUE(fw->Shutdown().IsNil());
  SetDatabaseLocation(nullptr);
  ResetForTesting();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace foundation::database::dbmodule
