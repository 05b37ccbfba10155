#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/config/database.hpp"
#include "foundation/config/internal.hpp"
#include "foundation/config/testutil_test.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::config {
namespace {

namespace db = foundation::database;
using db::storage::RecordPtr;
using testing::newOption;

class ConfigDatabase : public testing::FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    db::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
    ASSERT_FALSE(registerAsDatabase());
    auto c = db::getController("config");
    ASSERT_TRUE(c) << c.error().Message();
    ctrl_ = *c;
    static bool once = [] {
      for (auto key : {"core/zeta", "core/alpha", "core/mid/x"}) {
        EXPECT_FALSE(Register(newOption(key, OptTypeString, Value("d"))));
      }
      EXPECT_FALSE(Register(newOption("dbt/flag", OptTypeBool, Value(false))));
      EXPECT_FALSE(
          Register(newOption("dbt/list", OptTypeStringArray, Value(std::vector<std::string>{}))));
      EXPECT_FALSE(Register(newOption("dbt/n", OptTypeInt, Value::Int(0))));
      return true;
    }();
    (void)once;
  }
  void TearDown() override {
    {
      auto& r = detail::R();
      std::lock_guard l(r.pushLock);
      r.pushFn = nullptr;
    }
    db::ResetForTesting();
    FileFixture::TearDown();
  }

  Error put(std::string_view key, std::string body, bool deleted = false) {
    auto meta = std::make_shared<db::record::Meta>();
    if (deleted) meta->Delete();
    auto rec = db::record::NewWrapper(fmt::format("config:{}", key), meta, formats::dsd::JSON,
                                      std::move(body));
    rec->Lock();
    Error err = ctrl_->Put(rec);
    rec->Unlock();
    return err;
  }

  static std::string body(const RecordPtr& r) {
    auto* w = dynamic_cast<db::record::Wrapper*>(r.get());
    return w ? w->Data.str() : "";
  }

  std::unique_ptr<utils::DirStructure> root_;
  db::ControllerPtr ctrl_;
};

TEST_F(ConfigDatabase, QueryListsPrefixSortedIgnoringConditions) {
  auto q = db::query::ParseQuery("query config:core/ where Name sameas nothing");
  ASSERT_TRUE(q) << q.error().Message();
  auto it = ctrl_->Query(*q, true, true);
  ASSERT_TRUE(it) << it.error().Message();
  std::vector<std::string> keys;
  while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->DatabaseKey());
  EXPECT_FALSE((*it)->Err());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (auto k :
       {"core/alpha", "core/expertiseLevel", "core/mid/x", "core/releaseLevel", "core/zeta"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  for (const auto& k : keys) EXPECT_TRUE(k.starts_with("core/")) << k;

  // A reader that stops early ends the producer.
  auto q2 = db::query::New("config:");
  auto it2 = ctrl_->Query(q2, true, true);
  ASSERT_TRUE(it2);
  (void)(*it2)->Next.Receive();
  (*it2)->Cancel();
  while ((*it2)->Next.Receive().ok()) {
  }
}

TEST_F(ConfigDatabase, QueryWithoutAThreadFails) {
  auto q = db::query::New("config:");
  concurrency::SetFailThreadCreationForTesting(true);
  auto it = ctrl_->Query(q, true, true);
  concurrency::SetFailThreadCreationForTesting(false);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().Message(),
            "cannot start query: failed to start thread: Resource temporarily unavailable");
}

TEST_F(ConfigDatabase, GetAndPut) {
  auto got = ctrl_->Get("dbt/flag");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Key(), "config:dbt/flag");
  EXPECT_TRUE(errors::Is(ctrl_->Get("dbt/none").error(), db::ErrNotFound()));

  auto sub = std::make_shared<db::Subscription>(
      std::make_shared<db::query::Query>(db::query::New("config:dbt/")), true, true);
  ctrl_->addSubscription(sub);

  ASSERT_FALSE(put("dbt/flag", R"({"Value": true})"));
  EXPECT_TRUE(GetAsBool("dbt/flag", false)());
  EXPECT_NE(testing::readAll(path_).find("\"flag\": true"), std::string::npos);
  ASSERT_EQ(sub->Feed.Len(), 1u) << "the controller announces, the storage does not push";
  EXPECT_NE(body(*sub->Feed.TryReceive().item).find("\"Value\":true"), std::string::npos);

  EXPECT_EQ(put("dbt/flag", R"({"Value": "yes"})").Message(),
            "received invalid value in \"Value\"");
  EXPECT_EQ(put("dbt/none", R"({"Value": 1})").Message(), "option \"dbt/none\" does not exist");
  EXPECT_EQ(put("dbt/n", R"({"Value": "x"})").Message(), "received invalid value in \"Value\"");
  ASSERT_FALSE(put("dbt/n", R"({"Value": 12})"));
  EXPECT_EQ(Concurrent.GetAsInt("dbt/n", 0)(), 12);
  ASSERT_FALSE(put("dbt/list", R"({"Value": ["a", "b"]})"));
  EXPECT_EQ(*GetAsStringArray("dbt/list", {})(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(put("dbt/list", R"({"Value": ["a", 1]})").Message(),
            "received invalid value in \"Value\"");
  sub->Feed.TryReceive();
  sub->Feed.TryReceive();

  // A null value clears the user value and rewrites the file.
  ASSERT_FALSE(put("dbt/flag", R"({"Value": null})"));
  EXPECT_FALSE(GetAsBool("dbt/flag", true)());
  EXPECT_EQ(testing::readAll(path_).find("flag"), std::string::npos);
  ASSERT_FALSE(put("dbt/n", R"({"Other": 1})"));
  EXPECT_EQ(Concurrent.GetAsInt("dbt/n", -1)(), 0);

  // A deleted record clears too.
  ASSERT_FALSE(put("dbt/list", R"({"Value": ["c"]})"));
  ASSERT_FALSE(put("dbt/list", "{}", true));
  EXPECT_TRUE(GetAsStringArray("dbt/list", {"x"})()->empty());
  sub->Feed.Close();
}

TEST_F(ConfigDatabase, SetConfigOptionPushesRecords) {
  auto sub = std::make_shared<db::Subscription>(
      std::make_shared<db::query::Query>(db::query::New("config:dbt/")), true, true);
  ctrl_->addSubscription(sub);
  ASSERT_FALSE(SetConfigOption("dbt/n", Value::Int(5)));
  ASSERT_EQ(sub->Feed.Len(), 1u);
  auto r = *sub->Feed.TryReceive().item;
  EXPECT_EQ(r->Key(), "config:dbt/n");
  EXPECT_NE(body(r).find("\"Value\":5"), std::string::npos);
  // Without push (the database's own path) nothing is announced here.
  ASSERT_FALSE(setConfigOption("dbt/n", Value::Int(6), false));
  EXPECT_EQ(sub->Feed.Len(), 0u);
  // A load pushes every option's record.
  testing::writeAll(path_, R"({"dbt": {"n": 7}})");
  ASSERT_FALSE(loadConfig(false));
  EXPECT_GE(sub->Feed.Len(), 3u);
}

}  // namespace
}  // namespace foundation::config
