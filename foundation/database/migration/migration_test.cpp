/*
 * Tests the migration registry against a registered database, with migrations that record the
 * versions they were called with. The tests compare three traces of a run: the recorded calls, the
 * status record read back through the database interface, and the captured log text. They cover
 * order and resumption, failing steps, a status that cannot be read or saved, and rejected
 * registrations. A last table test checks the text and cause of Diagnostics without a database.
 */
#include "foundation/database/migration/migration.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "foundation/database/testutil_test.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

namespace foundation::database::migration {
namespace {

using testutil::DatabaseTest;
using testutil::MemStorage;

// Log output collected by capture and emptied by takeLog; both hold mu while they touch text.
struct Captured {
  std::mutex mu;
  std::string text;
};
// Allocated once and never freed, so the buffer outlives other static objects and a late log write
// still finds it.
Captured& captured() {
  static auto* c = new Captured();
  return *c;
}
void capture(std::string_view s) {
  std::lock_guard lock(captured().mu);
  captured().text.append(s);
}

// The same local and internal access that the migration run itself uses, so the helpers can read
// and write its status record.
Options allAccess() {
  Options o;
  o.Local = o.Internal = true;
  return o;
}

Diagnostics diag(std::string message, Error wrapped, std::string failed) {
  Diagnostics d;
  d.Message = std::move(message);
  d.Wrapped = std::move(wrapped);
  d.FailedMigration = std::move(failed);
  return d;
}

// One call of a migration function.
struct Call {
  std::string from;  // "" for none
  std::string to;
  friend bool operator==(const Call&, const Call&) = default;
};

// Gives each test a database named "test", to which the status key belongs, and a log that is
// redirected into the capture buffer.
class MigrationTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    init();
    reg("test", "bbolt");
    log::InitComponent();
    log::detail::SetOutputForTesting(capture);
    (void)log::Start();
    // Drops whatever setup and log start wrote, so that a test sees only its own lines.
    takeLog();
  }
  void TearDown() override {
    // Flushing first lets pending lines reach capture before it is taken off the log.
    log::detail::Flush();
    log::detail::SetOutputForTesting(nullptr);
    DatabaseTest::TearDown();
  }

  // The log written since the last call.
  std::string takeLog() {
    log::detail::Flush();
    std::lock_guard lock(captured().mu);
    return std::exchange(captured().text, "");
  }

  // A migration that records its call and answers err.
  Migration step(std::string desc, std::string version, Error err = {}) {
    // The function keeps a pointer to the fixture and notes the call before it answers, so a
    // failing step shows up in calls as well.
    return Migration{
        desc, version,
        [this, err](const concurrency::Context&, const std::optional<semver::Version>& from,
                    const semver::Version& to, Interface&) -> Error {
          calls.push_back(Call{from ? from->String() : "", to.String()});
          return err;
        }};
  }

  std::shared_ptr<record::Wrapper> status() {
    auto r = NewInterface(allAccess())->Get(key);
    if (!r) return nullptr;
    return std::dynamic_pointer_cast<record::Wrapper>(*r);
  }
  std::string statusText() {
    auto w = status();
    return w ? w->Data.str() : "<none>";
  }
  void putStatus(const std::string& text) {
    auto w = record::NewWrapper(key, nullptr, record::dsd::RAW, text);
    ASSERT_FALSE(NewInterface(allAccess())->Put(w));
  }

  const std::string key = "test:migrations/status";
  std::vector<Call> calls;
  concurrency::Context ctx = concurrency::Context::Background();
};

TEST_F(MigrationTest, RunsOnceInVersionOrder) {
  auto migs = New(key);
  // Registered newest first, and the second one as "0.1", to show that the run sorts by version
  // and passes on the canonical form 0.1.0.
  ASSERT_FALSE(migs->Add({step("Second", "v0.2.0")}));
  ASSERT_FALSE(migs->Add({step("First", "0.1")}));

  ASSERT_FALSE(migs->Migrate(ctx));
  EXPECT_EQ(calls, (std::vector<Call>{{"", "0.1.0"}, {"0.1.0", "0.2.0"}}));
  std::string logText = takeLog();
  EXPECT_NE(logText.find("migration: migration of test:migrations/status started"),
            std::string::npos);
  EXPECT_NE(logText.find("migration: applied migration for test:migrations/status: 0.1.0 - First"),
            std::string::npos);
  EXPECT_NE(logText.find("migration: applied migration for test:migrations/status: 0.2.0 - Second"),
            std::string::npos);

  // The status record in its stored form.
  auto w = status();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Format, record::dsd::RAW);
  EXPECT_EQ(w->Data, "0.2.0");
  auto bytes = w->MarshalRecord();
  ASSERT_TRUE(bytes.has_value());
  // 43 bytes: the three leading bytes, 34 of metadata, one for the format and five for "0.2.0".
  // The format byte is thus at index 3 + 34 = 37 and the text starts at 38.
  ASSERT_EQ(bytes->size(), 3u + 34u + 1u + 5u);
  EXPECT_EQ((*bytes)[0], 0x01);
  EXPECT_EQ((*bytes)[1], 0x23);
  EXPECT_EQ((*bytes)[2], 0x47);
  EXPECT_EQ((*bytes)[37], 0x01);
  EXPECT_EQ(std::string(bytes->begin() + 38, bytes->end()), "0.2.0");

  // Status already current: nothing runs, but the run is still logged.
  calls.clear();
  ASSERT_FALSE(migs->Migrate(ctx));
  EXPECT_TRUE(calls.empty());
  logText = takeLog();
  EXPECT_NE(logText.find("migration: migration of test:migrations/status started"),
            std::string::npos);
  EXPECT_NE(logText.find("migration: migration of test:migrations/status finished after "),
            std::string::npos);
  EXPECT_EQ(logText.find("applied migration"), std::string::npos);

  // A newer migration added later runs from the stored status.
  ASSERT_FALSE(migs->Add({step("Third", "0.3.0-rc.1")}));
  ASSERT_FALSE(migs->Migrate(ctx));
  // The prerelease 0.3.0-rc.1 sorts above 0.2.0, and the two older migrations are not called
  // again.
  EXPECT_EQ(calls, (std::vector<Call>{{"0.2.0", "0.3.0-rc.1"}}));
  EXPECT_EQ(statusText(), "0.3.0-rc.1");
}

TEST_F(MigrationTest, FailingStepKeepsThePreviousStatus) {
  static const Error boom = errors::Sentinel("boom");
  auto migs = New(key);
  ASSERT_FALSE(
      migs->Add({step("First", "0.1.0"), step("Second", "0.2.0", errors::Wrap(boom, "disk")),
                 step("Third", "v0.3.0")}));

  Error err = migs->Migrate(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Second: disk: boom");
  EXPECT_TRUE(errors::Is(err, boom));
  // The wrapped error reads "disk: boom" and has boom as its cause, so Unwrap goes past the "disk"
  // layer.
  EXPECT_EQ(err.Unwrap(), boom);  // the cause of the wrapped error
  EXPECT_EQ(calls, (std::vector<Call>{{"", "0.1.0"}, {"0.1.0", "0.2.0"}}));
  // The status stays at the step before the failure, and Third was never called.
  EXPECT_EQ(statusText(), "0.1.0");
  EXPECT_NE(takeLog().find("migration: migration of test:migrations/status failed after "),
            std::string::npos);

  const Diagnostics* d = AsDiagnostics(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Message, "");
  EXPECT_EQ(d->StartOfMigration, "");
  EXPECT_EQ(d->LastSuccessfulMigration, "0.1.0");
  EXPECT_EQ(d->TargetVersion, "v0.3.0");
  EXPECT_EQ(d->FailedMigration, "Second");
  // The plan lists all three steps, including the one that the failure kept from running.
  ASSERT_EQ(d->ExecutionPlan.size(), 3u);
  EXPECT_EQ(d->ExecutionPlan[0].Version, "0.1.0");
  EXPECT_EQ(d->ExecutionPlan[2].Version, "0.3.0");
  EXPECT_EQ(d->ExecutionPlan[2].Description, "Third");

  // The next run resumes at the failed step.
  auto fixed = New(key);
  calls.clear();
  // A fresh registry with the same key: the progress comes from the stored record, not from the
  // registry object. Second fails once more, so the Diagnostics of a resumed run can be checked.
  ASSERT_FALSE(fixed->Add({step("First", "0.1.0"), step("Second", "0.2.0", errors::New("again")),
                           step("Third", "v0.3.0")}));
  err = fixed->Migrate(ctx);
  d = AsDiagnostics(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StartOfMigration, "0.1.0");
  // Empty because no step succeeded in this run; 0.1.0, applied by the run before, appears only as
  // the start.
  EXPECT_EQ(d->LastSuccessfulMigration, "");
  ASSERT_EQ(d->ExecutionPlan.size(), 2u);
  EXPECT_EQ(err.Unwrap().Message(), "again");  // no cause of its own: the error itself
  EXPECT_EQ(calls, (std::vector<Call>{{"0.1.0", "0.2.0"}}));
}

TEST_F(MigrationTest, StatusRecordProblems) {
  auto migs = New(key);
  ASSERT_FALSE(migs->Add({step("First", "0.1.0")}));

  putStatus("not a version");
  // The expected text is taken from the parser itself, so the test does not depend on its wording.
  std::string parserErr = semver::Parse("not a version").error().Message();
  Error err = migs->Migrate(ctx);
  EXPECT_EQ(err.Message(),
            "failed to parse version stored in migration status record: " + parserErr);
  EXPECT_TRUE(calls.empty());
  // The failed run leaves the unreadable status as it was.
  EXPECT_EQ(statusText(), "not a version");

  // A database that is not registered cannot be read.
  auto unknown = New("nodb:status");
  ASSERT_FALSE(unknown->Add({step("First", "0.1.0")}));
  err = unknown->Migrate(ctx);
  ASSERT_NE(AsDiagnostics(err), nullptr);
  EXPECT_EQ(AsDiagnostics(err)->Message, "failed to query database for migration status");
  EXPECT_TRUE(err.Message().starts_with("failed to query database for migration status: "))
      << err.Message();

  // A record that is not a wrapper.
  auto mem = std::make_shared<MemStorage>();
  reg("mem", kStorageTypeInjected);
  auto injected = InjectDatabase("mem", mem);
  ASSERT_TRUE(injected.has_value()) << injected.error().Message();
  // Stored directly in the injected storage as a typed item, which the cast to a wrapper in the
  // run refuses.
  ASSERT_TRUE(mem->Put(testutil::item("mem:status")).has_value());
  auto typed = New("mem:status");
  ASSERT_FALSE(typed->Add({step("First", "0.1.0")}));
  // This failure has neither a message nor a migration name, so the text is that of the wrapped
  // error alone.
  EXPECT_EQ(typed->Migrate(ctx).Message(), "expected wrapped database record");

  // A status that cannot be saved stops the run after the step.
  auto ro = New("mem:other");
  ASSERT_FALSE(ro->Add({step("First", "0.1.0"), step("Second", "0.2.0")}));
  // Set only now, because the item above had to be stored first. Reading still works, so the run
  // gets as far as saving the first status.
  mem->readOnly = true;
  calls.clear();
  err = ro->Migrate(ctx);
  EXPECT_EQ(err.Message(), "First: failed to persist migration status: database is read only");
  // The function of First did succeed; what failed was saving its version, and so Second is not
  // called.
  EXPECT_EQ(AsDiagnostics(err)->LastSuccessfulMigration, "0.1.0");
  EXPECT_EQ(calls, (std::vector<Call>{{"", "0.1.0"}}));
}

TEST_F(MigrationTest, AddStopsAtAnInvalidVersion) {
  auto migs = New(key);
  // Good stays registered, the bad version ends the call, and Later is never looked at.
  Error err =
      migs->Add({step("Good", "0.1.0"), step("Bad \"one\"", "x.y"), step("Later", "0.3.0")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "migration \"Bad \\\"one\\\"\": invalid version x.y: " +
                               semver::Parse("x.y").error().Message());
  // "v0.1" parses to the same version as Good's "0.1.0", and the message quotes the text as it was
  // given.
  err = migs->Add({step("Same", "v0.1")});
  EXPECT_EQ(err.Message(), "migration \"Same\": version v0.1 already registered by \"Good\"");
  err = migs->Add({Migration{.Description = "Empty", .Version = "0.4.0", .MigrateFunc = {}}});
  EXPECT_EQ(err.Message(), "migration \"Empty\": no migration function");

  ASSERT_FALSE(migs->Migrate(ctx));
  // Only Good had been added, so the rejected entries left nothing behind that could run.
  EXPECT_EQ(calls, (std::vector<Call>{{"", "0.1.0"}}));
}

TEST(DiagnosticsTest, TextAndCause) {
  static const Error root = errors::Sentinel("root");
  struct Case {
    Diagnostics d;
    std::string text;
    Error cause;
  };
  // Has the text "ctx: root" and the cause root, while root on its own has no cause and so stands
  // as its own cause in the table.
  Error wrapped = errors::Wrap(root, "ctx");
  const Case cases[] = {
      {diag("", root, ""), "root", root},
      {diag("saving", wrapped, ""), "saving: ctx: root", root},
      {diag("", wrapped, "Step"), "Step: ctx: root", root},
      {diag("m", root, "S"), "S: m: root", root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.Error(), c.text);
    EXPECT_EQ(c.d.Unwrap(), c.cause) << c.text;
    Error e = ToError(c.d);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(errors::Is(e, root));
  }
}

}  // namespace
}  // namespace foundation::database::migration
