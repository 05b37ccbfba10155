#include "foundation/metrics/persist.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::metrics {
namespace {

namespace record = database::record;
namespace storage = database::storage;

// An injected storage that answers reads with a given record or error and
// keeps the last record written.
class FakeStorage : public storage::InjectBase {
 public:
  std::mutex mu;
  Error getErr;                // guarded by mu
  database::RecordPtr stored;  // guarded by mu; answered by Get
  database::RecordPtr last;    // guarded by mu; the last Put

  bool ReadOnly() override { return false; }
  Result<database::RecordPtr> Get(std::string_view) override {
    std::lock_guard lock(mu);
    if (getErr) return errors::Unexpected(getErr);
    if (stored) return stored;
    return errors::Unexpected(storage::ErrNotFound());
  }
  Result<database::RecordPtr> Put(const database::RecordPtr& r) override {
    std::lock_guard lock(mu);
    last = r;
    return r;
  }
};

database::Options allAccess() {
  database::Options o;
  o.Local = o.Internal = true;
  return o;
}

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::bbolt::InitComponent();
    std::string tmpl = (std::filesystem::temp_directory_path() / "metrics-persist-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    restart();
  }
  void TearDown() override {
    detail::ResetForTesting();
    detail::ResetPersistenceForTesting();
    database::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  // As a new process would: the database is opened again from its file and
  // the metrics start empty.
  void restart() {
    detail::ResetForTesting();
    detail::ResetPersistenceForTesting();
    database::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(database::Initialize(root_.get()));
    for (auto [name, type] : {std::pair{"core", "bbolt"}, std::pair{"mem", "injected"}}) {
      auto db = std::make_shared<database::Database>();
      db->Name = name;
      db->Description = "test";
      db->StorageType = type;
      ASSERT_TRUE(database::Register(db).has_value());
    }
    fake = std::make_shared<FakeStorage>();
    ASSERT_TRUE(database::InjectDatabase("mem", fake).has_value());
  }
  std::string body(const std::string& k) {
    auto r = database::NewInterface(allAccess())->Get(k);
    if (!r) return r.error().Message();
    auto w = std::dynamic_pointer_cast<record::Wrapper>(*r);
    return w ? w->Data.str() : "<not wrapped>";
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
  std::shared_ptr<FakeStorage> fake;
  const std::string key = "core:metrics/storage";
  Options persist = [] {
    Options o;
    o.Persist = true;
    return o;
  }();
};

TEST_F(PersistTest, CountersSurviveARestart) {
  auto before = NewCounter("early", {}, &persist);
  ASSERT_FALSE(EnableMetricPersistence(key));  // nothing stored yet
  auto after = NewCounter("late", {{"k", "v"}}, &persist);
  auto plain = NewCounter("plain");
  auto fetched = NewFetchingCounter(
      "fetched", {}, [] { return uint64_t{9}; }, &persist);
  (*before)->Add(3);
  (*after)->Add(5);
  (*plain)->Add(7);
  detail::StorePersistentMetrics();
  std::string stored = body(key);
  EXPECT_NE(stored.find("\"Counters\":{\"early\":3,\"late{k=\\\"v\\\"}\":5}"), std::string::npos)
      << stored;
  std::string start = stored.substr(0, stored.find(",\"Counters\""));

  restart();
  auto early2 = NewCounter("early", {}, &persist);
  auto plain2 = NewCounter("plain");
  (*early2)->Add(100);  // set again when persistence is enabled
  ASSERT_FALSE(EnableMetricPersistence(key));
  EXPECT_EQ((*early2)->Get(), 3u);
  EXPECT_EQ((*plain2)->Get(), 0u);
  auto late2 = NewCounter("late", {{"k", "v"}}, &persist);
  EXPECT_EQ((*late2)->Get(), 5u);
  // Labels changed since the last run: starts from 0 and the old value goes.
  auto relabeled = NewCounter("late", {{"k", "w"}}, &persist);
  EXPECT_EQ((*relabeled)->Get(), 0u);
  (*late2)->Inc();
  detail::StorePersistentMetrics();
  stored = body(key);
  EXPECT_TRUE(stored.starts_with(start)) << stored << " vs " << start;  // Start kept
  EXPECT_NE(
      stored.find("\"Counters\":{\"early\":3,\"late{k=\\\"v\\\"}\":6,\"late{k=\\\"w\\\"}\":0}"),
      std::string::npos)
      << stored;
}

TEST_F(PersistTest, Errors) {
  ASSERT_FALSE(EnableMetricPersistence(key));
  Error twice = EnableMetricPersistence(key);
  EXPECT_TRUE(errors::Is(twice, ErrAlreadyInitialized()));
  EXPECT_EQ(twice.Message(), "already initialized");

  restart();
  struct Other final : record::Typed<Other> {
    std::string X;
    static auto Describe() {
      return structs::Struct<Other>("other.Thing", structs::Field("X", &Other::X));
    }
  };
  auto other = std::make_shared<Other>();
  ASSERT_FALSE(other->SetKey("mem:metrics/storage"));
  other->UpdateMeta();
  fake->stored = other;
  EXPECT_EQ(EnableMetricPersistence("mem:metrics/storage").Message(),
            "record not of type *metricsStorage, but *other.Thing");

  // A failed read keeps persistence on: the record is written anew at stop.
  restart();
  fake->getErr = errors::New("disk on fire");
  Error err = EnableMetricPersistence("mem:metrics/storage");
  EXPECT_NE(err.Message().find("disk on fire"), std::string::npos) << err.Message();
  auto c = NewCounter("c", {}, &persist);
  (*c)->Add(2);
  detail::StorePersistentMetrics();
  auto saved = std::dynamic_pointer_cast<MetricsStorage>(fake->last);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->Counters, (std::map<std::string, uint64_t>{{"c", 2}}));

  // Without enabling, nothing is saved.
  restart();
  detail::StorePersistentMetrics();
  EXPECT_EQ(fake->last, nullptr);
  EXPECT_EQ(body(key), "database entry not found");
}

}  // namespace
}  // namespace foundation::metrics
