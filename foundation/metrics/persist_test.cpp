#include "foundation/metrics/persist.hpp"

#include <gtest/gtest.h>

#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics {
namespace {

namespace record = database::record;

// Keeps records in their stored format, as a storage would.
struct MemoryDB {
  std::map<std::string, std::vector<uint8_t>> data;
  Error getErr, putErr;
  std::shared_ptr<record::Record> override;  // returned instead of the stored one

  detail::PersistenceIO IO() {
    return {
        [this](const std::string& key) -> Result<std::shared_ptr<record::Record>> {
          if (getErr) return errors::Unexpected(getErr);
          if (override) return override;
          auto it = data.find(key);
          if (it == data.end()) return std::shared_ptr<record::Record>();
          auto [db, k] = record::ParseKey(key);
          auto w = record::NewRawWrapper(db, k, it->second);
          if (!w) return errors::Unexpected(w.error());
          return std::shared_ptr<record::Record>(*w);
        },
        [this](std::shared_ptr<record::Record> r) -> Error {
          if (putErr) return putErr;
          r->UpdateMeta();
          auto bytes = r->MarshalRecord();
          if (!bytes) return bytes.error();
          data[r->Key()] = *bytes;
          return {};
        },
    };
  }
  std::string Body(const std::string& key) {
    auto [db, k] = record::ParseKey(key);
    auto w = record::NewRawWrapper(db, k, data.at(key));
    return (*w)->Data;
  }
};

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    detail::ResetForTesting();
    detail::ResetPersistenceForTesting();
  }
  void restart() {
    detail::ResetForTesting();
    detail::ResetPersistenceForTesting();
    detail::SetPersistenceIO(db.IO());
  }
  MemoryDB db;
  const std::string key = "core:metrics/storage";
  Options persist{.Persist = true};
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
  std::string body = db.Body(key);
  EXPECT_NE(body.find("\"Counters\":{\"early\":3,\"late{k=\\\"v\\\"}\":5}"), std::string::npos)
      << body;
  std::string start = body.substr(0, body.find(",\"Counters\""));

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
  body = db.Body(key);
  EXPECT_TRUE(body.starts_with(start)) << body << " vs " << start;  // Start kept
  EXPECT_NE(body.find("\"Counters\":{\"early\":3,\"late{k=\\\"v\\\"}\":6,\"late{k=\\\"w\\\"}\":0}"),
            std::string::npos)
      << body;
}

TEST_F(PersistTest, Errors) {
  ASSERT_FALSE(EnableMetricPersistence(key));
  Error twice = EnableMetricPersistence(key);
  EXPECT_TRUE(errors::Is(twice, ErrAlreadyInitialized()));
  EXPECT_EQ(twice.Message(), "already initialized");

  restart();
  db.override = std::make_shared<record::Wrapper>();
  struct Other final : record::Typed<Other> {
    std::string X;
    static auto Describe() {
      return structs::Struct<Other>("other.Thing", structs::Field("X", &Other::X));
    }
  };
  db.override = std::make_shared<Other>();
  EXPECT_EQ(EnableMetricPersistence(key).Message(),
            "record not of type *metricsStorage, but *other.Thing");

  // A failed read keeps persistence on: the record is written anew at stop.
  restart();
  db.override.reset();
  db.getErr = errors::New("disk on fire");
  EXPECT_EQ(EnableMetricPersistence(key).Message(), "disk on fire");
  auto c = NewCounter("c", {}, &persist);
  (*c)->Add(2);
  detail::StorePersistentMetrics();
  EXPECT_NE(db.Body(key).find("\"Counters\":{\"c\":2}"), std::string::npos);

  // Without enabling, nothing is saved.
  restart();
  db.data.clear();
  detail::StorePersistentMetrics();
  EXPECT_TRUE(db.data.empty());
}

}  // namespace
}  // namespace foundation::metrics
