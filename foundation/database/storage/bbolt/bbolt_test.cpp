#include "foundation/database/storage/bbolt/bbolt.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/utils/spawnself_test.hpp"

namespace foundation::database::storage::bbolt {
namespace {

namespace fs = std::filesystem;
namespace cc = foundation::concurrency;
using namespace std::chrono_literals;
using foundation::utils::testing::spawnSelf;

struct Item final : record::Typed<Item> {
  std::string Name;
  int64_t N = 0;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Item>("bbolt.Item", Field("Name", &Item::Name), Field("N", &Item::N));
  }
};

std::shared_ptr<Item> item(const std::string& key, int64_t n = 0) {
  auto it = std::make_shared<Item>();
  (void)it->SetKey("test:" + key);
  it->Name = key;
  it->N = n;
  it->UpdateMeta();
  return it;
}

// Puts the item key (number n) with body as its name.
Result<RecordPtr> putBody(Interface& s, const std::string& key, int n, const std::string& body) {
  auto r = item(key, n);
  r->Name = body;
  r->Lock();
  auto res = s.Put(r);
  r->Unlock();
  return res;
}

// Where files written per record go: in memory when there is such a file
// system.
fs::path inMemory() {
  return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

class TempDir {
 public:
  explicit TempDir(fs::path base = fs::temp_directory_path()) {
    std::string tmpl = (base / "bbolt-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The query time-out stays long: a reader descheduled for a while on a
// loaded machine must not fail the tests that do not test it.
Options fastOptions() {
  Options o;
  o.OpenTimeout = 100ms;
  return o;
}

Options shortQueryTimeout(std::chrono::milliseconds t) {
  Options o = fastOptions();
  o.QueryTimeout = t;
  return o;
}

class BBoltTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(fastOptions()); }
  void TearDown() override {
    if (s_) {
      EXPECT_TRUE(s_->Shutdown().IsNil());
    }
    record::SetNowForTesting(nullptr);
  }
  void reopen(const Options& o) {
    if (s_) {
      ASSERT_TRUE(s_->Shutdown().IsNil());
    }
    auto s = Open("test", dir_.path(), o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    s_ = *s;
  }
  void put(const RecordPtr& r) {
    r->Lock();
    auto res = s_->Put(r);
    r->Unlock();
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  // Runs q and returns the keys it streamed, and its final error.
  std::pair<std::vector<std::string>, Error> run(const std::string& prefix, bool local = true,
                                                 bool internal = true) {
    auto q = query::New("test:" + prefix);
    return run(q, local, internal);
  }
  std::pair<std::vector<std::string>, Error> run(query::Query& q, bool local, bool internal) {
    auto it = s_->Query(q, local, internal);
    EXPECT_TRUE(it.has_value());
    std::vector<std::string> keys;
    while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->DatabaseKey());
    return {keys, (*it)->Err()};
  }

  TempDir dir_;
  InterfacePtr s_;
};

TEST_F(BBoltTest, FileAndMode) {
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/db.bbolt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(s_->ReadOnly());
  EXPECT_FALSE(s_->Injected());
  EXPECT_NE(dynamic_cast<Batcher*>(s_.get()), nullptr);
  EXPECT_NE(dynamic_cast<MetaHandler*>(s_.get()), nullptr);
  EXPECT_NE(dynamic_cast<Purger*>(s_.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Maintainer*>(s_.get()), nullptr);
}

TEST_F(BBoltTest, PutGetDelete) {
  auto a = item("a", 7);
  put(a);
  auto got = s_->Get("a");
  ASSERT_TRUE(got.has_value());
  auto w = std::dynamic_pointer_cast<record::Wrapper>(*got);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Key(), "test:a");
  EXPECT_EQ(w->Data, R"({"Name":"a","N":7})");
  EXPECT_EQ(*w->GetMeta(), *a->GetMeta());
  auto meta = dynamic_cast<MetaHandler*>(s_.get())->GetMeta("a");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(**meta, *a->GetMeta());

  EXPECT_TRUE(s_->Delete("a").IsNil());
  EXPECT_TRUE(errors::Is(s_->Get("a").error(), ErrNotFound()));
  EXPECT_TRUE(s_->Delete("a").IsNil());  // missing key
  EXPECT_TRUE(errors::Is(s_->Get("").error(), ErrNotFound()));
}

TEST_F(BBoltTest, KeyLimits) {
  auto longKey = item(std::string(600, 'k'));
  longKey->Lock();
  auto res = s_->Put(longKey);
  longKey->Unlock();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(),
            "bbolt: key of 600 bytes is longer than the 511 bytes the storage accepts");
  auto maxKey = item(std::string(511, 'k'));
  put(maxKey);
  EXPECT_TRUE(s_->Get(std::string(511, 'k')).has_value());
  EXPECT_TRUE(errors::Is(s_->Get(std::string(600, 'k')).error(), ErrNotFound()));

  auto empty = std::make_shared<Item>();
  (void)empty->SetKey("test:");
  empty->UpdateMeta();
  empty->Lock();
  res = s_->Put(empty);
  empty->Unlock();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "bbolt: empty keys cannot be stored");
}

TEST_F(BBoltTest, PrefixQueryInByteOrder) {
  for (std::string k : {"b", "ab", "a", "a/x", "c"}) put(item(k));
  auto [keys, err] = run("a");
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/x", "ab"}));
  auto [all, err2] = run("");
  EXPECT_EQ(all, (std::vector<std::string>{"a", "a/x", "ab", "b", "c"}));
  auto [none, err3] = run("zzz");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err3.IsNil());
}

TEST_F(BBoltTest, QueryFiltersValidityPermissionAndCondition) {
  record::SetNowForTesting(&fakeClock);
  fakeNow = 1000;
  put(item("live", 1));
  auto expired = item("expired", 2);
  expired->GetMeta()->Expires = 999;
  put(expired);
  auto still = item("still", 3);
  still->GetMeta()->Expires = 1000;  // valid in its second of expiry
  put(still);
  auto deleted = item("deleted", 4);
  deleted->GetMeta()->Delete();
  put(deleted);
  auto secret = item("secret", 5);
  secret->GetMeta()->MakeSecret();
  put(secret);
  auto jewel = item("jewel", 6);
  jewel->GetMeta()->MakeCrownJewel();
  put(jewel);

  struct Case {
    bool local, internal;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {"jewel", "live", "secret", "still"}},
      {true, false, {"jewel", "live", "still"}},
      {false, true, {"live", "secret", "still"}},
      {false, false, {"live", "still"}},
  };
  for (const auto& c : cases) {
    auto [keys, err] = run("", c.local, c.internal);
    EXPECT_TRUE(err.IsNil());
    EXPECT_EQ(keys, c.want) << c.local << c.internal;
  }
  auto q = query::New("test:").Where(query::Where("N", query::GreaterThan, int64_t{4}));
  auto [keys, err] = run(q, true, true);
  EXPECT_EQ(keys, (std::vector<std::string>{"jewel", "secret"}));
}

TEST_F(BBoltTest, InvalidQuery) {
  auto q = query::New("test:").Where(query::Where("N", query::Is, std::string("yes")));
  auto it = s_->Query(q, true, true);
  ASSERT_FALSE(it.has_value());
  EXPECT_TRUE(it.error().Message().starts_with("invalid query: could not parse"))
      << it.error().Message();
}

// Writes n records "k00000".. with N = i in one batch.
void fill(Interface& s, int n, const std::string& prefix = "k") {
  auto batch = dynamic_cast<Batcher&>(s).PutMany(false);
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(batch.Records.Send(item(fmt::format("{}{:05}", prefix, i), i)).IsNil());
  }
  batch.Records.Close();
  auto res = batch.Result.Receive();
  ASSERT_TRUE(res.ok() && res.item->IsNil());
}

// Checks that r is record i of fill, body included.
void expectFilled(const RecordPtr& r, int i, const std::string& prefix = "k") {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DatabaseKey(), fmt::format("{}{:05}", prefix, i));
  auto* w = dynamic_cast<record::Wrapper*>(r.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Data, fmt::format(R"({{"Name":"{}{:05}","N":{}}})", prefix, i, i));
  ASSERT_TRUE(r->GetMeta());
  EXPECT_GT(r->GetMeta()->Created, 0);
}

TEST_F(BBoltTest, StalledConsumerGetsQueryTimeout) {
  // More records than the queue holds, so the producer has to wait.
  constexpr int kRecords = 5000;
  reopen(shortQueryTimeout(100ms));
  fill(*s_, kRecords);
  auto q = query::New("test:");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  auto start = std::chrono::steady_clock::now();
  (*it)->Done.Wait();  // closed by Finish after the producer gave up
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // What was handed over before the time-out stays readable, in order.
  int n = 0;
  while (auto r = (*it)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, kRecords);
  EXPECT_EQ((*it)->Err().Message(), "query timeout");
}

TEST_F(BBoltTest, SlowConsumerIsNotStalled) {
  // The reader takes a record every few milliseconds and needs far longer
  // than the query time-out for all of them.
  reopen(shortQueryTimeout(250ms));
  fill(*s_, 120);
  auto q = query::New("test:");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  int n = 0;
  while (auto r = (*it)->Next.Receive()) {
    expectFilled(*r.item, n++);
    std::this_thread::sleep_for(4ms);
  }
  EXPECT_EQ(n, 120);
  EXPECT_TRUE((*it)->Err().IsNil()) << (*it)->Err().Message();
}

TEST_F(BBoltTest, ResultsOutliveTheReadTransaction) {
  // Nothing is read, so the query gives up on its reader and keeps what it
  // made for it; those records must not depend on the file afterwards.
  reopen(shortQueryTimeout(50ms));
  fill(*s_, 300);
  auto q = query::New("test:");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  (*it)->Done.Wait();
  // Rewrite and remove everything, so that the old pages are reused.
  fill(*s_, 300, "x");
  auto del = query::New("test:k");
  ASSERT_EQ(
      dynamic_cast<Purger*>(s_.get())->Purge(Context::Background(), del, true, true, false).first,
      300);
  fill(*s_, 300, "y");
  int n = 0;
  while (auto r = (*it)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_EQ(n, 300);
  EXPECT_TRUE((*it)->Err().IsNil());
}

TEST_F(BBoltTest, LargeQueryInKeyOrder) {
  constexpr int kRecords = 3000;
  fill(*s_, kRecords);
  put(item("j"));  // before the prefix
  put(item("l"));  // after it
  auto q = query::New("test:k");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  int n = 0;
  while (auto r = (*it)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_EQ(n, kRecords);
  EXPECT_TRUE((*it)->Err().IsNil());
}

// A receive that may wait only so long (deadline, context, signal) is
// honoured while the walk goes over entries that do not match: the wait is
// checked between bounded steps, not after the whole walk.
TEST_F(BBoltTest, BoundedReceiveEndsWhileNothingMatches) {
  constexpr int kRecords = 5000;  // several steps
  fill(*s_, kRecords);
  auto nothing = [] {
    return query::New("test:k").Where(query::Where("N", query::GreaterThan, int64_t{kRecords}));
  };
  auto cancelled = cc::WithCancel(cc::Context::Background());
  cancelled.cancel();
  cc::Signal stopped;
  stopped.Close();
  struct Case {
    const char* name;
    std::function<cc::Received<RecordPtr>(const iterator::Records&)> receive;
    Error want;
  };
  const Case cases[] = {
      {"deadline", [](const iterator::Records& r) { return r.ReceiveUntil(cc::Clock::now()); },
       cc::ErrDeadlineExceeded()},
      {"context", [&](const iterator::Records& r) { return r.Receive(cancelled.ctx); },
       cc::ErrCanceled()},
      {"signal", [&](const iterator::Records& r) { return r.Receive(stopped); },
       cc::ErrCanceled()},
  };
  for (const auto& c : cases) {
    auto q = nothing();
    auto it = s_->Query(q, true, true);
    ASSERT_TRUE(it.has_value());
    // Lets the producer hand the walk over first, so that the receive
    // would walk if it did not look at its wait.
    std::this_thread::sleep_for(20ms);
    auto got = c.receive((*it)->Next);
    EXPECT_FALSE(got.closed) << c.name;
    EXPECT_FALSE(got.item) << c.name;
    EXPECT_TRUE(errors::Is(got.err, c.want)) << c.name << ": " << got.err.Message();
    (*it)->Cancel();
    while ((*it)->Next.Receive()) {
    }
  }
  // Walked to its end in steps that find nothing, the query ends cleanly.
  auto q = nothing();
  auto [keys, err] = run(q, true, true);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(err.IsNil()) << err.Message();
}

TEST_F(BBoltTest, CancelEndsQueryWithoutError) {
  for (int i = 0; i < 30; i++) put(item(fmt::format("k{:02}", i)));
  auto q = query::New("test:");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  auto first = (*it)->Next.Receive();
  ASSERT_TRUE(first.ok());
  (*it)->Cancel();
  while (auto r = (*it)->Next.Receive()) {
  }
  EXPECT_TRUE((*it)->Err().IsNil());
}

TEST_F(BBoltTest, Batch) {
  auto* b = dynamic_cast<Batcher*>(s_.get());
  put(item("gone"));
  auto batch = b->PutMany(false);
  for (int i = 0; i < 250; i++) {
    ASSERT_TRUE(batch.Records.Send(item(fmt::format("b{:03}", i), i)).IsNil());
  }
  auto gone = item("gone");
  gone->GetMeta()->Delete();
  ASSERT_TRUE(batch.Records.Send(gone).IsNil());
  batch.Records.Close();
  auto res = batch.Result.Receive();
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.item->IsNil()) << res.item->Message();
  EXPECT_EQ(run("b").first.size(), 250u);
  EXPECT_TRUE(errors::Is(s_->Get("gone").error(), ErrNotFound()));

  // With shadow delete the deleted record stays, marked deleted.
  put(item("kept"));
  batch = b->PutMany(true);
  auto kept = item("kept");
  kept->GetMeta()->Delete();
  ASSERT_TRUE(batch.Records.Send(kept).IsNil());
  batch.Records.Close();
  EXPECT_TRUE(batch.Result.Receive().item->IsNil());
  auto got = s_->Get("kept");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->GetMeta()->IsDeleted());
}

TEST_F(BBoltTest, BatchFailureIsItsResult) {
  auto batch = dynamic_cast<Batcher*>(s_.get())->PutMany(false);
  ASSERT_TRUE(batch.Records.Send(item("ok")).IsNil());
  ASSERT_TRUE(batch.Records.Send(item(std::string(600, 'x'))).IsNil());
  auto res = batch.Result.Receive();
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.item->Message().starts_with("bbolt: key of 600 bytes"));
}

TEST_F(BBoltTest, WithoutAThreadABatchFailsAtOnce) {
  cc::SetFailThreadCreationForTesting(true);
  auto batch = dynamic_cast<Batcher*>(s_.get())->PutMany(false);
  cc::SetFailThreadCreationForTesting(false);
  auto res = batch.Result.Receive();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.item->Message(),
            "cannot start batch: failed to start thread: Resource temporarily unavailable");
}

TEST_F(BBoltTest, BatchWaitsForRecordLockOutsideTransaction) {
  // A record locked by someone else must not block other writers while the
  // batch waits for it.
  auto shared = item("shared");
  shared->Lock();
  auto batch = dynamic_cast<Batcher*>(s_.get())->PutMany(false);
  ASSERT_TRUE(batch.Records.Send(shared).IsNil());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s_->Delete("other").IsNil());  // a write goes through meanwhile
  put(item("other"));
  shared->Unlock();
  batch.Records.Close();
  EXPECT_TRUE(batch.Result.Receive().item->IsNil());
  EXPECT_TRUE(s_->Get("shared").has_value());
}

void putAll(const InterfacePtr& s, const std::string& prefix, int n) {
  auto batch = dynamic_cast<Batcher*>(s.get())->PutMany(false);
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(batch.Records.Send(item(fmt::format("{}{:04}", prefix, i))).IsNil());
  }
  batch.Records.Close();
  ASSERT_TRUE(batch.Result.Receive().item->IsNil());
}

TEST_F(BBoltTest, Purge) {
  putAll(s_, "p", 2500);
  put(item("other"));
  auto* p = dynamic_cast<Purger*>(s_.get());
  auto q = query::New("test:p");
  auto [n, err] = p->Purge(Context::Background(), q, true, true, false);
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(n, 2500);
  EXPECT_EQ(run("").first, std::vector<std::string>{"other"});

  // Shadow delete marks instead; a second purge finds nothing left.
  putAll(s_, "s", 1500);
  auto qs = query::New("test:s");
  std::tie(n, err) = p->Purge(Context::Background(), qs, true, true, true);
  EXPECT_EQ(n, 1500);
  auto got = s_->Get("s0000");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->GetMeta()->IsDeleted());
  std::tie(n, err) = p->Purge(Context::Background(), qs, true, true, true);
  EXPECT_EQ(n, 0);

  // Permissions: a secret record is not purged without internal.
  auto secret = item("x-secret");
  secret->GetMeta()->MakeSecret();
  put(secret);
  auto qx = query::New("test:x");
  std::tie(n, err) = p->Purge(Context::Background(), qx, true, false, false);
  EXPECT_EQ(n, 0);
}

TEST_F(BBoltTest, PurgeStopsWhenContextEnds) {
  for (int i = 0; i < 50; i++) put(item(fmt::format("p{:02}", i)));
  auto [ctx, cancel] = concurrency::WithCancel(Context::Background());
  cancel();
  auto q = query::New("test:p");
  auto [n, err] = dynamic_cast<Purger*>(s_.get())->Purge(ctx, q, true, true, false);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(run("p").first.size(), 50u);
}

TEST_F(BBoltTest, MaintainRecordStatesShadowSteps) {
  record::SetNowForTesting(&fakeClock);
  fakeNow = 1000;
  auto expired = item("expired");
  expired->GetMeta()->Expires = 900;
  put(expired);
  auto pending = item("pending");  // relative expiry pending: stays
  pending->GetMeta()->Expires = 900;
  pending->GetMeta()->Deleted = -60;
  put(pending);
  put(item("live"));

  auto at = [](int64_t s) { return TimePoint(std::chrono::seconds(s)); };
  ASSERT_TRUE(s_->MaintainRecordStates(Context::Background(), at(1000), true).IsNil());
  auto got = s_->Get("expired");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->GetMeta()->Deleted, 900);  // marked deleted at its expiry
  EXPECT_TRUE(s_->Get("pending").has_value());

  // The threshold before the deletion keeps it; a later one removes it.
  ASSERT_TRUE(s_->MaintainRecordStates(Context::Background(), at(900), true).IsNil());
  EXPECT_TRUE(s_->Get("expired").has_value());
  ASSERT_TRUE(s_->MaintainRecordStates(Context::Background(), at(1001), true).IsNil());
  EXPECT_TRUE(errors::Is(s_->Get("expired").error(), ErrNotFound()));
  auto p = s_->Get("pending");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->GetMeta()->Deleted, -60);
}

TEST_F(BBoltTest, MaintainRecordStatesWithoutShadowDelete) {
  record::SetNowForTesting(&fakeClock);
  fakeNow = 1000;
  // Runs of neighbouring entries to delete check the cursor after deletes.
  for (int i = 0; i < 5; i++) {
    auto e = item(fmt::format("e{}", i));
    e->GetMeta()->Expires = 10;
    put(e);
    auto d = item(fmt::format("f{}", i));
    d->GetMeta()->Deleted = 999;
    put(d);
  }
  put(item("live"));
  ASSERT_TRUE(s_->MaintainRecordStates(Context::Background(), TimePoint{}, false).IsNil());
  EXPECT_EQ(run("").first, std::vector<std::string>{"live"});
}

void putRaw(const std::string& dir, const std::string& key, const std::string& value) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, (dir + "/db.bbolt").c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST_F(BBoltTest, UndecodableEntryIsSkippedByMaintenanceAndPurge) {
  record::SetNowForTesting(&fakeClock);
  fakeNow = 1000;
  auto e = item("b-expired");
  e->GetMeta()->Expires = 10;
  put(e);
  put(item("c"));
  ASSERT_TRUE(s_->Shutdown().IsNil());
  s_.reset();
  putRaw(dir_.path(), "a-broken", "\x02garbage");
  reopen(fastOptions());

  ASSERT_TRUE(s_->MaintainRecordStates(Context::Background(), TimePoint{}, false).IsNil());
  EXPECT_TRUE(errors::Is(s_->Get("b-expired").error(), ErrNotFound()));
  auto q = query::New("test:");
  auto [n, err] =
      dynamic_cast<Purger*>(s_.get())->Purge(Context::Background(), q, true, true, false);
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(n, 1);
  // A query and a read still report it, by its full key.
  EXPECT_EQ(run("").second.Message(),
            "could not decode test:a-broken: incompatible record version: 2");
  EXPECT_EQ(s_->Get("a-broken").error().Message(),
            "could not decode test:a-broken: incompatible record version: 2");
}

TEST_F(BBoltTest, MapGrowsWhenFull) {
  Options o = fastOptions();
  o.InitialMapSize = 256 << 10;
  reopen(o);
  std::string big(4000, 'x');
  for (int i = 0; i < 500; i++) {  // about 2 MB
    auto r = item(fmt::format("g{:03}", i));
    r->Name = big;
    put(r);
  }
  // And a batch and a query while it grows further.
  auto batch = dynamic_cast<Batcher*>(s_.get())->PutMany(false);
  for (int i = 0; i < 500; i++) {
    auto r = item(fmt::format("h{:03}", i));
    r->Name = big;
    ASSERT_TRUE(batch.Records.Send(r).IsNil());
  }
  batch.Records.Close();
  EXPECT_TRUE(batch.Result.Receive().item->IsNil());
  EXPECT_EQ(run("").first.size(), 1000u);
}

// A reader that writes a record for every record it reads, into a map that
// must grow several times meanwhile: the walk gives way to each resize
// (which never waits for the reader) and goes on where it was, so every
// record arrives, once and in order.
TEST_F(BBoltTest, ReaderThatWritesWhileTheMapGrowsGetsEveryRecord) {
  // More than a stalled walk makes for its reader before it gives up.
  constexpr int kRecords = 3 * iterator::Iterator::kStallKeep;
  // A write per record.
  TempDir dir(inMemory());
  Options o = fastOptions();
  o.InitialMapSize = 256 << 10;
  ASSERT_TRUE(s_->Shutdown().IsNil());
  auto opened = Open("test", dir.path(), o);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  s_ = *opened;
  fill(*s_, kRecords);
  const std::string file = dir.path() + "/db.bbolt";
  const auto before = fs::file_size(file);
  auto q = query::New("test:k");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  std::string body(1500, 'w');
  int n = 0;
  while (auto r = (*it)->Next.Receive()) {
    expectFilled(*r.item, n);
    auto w = item(fmt::format("w{:05}", n));
    w->Name = body;
    put(w);
    n++;
  }
  EXPECT_TRUE((*it)->Err().IsNil()) << (*it)->Err().Message();
  EXPECT_EQ(n, kRecords);
  // The file outgrew the first map several times over.
  EXPECT_GT(fs::file_size(file), 8 * o.InitialMapSize) << before;
  EXPECT_EQ(run("w").first.size(), static_cast<size_t>(kRecords));
  ASSERT_TRUE(s_->Shutdown().IsNil());
  s_.reset();
}

// With the default map a query keeps its snapshot: records deleted (and
// the file grown) while it is read still arrive, all of them.
TEST_F(BBoltTest, QueryWhileItsRecordsAreDeletedGivesItsWholeSnapshot) {
  constexpr int kRecords = 3000;
  fill(*s_, kRecords);
  auto q = query::New("test:k");
  auto it = s_->Query(q, true, true);
  ASSERT_TRUE(it.has_value());
  auto first = (*it)->Next.Receive();
  ASSERT_TRUE(first.ok());
  expectFilled(*first.item, 0);
  auto del = query::New("test:k");
  ASSERT_EQ(
      dynamic_cast<Purger*>(s_.get())->Purge(Context::Background(), del, true, true, false).first,
      kRecords);
  fill(*s_, kRecords, "x");
  int n = 1;
  while (auto r = (*it)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_TRUE((*it)->Err().IsNil()) << (*it)->Err().Message();
  EXPECT_EQ(n, kRecords);
  EXPECT_TRUE(run("k").first.empty());
}

// The start of the error of every call while a failed growth left the file
// without a map.
constexpr std::string_view kLostMap = "the database file lost its map in a failed growth";

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

bool isLostMap(const Error& err) { return err.Message().starts_with(kLostMap); }
// A write that found no room for the map to grow.
bool isNoRoom(const Error& err) {
  return err.Message().starts_with("could not grow the map to ") &&
         err.Message().ends_with(": Cannot allocate memory");
}

// Makes the storage's mappings fail, as a full address space does, on the
// calls that fail() picks: LMDB is then asked for more than any address
// space holds.
class FailingMaps {
 public:
  using Policy = std::function<bool(size_t call, bool growth)>;
  explicit FailingMaps(Policy fail) : fail_(std::move(fail)) {
    detail::SetMapSizeForTesting([this](size_t size, size_t from) {
      const bool growth = from != 0;
      const size_t call = growth ? growths_++ : remaps_++;
      return fail_(call, growth) ? size_t{1} << 62 : size;
    });
  }
  ~FailingMaps() { detail::SetMapSizeForTesting(nullptr); }
  size_t Growths() const { return growths_; }

 private:
  const Policy fail_;
  std::atomic<size_t> growths_{0}, remaps_{0};
};

// A growth whose remapping fails leaves the file without a map. Until it is
// mapped again every call is answered with a clear error instead of
// reaching LMDB (whose next call would fault on the unmapped meta page); a
// walk across it ends with that error or, once the file is mapped again,
// goes on, each key once and in order; nothing stored is lost.
TEST_F(BBoltTest, AFailedRemappingIsAnErrorUntilTheFileIsMappedAgain) {
  std::atomic<bool> failing{false};
  FailingMaps maps([&](size_t, bool) { return failing.load(); });
  Options o = fastOptions();
  o.InitialMapSize = 256 << 10;
  o.QueryTimeout = 60s;  // the walks wait across the whole case
  reopen(o);
  constexpr int kRecords = 300;
  fill(*s_, kRecords);
  auto q1 = query::New("test:k"), q2 = query::New("test:k");
  auto ends = s_->Query(q1, true, true), goesOn = s_->Query(q2, true, true);
  ASSERT_TRUE(ends.has_value() && goesOn.has_value());
  for (int i = 0; i < 5; i++) {
    expectFilled(*(*ends)->Next.Receive().item, i);
    expectFilled(*(*goesOn)->Next.Receive().item, i);
  }

  failing = true;
  auto big = item("big");
  big->Name = std::string(1536 << 10, 'b');  // more than the map (1 MiB) holds
  big->Lock();
  auto res = s_->Put(big);
  big->Unlock();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(isNoRoom(res.error())) << res.error().Message();
  EXPECT_EQ(maps.Growths(), 1u);

  auto* batcher = dynamic_cast<Batcher*>(s_.get());
  auto* purger = dynamic_cast<Purger*>(s_.get());
  auto* meta = dynamic_cast<MetaHandler*>(s_.get());
  const std::pair<const char*, std::function<Error()>> callers[] = {
      {"get", [&] { return errorOf(s_->Get("k00001")); }},
      {"get meta", [&] { return errorOf(meta->GetMeta("k00001")); }},
      {"put", [&] { return errorOf(putBody(*s_, "small", 0, "small")); }},
      {"delete", [&] { return s_->Delete("absent"); }},
      {"query",
       [&] {
         auto [keys, err] = run("k");
         EXPECT_EQ(keys.size(), err ? 0u : size_t{kRecords});
         return err;
       }},
      {"batch",
       [&] {
         auto b = batcher->PutMany(false);
         (void)b.Records.Send(item("batched"));
         b.Records.Close();
         return *b.Result.Receive().item;
       }},
      {"maintenance",
       [&] { return s_->MaintainRecordStates(Context::Background(), TimePoint{}, false); }},
      {"purge",
       [&] {
         auto q = query::New("test:absent");
         return purger->Purge(Context::Background(), q, true, true, false).second;
       }},
  };
  for (const auto& [name, call] : callers) {
    SCOPED_TRACE(name);
    Error err = call();
    EXPECT_TRUE(isLostMap(err)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(": Cannot allocate memory")) << err.Message();
  }
  // A walk that steps on meanwhile ends with that error, after the keys it
  // had made, in order.
  int n = 5;
  while (auto r = (*ends)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_LT(n, kRecords);
  EXPECT_TRUE(isLostMap((*ends)->Err())) << (*ends)->Err().Message();

  // The room is back: every call is answered again, the other walk goes on
  // where it stood, and the write that found no room fits now.
  failing = false;
  for (const auto& [name, call] : callers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(call().IsNil());
  }
  n = 5;
  while (auto r = (*goesOn)->Next.Receive()) expectFilled(*r.item, n++);
  EXPECT_TRUE((*goesOn)->Err().IsNil()) << (*goesOn)->Err().Message();
  EXPECT_EQ(n, kRecords);
  put(big);
  EXPECT_EQ(maps.Growths(), 2u);

  reopen(o);
  auto got = s_->Get("big");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_NE(dynamic_cast<record::Wrapper&>(**got).Data.view().find(big->Name), std::string::npos);
  EXPECT_TRUE(s_->Get("small").has_value());
  EXPECT_TRUE(s_->Get("batched").has_value());
}

// Writers, a reader and walks beside growths of which every other one
// fails in its remapping: the failed growth's write and the calls until the
// next mapping get the clear errors, and nothing acknowledged is lost.
TEST(BBoltLostMap, CallersAcrossFailedRemappings) {
  // Growths 0, 2, 4, ... fail, and so do the first three attempts to map
  // again after each: a later caller's attempt maps the file again.
  std::atomic<int> remapsToFail{0};
  FailingMaps maps([&](size_t call, bool growth) {
    if (growth) {
      if (call % 2 != 0) return false;
      remapsToFail = 3;
      return true;
    }
    return remapsToFail.fetch_sub(1) > 0;
  });
  TempDir dir(inMemory());
  Options o = fastOptions();
  o.InitialMapSize = 64 << 10;
  o.QueryTimeout = 60s;
  auto opened = Open("test", dir.path(), o);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  InterfacePtr s = *opened;

  constexpr int kWriters = 2;
  constexpr size_t kGrowths = 12;  // 6 of them fail; the map ends at 64 MiB
  const std::string body(16000, 'h');
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> acked;  // guarded by mu
  std::vector<std::string> wrong;  // guarded by mu
  std::atomic<int> refused{0}, lost{0}, walks{0}, cutWalks{0};
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    if (wrong.size() < 10) wrong.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        const std::string key = fmt::format("w{}-{:06}", t, i);
        auto res = putBody(*s, key, i, body);
        if (res) {
          std::lock_guard<std::mutex> g(mu);
          acked.push_back(key);
        } else if (isNoRoom(res.error())) {
          refused++;
        } else if (isLostMap(res.error())) {
          lost++;
        } else {
          note("put: " + res.error().Message());
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      std::string key;
      {
        std::lock_guard<std::mutex> g(mu);
        if (!acked.empty()) key = acked[acked.size() / 2];
      }
      if (key.empty()) continue;
      auto got = s->Get(key);
      if (got) continue;
      if (isLostMap(got.error())) {
        lost++;
      } else {
        note("get " + key + ": " + got.error().Message());
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto q = query::New("test:w");
      auto it = s->Query(q, true, true);
      if (!it) {
        note("query: " + it.error().Message());
        continue;
      }
      std::string last;
      while (auto r = (*it)->Next.Receive()) {
        const std::string key = (*r.item)->DatabaseKey();
        if (key <= last) note("walk: " + key + " after " + last);
        last = key;
      }
      Error err = (*it)->Err();
      walks++;
      if (isLostMap(err)) {
        lost++;
        cutWalks++;
      } else if (err) {
        note("walk: " + err.Message());
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (maps.Growths() < kGrowths && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GE(maps.Growths(), kGrowths);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_GE(refused.load(), 1);
  // Each failed attempt to map again is some caller's answer.
  EXPECT_GE(lost.load(), 12);
  std::printf("%zu growths, %zu acknowledged; refused %d, calls answered without a map %d; %d walks, "
              "%d ended by a lost map\n",
              maps.Growths(), acked.size(), refused.load(), lost.load(), walks.load(),
              cutWalks.load());

  // Answered again, and every acknowledged record is in the file.
  for (const auto& key : acked) ASSERT_TRUE(s->Get(key).has_value()) << key;
  ASSERT_TRUE(s->Shutdown().IsNil());
  s = *Open("test", dir.path(), o);
  for (const auto& key : acked) {
    auto got = s->Get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_NE(dynamic_cast<record::Wrapper&>(**got).Data.view().find(body), std::string::npos);
  }
  EXPECT_TRUE(s->Shutdown().IsNil());
}

// The map is address space only: a new file with the default map is as
// small as one with a small map.
TEST(BBoltMap, TheFileGrowsWithItsPagesNotWithTheMap) {
  EXPECT_GE(DefaultOptions().InitialMapSize, size_t{1} << 30);
  auto sizeAfterWrites = [](const Options& o) -> uintmax_t {
    TempDir dir;
    auto s = Open("test", dir.path(), o);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return 0;
    fill(**s, 100);
    EXPECT_TRUE((*s)->Shutdown().IsNil());
    struct stat st {};
    EXPECT_EQ(::stat((dir.path() + "/db.bbolt").c_str(), &st), 0);
    // Allocated blocks, so that a sparse file does not hide a large one.
    return std::max<uintmax_t>(st.st_size, uintmax_t(st.st_blocks) * 512);
  };
  Options small = fastOptions();
  small.InitialMapSize = 1 << 20;
  const auto withSmall = sizeAfterWrites(small);
  const auto withDefault = sizeAfterWrites(fastOptions());
  EXPECT_LT(withDefault, uintmax_t{1} << 20);
  EXPECT_LE(withDefault, withSmall + 64 * 1024);
}

TEST_F(BBoltTest, HeldLockFailsOpenAfterTimeout) {
  ASSERT_TRUE(s_->Shutdown().IsNil());
  s_.reset();
  int fd = ::open((dir_.path() + "/db.bbolt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto s = Open("test", dir_.path(), fastOptions());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("timeout: ")) << s.error().Message();
  EXPECT_GE(took, 600ms);  // 6 attempts of 100ms
  EXPECT_LT(took, 3s);
  ::close(fd);
  reopen(fastOptions());
  EXPECT_EQ(DefaultOptions().OpenTimeout, 1000ms);
  EXPECT_EQ(DefaultOptions().OpenAttempts, 6);
}

TEST_F(BBoltTest, ShutdownClosesAndRegistersType) {
  ASSERT_TRUE(s_->Shutdown().IsNil());
  EXPECT_TRUE(s_->Shutdown().IsNil());
  EXPECT_EQ(s_->Get("a").error().Message(), "database not open");
  s_.reset();
  InitComponent();
  InitComponent();
  auto s = StartDatabase("test", "bbolt", dir_.path());
  ASSERT_TRUE(s.has_value());
  s_ = *s;
}

TEST_F(BBoltTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        auto r = item(fmt::format("c{}-{:02}", t, i));
        r->Lock();
        EXPECT_TRUE(s_->Put(r).has_value());
        r->Unlock();
        EXPECT_TRUE(s_->Get(r->DatabaseKey()).has_value());
        if (i % 10 == 0) {
          auto q = query::New(fmt::format("test:c{}-", t));
          auto it = s_->Query(q, true, true);
          int n = 0;
          while (auto x = (*it)->Next.Receive()) n++;
          EXPECT_EQ(n, i + 1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(run("c").first.size(), 200u);
}

// Crash safety: a child process writes batches and reports each committed
// one on descriptor 3; it is killed with SIGKILL in the middle of
// writing. Every reported record must be intact afterwards.
TEST(BBoltCrash, ChildWriter) {
  const char* dir = std::getenv("BBOLT_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by BBoltCrash.KilledWriterLeavesCommittedRecords";
  auto s = Open("test", dir, Options{});
  if (!s) std::_Exit(2);
  auto* b = dynamic_cast<Batcher*>(s->get());
  for (int round = 0;; round++) {
    auto batch = b->PutMany(false);
    for (int i = 0; i < 100; i++) {
      auto r = item(fmt::format("r{:06}-{:03}", round, i), round);
      r->Name = std::string(200, 'a' + round % 26);
      (void)batch.Records.Send(r);
    }
    batch.Records.Close();
    auto res = batch.Result.Receive();
    if (!res.ok() || !res.item->IsNil()) std::_Exit(3);
    std::string line = fmt::format("{}\n", round);
    if (::write(3, line.data(), line.size()) < 0) std::_Exit(4);
  }
}

TEST(BBoltCrash, KilledWriterLeavesCommittedRecords) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawnSelf("BBoltCrash.ChildWriter", {"BBOLT_CRASH_DIR=" + dir.path()}, out[1]);
  ASSERT_GT(pid, 0);
  ::close(out[1]);

  // Read committed rounds until a few are done, then kill mid-write.
  FILE* in = fdopen(out[0], "r");
  int last = -1, round = 0;
  while (last < 20 && std::fscanf(in, "%d", &round) == 1) last = round;
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Rounds reported after our last read are committed too.
  while (std::fscanf(in, "%d", &round) == 1) last = round;
  std::fclose(in);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last, 20);

  auto s = Open("test", dir.path(), Options{});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  for (int r = 0; r <= last; r++) {
    for (int i = 0; i < 100; i++) {
      auto got = (*s)->Get(fmt::format("r{:06}-{:03}", r, i));
      ASSERT_TRUE(got.has_value()) << r << " " << i;
      auto w = std::dynamic_pointer_cast<record::Wrapper>(*got);
      Item typed;
      ASSERT_TRUE(record::Unwrap(*w, typed).IsNil());
      EXPECT_EQ(typed.N, r);
      EXPECT_EQ(typed.Name, std::string(200, 'a' + r % 26));
    }
  }
  EXPECT_TRUE((*s)->Shutdown().IsNil());
}

// Runs the test named by filter in a child process of this binary with
// extra environment; gives its wait status and what it wrote on descriptor 3.
std::pair<int, std::string> runChild(const std::string& filter,
                                     const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = spawnSelf(filter, env, out[1]);
  ::close(out[1]);
  std::string text;
  if (pid > 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  }
  ::close(out[0]);
  if (pid <= 0) return {-1, "spawn failed"};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, "wait failed"};
  return {status, text};
}

// Opens the storage in BBOLT_OPEN_DIR and reads every record; an open
// error goes to descriptor 3 and ends the process with status 3.
TEST(BBoltDamage, ChildOpen) {
  const char* dir = std::getenv("BBOLT_OPEN_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by BBoltDamage.CutFileIsAnErrorNotACrash";
  auto s = Open("test", dir, fastOptions());
  if (!s) {
    std::string msg = s.error().Message();
    (void)!::write(3, msg.data(), msg.size());
    std::_Exit(3);
  }
  auto q = query::New("test:");
  auto it = (*s)->Query(q, true, true);
  if (!it) std::_Exit(4);
  while (auto r = (*it)->Next.Receive()) {
    if (!(*s)->Get((*r.item)->DatabaseKey())) std::_Exit(5);
  }
  std::_Exit(0);
}

// A file cut short, or emptied, is a clear error at open that names the
// file and both sizes; the file stays as it was and nothing reads a page
// that is not there (which would end the process with a bus error).
TEST(BBoltDamage, CutFileIsAnErrorNotACrash) {
  TempDir dir;
  const std::string path = dir.path() + "/db.bbolt";
  {
    auto s = Open("test", dir.path(), fastOptions());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto* b = dynamic_cast<Batcher*>(s->get());
    auto batch = b->PutMany(false);
    for (int i = 0; i < 3000; i++) {
      auto r = item(fmt::format("k{:05}", i), i);
      r->Name = std::string(1000, 'a' + i % 26);
      ASSERT_TRUE(batch.Records.Send(r).IsNil());
    }
    batch.Records.Close();
    ASSERT_TRUE(batch.Result.Receive().item->IsNil());
    ASSERT_TRUE((*s)->Shutdown().IsNil());
  }
  const uintmax_t full = fs::file_size(path);
  const uintmax_t page = static_cast<uintmax_t>(sysconf(_SC_PAGESIZE));
  ASSERT_GT(full, 100 * page);
  const std::string saved = dir.path() + "/saved";
  fs::copy_file(path, saved);

  // The whole file opens and reads.
  auto [okStatus, okText] = runChild("BBoltDamage.ChildOpen", {"BBOLT_OPEN_DIR=" + dir.path()});
  ASSERT_TRUE(WIFEXITED(okStatus) && WEXITSTATUS(okStatus) == 0) << okStatus << " " << okText;

  struct Case {
    const char* name;
    uintmax_t size;
    std::string want;
  };
  const std::string cutText = " is damaged: it holds {} bytes, but its pages reach to byte {}";
  const Case cases[] = {
      {"half", full / 2, fmt::format(fmt::runtime(cutText), full / 2, full)},
      {"one page less", full - page, fmt::format(fmt::runtime(cutText), full - page, full)},
      {"two pages", 2 * page, fmt::format(fmt::runtime(cutText), 2 * page, full)},
      {"one page", page, " is damaged: MDB_INVALID"},
      {"empty", 0, " is damaged: it is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(saved, path, fs::copy_options::overwrite_existing);
    fs::resize_file(path, c.size);
    auto [status, text] = runChild("BBoltDamage.ChildOpen", {"BBOLT_OPEN_DIR=" + dir.path()});
    ASSERT_TRUE(WIFEXITED(status)) << "the open ended the process: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 3) << text;
    EXPECT_TRUE(text.starts_with("database file " + path + c.want)) << text;
    EXPECT_EQ(fs::file_size(path), c.size);
  }
}

// Creating a file leaves nothing but the file (and LMDB's lock file); an
// empty "db.bbolt" never comes from a creation, even one cut short.
TEST(BBoltDamage, CreationLeavesNoEmptyFile) {
  TempDir dir;
  // What a creation killed before its move leaves behind.
  {
    int fd = ::open((dir.path() + "/db.bbolt.new").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "junk", 4), 4);
    ::close(fd);
  }
  auto s = Open("test", dir.path(), fastOptions());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto r = item("a", 1);
  r->Lock();
  ASSERT_TRUE((*s)->Put(r).has_value());
  r->Unlock();
  ASSERT_TRUE((*s)->Shutdown().IsNil());
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"db.bbolt", "db.bbolt-lock"}));
  EXPECT_GT(fs::file_size(dir.path() + "/db.bbolt"), 0u);
  auto again = Open("test", dir.path(), fastOptions());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE((*again)->Get("a").has_value());
  EXPECT_TRUE((*again)->Shutdown().IsNil());
}

// What the process maps now, in bytes (0 when unknown).
uint64_t addressSpaceInUse() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return uint64_t{pages} * ::sysconf(_SC_PAGESIZE);
}

// Ends a child of the address-limit cases with status 3 and msg on
// descriptor 3.
[[noreturn]] void childFails(const std::string& msg) {
  (void)!::write(3, msg.data(), msg.size());
  std::_Exit(3);
}

// Threads that wait until released, each on a stack of its own (8 MiB, as
// glibc's default).
class IdleThreads {
 public:
  IdleThreads() {
    if (::pipe2(gate_, O_CLOEXEC) != 0) childFails("pipe failed");
  }
  ~IdleThreads() {
    ::close(gate_[1]);
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    ::close(gate_[0]);
  }
  // Starts n more; the error number of the first that does not start.
  int Start(int n) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{8} << 20);
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
      pthread_t t;
      rc = pthread_create(&t, &attr, &IdleThreads::wait, &gate_[0]);
      if (rc == 0) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    return rc;
  }

 private:
  static void* wait(void* fd) {
    char c;
    (void)!::read(*static_cast<int*>(fd), &c, 1);
    return nullptr;
  }
  int gate_[2];
  std::vector<pthread_t> threads_;
};

InterfacePtr openOrFail(const std::string& dir, const Options& o = fastOptions()) {
  fs::create_directories(dir);
  auto s = Open("test", dir, o);
  if (!s) childFails("open " + dir + ": " + s.error().Message());
  return *s;
}

void putOrFail(Interface& s, const std::string& key, const std::string& body = "") {
  auto res = putBody(s, key, 1, body);
  if (!res) childFails("put " + key + ": " + res.error().Message());
  if (!s.Get(key)) childFails(key + " not found");
}

// The bytes of this process's mappings of database files.
uint64_t databaseMaps() {
  std::ifstream in("/proc/self/maps");
  uint64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.ends_with("/db.bbolt")) continue;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) sum += to - from;
  }
  return sum;
}

void report(const std::string& line) { (void)!::write(3, line.data(), line.size()); }

// Takes what the address space under limit has left but leave bytes, in
// the storage's remapping, and gives it back a little later.
class RoomTaker {
 public:
  explicit RoomTaker(uint64_t limit) : limit_(limit) { held_.reserve(64); }
  ~RoomTaker() { GiveBack(); }
  void Take(size_t leave) {
    std::lock_guard<std::mutex> g(mu_);
    // Others map and unmap meanwhile: a few tries.
    for (int i = 0; i < 8; i++) {
      const uint64_t inUse = addressSpaceInUse();
      if (inUse + leave + (size_t{1} << 20) > limit_) break;
      const size_t size = limit_ - inUse - leave;
      void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) held_.emplace_back(p, size);
    }
    takenAt_ = std::chrono::steady_clock::now();
  }
  // Gives back what was taken at least after ago.
  void GiveBack(std::chrono::milliseconds after = 0ms) {
    std::lock_guard<std::mutex> g(mu_);
    if (std::chrono::steady_clock::now() - takenAt_ < after) return;
    for (auto [p, size] : held_) ::munmap(p, size);
    held_.clear();
  }

 private:
  const uint64_t limit_;
  std::mutex mu_;
  std::vector<std::pair<void*, size_t>> held_;
  std::chrono::steady_clock::time_point takenAt_;
};

// Runs the case BBOLT_AS_CASE in BBOLT_AS_DIR under a limit on the address
// space (RLIMIT_AS) of what the process maps now plus 512 MiB (1 GiB for
// "room" and "grow"): a process that fits with small maps. A failure goes
// to descriptor 3.
TEST(BBoltMap, ChildUnderAnAddressLimit) {
  const char* dirEnv = std::getenv("BBOLT_AS_DIR");
  const char* caseEnv = std::getenv("BBOLT_AS_CASE");
  if (dirEnv == nullptr || caseEnv == nullptr) {
    GTEST_SKIP() << "run by BBoltMap.DatabasesFitAnAddressLimit";
  }
  const std::string dir = dirEnv, which = caseEnv;
  const uint64_t inUse = addressSpaceInUse();
  if (inUse == 0) childFails("cannot read /proc/self/statm");
  rlimit lim{};
  const uint64_t want =
      inUse + (uint64_t(which == "grow" || which == "room" ? 1024 : 512) << 20);
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    // A limit on the test itself that leaves less room than the case.
    std::string msg = fmt::format("the address-space limit ({} MiB) is below the case's ({} MiB)",
                                  lim.rlim_max >> 20, want >> 20);
    (void)!::write(3, msg.data(), msg.size());
    std::_Exit(4);
  }
  lim.rlim_cur = lim.rlim_max = want;
  if (::setrlimit(RLIMIT_AS, &lim) != 0) childFails("setrlimit failed");

  if (which == "open") {
    // Far below the default map: the open still works.
    auto s = openOrFail(dir);
    putOrFail(*s, "a");
  } else if (which == "room") {
    // Several databases leave room for dozens of threads and a few hundred
    // MiB, and work on beside them.
    std::vector<InterfacePtr> dbs;
    for (int i = 0; i < 4; i++) {
      dbs.push_back(openOrFail(fmt::format("{}/db{}", dir, i)));
      putOrFail(*dbs.back(), "a");
    }
    IdleThreads threads;
    if (int rc = threads.Start(32)) childFails(fmt::format("thread: {}", std::strerror(rc)));
    const size_t heap = size_t{256} << 20;
    void* p = ::mmap(nullptr, heap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) childFails(fmt::format("256 MiB: {}", std::strerror(errno)));
    for (auto& s : dbs) putOrFail(*s, "b", std::string(100000, 'b'));
    ::munmap(p, heap);
  } else if (which == "grow") {
    // Two databases; one takes far more than its first map, in batches
    // and single puts, and gives every record back.
    auto first = openOrFail(dir + "/first");
    auto s = openOrFail(dir + "/second");
    putOrFail(*first, "a");
    constexpr int kRecords = 40000;  // about 320 MiB
    const std::string body(8000, 'g');
    auto* b = dynamic_cast<Batcher*>(s.get());
    for (int done = 0; done < kRecords; done += 1000) {
      auto batch = b->PutMany(false);
      for (int i = done; i < done + 1000; i++) {
        auto r = item(fmt::format("g{:05}", i), i);
        r->Name = body;
        if (batch.Records.Send(r)) childFails("send failed");
      }
      batch.Records.Close();
      auto res = batch.Result.Receive();
      if (!res.ok() || !res.item->IsNil()) {
        childFails(fmt::format("batch at {}: {}", done, res.ok() ? res.item->Message() : "none"));
      }
    }
    for (int i = 0; i < 200; i++) putOrFail(*s, fmt::format("p{:03}", i), body);
    putOrFail(*first, "b");
    auto q = query::New("test:");
    auto it = s->Query(q, true, true);
    if (!it) childFails("query: " + it.error().Message());
    int n = 0;
    while (auto r = (*it)->Next.Receive()) {
      auto* w = dynamic_cast<record::Wrapper*>(r.item->get());
      if (w == nullptr || w->Data.view().find(body) == std::string_view::npos) {
        childFails("wrong record " + (*r.item)->DatabaseKey());
      }
      n++;
    }
    if ((*it)->Err()) childFails("query: " + (*it)->Err().Message());
    if (n != kRecords + 200) childFails(fmt::format("{} records", n));
    // Opened again, the map takes the whole file, far more than a share.
    if (Error err = s->Shutdown()) childFails("shutdown: " + err.Message());
    s = openOrFail(dir + "/second");
    auto last = s->Get(fmt::format("g{:05}", kRecords - 1));
    if (!last) childFails("after reopening: " + last.error().Message());
    for (int i = 0; i < 200; i++) putOrFail(*s, fmt::format("q{:03}", i), body);
  } else if (which == "reserve") {
    // One database takes the room the limit leaves, less the reserve, and
    // the reserve still takes the threads a host starts.
    auto s = openOrFail(dir);
    const std::string body(1 << 20, 'r');
    int stored = 0;
    for (int refusals = 0, i = 0; refusals < 3 && i < 1024; i++) {
      auto res = putBody(*s, fmt::format("r{:04}", i), i, body);
      if (res) {
        stored++;
        refusals = 0;
      } else if (isNoRoom(res.error())) {
        refusals++;
      } else {
        childFails("put: " + res.error().Message());
      }
    }
    const int64_t left = int64_t(want) - int64_t(addressSpaceInUse());
    const std::string figures =
        fmt::format("{} records of 1 MiB, a map of {} MiB, {} MiB of the limit left", stored,
                    databaseMaps() >> 20, left >> 20);
    constexpr int64_t kSlack = int64_t{16} << 20;
    if (left < int64_t(kAddressReserve) - kSlack || left > int64_t(kAddressReserve) + kSlack) {
      childFails(figures);
    }
    IdleThreads threads;
    if (int rc = threads.Start(12)) childFails(fmt::format("thread: {}; {}", std::strerror(rc), figures));
    report(figures);
  } else if (which == "race-map" || which == "race-threads") {
    // Databases filled one after the other by a writer of 64 KiB records,
    // beside others that take room and give it back: a thread that maps
    // 100 MiB, or threads that start 24 at a time; and at every other
    // growth by 16 MiB or more, what is left but 8 MiB (less than the
    // growth adds) is taken between its trial and its remapping, and again
    // at the first attempt to map again, and given back 2 ms later. A
    // walker reads all the while. Acknowledged records go to descriptor 3
    // as "a <database> <key>" lines.
    const bool threadsStart = which == "race-threads";
    std::atomic<bool> stop{false};
    std::atomic<size_t> growths{0}, remaps{0}, takes{0};
    std::atomic<bool> takeAgain{false};
    RoomTaker taker(want);
    constexpr size_t kLeave = size_t{8} << 20;
    detail::SetMapSizeForTesting([&](size_t size, size_t from) {
      if (from == 0) {
        remaps++;
        if (takeAgain.exchange(false)) taker.Take(kLeave);
      } else if (growths++, size - from >= 2 * kLeave && takes++ % 2 == 0) {
        taker.Take(kLeave);
        takeAgain = true;
      }
      return size;
    });
    Options o = fastOptions();
    o.InitialMapSize = 1 << 20;
    std::mutex dbMu;
    InterfacePtr current;  // guarded by dbMu
    std::atomic<int> walks{0}, cutWalks{0}, threadFailures{0};
    std::vector<std::thread> others;
    others.emplace_back([&] {
      while (!stop) {
        taker.GiveBack(2ms);
        std::this_thread::sleep_for(500us);
      }
    });
    others.emplace_back([&] {
      const size_t size = size_t{100} << 20;
      while (!stop && !threadsStart) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::this_thread::sleep_for(1ms);
        if (p != MAP_FAILED) ::munmap(p, size);
        std::this_thread::sleep_for(1ms);
      }
    });
    others.emplace_back([&] {
      while (!stop && threadsStart) {
        std::vector<pthread_t> started;
        for (int i = 0; i < 24; i++) {
          pthread_t t;
          if (pthread_create(&t, nullptr, [](void*) -> void* {
                std::this_thread::sleep_for(1ms);
                return nullptr;
              }, nullptr) == 0) {
            started.push_back(t);
          } else {
            threadFailures++;
          }
        }
        for (pthread_t t : started) pthread_join(t, nullptr);
      }
    });
    std::mutex wrongMu;
    std::string wrong;
    others.emplace_back([&] {
      while (!stop) {
        InterfacePtr s;
        {
          std::lock_guard<std::mutex> g(dbMu);
          s = current;
        }
        if (!s) continue;
        auto q = query::New("test:");
        auto it = s->Query(q, true, true);
        if (!it) continue;  // no thread for it
        std::string last;
        while (auto r = (*it)->Next.Receive()) {
          std::string key = (*r.item)->DatabaseKey();
          if (key <= last) {
            std::lock_guard<std::mutex> g(wrongMu);
            wrong = "walk: " + key + " after " + last;
          }
          last = std::move(key);
        }
        walks++;
        Error err = (*it)->Err();
        if (isLostMap(err) || err.Message().starts_with("cannot start query") ||
            err.Message() == "database not open") {
          cutWalks++;
        } else if (err) {
          std::lock_guard<std::mutex> g(wrongMu);
          wrong = "walk: " + err.Message();
        }
      }
    });
    // Each database until it holds 64 MiB or refuses writes for 200 ms.
    const std::string body(64 << 10, 'w');
    int refused = 0, lost = 0, stored = 0, databases = 0;
    // Until 50 growths, within a bound for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto more = [&] { return growths < 50 && std::chrono::steady_clock::now() < deadline; };
    InterfacePtr s;
    while (more()) {
      if (s) {
        if (Error err = s->Shutdown()) childFails("shutdown: " + err.Message());
      }
      const std::string name = fmt::format("d{}", databases++);
      s = openOrFail(dir + "/" + name, o);
      {
        std::lock_guard<std::mutex> g(dbMu);
        current = s;
      }
      auto lastStored = std::chrono::steady_clock::now();
      for (int i = 0, n = 0;
           n < 1024 && more() && std::chrono::steady_clock::now() - lastStored < 200ms; i++) {
        const std::string key = fmt::format("a{:05}", i);
        auto res = putBody(*s, key, i, body);
        if (res) {
          stored++;
          n++;
          lastStored = std::chrono::steady_clock::now();
          report(fmt::format("a {} {}\n", name, key));
        } else if (isNoRoom(res.error())) {
          refused++;
        } else if (isLostMap(res.error())) {
          lost++;
        } else {
          childFails("put: " + res.error().Message());
        }
      }
    }
    stop = true;
    for (auto& t : others) t.join();
    taker.GiveBack();
    detail::SetMapSizeForTesting(nullptr);
    {
      std::lock_guard<std::mutex> g(wrongMu);
      if (!wrong.empty()) childFails(wrong);
    }
    // The room is back: answered again, in the database in use at the end.
    putOrFail(*s, "after");
    if (Error err = s->Shutdown()) childFails("shutdown: " + err.Message());
    report(fmt::format("databases {} growths {} remaps {} stored {} refused {} lost {} walks {} "
                       "cut {} threads-refused {} room-taken {}\n",
                       databases, growths.load(), remaps.load(), stored, refused, lost,
                       walks.load(), cutWalks.load(), threadFailures.load(), (takes + 1) / 2));
  } else {
    childFails("unknown case " + which);
  }
  std::_Exit(0);
}

// Under a limit on the address space, the maps start small (the default
// one is far beyond the limit, and halving it only until it fits gave the
// first database half of what was left and the next half of the rest) and
// grow with the data.
TEST(BBoltMap, DatabasesFitAnAddressLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  for (const char* which : {"open", "room", "grow", "reserve"}) {
    SCOPED_TRACE(which);
    // Written per record.
    TempDir dir(inMemory());
    auto [status, text] = runChild("BBoltMap.ChildUnderAnAddressLimit",
                                   {"BBOLT_AS_DIR=" + dir.path(), std::string("BBOLT_AS_CASE=") + which});
    ASSERT_TRUE(WIFEXITED(status)) << status << " " << text;
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    if (!text.empty()) std::printf("%s: %s\n", which, text.c_str());
  }
}

// Under a limit, growths of the map race with others that take and give
// back room (so that the remapping after a trial fails now and then): no
// process dies, writes are refused with clear errors, every acknowledged
// record is in the file afterwards, and writes are answered again once the
// room is back.
TEST(BBoltMap, GrowthsBesideOthersTakingTheRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  constexpr int kChildren = 4;
  size_t growths = 0, lost = 0, records = 0;
  for (int c = 0; c < kChildren; c++) {
    SCOPED_TRACE(c);
    TempDir dir(inMemory());
    // On a loaded machine glibc gives contending threads more malloc arenas
    // (64 MiB of address space each, never given back), which would take
    // the room the case is about; a few are enough.
    auto [status, text] =
        runChild("BBoltMap.ChildUnderAnAddressLimit",
                 {"BBOLT_AS_DIR=" + dir.path(),
                  std::string("BBOLT_AS_CASE=") + (c % 2 ? "race-threads" : "race-map"),
                  "MALLOC_ARENA_MAX=4"});
    std::map<std::string, std::vector<std::string>> acked;
    std::string summary;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      char db[16], key[64];
      if (std::sscanf(line.c_str(), "a %15s %63s", db, key) == 2) {
        acked[db].push_back(key);
      } else {
        summary = line;
      }
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: status " << status << "; " << summary;
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << summary;
    size_t g = 0, l = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "databases %*d growths %zu remaps %*u stored %*d "
                                           "refused %*d lost %zu",
                          &g, &l),
              2)
        << summary;
    growths += g;
    lost += l;
    std::printf("child %d: %s\n", c, summary.c_str());
    // Read by a process that never had the files open.
    const std::string body(64 << 10, 'w');
    for (const auto& [db, keys] : acked) {
      auto s = Open("test", dir.path() + "/" + db, fastOptions());
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      for (const std::string& key : keys) {
        auto got = (*s)->Get(key);
        ASSERT_TRUE(got.has_value()) << db << " " << key << ": " << got.error().Message();
        ASSERT_NE(dynamic_cast<record::Wrapper&>(**got).Data.view().find(body), std::string::npos);
      }
      records += keys.size();
      EXPECT_TRUE((*s)->Shutdown().IsNil());
    }
  }
  std::printf("%d children: %zu growths, %zu records acknowledged, %zu writes answered without a "
              "map\n",
              kChildren, growths, records, lost);
  EXPECT_GE(growths, 200u);
  EXPECT_GT(lost, 0u);
}

}  // namespace
}  // namespace foundation::database::storage::bbolt
