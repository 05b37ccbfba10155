#include "foundation/database/dbmodule/dbmodule.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"

namespace foundation::database::dbmodule {
namespace {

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
  std::string dir = mkdtemp(tmpl.data());
  auto root = utils::NewDirStructure(dir, 0755);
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
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(tasks[i]->Name(), want[i].name);
    EXPECT_EQ(tasks[i]->RepeatInterval(), want[i].every);
    EXPECT_FALSE(tasks[i]->Canceled());
  }

  auto db = std::make_shared<Database>();
  db->Name = "core";
  db->StorageType = "bbolt";
  ASSERT_TRUE(Register(db).has_value());
  ASSERT_TRUE(getController("core").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir + "/databases/core/bbolt/db.bbolt"));

  ASSERT_TRUE(fw->Shutdown().IsNil());
  EXPECT_TRUE(IsShuttingDown());
  SetDatabaseLocation(nullptr);
  ResetForTesting();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace foundation::database::dbmodule
