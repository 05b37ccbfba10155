/*
 * Tests the "config" database from end to end: queries, reads and writes through the controller,
 * the records subscribers receive, and the resulting "config.json". The fixture sets up a fresh
 * database system and registers the config storage for each test, while its options are registered
 * once per process. Most checks follow a change through three places that must agree: the option's
 * getter, the file and the subscription's feed. One test races two writers to show that the
 * agreement holds under concurrency.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/config/database.hpp"
#include "foundation/config/internal.hpp"
#include "foundation/config/testutil_test.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::config {
namespace {

namespace db = foundation::database;
using db::storage::RecordPtr;
using testing::newOption;

// SetUp has to initialize the database system before registerAsDatabase, and the controller is
// fetched only after that. TearDown takes the same steps back in reverse.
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
    // The static initializer runs in the first test only, because the option registry outlives a
    // single fixture object. The later tests reuse these options.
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
  // The push function owns a pointer to this test's controller, so it is dropped, under its lock,
  // before the databases are reset. Otherwise a later option change would push to a controller of
  // an earlier test.
  void TearDown() override {
    {
      auto& r = detail::R();
      std::lock_guard l(r.pushLock);
      r.pushFn = nullptr;
    }
    db::ResetForTesting();
    FileFixture::TearDown();
  }

  // Writes straight through the controller with the record locked for the whole call. With deleted
  // set, the mark in the meta data is what counts and the body may be "{}".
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

  // Gives an empty string for a record that is not a wrapper, so that the searches in the tests
  // fail instead of crashing.
  static std::string body(const RecordPtr& r) {
    auto* w = dynamic_cast<db::record::Wrapper*>(r.get());
    return w ? w->Data.str() : "";
  }

  std::unique_ptr<utils::DirStructure> root_;
  db::ControllerPtr ctrl_;
};

TEST_F(ConfigDatabase, QueryListsPrefixSortedIgnoringConditions) {
  // No option is named "nothing", so the query would come back empty if its condition were
  // applied.
  auto q = db::query::ParseQuery("query config:core/ where Name sameas nothing");
  ASSERT_TRUE(q) << q.error().Message();
  auto it = ctrl_->Query(*q, true, true);
  ASSERT_TRUE(it) << it.error().Message();
  std::vector<std::string> keys;
  while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->DatabaseKey());
  EXPECT_FALSE((*it)->Err());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The two level options are not registered by this fixture; they show that options from
  // elsewhere in the module are listed too.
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
  // Drains what was sent before the cancellation. The loop ends only when the producer closes the
  // stream, so a producer that kept running would hang the test here.
  while ((*it2)->Next.Receive().ok()) {
  }
}

TEST_F(ConfigDatabase, QueryWithoutAThreadFails) {
  auto q = db::query::New("config:");
  // The switch is set back before the first assertion, since a failing ASSERT returns at once and
  // would leave thread creation broken for the following tests.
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

  // Subscribed after the reads above, so the feed holds nothing but the records of the writes
  // below.
  auto sub = std::make_shared<db::Subscription>(
      std::make_shared<db::query::Query>(db::query::New("config:dbt/")), true, true);
  ctrl_->addSubscription(sub);

  ASSERT_FALSE(put("dbt/flag", R"({"Value": true})"));
  EXPECT_TRUE(GetAsBool("dbt/flag", false)());
  // The file nests keys by their slashes, so "dbt/flag" appears there as "flag" inside "dbt".
  EXPECT_NE(testing::readAll(path_).find("\"flag\": true"), std::string::npos);
  ASSERT_EQ(sub->Feed.Len(), 1u) << "one announcement per change";
  EXPECT_NE(body(*sub->Feed.TryReceive().item).find("\"Value\":true"), std::string::npos);

  // Refused writes: a wrong type for a bool and an int, a key nobody registered, and further down
  // a list with one element that is not a string, which is refused as a whole.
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
  // Takes out the records of the two accepted writes, the 12 and the list.
  sub->Feed.TryReceive();
  sub->Feed.TryReceive();

  // A null value clears the user value and rewrites the file.
  ASSERT_FALSE(put("dbt/flag", R"({"Value": null})"));
  // The fallback is true and the option's default is false, so false proves that the value came
  // from the default and not from the fallback.
  EXPECT_FALSE(GetAsBool("dbt/flag", true)());
  EXPECT_EQ(testing::readAll(path_).find("flag"), std::string::npos);
  ASSERT_FALSE(put("dbt/n", R"({"Other": 1})"));
  // Here 0 is the registered default and -1 the fallback, so a record without "Value" has cleared
  // the 12.
  EXPECT_EQ(Concurrent.GetAsInt("dbt/n", -1)(), 0);

  // A deleted record clears too.
  ASSERT_FALSE(put("dbt/list", R"({"Value": ["c"]})"));
  ASSERT_FALSE(put("dbt/list", "{}", true));
  // An empty list is the registered default; the fallback would have given one element.
  EXPECT_TRUE(GetAsStringArray("dbt/list", {"x"})()->empty());
  sub->Feed.Close();
}

// Covers the changes that do not come through the database: SetConfigOption announces once, the
// variant with push turned off does not announce, and a load announces each option.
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
  // The fixture registers three options under "dbt/", and a load pushes them whether or not the
  // file names them; this file names only "dbt/n".
  EXPECT_GE(sub->Feed.Len(), 3u);
}

// The "Value" of a pushed record, or of the option in config.json; -1 when
// there is none.
int64_t valueOf(const structs::Value& v) {
  // Anything but a plain map has no members to look up, so it counts as having no value.
  if (v.kind() != structs::Kind::kMap || v.IsRef()) return -1;
  auto it = v.AsMap().find("Value");
  if (it == v.AsMap().end() || it->second.IsNil()) return -1;
  return static_cast<int64_t>(it->second.AsFloat());
}

// One thread writes the option's record through the database (as the
// API's "update" does) while another sets it with SetConfigOption: after
// every round the option, config.json and the last record every
// subscriber got agree.
TEST_F(ConfigDatabase, DatabaseWritesAndSetConfigOptionAgreeEveryRound) {
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<db::Subscription>> subs;
  // More subscribers than a writer serves itself: the notifier thread
  // takes part too.
  for (size_t i = 0; i < db::Notifier::kInlineMax + 1; i++) {
    subs.push_back(std::make_shared<db::Subscription>(
        std::make_shared<db::query::Query>(db::query::New("config:dbt/n")), true, true));
    ctrl_->addSubscription(subs.back());
  }
  db::Options all;
  all.Local = true;
  all.Internal = true;
  auto iface = db::NewInterface(all);
  // Three parties meet here: both writers and the checking thread. Each round crosses the barrier
  // twice, first to release the writers together and then to wait until both have written, so the
  // checks run while neither writes.
  std::barrier sync(3);
  std::thread viaDatabase([&] {
    for (int n = 0; n < kRounds; n++) {
      sync.arrive_and_wait();
      // The database writes even numbers and SetConfigOption odd ones. In round 3 they write 6 and
      // 7, so the final value tells which writer came last and cannot be confused with another
      // round's.
      auto rec =
          db::record::NewWrapper("config:dbt/n", std::make_shared<db::record::Meta>(),
                                 formats::dsd::JSON, fmt::format(R"({{"Value": {}}})", 2 * n));
      EXPECT_FALSE(iface->Put(rec));
      sync.arrive_and_wait();
    }
  });
  std::thread viaOption([&] {
    for (int n = 0; n < kRounds; n++) {
      sync.arrive_and_wait();
      EXPECT_FALSE(SetConfigOption("dbt/n", Value::Int(2 * n + 1)));
      sync.arrive_and_wait();
    }
  });
  int wrong = 0;
  for (int n = 0; n < kRounds; n++) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // The writes have returned, but the notifier thread may still be delivering records; without
    // this wait the feeds could be short.
    ctrl_->WaitNotified();
    int64_t option = Concurrent.GetAsInt("dbt/n", -1)();
    auto file = JSONToMap(testing::readAll(path_));
    ASSERT_TRUE(file) << file.error().Message();
    // JSONToMap flattens the nested file, which is why the full key can be looked up directly.
    int64_t inFile = static_cast<int64_t>(file->at("dbt/n").AsFloat());
    if (inFile != option) wrong++;
    for (auto& sub : subs) {
      // Two writes per round make two records. The first is thrown away, and the second has to
      // match the value the option ended with.
      ASSERT_EQ(sub->Feed.Len(), 2u) << "one announcement per change";
      (void)sub->Feed.TryReceive();
      auto last = structs::ParseJSONValue(body(*sub->Feed.TryReceive().item));
      ASSERT_TRUE(last);
      if (valueOf(*last) != option) wrong++;
    }
  }
  viaDatabase.join();
  viaOption.join();
  // Mismatches are counted over all the rounds and judged once both writers have been joined.
  EXPECT_EQ(wrong, 0);
  for (auto& sub : subs) ASSERT_FALSE(sub->Cancel());
}

// A deletion through the database is announced as a deleted record, once.
TEST_F(ConfigDatabase, DeletionIsAnnouncedOnce) {
  auto sub = std::make_shared<db::Subscription>(
      std::make_shared<db::query::Query>(db::query::New("config:dbt/flag")), true, true);
  ctrl_->addSubscription(sub);
  ASSERT_FALSE(put("dbt/flag", R"({"Value": true})"));
  ASSERT_FALSE(put("dbt/flag", "{}", true));
  ctrl_->WaitNotified();
  // Exactly two records are expected, the write and then the deletion; a third would mean that the
  // controller announced the deletion as well as the storage.
  ASSERT_EQ(sub->Feed.Len(), 2u);
  EXPECT_FALSE((*sub->Feed.TryReceive().item)->GetMeta()->IsDeleted());
  auto del = *sub->Feed.TryReceive().item;
  EXPECT_EQ(del->Key(), "config:dbt/flag");
  EXPECT_TRUE(del->GetMeta()->IsDeleted());
  // The fallback is true, so false shows the deleted option is back at its default.
  EXPECT_FALSE(GetAsBool("dbt/flag", true)());
  ASSERT_FALSE(sub->Cancel());
}

}  // namespace
}  // namespace foundation::config
