/*
 * Tests the life cycle of the database registry and its storages against a temporary directory
 * tree: setting up, registering, lazy starting, persisting, maintaining and shutting down. Most
 * cases call init() first, register databases with reg(), and reach a storage either through
 * controller(), which starts it, or by injecting a MemStorage. The registry and its switches are
 * process-wide state, so a case that needs a fresh start within its own body calls ResetForTesting
 * and then repeats the setup.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "foundation/database/testutil_test.hpp"

namespace foundation::database {
namespace {

using testutil::DatabaseTest;
using testutil::item;
using testutil::MemStorage;

// There is deliberately no init() here: both registering and looking up a controller must refuse
// to work on a system without a root directory.
TEST_F(DatabaseTest, RegisterNeedsInitialize) {
  auto db = std::make_shared<Database>();
  db->Name = "core";
  EXPECT_EQ(Register(db).error().Message(), "database not initialized");
  EXPECT_EQ(getController("core").error().Message(), "database not initialized");
}

// The name becomes a directory below databases, so a dot or slash is refused along with names
// under three characters. "ab" fails on length alone, while "a1-_b" passes with five allowed
// characters.
TEST_F(DatabaseTest, NameRule) {
  init();
  struct {
    const char* name;
    bool ok;
  } cases[] = {{"ab", false}, {"a1-_b", true}, {"a.bcd", false}, {"abc", true},
               {"", false},   {"a/bc", false}, {"ABC_9", true}};
  for (auto c : cases) {
    auto db = std::make_shared<Database>();
    db->Name = c.name;
    db->StorageType = "bbolt";
    auto res = Register(db);
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(res.error().Message(),
                "database name must only contain alphanumeric and `_-` characters and must be at "
                "least 3 characters long");
    }
  }
}

// A second registration changes the entry already held instead of replacing it, so the new
// description and flag are visible through the first pointer. The differing storage type is
// ignored, because the existing data lies in a directory named after the old one.
TEST_F(DatabaseTest, ReRegisterKeepsStorageType) {
  init();
  auto first = reg("core", "bbolt");
  EXPECT_FALSE(first->Registered.IsZero());
  // A new registration stamps both times alike; LastLoaded stays zero until something starts the
  // storage.
  EXPECT_EQ(first->LastUpdated, first->Registered);
  EXPECT_TRUE(first->LastLoaded.IsZero());
  auto again = std::make_shared<Database>();
  again->Name = "core";
  again->Description = "changed";
  again->StorageType = "injected";
  again->ShadowDelete = true;
  auto res = Register(again);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->get(), first.get());
  EXPECT_EQ(first->StorageType, "bbolt");
  EXPECT_EQ(first->Description, "changed");
  EXPECT_TRUE(first->ShadowDelete);
}

TEST_F(DatabaseTest, InitializeOnceAndRetryAfterFailure) {
  // A root below a regular file cannot hold the databases directory.
  std::ofstream(dir_ + "/file") << "x";
  auto bad = utils::NewDirStructure(dir_ + "/file/root", 0755);
  Error err = Initialize(bad.get());
  ASSERT_FALSE(err.IsNil());
  EXPECT_TRUE(err.Message().starts_with("could not create/open database directory (" + dir_ +
                                        "/file/root): "))
      << err.Message();
  // The failed call must leave the system uninitialised, otherwise the init() that follows would
  // be answered with "database already initialized".
  EXPECT_FALSE(IsInitialized());
  init();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/databases").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Initialize(root_.get()).Message(), "database already initialized");
}

TEST_F(DatabaseTest, StorageLayoutAndLastLoaded) {
  init();
  auto db = reg("core", "bbolt");
  // Asking for the controller is what starts the storage: it creates both directories and the
  // bbolt file, and sets LastLoaded on the registered object.
  auto c = controller("core");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(db->LastLoaded.IsZero());
  for (std::string p : {"/databases/core", "/databases/core/bbolt"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/databases/core/bbolt/db.bbolt"));
}

// Both storages fail, and each must still be shut down exactly once. The order between databases
// is not fixed, so either error may be the first one.
TEST_F(DatabaseTest, ShutdownGoesOnAndReturnsFirstError) {
  init();
  auto a = std::make_shared<MemStorage>();
  auto b = std::make_shared<MemStorage>();
  a->shutdownErr = errors::New("a failed");
  b->shutdownErr = errors::New("b failed");
  reg("aaa", "injected");
  reg("bbb", "injected");
  ASSERT_TRUE(InjectDatabase("aaa", a).has_value());
  ASSERT_TRUE(InjectDatabase("bbb", b).has_value());
  Error err = Shutdown();
  EXPECT_TRUE(err == a->shutdownErr || err == b->shutdownErr);
  EXPECT_EQ(a->shutdowns.load(), 1);
  EXPECT_EQ(b->shutdowns.load(), 1);
  EXPECT_TRUE(Shutdown().IsNil());  // second call touches nothing
  EXPECT_EQ(a->shutdowns.load(), 1);
  EXPECT_TRUE(IsShuttingDown());
  // Register still works.
  reg("ccc", "injected");
}

TEST_F(DatabaseTest, RegistryPersistence) {
  SetRegistryPersistence(true);
  init();
  auto db = reg("core", "bbolt");
  std::ifstream in(dir_ + "/databases.json");
  std::stringstream text;
  text << in.rdbuf();
  // The expected text pins the exact layout: tab indentation, fields in the order Describe lists
  // them, and no newline at the end. LastLoaded is the zero time because no storage has been
  // started.
  std::string want =
      "{\n\t\"core\": {\n\t\t\"Name\": \"core\",\n\t\t\"Description\": \"test core\",\n"
      "\t\t\"StorageType\": \"bbolt\",\n\t\t\"ShadowDelete\": false,\n"
      "\t\t\"Registered\": \"" +
      db->Registered.MarshalText() + "\",\n\t\t\"LastUpdated\": \"" +
      db->LastUpdated.MarshalText() + "\",\n\t\t\"LastLoaded\": \"0001-01-01T00:00:00Z\"\n\t}\n}";
  EXPECT_EQ(text.str(), want);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/databases.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh start reads the registry back.
  ResetForTesting();
  // The reset also turns persistence off, so it has to be switched on again before init() for the
  // file to be read.
  SetRegistryPersistence(true);
  init();
  auto again = std::make_shared<Database>();
  again->Name = "core";
  again->Description = "test core";
  auto res = Register(again);
  ASSERT_TRUE(res.has_value());
  // A new name would give nullptr. The entry returned here, with a storage type the caller left
  // empty, can only have come from the file.
  ASSERT_NE(*res, nullptr);
  EXPECT_EQ((*res)->StorageType, "bbolt");
  EXPECT_EQ((*res)->Registered, db->Registered);

  // A broken file fails Initialize, which can then be tried again.
  ResetForTesting();
  // The temporary stream is destroyed at the end of this statement, so the broken text is on disk
  // before Initialize reads it.
  std::ofstream(dir_ + "/databases.json") << "{broken";
  SetRegistryPersistence(true);
  Error err = Initialize(root_.get());
  EXPECT_TRUE(
      err.Message().starts_with("could not load database registry (" + dir_ + "/databases.json): "))
      << err.Message();
  EXPECT_FALSE(IsInitialized());
  std::filesystem::remove(dir_ + "/databases.json");
  init();
}

TEST_F(DatabaseTest, TimeText) {
  Time zero;
  EXPECT_EQ(zero.MarshalText(), "0001-01-01T00:00:00Z");
  Time t;
  ASSERT_TRUE(t.UnmarshalText("2026-12-14T15:39:01+01:00").IsNil());
  // The offset is subtracted: 15:39:01 at +01:00 is 14:39:01 UTC, which is 1797259141 seconds
  // after the Unix epoch.
  EXPECT_EQ(t.T.time_since_epoch().count(), 1797259141);
  Time back;
  // MarshalText writes the local offset, so the text varies with the machine's time zone; the
  // instant read back must not.
  ASSERT_TRUE(back.UnmarshalText(t.MarshalText()).IsNil());
  EXPECT_EQ(back, t);
  ASSERT_TRUE(back.UnmarshalText("0001-01-01T00:00:00Z").IsNil());
  EXPECT_TRUE(back.IsZero());
}

TEST_F(DatabaseTest, RecordMaintenanceWithShadowDelete) {
  init();
  reg("shadow", "bbolt", true);
  auto c = controller("shadow");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto old = item("shadow:old");
  // With the current time as reference, this deletion lies 10 seconds back and is purged by the
  // run below, while the other lies 100 seconds ahead and has to survive it.
  old->GetMeta()->Deleted = now - 10;
  ASSERT_TRUE(put(c, old).IsNil());
  auto fresh = item("shadow:fresh");
  fresh->GetMeta()->Deleted = now + 100;  // not yet before the threshold
  ASSERT_TRUE(put(c, fresh).IsNil());
  // Shadow delete kept both in the storage, marked deleted.
  EXPECT_TRUE(errors::Is(c->Get("old").error(), ErrNotFound()));
  ASSERT_TRUE(MaintainRecordStates(Context::Background()).IsNil());
  ASSERT_TRUE(Shutdown().IsNil());
  // The controller answers "not found" for deleted records whether or not they are still stored,
  // so the check opens the storage directly. The system is shut down first so that the same file
  // is not open twice.
  auto s = storage::bbolt::Open("shadow", dir_ + "/databases/shadow/bbolt", {});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(errors::Is((*s)->Get("old").error(), storage::ErrNotFound()));
  EXPECT_TRUE((*s)->Get("fresh").has_value());
  EXPECT_TRUE((*s)->Shutdown().IsNil());
}

TEST_F(DatabaseTest, MaintenanceFanOut) {
  init();
  reg("core", "bbolt");
  reg("mem", "injected");
  ASSERT_TRUE(InjectDatabase("mem", std::make_shared<MemStorage>()).has_value());
  // Registration alone starts nothing, and maintenance covers started databases only; this call
  // brings the bbolt database into the run beside the injected one.
  controller("core");
  EXPECT_TRUE(Maintain(Context::Background()).IsNil());
  EXPECT_TRUE(MaintainThorough(Context::Background()).IsNil());
  EXPECT_TRUE(MaintainRecordStates(Context::Background()).IsNil());
  ASSERT_TRUE(Shutdown().IsNil());
  EXPECT_EQ(Maintain(Context::Background()), ErrShuttingDown());
  EXPECT_EQ(MaintainRecordStates(Context::Background()), ErrShuttingDown());
}

}  // namespace
}  // namespace foundation::database
