/*
 * Checks the path from a triggered module event to a database subscriber, and the ways in which
 * starting the module can go wrong. The fixture gives each test a fresh database system in a
 * temporary directory and its own framework host. The tests pass their own registry to the detail
 * functions instead of using the process-wide one, so no provider or injection carries over from
 * one test to the next. The last test needs no fixture, since the conversion of event data touches
 * no shared state.
 */
#include "foundation/runtime/module.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::runtime {
namespace {

namespace db = foundation::database;
using namespace std::chrono_literals;

class RuntimeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runtimemod.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
  }
  // The framework is shut down before the database system is reset and the directory removed, so
  // modules stop while what they use still exists.
  void TearDown() override {
    (void)h_.fw->Shutdown();
    db::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
  modules::testing::Host h_;
};

TEST_F(RuntimeModule, PublishesModuleEventsAsRecords) {
  auto reg = Registry::New();
  // An empty module satisfies the runtime module's dependency by name; the real database system
  // has already been set up by the fixture.
  h_.fw->Register("database", nullptr, nullptr, nullptr);
  ASSERT_TRUE(detail::registerModule(*h_.fw, reg));
  modules::Module* m = h_.fw->Register("m", nullptr, nullptr, nullptr);
  m->RegisterEvent("public thing", true);
  // Passing false makes the event internal, which is why its record is expected to be both secret
  // and a crown jewel.
  m->RegisterEvent("private thing", false);
  ASSERT_FALSE(h_.fw->Start());

  EXPECT_EQ(reg->DatabaseName(), "runtime");
  EXPECT_EQ(reg->GetRegistrationKeys(), (std::vector<std::string>{"modules/"}));
  auto c = db::getController("runtime");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->GetDatabase().Description, "Runtime database");
  EXPECT_FALSE((*c)->ShadowDelete());

  auto subscribe = [&](bool local, bool internal) {
    // The query prefix covers all module events, so only the two permission flags decide what a
    // subscription receives.
    auto q = std::make_shared<db::query::Query>(db::query::New("runtime:modules/"));
    q->MustBeValid();
    auto sub = std::make_shared<db::Subscription>(q, local, internal);
    (*c)->addSubscription(sub);
    return sub;
  };
  auto full = subscribe(true, true);
  auto localOnly = subscribe(true, false);
  auto internalOnly = subscribe(false, true);

  m->TriggerEvent("private thing", std::string("hush"));
  // Waiting up to 30 seconds keeps the test independent of whether the event is delivered before
  // TriggerEvent returns.
  auto got = full->Feed.ReceiveFor(30s);
  ASSERT_TRUE(got.item);
  auto r = *got.item;
  EXPECT_EQ(r->Key(), "runtime:modules/m/event/private thing");
  auto meta = r->GetMeta();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->IsSecret());
  EXPECT_TRUE(meta->IsCrownJewel());
  EXPECT_GT(meta->Created, 0);
  EXPECT_EQ(meta->Modified, meta->Created);
  auto body = r->Marshal(formats::dsd::JSON);
  ASSERT_TRUE(body);
  // The JSON text starts after the first byte of the marshalled data, so that byte is left out of
  // the comparison.
  EXPECT_EQ(std::string(body->begin() + 1, body->end()), R"({"Data":"hush"})");

  m->TriggerEvent("public thing", int64_t{42});
  for (auto* sub : {&full, &localOnly, &internalOnly}) {
    auto pub = (*sub)->Feed.ReceiveFor(30s);
    ASSERT_TRUE(pub.item);
    EXPECT_EQ((*pub.item)->Key(), "runtime:modules/m/event/public thing");
    EXPECT_FALSE((*pub.item)->GetMeta()->IsSecret());
    auto b = (*pub.item)->Marshal(formats::dsd::JSON);
    EXPECT_EQ(std::string(b->begin() + 1, b->end()), R"({"Data":42})");
  }
  // The secret event reached only the subscription with both permissions.
  EXPECT_FALSE(localOnly->Feed.TryReceive().item);
  // The public event was received after the private one was triggered, so an empty feed here shows
  // the private one was withheld and not merely late.
  EXPECT_FALSE(internalOnly->Feed.TryReceive().item);

  // Events are pushed only: reading them answers not found.
  auto read = (*c)->Get("modules/m/event/public thing");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "database entry not found");
  for (auto* sub : {&full, &localOnly, &internalOnly}) (void)(*sub)->Cancel();
}

TEST_F(RuntimeModule, SubscriptionFunctionClaimedElsewhere) {
  auto reg = Registry::New();
  // Occupies the subscription slot in advance. The start must still succeed, and the provider must
  // be registered all the same.
  ASSERT_TRUE(h_.fw->SetEventSubscriptionFunc([](auto&&...) {}));
  EXPECT_FALSE(detail::startModulesIntegration(*h_.fw, *reg));
  EXPECT_EQ(reg->GetRegistrationKeys(), (std::vector<std::string>{"modules/"}));
  // A second start fails at the provider registration.
  Error err = detail::startModulesIntegration(*h_.fw, *reg);
  EXPECT_EQ(err.Message(), "runtime key or prefix already used: found provider on modules/");
}

TEST_F(RuntimeModule, StartFailsWithoutDatabaseSystem) {
  // Undoes the fixture's initialization, so the module's start function fails and the registry
  // remains without a database name.
  db::ResetForTesting();
  auto reg = Registry::New();
  h_.fw->Register("database", nullptr, nullptr, nullptr);
  ASSERT_TRUE(detail::registerModule(*h_.fw, reg));
  Error err = h_.fw->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("database not initialized"), std::string::npos) << err.Message();
  EXPECT_EQ(reg->DatabaseName(), "");
}

TEST(RuntimeEventValue, KnownTypesAndOthers) {
  // A local type that the conversion cannot know; it must come out as null, just like an empty
  // any.
  struct Opaque {};
  EXPECT_TRUE(detail::eventValue(std::any()).IsNil());
  EXPECT_TRUE(detail::eventValue(std::any(Opaque{})).IsNil());
  EXPECT_EQ(detail::eventValue(std::any(true)), structs::Value(true));
  EXPECT_EQ(detail::eventValue(std::any(std::string("x"))), structs::Value("x"));
  EXPECT_EQ(detail::eventValue(std::any(structs::Value(3.5))), structs::Value(3.5));
  EXPECT_EQ(detail::eventValue(std::any(uint8_t{7})), structs::Value(uint8_t{7}));
}

}  // namespace
}  // namespace foundation::runtime
