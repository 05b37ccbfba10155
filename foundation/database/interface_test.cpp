#include "foundation/database/interface.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/database/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace foundation::database {
namespace {

using namespace std::chrono_literals;
using testutil::DatabaseTest;
using testutil::item;
using testutil::Item;
using testutil::MemStorage;
namespace cc = concurrency;

// Wall clock of record metadata, in Unix seconds.
std::atomic<int64_t> fakeNow{1'700'000'000};
int64_t nowForTest() { return fakeNow.load(); }

// Steady clock of the read cache.
struct FakeClock {
  std::atomic<cache::arc::TimePoint::rep> ticks{0};
  cache::arc::Clock Get() {
    return [this] { return cache::arc::TimePoint(cache::arc::TimePoint::duration(ticks.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ticks += cache::arc::TimePoint::duration(d).count(); }
};

QueryPtr q(std::string_view prefix) { return std::make_shared<query::Query>(query::New(prefix)); }

std::shared_ptr<Item> secretJewel(const std::string& key) {
  auto r = item(key);
  r->GetMeta()->MakeSecret();
  r->GetMeta()->MakeCrownJewel();
  return r;
}

Options all() {
  Options o;
  o.Local = true;
  o.Internal = true;
  return o;
}

struct RaceCase;

class InterfaceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (inMemory_ && std::filesystem::exists("/dev/shm")) {
      std::filesystem::remove_all(dir_);
      std::string tmpl = "/dev/shm/db-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      root_ = utils::NewDirStructure(dir_, 0755);
    }
    init();
    reg("test", "bbolt");
    reg("other", "bbolt");
    reg("mem", kStorageTypeInjected);
  }
  void TearDown() override {
    Interface::SetPutManyIdleTimeoutForTesting(1s);
    DatabaseTest::TearDown();
  }

  // The keys stored under prefix, seen by an interface without caches.
  std::vector<std::string> stored(std::string_view prefix) {
    auto it = NewInterface(all())->Query(q(prefix));
    EXPECT_TRUE(it.has_value()) << it.error().Message();
    std::vector<std::string> keys;
    if (!it) return keys;
    while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->Key());
    EXPECT_TRUE((*it)->Err().IsNil()) << (*it)->Err().Message();
    return keys;
  }
  int64_t storedN(const std::string& key) {
    auto r = NewInterface(all())->Get(key);
    if (!r) return -1;
    Item it;
    EXPECT_TRUE(record::Unwrap(**r, it).IsNil());
    return it.N;
  }
  std::shared_ptr<record::Meta> storedMeta(const std::string& key) {
    auto r = NewInterface(all())->Get(key);
    EXPECT_TRUE(r.has_value()) << key;
    return r ? (*r)->GetMeta() : nullptr;
  }
  void raceRounds(const RaceCase& c);

  // The database files in memory, where there is room for them: many rounds
  // of writes then take little time.
  bool inMemory_ = false;
};

TEST_F(InterfaceTest, SecretCrownJewelNeedsBothPermissions) {
  ASSERT_TRUE(NewInterface(all())->Put(secretJewel("test:cj")).IsNil());
  struct {
    bool local, internal, ok;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (auto c : cases) {
    for (int cacheSize : {0, 8}) {
      Options o;
      o.Local = c.local;
      o.Internal = c.internal;
      o.CacheSize = cacheSize;
      auto db = NewInterface(o);
      // The second read of a cached interface is a cache hit.
      for (int round = 0; round < 2; ++round) {
        auto got = db->Get("test:cj");
        EXPECT_EQ(got.has_value(), c.ok) << c.local << c.internal << cacheSize << round;
        if (!c.ok) {
          EXPECT_EQ(got.error(), ErrPermissionDenied());
        }
      }
    }
  }
}

TEST_F(InterfaceTest, PermissionCheckedOnCacheHit) {
  Options o;
  o.Local = true;
  o.CacheSize = 8;
  auto db = NewInterface(o);
  auto r = item("test:a", 1);
  ASSERT_TRUE(db->Put(r).IsNil());
  ASSERT_TRUE(db->Get("test:a").has_value());
  // Only the cached object turns secret; the stored one would still pass.
  r->Lock();
  r->GetMeta()->MakeSecret();
  r->Unlock();
  EXPECT_EQ(db->Get("test:a").error(), ErrPermissionDenied());
  EXPECT_FALSE(storedMeta("test:a")->IsSecret());
}

TEST_F(InterfaceTest, PutOverHiddenRecordRefused) {
  auto secret = item("test:s", 1);
  secret->GetMeta()->MakeSecret();
  ASSERT_TRUE(NewInterface(all())->Put(secret).IsNil());
  for (int cacheSize : {0, 8}) {
    Options o;
    o.Local = true;
    o.CacheSize = cacheSize;
    auto db = NewInterface(o);
    EXPECT_EQ(db->Put(item("test:s", 2)), ErrPermissionDenied());
    EXPECT_EQ(db->PutNew(item("test:s", 2)), ErrPermissionDenied());
    EXPECT_EQ(db->Delete("test:s"), ErrPermissionDenied());
    EXPECT_TRUE(db->Put(item("test:new" + std::to_string(cacheSize), 3)).IsNil());
  }
  EXPECT_EQ(storedN("test:s"), 1);
  EXPECT_EQ(storedN("test:new0"), 3);
}

TEST_F(InterfaceTest, ErrorsOfReadsAndWrites) {
  auto db = NewInterface();
  EXPECT_EQ(db->Get("test:missing").error(), ErrNotFound());
  EXPECT_EQ(db->Exists("test:missing"), false);
  EXPECT_EQ(db->Delete("test:missing"), ErrNotFound());
  EXPECT_EQ(db->Get("nodb:x").error().Message(),
            "could not start database nodb: database \"nodb\" not registered");
  EXPECT_EQ(db->Put(item("nodb:x")).Message(),
            "could not start database nodb: database \"nodb\" not registered");

  auto mem = std::make_shared<MemStorage>();
  mem->readOnly = true;
  ASSERT_TRUE(InjectDatabase("mem", mem).has_value());
  auto full = NewInterface(all());
  EXPECT_EQ(db->Put(item("mem:a")), ErrReadOnly());
  EXPECT_EQ(full->Put(item("mem:a")), ErrReadOnly());
  EXPECT_EQ(full->PutNew(item("mem:a")), ErrReadOnly());
  EXPECT_EQ(full->Delete("mem:a"), ErrReadOnly());
  EXPECT_EQ(full->Purge(Context::Background(), q("mem:")).second, ErrReadOnly());
  EXPECT_EQ(full->PutMany("mem")(item("mem:a")), ErrReadOnly());
  EXPECT_EQ(full->PutMany("mem")(nullptr), ErrReadOnly());

  auto bad = std::make_shared<query::Query>(query::New("test:").Where(query::Where("N", 18, 1)));
  EXPECT_FALSE(db->Query(bad).has_value());
  EXPECT_FALSE(db->Subscribe(bad).has_value());
}

TEST_F(InterfaceTest, GetPutExistsAndPutNew) {
  record::SetNowForTesting(&nowForTest);
  Options o = all();
  o.CacheSize = 4;
  auto db = NewInterface(o);
  auto r = item("test:a", 7);
  r->GetMeta()->Created = 5;
  ASSERT_TRUE(db->Put(r).IsNil());
  EXPECT_EQ(storedMeta("test:a")->Created, 5);
  EXPECT_EQ(db->Exists("test:a"), true);
  auto got = db->Get("test:a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), r.get());  // the cached object itself

  fakeNow += 100;
  ASSERT_TRUE(db->PutNew(r).IsNil());
  auto m = storedMeta("test:a");
  EXPECT_EQ(m->Created, fakeNow.load());
  EXPECT_EQ(m->Modified, fakeNow.load());
}

// A file-size limit for the process while it lives: writes past it fail
// with "File too large" instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

// A hook that refuses records whose N is 13.
class RefuseThirteen : public HookBase {
 public:
  bool UsesPrePut() override { return true; }
  Result<RecordPtr> PrePut(RecordPtr r) override {
    if (static_cast<Item&>(*r).N == 13) return errors::Unexpected(errors::New("thirteen"));
    return r;
  }
};

// A write that fails is never answered by the read cache: the next Get reads
// the storage and gets what it holds. The storage's own failure (the file
// may not grow) and a refusing hook; through Put and through MakeSecret.
TEST_F(InterfaceTest, AFailedWriteIsNotAnsweredFromTheReadCache) {
  Options o = all();
  o.CacheSize = 16;
  auto db = NewInterface(o);
  // N of the record Get answers: the cached object, or one read anew.
  auto n = [&](const std::string& key) -> int64_t {
    auto r = db->Get(key);
    if (!r) return -1;
    if (auto* cached = dynamic_cast<Item*>(r->get())) return cached->N;
    Item it;
    EXPECT_TRUE(record::Unwrap(**r, it).IsNil());
    return it.N;
  };
  ASSERT_TRUE(db->Put(item("test:a", 1)).IsNil());
  ASSERT_TRUE(db->Put(item("test:b", 1)).IsNil());
  ASSERT_EQ(n("test:a"), 1);
  {
    // Past the two meta pages nothing may be written: every commit fails.
    FileSizeLimit limit(2 * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)));
    ASSERT_TRUE(limit.ok());
    Error err = db->Put(item("test:a", 2));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("File too large"), std::string::npos) << err.Message();
    EXPECT_EQ(n("test:a"), 1);
    EXPECT_EQ(storedN("test:a"), 1);

    ASSERT_TRUE(db->MakeSecret("test:b"));
    auto b = NewInterface(o)->Get("test:b");
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE((*b)->GetMeta()->IsSecret());
    auto again = db->Get("test:b");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE((*again)->GetMeta()->IsSecret());
  }
  // Writing resumes once the file may grow.
  ASSERT_TRUE(db->Put(item("test:a", 3)).IsNil());
  EXPECT_EQ(n("test:a"), 3);
  EXPECT_EQ(storedN("test:a"), 3);

  auto hook = RegisterHook(q("test:"), std::make_shared<RefuseThirteen>());
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(db->Put(item("test:a", 13)).Message(), "thirteen");
  EXPECT_EQ(n("test:a"), 3);
  EXPECT_TRUE((*hook)->Cancel().IsNil());
}

TEST_F(InterfaceTest, AbsoluteExpiryWinsOverRelative) {
  record::SetNowForTesting(&nowForTest);
  int64_t now = fakeNow.load();
  struct {
    int64_t abs, rel;
    int64_t wantExpires, wantDeleted;
  } cases[] = {
      {now + 1000, 10, now + 1000, 0},
      {0, 10, 0, -10},  // pending until the next write
      {0, 0, 0, 0},
  };
  int i = 0;
  for (auto c : cases) {
    Options o = all();
    o.AlwaysSetAbsoluteExpiry = c.abs;
    o.AlwaysSetRelativateExpiry = c.rel;
    o.AlwaysMakeSecret = true;
    auto db = NewInterface(o);
    std::string key = "test:e" + std::to_string(i++);
    auto r = item(key);
    ASSERT_TRUE(db->Put(r).IsNil());
    auto m = storedMeta(key);
    EXPECT_EQ(m->Expires, c.wantExpires) << key;
    EXPECT_EQ(m->Deleted, c.wantDeleted) << key;
    EXPECT_TRUE(m->IsSecret());
    EXPECT_FALSE(m->IsCrownJewel());
    if (c.rel > 0 && c.abs == 0) {
      ASSERT_TRUE(db->Put(r).IsNil());
      EXPECT_EQ(storedMeta(key)->Expires, now + c.rel);
    }
  }
}

// An expiry option never undoes a deletion, whether the deletion comes as
// a record marked deleted or through Delete.
TEST_F(InterfaceTest, ExpiryOptionsKeepDeletions) {
  record::SetNowForTesting(&nowForTest);
  const int64_t now = fakeNow.load();
  struct {
    int64_t abs, rel;
  } cases[] = {{now + 1000, 0}, {0, 10}, {now + 1000, 10}};
  int i = 0;
  for (auto c : cases) {
    Options o = all();
    o.AlwaysSetAbsoluteExpiry = c.abs;
    o.AlwaysSetRelativateExpiry = c.rel;
    auto db = NewInterface(o);
    std::string marked = "test:del" + std::to_string(i);
    std::string deleted = "test:gone" + std::to_string(i++);
    ASSERT_TRUE(db->Put(item(marked)).IsNil());
    ASSERT_TRUE(db->Put(item(deleted)).IsNil());

    auto r = item(marked);
    r->GetMeta()->Delete();
    ASSERT_TRUE(db->Put(r).IsNil());
    EXPECT_TRUE(r->GetMeta()->IsDeleted()) << marked;
    EXPECT_EQ(db->Get(marked).error(), ErrNotFound()) << marked;
    EXPECT_EQ(storedN(marked), -1) << marked;

    ASSERT_TRUE(db->Delete(deleted).IsNil());
    EXPECT_EQ(db->Get(deleted).error(), ErrNotFound()) << deleted;
    EXPECT_EQ(storedN(deleted), -1) << deleted;
  }
}

TEST_F(InterfaceTest, ReadCacheFollowsRecordExpiry) {
  record::SetNowForTesting(&nowForTest);
  FakeClock clock;
  Options o = all();
  o.CacheSize = 8;
  auto db = NewInterface(o, clock.Get());
  auto expiring = item("test:exp");
  expiring->GetMeta()->SetAbsoluteExpiry(fakeNow.load() + 10);
  ASSERT_TRUE(db->Put(expiring).IsNil());
  ASSERT_TRUE(db->Put(item("test:keep")).IsNil());
  // Gone from the storage; only the cache can answer now.
  auto plain = NewInterface(all());
  ASSERT_TRUE(plain->Delete("test:exp").IsNil());
  ASSERT_TRUE(plain->Delete("test:keep").IsNil());

  clock.Advance(9s);
  EXPECT_TRUE(db->Get("test:exp").has_value());
  clock.Advance(2s);
  EXPECT_EQ(db->Get("test:exp").error(), ErrNotFound());
  clock.Advance(24h);
  EXPECT_TRUE(db->Get("test:keep").has_value());
}

TEST_F(InterfaceTest, ReadAfterDeleteNeverReturnsTheRecord) {
  for (bool delayed : {false, true}) {
    Options o = all();
    o.CacheSize = 8;
    if (delayed) o.DelayCachedWrites = "test";
    auto db = NewInterface(o);
    std::string key = delayed ? "test:d1" : "test:d0";
    ASSERT_TRUE(db->Put(item(key, 1)).IsNil());
    ASSERT_TRUE(db->Get(key).has_value());  // cached
    ASSERT_TRUE(db->Delete(key).IsNil()) << delayed;
    EXPECT_EQ(db->Get(key).error(), ErrNotFound()) << delayed;
    EXPECT_EQ(db->Exists(key), false);
    db->FlushCache();  // nothing waiting may bring it back
    EXPECT_EQ(storedN(key), -1) << delayed;
    EXPECT_EQ(db->Get(key).error(), ErrNotFound()) << delayed;
  }
}

TEST_F(InterfaceTest, WritesToOtherDatabasesAreNotDelayed) {
  Options o = all();
  o.CacheSize = 8;
  o.DelayCachedWrites = "test";
  auto db = NewInterface(o);
  ASSERT_TRUE(db->Put(item("test:a", 1)).IsNil());
  ASSERT_TRUE(db->Put(item("other:a", 1)).IsNil());
  EXPECT_EQ(stored("test:"), std::vector<std::string>{});
  EXPECT_EQ(stored("other:"), std::vector<std::string>{"other:a"});
  // Read back from the cache although the storage has nothing yet.
  EXPECT_TRUE(db->Get("test:a").has_value());
  db->FlushCache();
  EXPECT_EQ(stored("test:"), std::vector<std::string>{"test:a"});
}

TEST_F(InterfaceTest, EvictionWritesWaitingRecordsUpdatesDoNot) {
  record::SetNowForTesting(&nowForTest);
  FakeClock clock;
  Options o = all();
  o.CacheSize = 2;
  o.DelayCachedWrites = "test";
  auto db = NewInterface(o, clock.Get());

  // Updated in place: still waiting, with the latest value.
  auto a = item("test:a", 1);
  ASSERT_TRUE(db->Put(a).IsNil());
  a->N = 2;
  ASSERT_TRUE(db->Put(a).IsNil());
  ASSERT_TRUE(db->Put(item("test:a", 3)).IsNil());
  EXPECT_EQ(stored("test:"), std::vector<std::string>{});

  // Capacity: a third key pushes the oldest out, and it is written.
  ASSERT_TRUE(db->Put(item("test:b", 1)).IsNil());
  ASSERT_TRUE(db->Put(item("test:c", 1)).IsNil());
  auto keys = stored("test:");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(storedN(keys[0]), keys[0] == "test:a" ? 3 : 1);

  // Expired hit: the waiting record goes out when the cache finds it stale.
  db->FlushCache();
  auto e = item("test:e", 9);
  e->GetMeta()->SetAbsoluteExpiry(record::Now() + 5);
  ASSERT_TRUE(db->Put(e).IsNil());
  EXPECT_EQ(storedN("test:e"), -1);
  clock.Advance(6s);
  (void)db->Get("test:e");
  EXPECT_EQ(storedN("test:e"), 9);  // the record's own clock has not moved
}

TEST_F(InterfaceTest, DeletedPutWritesWaitingRecordFirst) {
  Options o = all();
  o.CacheSize = 8;
  o.DelayCachedWrites = "test";
  auto db = NewInterface(o);
  auto sub = NewInterface(all())->Subscribe(q("test:"));
  ASSERT_TRUE(sub.has_value());
  auto a = item("test:a", 1);
  ASSERT_TRUE(db->Put(a).IsNil());
  auto gone = item("test:a", 1);
  gone->GetMeta()->Delete();
  ASSERT_TRUE(db->Put(gone).IsNil());
  // The waiting write, then the deletion, both through the controller.
  auto first = (*sub)->Feed.ReceiveFor(5s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.item->get(), a.get());
  auto second = (*sub)->Feed.ReceiveFor(5s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.item->get(), gone.get());
  EXPECT_EQ(storedN("test:a"), -1);
  EXPECT_EQ(db->Get("test:a").error(), ErrNotFound());
  EXPECT_TRUE((*sub)->Cancel().IsNil());
}

// Runs the delayed writer on a thread of its own with hand-over tick
// channels: a tick's send returns once the writer took it, and the next
// one once the flush of the previous one is over.
struct Writer {
  DelayedWriterTicks ticks{cc::Channel<cc::TimePoint>(0), cc::Channel<cc::TimePoint>(0)};
  cc::CancelableContext ctx = cc::WithCancel(Context::Background());
  std::thread t;
  Error result;

  explicit Writer(const InterfacePtr& db) {
    t = std::thread([this, db] { result = db->DelayedCacheWriter(ctx.ctx, ticks); });
  }
  void tick(const cc::Channel<cc::TimePoint>& c) {
    ASSERT_TRUE(c.SendFor(10s, cc::TimePoint{}).IsNil());
    ASSERT_TRUE(c.SendFor(10s, cc::TimePoint{}).IsNil());
  }
  Error stop() {
    ctx.cancel();
    t.join();
    return result;
  }
};

TEST_F(InterfaceTest, DelayedWritesFlushAtThreshold) {
  Options o = all();
  o.CacheSize = 256;
  o.DelayCachedWrites = "test";
  auto db = NewInterface(o);
  Writer w(db);
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(db->Put(item(fmt::format("test:{:03}", i), i)).IsNil());
  w.tick(w.ticks.Threshold);
  EXPECT_EQ(stored("test:").size(), 0u);
  EXPECT_TRUE(db->Get("test:000").has_value());  // from the cache

  ASSERT_TRUE(db->Put(item("test:063", 63)).IsNil());
  w.tick(w.ticks.Threshold);
  EXPECT_EQ(stored("test:").size(), 64u);
  EXPECT_EQ(storedN("test:042"), 42);

  ASSERT_TRUE(db->Put(item("test:100", 100)).IsNil());
  w.tick(w.ticks.Threshold);
  EXPECT_EQ(storedN("test:100"), -1);
  w.tick(w.ticks.Forced);
  EXPECT_EQ(storedN("test:100"), 100);

  ASSERT_TRUE(db->Put(item("test:101", 101)).IsNil());
  EXPECT_TRUE(w.stop().IsNil());
  EXPECT_EQ(storedN("test:101"), 101);  // the final flush
}

TEST_F(InterfaceTest, DelayedWriterRefusals) {
  Options cacheOnly = all();
  cacheOnly.CacheSize = 8;
  Options noCache = all();
  noCache.DelayCachedWrites = "test";
  for (const Options& o : {Options{}, cacheOnly, noCache}) {
    EXPECT_EQ(NewInterface(o)->DelayedCacheWriter(Context::Background()).Message(),
              "delayed cache writer is not applicable to this database interface");
  }
  Options local;
  local.Local = true;
  local.CacheSize = 8;
  local.DelayCachedWrites = "test";
  EXPECT_EQ(NewInterface(local)->DelayedCacheWriter(Context::Background()), ErrPermissionDenied());
  ASSERT_TRUE(InjectDatabase("mem", std::make_shared<MemStorage>()).has_value());
  Options mem = all();
  mem.CacheSize = 8;
  mem.DelayCachedWrites = "mem";
  EXPECT_EQ(NewInterface(mem)->DelayedCacheWriter(Context::Background()), ErrNotImplemented());
}

// A storage whose batches wait at a gate after their first record, and then store
// everything or fail as a whole.
struct GatedStorage : MemStorage, storage::Batcher {
  std::promise<void> entered;  // a batch reached the gate
  std::shared_future<void> entry = entered.get_future().share();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Error fail;  // set before the batch starts
  std::mutex threadsMu;
  std::vector<std::thread> threads;  // guarded by threadsMu

  ~GatedStorage() override {
    for (auto& t : threads) t.join();
  }
  storage::Batch PutMany(bool) override {
    storage::Batch b{cc::Channel<RecordPtr>(0), cc::Channel<Error>(1)};
    std::lock_guard<std::mutex> g(threadsMu);
    threads.emplace_back([this, b] {
      std::vector<RecordPtr> got;
      auto first = b.Records.Receive();
      if (!first.ok()) {  // an empty batch, such as the writer's first check
        b.Result.TrySend(Error{});
        return;
      }
      got.push_back(*first.item);
      try {
        entered.set_value();
      } catch (const std::future_error&) {
      }
      opened.wait();
      while (auto r = b.Records.Receive()) got.push_back(*r.item);
      if (!fail) {
        for (auto& r : got) (void)Put(r);
      }
      b.Result.TrySend(fail);
    });
    return b;
  }
};

// An interface of cacheSize whose writes to "mem", the gated storage, are
// delayed.
InterfacePtr delayedOver(const std::shared_ptr<GatedStorage>& mem, int cacheSize) {
  EXPECT_TRUE(InjectDatabase("mem", mem).has_value());
  Options o = all();
  o.CacheSize = cacheSize;
  o.DelayCachedWrites = "mem";
  return NewInterface(o);
}

// N of a record: a cached object's, or one read anew; -1 for an error.
int64_t nOf(const Result<RecordPtr>& r) {
  if (!r) return -1;
  if (auto* it = dynamic_cast<Item*>(r->get())) return it->N;
  Item it;
  EXPECT_TRUE(record::Unwrap(**r, it).IsNil());
  return it.N;
}

// While a flush writes, look-ups (read cache hits and misses) and delayed
// writes go on; they find the records being written. Unchecked, they wait
// for the storage.
TEST_F(InterfaceTest, LookUpsAndWritesDoNotWaitForAFlush) {
  auto mem = std::make_shared<GatedStorage>();
  auto db = delayedOver(mem, 8);
  ASSERT_TRUE(db->Put(item("mem:a", 1)).IsNil());
  ASSERT_TRUE(db->Put(item("mem:b", 2)).IsNil());
  std::thread flusher([&] { db->FlushCache(); });
  ASSERT_EQ(mem->entry.wait_for(10s), std::future_status::ready);

  auto lookUps = std::async(std::launch::async, [&] {
    std::vector<int64_t> got;
    got.push_back(nOf(db->Get("mem:a")));  // a hit
    db->ClearCache();
    got.push_back(nOf(db->Get("mem:a")));  // misses: the records being written
    got.push_back(nOf(db->Get("mem:b")));
    got.push_back(db->Put(item("mem:c", 3)) ? -1 : 0);
    got.push_back(nOf(db->Get("mem:c")));
    return got;
  });
  const bool done = lookUps.wait_for(10s) == std::future_status::ready;
  mem->gate.set_value();
  flusher.join();
  EXPECT_TRUE(done) << "look-ups waited for the flush";
  EXPECT_EQ(lookUps.get(), (std::vector<int64_t>{1, 1, 2, 0, 3}));
  EXPECT_EQ(nOf(mem->Get("a")), 1);
  EXPECT_EQ(nOf(mem->Get("b")), 2);
  EXPECT_EQ(nOf(mem->Get("c")), -1);  // still waiting
  EXPECT_EQ(nOf(db->Get("mem:c")), 3);
  db->FlushCache();
  EXPECT_EQ(nOf(mem->Get("c")), 3);
}

// A flush whose write failed leaves nothing in the read cache that the
// storage does not hold; writing resumes with the next flush.
TEST_F(InterfaceTest, AFailedFlushIsNotAnsweredFromTheReadCache) {
  auto mem = std::make_shared<GatedStorage>();
  auto db = delayedOver(mem, 8);
  mem->gate.set_value();
  ASSERT_TRUE(mem->Put(item("mem:a", 1)).has_value());
  ASSERT_TRUE(db->Put(item("mem:a", 2)).IsNil());
  ASSERT_TRUE(db->Put(item("mem:b", 5)).IsNil());
  ASSERT_EQ(nOf(db->Get("mem:a")), 2);
  mem->fail = errors::New("no space left on device");
  db->FlushCache();
  EXPECT_EQ(nOf(db->Get("mem:a")), 1);
  EXPECT_EQ(db->Get("mem:b").error(), ErrNotFound());

  mem->fail = Error{};
  ASSERT_TRUE(db->Put(item("mem:a", 3)).IsNil());
  db->FlushCache();
  EXPECT_EQ(nOf(mem->Get("a")), 3);
  EXPECT_EQ(nOf(db->Get("mem:a")), 3);
}

// With a delayed writer running, a waiting record the read cache drops is
// left to the writer (the evicting call writes nothing) and still answered;
// a deletion of a key whose write is under way lands after that write.
TEST_F(InterfaceTest, EvictionsLeaveWaitingRecordsToTheDelayedWriter) {
  auto mem = std::make_shared<GatedStorage>();
  auto db = delayedOver(mem, 2);
  Writer w(db);
  w.tick(w.ticks.Forced);  // the writer runs
  for (const char* k : {"mem:a", "mem:b", "mem:c"}) ASSERT_TRUE(db->Put(item(k, 7)).IsNil());
  // The eviction asked the writer for a flush, which now waits at the gate.
  ASSERT_EQ(mem->entry.wait_for(10s), std::future_status::ready);
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(nOf(mem->Get(k)), -1) << k;
  for (const char* k : {"mem:a", "mem:b", "mem:c"}) EXPECT_EQ(nOf(db->Get(k)), 7) << k;

  auto deletion = std::async(std::launch::async, [&] { return db->Delete("mem:a"); });
  mem->gate.set_value();
  EXPECT_TRUE(deletion.get().IsNil());
  EXPECT_TRUE(w.stop().IsNil());
  EXPECT_EQ(NewInterface(all())->Get("mem:a").error(), ErrNotFound());
  EXPECT_EQ(db->Get("mem:a").error(), ErrNotFound());
  for (const char* k : {"b", "c"}) EXPECT_EQ(nOf(mem->Get(k)), 7) << k;
}

// With a delayed writer running, deletions of the delayed database wait for
// no flush: they are handed to the writer like writes and answered as gone
// at once, a waiting write of the key never lands, and one under way lands
// before them.
TEST_F(InterfaceTest, DeletionsWaitForNoFlushWhileAWriterRuns) {
  auto mem = std::make_shared<GatedStorage>();
  auto db = delayedOver(mem, 8);
  Writer w(db);
  w.tick(w.ticks.Forced);  // the writer runs
  for (const char* k : {"mem:a", "mem:b"}) ASSERT_TRUE(db->Put(item(k, 7)).IsNil());
  std::thread flusher([&] { db->FlushCache(); });
  ASSERT_EQ(mem->entry.wait_for(10s), std::future_status::ready);  // a and b under way

  ASSERT_TRUE(db->Put(item("mem:c", 3)).IsNil());  // waiting
  auto deletions = std::async(std::launch::async, [&] {
    std::vector<int64_t> got;
    got.push_back(db->Delete("mem:a") ? -1 : 0);
    auto gone = item("mem:b", 7);
    gone->GetMeta()->Delete();
    got.push_back(db->Put(gone) ? -1 : 0);
    got.push_back(db->Delete("mem:c") ? -1 : 0);
    for (const char* k : {"mem:a", "mem:b", "mem:c"}) {
      got.push_back(db->Get(k).has_value() ? 1 : 0);
      got.push_back(db->Exists(k).value_or(true) ? 1 : 0);
    }
    return got;
  });
  const bool done = deletions.wait_for(10s) == std::future_status::ready;
  mem->gate.set_value();
  flusher.join();
  EXPECT_TRUE(done) << "deletions waited for the flush";
  EXPECT_EQ(deletions.get(), (std::vector<int64_t>(9, 0)));
  EXPECT_TRUE(w.stop().IsNil());
  auto fresh = NewInterface(all());
  for (const char* k : {"mem:a", "mem:b", "mem:c"}) {
    EXPECT_EQ(fresh->Get(k).error(), ErrNotFound()) << k;
    EXPECT_EQ(db->Get(k).error(), ErrNotFound()) << k;
  }
}

// While a flush is under way and the writer runs, writes wait in the cache
// without waiting themselves, up to kFarBehind full caches; the write past
// that waits for the flush, so that the memory a slow storage costs stays
// bounded. Nothing is lost either way.
TEST_F(InterfaceTest, WritesWaitForAFlushOnlyFarBehindIt) {
  auto mem = std::make_shared<GatedStorage>();
  auto db = delayedOver(mem, 1);
  Writer w(db);
  w.tick(w.ticks.Forced);  // the writer runs
  ASSERT_TRUE(db->Put(item("mem:first", 1)).IsNil());
  std::thread flusher([&] { db->FlushCache(); });
  ASSERT_EQ(mem->entry.wait_for(10s), std::future_status::ready);  // held under way

  const int bound = static_cast<int>(Interface::kFarBehind) * 2;  // full: twice the cache size
  auto within = std::async(std::launch::async, [&] {
    for (int i = 0; i < bound - 1; ++i) {
      if (db->Put(item("mem:k" + std::to_string(i), i))) return false;
    }
    return true;
  });
  const bool quick = within.wait_for(10s) == std::future_status::ready;
  auto past = std::async(std::launch::async, [&] { return db->Put(item("mem:past", 9)); });
  const bool waited = past.wait_for(100ms) == std::future_status::timeout;
  mem->gate.set_value();
  flusher.join();
  EXPECT_TRUE(quick) << "writes within the bound waited for the flush";
  EXPECT_TRUE(within.get());
  EXPECT_TRUE(waited) << "a write past the bound did not wait";
  EXPECT_TRUE(past.get().IsNil());
  EXPECT_TRUE(w.stop().IsNil());
  EXPECT_EQ(nOf(mem->Get("first")), 1);
  EXPECT_EQ(nOf(mem->Get("past")), 9);
  for (int i = 0; i < bound - 1; ++i) EXPECT_EQ(nOf(mem->Get("k" + std::to_string(i))), i) << i;
}

// A clear and a purge of the storage that fall between a read's storage
// fetch and its cache insert must not leave the purged record cached.
TEST_F(InterfaceTest, ClearDuringReadLeavesNothingStale) {
  struct ClearingStorage : MemStorage {
    std::function<void()> afterGet;
    Result<RecordPtr> Get(std::string_view key) override {
      auto r = MemStorage::Get(key);
      if (afterGet) std::exchange(afterGet, nullptr)();
      return r;
    }
  };
  auto mem = std::make_shared<ClearingStorage>();
  ASSERT_TRUE(InjectDatabase("mem", mem).has_value());
  Options o = all();
  o.CacheSize = 8;
  auto db = NewInterface(o);
  ASSERT_TRUE(db->Put(item("mem:a", 1)).IsNil());
  db->ClearCache();
  mem->afterGet = [&] {
    db->ClearCache();
    ASSERT_TRUE(mem->Delete("a").IsNil());
  };
  EXPECT_TRUE(db->Get("mem:a").has_value());  // read before the purge
  EXPECT_FALSE(db->Get("mem:a").has_value());
}

TEST_F(InterfaceTest, PutManyBatches) {
  auto db = NewInterface(all());
  auto put = db->PutMany("test");
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(put(item(fmt::format("test:{:03}", i), i)).IsNil());
  EXPECT_EQ(put(item("other:x")).Message(), "record out of database scope");
  EXPECT_TRUE(put(nullptr).IsNil());
  EXPECT_EQ(put(item("test:late")).Message(), "batch is closed");
  EXPECT_EQ(put(nullptr).Message(), "batch is closed");
  EXPECT_EQ(stored("test:").size(), 250u);

  Options local;
  local.Local = true;
  auto denied = NewInterface(local)->PutMany("test");
  EXPECT_EQ(denied(item("test:x")), ErrPermissionDenied());
  EXPECT_EQ(denied(nullptr), ErrPermissionDenied());
  EXPECT_EQ(db->PutMany("nodb")(nullptr).Message(),
            "could not start database nodb: database \"nodb\" not registered");
}

TEST_F(InterfaceTest, PutManyIdleBatchEndsItself) {
  // Long enough that a loaded machine still makes the first put in time.
  Interface::SetPutManyIdleTimeoutForTesting(300ms);
  auto put = NewInterface(all())->PutMany("test");
  ASSERT_TRUE(put(item("test:a", 1)).IsNil());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(put(item("test:b", 2)).Message(), "timeout: putmany unused for too long");
  EXPECT_EQ(put(nullptr).Message(), "timeout: putmany unused for too long");
  EXPECT_EQ(storedN("test:a"), 1);
  EXPECT_EQ(storedN("test:b"), -1);
}

TEST_F(InterfaceTest, PutManyStorageFailureNeverBlocks) {
  auto put = NewInterface(all())->PutMany("test");
  ASSERT_TRUE(put(item("test:" + std::string(600, 'k'))).IsNil());
  // Far more than the queue and the storage's sink hold together, so that a
  // storage thread slow to start still makes a put wait for its failure.
  const size_t room = Interface::kBatchQueueCapacity + storage::bbolt::DefaultOptions().BatchSize;
  Error last;
  for (size_t i = 0; i < 4 * room && last.IsNil(); ++i) {
    last = put(item(fmt::format("test:{}", i)));
  }
  EXPECT_FALSE(last.IsNil());
  Error end = put(nullptr);
  EXPECT_FALSE(end.IsNil());
  EXPECT_EQ(put(item("test:x")).Message(), "batch is closed");

  ASSERT_TRUE(InjectDatabase("mem", std::make_shared<MemStorage>()).has_value());
  auto refused = NewInterface(all())->PutMany("mem");
  for (int i = 0; i < 300; ++i) (void)refused(item(fmt::format("mem:{}", i)));
  EXPECT_EQ(refused(nullptr), ErrNotImplemented());
}

// Without a thread a query or a batch fails for its caller with the reason,
// and nothing is written.
TEST_F(InterfaceTest, WithoutAThreadQueriesAndBatchesFail) {
  auto db = NewInterface(all());
  ASSERT_TRUE(db->Put(item("test:old", 1)).IsNil());
  cc::SetFailThreadCreationForTesting(true);
  auto it = db->Query(q("test:"));
  auto put = db->PutMany("test");
  Error first = put(item("test:a", 1));
  Error end = put(nullptr);
  cc::SetFailThreadCreationForTesting(false);
  const std::string reason = "failed to start thread: Resource temporarily unavailable";
  ASSERT_FALSE(it.has_value());
  EXPECT_EQ(it.error().Message(), "cannot start query: " + reason);
  EXPECT_EQ(first.Message(), "cannot start batch: " + reason);
  EXPECT_EQ(end.Message(), "cannot start batch: " + reason);
  EXPECT_EQ(stored("test:"), std::vector<std::string>{"test:old"});
}

TEST_F(InterfaceTest, QueryPurgeSubscribe) {
  auto db = NewInterface(all());
  Options localOpts;
  localOpts.Local = true;
  auto local = NewInterface(localOpts);
  auto sub = local->Subscribe(q("test:"));
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(db->Put(secretJewel("test:hidden")).IsNil());
  ASSERT_TRUE(db->Put(item("test:a", 1)).IsNil());
  ASSERT_TRUE(db->Put(item("test:b", 2)).IsNil());
  auto got = (*sub)->Feed.ReceiveFor(5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got.item)->Key(), "test:a");  // the secret one was not delivered

  auto it = local->Query(q("test:"));
  ASSERT_TRUE(it.has_value());
  int n = 0;
  while (auto r = (*it)->Next.Receive()) ++n;
  EXPECT_EQ(n, 2);

  auto [count, err] = local->Purge(Context::Background(), q("test:"));
  EXPECT_TRUE(err.IsNil()) << err.Message();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(stored("test:"), std::vector<std::string>{"test:hidden"});
  EXPECT_TRUE((*sub)->Cancel().IsNil());
}

TEST_F(InterfaceTest, MakeSecretAndCrownJewel) {
  auto db = NewInterface(all());
  ASSERT_TRUE(db->Put(item("test:a")).IsNil());
  ASSERT_TRUE(db->MakeSecret("test:a").IsNil());
  EXPECT_TRUE(storedMeta("test:a")->IsSecret());
  ASSERT_TRUE(db->MakeCrownJewel("test:a").IsNil());
  EXPECT_TRUE(storedMeta("test:a")->IsCrownJewel());
  EXPECT_EQ(db->MakeSecret("test:none"), ErrNotFound());
}

// Two writers of one key at once through one interface with a read cache,
// round after round, and readers of the key beside them: the interface then
// answers what the storage holds (for delayed writes once they are
// written), and so does the last change a subscriber got (of writes that
// are not delayed). A pre-put hook holds the later writer back until the
// other one's write returned, so that its entry into the read cache comes
// first and its store last.
class LateWriterHook : public HookBase {
 public:
  explicit LateWriterHook(bool deletes) : deletes_(deletes) {}
  bool UsesPrePut() override { return true; }
  Result<RecordPtr> PrePut(RecordPtr r) override {
    // A deletion may take the other writer's record from the read cache and
    // put it, holding its lock: the other writer's put waits for that lock,
    // so this one cannot wait for it.
    if (isLate(*r) && r.get() != otherRecord.load()) {
      int n = round.load();
      EXPECT_TRUE(utils::testing::eventually([&] { return otherDone.load() >= n; }, 10s));
    }
    return r;
  }
  std::atomic<int> round{-1}, otherDone{-1};
  std::atomic<record::Record*> otherRecord{nullptr};

 private:
  bool isLate(record::Record& r) {
    if (deletes_) return r.GetMeta()->IsDeleted();
    auto* it = dynamic_cast<Item*>(&r);
    return it != nullptr && it->N >= 0 && it->N % 2 == 0;
  }
  bool deletes_;
};

// Whether this thread is a slowed reader.
thread_local bool slowedReader = false;

// A post-get hook that holds what a slowed reader read from the storage
// until both writers of the round returned: the reader then enters it into
// the read cache after every store and every drop of the key.
class SlowReaderHook : public HookBase {
 public:
  bool UsesPostGet() override { return true; }
  Result<RecordPtr> PostGet(RecordPtr r) override {
    if (slowedReader) {
      EXPECT_TRUE(utils::testing::eventually([&] { return writersDone.load() >= 2; }, 10s));
    }
    return r;
  }
  std::atomic<int> writersDone{0};
};

struct RaceCase {
  const char* name;
  bool delayed;
  bool deletes;  // the later writer deletes
  bool held;     // the later writer is held back (else both run freely)
  int rounds;
  int readers = 0;
  // Each reader reads once, slowed by SlowReaderHook (else it reads until
  // both writers returned).
  bool slowed = false;
};

void InterfaceTest::raceRounds(const RaceCase& c) {
  SCOPED_TRACE(c.name);
  const std::string key = "test:race";
  // found, N
  auto valueOf = [](record::Record& rec) -> std::pair<bool, int64_t> {
    if (rec.GetMeta() != nullptr && rec.GetMeta()->IsDeleted()) return {false, 0};
    if (auto* typed = dynamic_cast<Item*>(&rec)) {
      rec.Lock();
      int64_t n = typed->N;
      rec.Unlock();
      return {true, n};
    }
    Item it;
    EXPECT_TRUE(record::Unwrap(rec, it).IsNil());
    return {true, it.N};
  };
  auto answer = [&](const InterfacePtr& db, const std::string& k) -> std::pair<bool, int64_t> {
    auto r = db->Get(k);
    if (!r) {
      EXPECT_EQ(r.error(), ErrNotFound());
      return {false, 0};
    }
    return valueOf(**r);
  };
  Options o = all();
  o.CacheSize = 16;
  if (c.delayed) o.DelayCachedWrites = "test";
  auto db = NewInterface(o);
  auto uncached = NewInterface(all());
  auto hook = std::make_shared<LateWriterHook>(c.deletes);
  auto slow = std::make_shared<SlowReaderHook>();
  std::vector<std::shared_ptr<RegisteredHook>> registered;
  if (c.held) registered.push_back(*RegisterHook(q(key), hook));
  if (c.slowed) registered.push_back(*RegisterHook(q(key), slow));
  auto ctrl = *getController("test");
  auto sub = uncached->Subscribe(q(key));
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  std::barrier sync(3 + c.readers);
  std::function<Error(int)> writers[] = {
      [&](int n) { return c.deletes ? db->Delete(key) : db->Put(item(key, 2 * n)); },
      [&](int n) {
        auto other = item(key, c.deletes ? 2 * n : 2 * n + 1);
        hook->otherRecord = other.get();
        Error err = db->Put(other);
        hook->otherDone = n;
        return err;
      },
  };
  auto read = [&] {
    auto r = db->Get(key);
    if (!r) {
      EXPECT_EQ(r.error(), ErrNotFound());
    }
  };
  std::vector<std::thread> ts;
  for (auto& w : writers) {
    ts.emplace_back([&] {
      for (int n = 0; n < c.rounds; n++) {
        sync.arrive_and_wait();
        Error err = w(n);
        EXPECT_TRUE(err.IsNil()) << err.Message();
        slow->writersDone++;
        sync.arrive_and_wait();
      }
    });
  }
  for (int i = 0; i < c.readers; i++) {
    ts.emplace_back([&] {
      slowedReader = c.slowed;
      for (int n = 0; n < c.rounds; n++) {
        sync.arrive_and_wait();
        if (c.slowed) {
          read();
        } else {
          do read();
          while (slow->writersDone.load() < 2);
        }
        sync.arrive_and_wait();
      }
    });
  }
  int wrong = 0, wrongPushes = 0;
  for (int n = 0; n < c.rounds; n++) {
    // A record to delete in every round.
    ASSERT_TRUE(db->Put(item(key, -1)).IsNil());
    db->FlushCache();
    // The readers find nothing cached and read from the storage.
    if (c.readers > 0) db->ClearCache();
    hook->round = n;
    slow->writersDone = 0;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    db->FlushCache();
    ctrl->WaitNotified();
    const auto inStorage = answer(uncached, key);
    if (answer(db, key) != inStorage) wrong++;
    // The last change the subscriber got is what the storage holds
    // (delayed writes are written as a batch, which is not announced).
    RecordPtr last;
    while (auto got = (*sub)->Feed.TryReceive()) last = *got.item;
    if (!c.delayed && (!last || valueOf(*last) != inStorage)) wrongPushes++;
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0) << "of " << c.rounds;
  EXPECT_EQ(wrongPushes, 0) << "of " << c.rounds;
  ASSERT_TRUE((*sub)->Cancel().IsNil());
  for (auto& r : registered) ASSERT_TRUE(r->Cancel().IsNil());
}

TEST_F(InterfaceTest, TwoWritersOfOneKeyLeaveTheCacheWithWhatTheStorageHolds) {
  for (const RaceCase& c : {
           RaceCase{"write/write", false, false, true, 100},
           RaceCase{"write/delete", false, true, true, 100},
           RaceCase{"write/write, free", false, false, false, 200},
           RaceCase{"delayed write/write", true, false, false, 200},
           RaceCase{"delayed write/delete", true, true, true, 100},
       }) {
    raceRounds(c);
  }
}

class InterfaceRaceTest : public InterfaceTest {
 protected:
  InterfaceRaceTest() { inMemory_ = true; }
};

// A reader that missed reads the key from the storage while the writers
// run, and enters what it read into the read cache after one writer dropped
// the key and the other stored: the cache must not keep it.
TEST_F(InterfaceRaceTest, TwoWritersAndReadersOfOneKeyLeaveTheCacheWithWhatTheStorageHolds) {
  for (const RaceCase& c : {
           RaceCase{"write/write, slowed reader", false, false, true, 300, 1, true},
           RaceCase{"write/write, free, slowed reader", false, false, false, 300, 1, true},
           RaceCase{"write/delete, slowed reader", false, true, true, 300, 1, true},
           RaceCase{"delayed write/write, slowed reader", true, false, false, 300, 1, true},
           RaceCase{"write/write, free, four readers", false, false, false, 300, 4},
           RaceCase{"delayed write/write, four readers", true, false, false, 300, 4},
       }) {
    raceRounds(c);
  }
}

// Many threads write, read and delete through one delayed interface with a
// small cache (so evictions happen all the time) while its writer runs; at
// the end the storage holds exactly the last write of every key.
TEST_F(InterfaceTest, ConcurrentUseKeepsLastWrites) {
  Options o = all();
  o.CacheSize = 16;
  o.DelayCachedWrites = "test";
  auto db = NewInterface(o);
  Writer w(db);
  constexpr int kThreads = 4, kKeys = 24, kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = fmt::format("test:t{}-{}", t, k);
          if (round == kRounds / 2 && k % 3 == 0) {
            EXPECT_TRUE(db->Delete(key).IsNil()) << key;
            EXPECT_EQ(db->Get(key).error(), ErrNotFound()) << key;
            continue;
          }
          EXPECT_TRUE(db->Put(item(key, round)).IsNil());
          auto got = db->Get(key);
          EXPECT_TRUE(got.has_value()) << key;
        }
      }
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 20; ++i) {
      (void)w.ticks.Threshold.SendFor(10s, cc::TimePoint{});
      if (i % 5 == 0) (void)w.ticks.Forced.SendFor(10s, cc::TimePoint{});
    }
  });
  for (auto& t : threads) t.join();
  ticker.join();
  EXPECT_TRUE(w.stop().IsNil());
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(storedN(fmt::format("test:t{}-{}", t, k)), kRounds - 1);
    }
  }
}

}  // namespace
}  // namespace foundation::database
