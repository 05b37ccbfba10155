/*
 * Tests the filter list module from list files on disk through to lookups, against a real bbolt
 * database and a real resource registry in a temporary directory. The fixture writes list files,
 * registers them as versioned resources and hands them to the module through a source callback
 * that tests can count or hold up. Updates are driven either by calling the update methods
 * directly or by starting the modules and firing the "resource update" event, after which a test
 * has to poll for the result. Results are checked at two levels: records read straight from the
 * cache database, and lookups, which also depend on the loaded filters. A settable clock stands in
 * for the time, so that the purge of old records can be tested without waiting.
 */
#include "firewall/intel/filterlists/filterlists.hpp"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/intel/filterlists/testutil_test.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::intel::filterlists {
namespace {

namespace fs = std::filesystem;
namespace database = foundation::database;
namespace modules = foundation::modules;
namespace updater = foundation::updater;
using foundation::concurrency::Context;
using namespace std::chrono_literals;
using namespace testing;
using network::netutils::IP;
using Sources = std::vector<std::string>;

// Polls about every 5 ms for up to 10 s, for state that another thread changes. The condition runs
// on the calling thread and may run many times, so it should have no side effects.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline catches a condition that became true during the final sleep.
  return cond();
}

// The fixture's clock starts here and moves only when a test adds to now_, so exact UpdatedAt
// values can be expected.
constexpr int64_t kT0 = 1700000000;

// The real cache database in a temporary data root, the real resource
// registry over a temporary storage, and a framework that runs the module
// "filterlists" beside stand-ins of "base", "updates" and "netenv".
class FilterListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    foundation::log::InitComponent();
    (void)foundation::log::Start();
  }
  // The order matters: the storage type is set up before a database of type "bbolt" is registered,
  // and the registry and the framework exist before the module that uses them. A failed ASSERT
  // leaves SetUp early, but TearDown still runs.
  void SetUp() override {
    database::storage::bbolt::InitComponent();
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards tmpl holds the name of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "filterlists_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // The database is reached through free functions and so shared by the tests of one process.
    // Resetting it here and in TearDown keeps records of one test out of the next.
    database::ResetForTesting();
    dbRoot_ = foundation::utils::NewDirStructure(base_ + "/data", 0755);
    ASSERT_FALSE(database::Initialize(dbRoot_.get()));
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    db->Description = "Cached data";
    db->StorageType = "bbolt";
    ASSERT_TRUE(database::Register(db).has_value());

    root_ = foundation::utils::NewDirStructure(base_ + "/updates", 0755);
    reg_ = std::make_unique<updater::ResourceRegistry>();
    ASSERT_FALSE(reg_->Initialize(root_.get()));

    fw_ = modules::Framework::New();
    ASSERT_NE(fw_->Register("base", nullptr, nullptr, nullptr), nullptr);
    updates_ = fw_->Register("updates", nullptr, nullptr, nullptr, {"base"});
    updates_->RegisterEvent("resource update", true);
    netenv_ = fw_->Register("netenv", nullptr, nullptr, nullptr);
    netenv_->RegisterEvent("online status changed", true);
    // The lambda goes through the virtual source(), so the counting and the gate apply to the
    // module's file requests.
    lists_ = detail::registerModule(*fw_, [this](std::string_view id) { return source(id); });
    ASSERT_NE(lists_, nullptr);
    module_ = fw_->GetModule("filterlists");
    // Both hooks are set before a test can start the modules or an update, so no update runs
    // without them.
    lists_->now = [this] { return now_.load(); };
    lists_->onBatchWritten = [this](size_t n) {
      std::lock_guard lock(mu_);
      batches_.push_back(n);
    };
  }
  // The framework is shut down first, while the registry and the database that the module works on
  // still exist. Tests that never called startModules have nothing to shut down.
  void TearDown() override {
    if (started_) {
      EXPECT_FALSE(fw_->Shutdown());
    }
    reg_.reset();
    database::ResetForTesting();
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The count goes up before the wait at the gate, so a test can see that an update has reached
  // this point while it is still held there.
  virtual foundation::Result<updater::File> source(std::string_view id) {
    sourceCalls_.fetch_add(1);
    if (gate_) gate_->Wait();
    return reg_->GetFile("all/" + std::string(id));
  }

  void startModules() {
    ASSERT_FALSE(fw_->Start());
    // Reached only if Start succeeded, since a failing ASSERT returns from this method; TearDown
    // relies on that.
    started_ = true;
  }

  // Names the file where the registry expects this version, which also lets a test overwrite a
  // version that is already registered.
  std::string pathOf(std::string_view id, const std::string& version) {
    return base_ + "/updates/" + updater::GetVersionedPath("all/" + std::string(id), version);
  }
  // Stores content as version of the resource and selects the newest.
  void store(std::string_view id, const std::string& version, const std::string& content) {
    std::string path = pathOf(id, version);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_FALSE(reg_->AddResource("all/" + std::string(id), version, true, false, false));
    // Without a new selection GetFile would not hand out the version just added.
    reg_->SelectVersions();
  }
  void storeList(std::string_view id, const std::string& version,
                 const std::vector<listEntry>& entries, char format = 'J', bool gz = false) {
    store(id, version, listFile(entries, format, gz));
  }
  // The index is a single JSON document behind the format letter "J", not a list of entries, so it
  // does not go through listFile.
  void storeIndex(const std::string& version, const std::string& json) {
    store(indexResourceID, version, "J" + json);
  }

  // The resource must have been stored before, since the result is dereferenced unchecked.
  updater::File file(std::string_view id) { return *reg_->GetFile("all/" + std::string(id)); }

  // A failed lookup is recorded as a test failure and returns a marker that matches no expected
  // list, so the comparison at the caller fails too instead of reading a missing value.
  Sources domain(std::string_view d) {
    auto r = lists_->LookupDomain(d);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(Sources{"<error>"});
  }
  // Reads the record without asking the filters, so it shows what the database holds even where a
  // lookup gives nothing. The value goes into the key unchanged and must be in its stored form,
  // such as "ads.example.com." with the final dot. An error of whatever kind gives nullptr.
  std::shared_ptr<entityRecord> stored(std::string_view type, std::string_view value) {
    auto r = getEntityRecordByKey(lists_->cache(), makeListCacheKey(type, value));
    return r ? *r : nullptr;
  }
  // Returns the error text when there is no readable version, so that tests can compare "not
  // found" and a version in the same way.
  std::string cacheVersion() {
    auto v = getCacheDatabaseVersion(lists_->cache());
    return v ? v->String() : v.error().Message();
  }
  // Returns a copy made under the lock, because the module may report a batch from another thread.
  std::vector<size_t> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  std::string base_;
  std::unique_ptr<foundation::utils::DirStructure> dbRoot_, root_;
  // Declared after root_, whose pointer it was given, so it is destroyed before it.
  std::unique_ptr<updater::ResourceRegistry> reg_;
  modules::Framework* fw_ = nullptr;
  modules::Module* updates_ = nullptr;
  modules::Module* netenv_ = nullptr;
  modules::Module* module_ = nullptr;
  filterLists* lists_ = nullptr;
  bool started_ = false;
  // Atomic because an update started by an event reads the clock while the test may move it.
  std::atomic<int64_t> now_{kT0};
  std::atomic<int> sourceCalls_{0};
  // Empty in most runs, which lets source() pass. A test that wants to hold an update emplaces the
  // signal before starting it and closes it to let it go on.
  std::optional<foundation::concurrency::Signal> gate_;
  std::mutex mu_;
  std::vector<size_t> batches_;  // guarded by mu_
};

// Covers the five entity types and the forms that need normalizing: mixed case, a missing final
// dot, a source named twice and an entry with no sources at all.
const std::vector<listEntry> kBase = {
    entry("Domain", "Ads.Example.COM", {"src-a", "src-b", "src-a"}),
    entry("domain", "tracker.example.net.", {"src-b"}),
    entry("ipv4", "10.1.2.3", {"src-a"}),
    entry("ipv6", "2001:db8::1", {"src-c"}),
    entry("asn", "64512", {"src-c"}),
    entry("country", "AT", {"src-d"}),
    entry("domain", "unlisted-record.example.", {}),
};

TEST_F(FilterListsTest, ProcessesFixturesOfEveryFormatIntoRecordsAndFilters) {
  for (char format : {'J', 'C', 'M'}) {
    for (bool gz : {false, true}) {
      SCOPED_TRACE(std::string(1, format) + (gz ? " gzip" : " plain"));
      std::string version = std::string("1.0.") + std::to_string(format * 2 + gz);
      storeList(baseListResourceID, version, kBase, format, gz);
      // A fresh filter for each round, so that a hit cannot come from the round before.
      auto filter = scopedBloom::create();
      ASSERT_TRUE(filter.has_value());
      Error err = lists_->processListFile(Context::Background(), **filter, file(baseListResourceID));
      ASSERT_FALSE(err) << err.Message();

      // The entry was written as "Ads.Example.COM". Key and value are lower case with a final dot,
      // while Type keeps the spelling of the file, "Domain".
      auto ads = stored("domain", "ads.example.com.");
      ASSERT_NE(ads, nullptr);
      EXPECT_EQ(ads->Value, "ads.example.com.");
      EXPECT_EQ(ads->Type, "Domain");
      // The second "src-a" of the entry is dropped.
      EXPECT_EQ(ads->Sources, (Sources{"src-a", "src-b"}));
      EXPECT_EQ(ads->UpdatedAt, kT0);
      ASSERT_NE(stored("domain", "tracker.example.net."), nullptr);
      EXPECT_EQ(stored("ipv4", "10.1.2.3")->Sources, Sources{"src-a"});
      EXPECT_EQ(stored("ipv6", "2001:db8::1")->Sources, Sources{"src-c"});
      EXPECT_EQ(stored("asn", "64512")->Sources, Sources{"src-c"});
      EXPECT_EQ(stored("country", "AT")->Sources, Sources{"src-d"});
      // An entry without sources still gets a record, with an empty list; what it does not get is
      // a filter entry.
      EXPECT_EQ(stored("domain", "unlisted-record.example.")->Sources, Sources{});

      scopedBloom& f = **filter;
      EXPECT_TRUE(f.test("domain", "ads.example.com."));
      EXPECT_TRUE(f.test("ipv4", "10.1.2.3"));
      EXPECT_TRUE(f.test("ipv6", "2001:db8::1"));
      EXPECT_TRUE(f.test("asn", "64512"));
      EXPECT_TRUE(f.test("country", "AT"));
      EXPECT_FALSE(f.test("domain", "unlisted-record.example."));  // no resources: no filter entry
      // The filter takes the value as it is given, so the spelling of the list file misses.
      // Callers have to pass the normalized form.
      EXPECT_FALSE(f.test("domain", "Ads.Example.COM"));
    }
  }
}

TEST_F(FilterListsTest, WhitelistEntryDeletesAndErrorsEndTheFile) {
  storeList(baseListResourceID, "1.0.0", kBase);
  auto filter = scopedBloom::create();
  ASSERT_FALSE(lists_->processListFile(Context::Background(), **filter, file(baseListResourceID)));
  ASSERT_NE(stored("domain", "ads.example.com."), nullptr);

  // The last argument makes this a whitelist entry: it removes the record written by the base list
  // instead of replacing it, even though it names a source.
  storeList(urgentListResourceID, "1.0.1", {entry("domain", "ads.example.com", {"src-a"}, true)});
  ASSERT_FALSE(lists_->processListFile(Context::Background(), **filter, file(urgentListResourceID)));
  EXPECT_EQ(stored("domain", "ads.example.com."), nullptr);
  // stored() gives nullptr for other errors as well, so the direct read proves that the record is
  // really gone.
  auto got = lists_->cache().Get(makeListCacheKey("domain", "ads.example.com."));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(foundation::errors::Is(got.error(), database::ErrNotFound()));

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // The first byte must be "L" (88 is the code of "X"), then come the format letter and, before
  // each entry, its length. The bad entry announces 3 bytes and has 3, but "abc" is not JSON. Its
  // literal is split because "\x03abc" would be read as one long hex escape.
  const std::vector<Case> cases = {
      {"first byte X", "XJ", "failed to parser header: unexpected file type: 88 (X), expected dsd list"},
      {"empty domain", listFile({entry("domain", "", {"a"})}, 'J', false), "invalid domain entry"},
      {"bad entry", "LJ\x03" "abc", "failed to decoded DSD encoded entity"},
  };
  // The versions rise from 1.0.2 to 1.0.4, so that each new file is the one selected.
  int n = 2;
  for (const Case& c : cases) {
    store(intermediateListResourceID, "1.0." + std::to_string(n++), c.content);
    Error err = lists_->processListFile(Context::Background(), **filter,
                                        file(intermediateListResourceID));
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
  }
}

TEST_F(FilterListsTest, WritesInBatchesOfAThousand) {
  std::vector<listEntry> many;
  for (int i = 0; i < 2500; ++i) many.push_back(entry("domain", "d" + std::to_string(i) + ".example", {"s"}));
  storeList(baseListResourceID, "1.0.0", many, 'C', true);
  auto filter = scopedBloom::create();
  ASSERT_FALSE(lists_->processListFile(Context::Background(), **filter, file(baseListResourceID)));
  // 2500 entries fill two batches of 1000, and the remaining 500 are written when the file ends.
  EXPECT_EQ(batches(), (std::vector<size_t>{1000, 1000, 500}));
  // The last entry sits in the part-filled batch, so it is missing if that batch is not flushed.
  EXPECT_NE(stored("domain", "d2499.example."), nullptr);

  // Header only: nothing written.
  batches_.clear();
  storeList(urgentListResourceID, "1.0.0", {});
  ASSERT_FALSE(lists_->processListFile(Context::Background(), **filter, file(urgentListResourceID)));
  EXPECT_TRUE(batches().empty());
}

TEST_F(FilterListsTest, CacheVersionAndFiltersRoundTrip) {
  EXPECT_EQ(cacheVersion(), database::ErrNotFound().Message());
  // The version is stored as given and parsed when read, which is why the leading "v" is gone in
  // the next line.
  ASSERT_FALSE(setCacheDatabaseVersion(lists_->cache(), "v1.2.3"));
  EXPECT_EQ(cacheVersion(), "1.2.3");

  // Another reset mark reads as not found.
  auto other = std::make_shared<cacheVersionRecord>();
  other->Version = "1.2.3";
  other->Reset = "v0.5.0";
  ASSERT_FALSE(other->SetKey(cacheVersionKey));
  ASSERT_FALSE(lists_->cache().Put(other));
  // Drops what the interface keeps in memory, so that the next read has to come from the database.
  lists_->cache().ClearCache();
  EXPECT_EQ(cacheVersion(), database::ErrNotFound().Message());

  auto a = scopedBloom::create();
  (*a)->add("domain", "x.example.");
  (*a)->add("asn", "13335");
  ASSERT_FALSE((*a)->saveToCache(lists_->cache()));
  lists_->cache().ClearCache();
  auto stored = lists_->cache().Get(makeBloomCacheKey("asn"));
  ASSERT_TRUE(stored.has_value());
  // Starts out unfilled, so the hits below can only come from what was saved.
  scopedBloom b;
  ASSERT_FALSE(b.loadFromCache(lists_->cache()));
  EXPECT_TRUE(b.test("domain", "x.example."));
  EXPECT_TRUE(b.test("asn", "13335"));
  EXPECT_FALSE(b.test("asn", "13336"));
  EXPECT_EQ(b.domain.Bits(), (*a)->domain.Bits());

  // A stored filter that does not decode fails the load.
  auto broken = std::make_shared<bloomFilterRecord>();
  // Only the country filter is replaced; the others still decode. One bad filter is enough to fail
  // the whole load.
  broken->Filter = "zz";
  ASSERT_FALSE(broken->SetKey(makeBloomCacheKey("country")));
  ASSERT_FALSE(lists_->cache().Put(broken));
  EXPECT_TRUE(b.loadFromCache(lists_->cache()));
}

TEST_F(FilterListsTest, FirstStartAppliesAllFilesOnTheFirstTrigger) {
  storeList(baseListResourceID, "1.0.0", kBase);
  storeList(intermediateListResourceID, "1.0.1", {entry("domain", "mid.example", {"src-b"})});
  storeList(urgentListResourceID, "1.0.2",
            {entry("domain", "urgent.example", {"src-c"}),
             entry("domain", "tracker.example.net", {"src-b"}, true)});
  startModules();
  // The start succeeds with an empty cache, but the module reports itself as disabled until
  // filters exist.
  EXPECT_EQ(module_->FailureStatus().id, "filterlists:disabled");
  EXPECT_FALSE(lists_->isLoaded());
  EXPECT_EQ(domain("ads.example.com."), Sources{});  // not loaded: nothing

  updates_->TriggerEvent("resource update", std::any());
  // The event is handled on another thread. The loaded state, the cache version and the failure
  // status do not change in one step, so all three are waited for.
  ASSERT_TRUE(eventually([&] { return lists_->isLoaded() && cacheVersion() == "1.0.2"; }));
  ASSERT_TRUE(eventually([&] { return module_->FailureStatus().level == modules::FailureNone; }));
  EXPECT_TRUE(lists_->loadedSignal().IsClosed());
  EXPECT_EQ(domain("ads.example.com."), (Sources{"src-a", "src-b"}));
  EXPECT_EQ(domain("mid.example."), Sources{"src-b"});
  EXPECT_EQ(domain("urgent.example."), Sources{"src-c"});
  // Named by the base list, then removed by the whitelist entry of the urgent list.
  EXPECT_EQ(domain("tracker.example.net."), Sources{});
  EXPECT_EQ(domain("never.example."), Sources{});
  EXPECT_EQ(domain("."), Sources{});
  EXPECT_EQ(domain(""), Sources{});
  EXPECT_EQ(*lists_->LookupCountry("AT"), Sources{"src-d"});
  EXPECT_EQ(*lists_->LookupASNString("64512"), Sources{"src-c"});
  EXPECT_EQ(*lists_->LookupIPv6String("2001:db8::1"), Sources{"src-c"});
  EXPECT_EQ(*lists_->LookupIP(*IP::Parse("2001:db8::1")), Sources{"src-c"});
  // An IPv4-mapped address is looked up as IPv4 with its dotted text.
  EXPECT_EQ(*lists_->LookupIP(*IP::Parse("::ffff:10.1.2.3")), Sources{"src-a"});
  EXPECT_EQ(*lists_->LookupIP(*IP::Parse("10.1.2.3")), Sources{"src-a"});
  EXPECT_EQ(*lists_->LookupIPv4String("10.1.2.3"), Sources{"src-a"});
  // A default IP is not an IPv6 address, and the IPv4 lookup below refuses an IPv6 one. Both are
  // errors, unlike an unknown address, which gives an empty list.
  EXPECT_EQ(lists_->LookupIPv6(IP()).error().Message(), "invalid IPv6");
  EXPECT_EQ(lists_->LookupIPv4(*IP::Parse("2001:db8::1")).error().Message(), "invalid IPv4");

  // The filters went to the cache: a new start over it is loaded at once.
  auto* again = new filterLists(nullptr, [this](std::string_view id) { return source(id); });
  ASSERT_FALSE(again->start());
  EXPECT_TRUE(again->isLoaded());
  EXPECT_EQ(*again->LookupDomain("urgent.example."), Sources{"src-c"});
  delete again;

  // Stop: not loaded, with a new open signal.
  ASSERT_FALSE(lists_->stop());
  EXPECT_FALSE(lists_->isLoaded());
  EXPECT_FALSE(lists_->loadedSignal().IsClosed());
}

// Calls performUpdate directly, without starting the modules, so each step is finished when the
// call returns.
TEST_F(FilterListsTest, UpdateOrderFollowsTheCacheVersion) {
  // Cache at 2.0.1 with base 2.0.0 applied and a newer urgent list 2.0.5:
  // only the urgent list, into the live filters, without cleanup.
  storeList(baseListResourceID, "2.0.0", kBase);
  storeList(urgentListResourceID, "2.0.1", {entry("domain", "first.example", {"u"})});
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(cacheVersion(), "2.0.1");
  // One batch for each of the two files; later counts include these two.
  EXPECT_EQ(batches().size(), 2u);

  // The base list at 2.0.0 is not newer than the cache at 2.0.1, so this file alone is due and
  // adds one batch.
  storeList(urgentListResourceID, "2.0.5", {entry("domain", "second.example", {"u"})});
  now_ += 7200;  // a cleanup now would purge everything written before
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(cacheVersion(), "2.0.5");
  EXPECT_EQ(batches().size(), 3u);
  EXPECT_EQ(domain("second.example."), Sources{"u"});
  EXPECT_EQ(domain("first.example."), Sources{"u"});  // live filters kept, no purge
  EXPECT_EQ(domain("ads.example.com."), (Sources{"src-a", "src-b"}));

  // Nothing newer: nothing to do.
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(batches().size(), 3u);

  // A new base list starts afresh and purges what it no longer names, once
  // that was written more than an hour ago.
  storeList(baseListResourceID, "3.0.0", {entry("domain", "third.example", {"b"})});
  storeList(urgentListResourceID, "3.0.1", {entry("domain", "recent.example", {"u"})});
  // The clock now stands at kT0 + 9000, so the purge limit of one hour lies at kT0 + 5400. The
  // records of kBase and "first.example." date from kT0 and go; "second.example." was written at
  // kT0 + 7200 and stays.
  now_ += 1800;
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(cacheVersion(), "3.0.1");
  EXPECT_EQ(domain("third.example."), Sources{"b"});
  EXPECT_EQ(domain("recent.example."), Sources{"u"});
  EXPECT_EQ(stored("domain", "ads.example.com."), nullptr);
  EXPECT_EQ(stored("domain", "first.example."), nullptr);
  EXPECT_NE(stored("domain", "second.example."), nullptr);  // younger than an hour
  EXPECT_EQ(domain("ads.example.com."), Sources{});
  // The record is still in the database, but the lookup asks the filters first, and those were
  // built anew from the 3.x lists.
  EXPECT_EQ(domain("second.example."), Sources{});  // not in the new filters
}

TEST_F(FilterListsTest, ResolveUpdateOrderStartsAtTheNewestBaseAboveTheCache) {
  storeList(urgentListResourceID, "1.9.0", {});
  storeList(baseListResourceID, "2.0.0", {});
  storeList(intermediateListResourceID, "1.4.0", {});
  ASSERT_FALSE(setCacheDatabaseVersion(lists_->cache(), "1.5.0"));
  startModules();  // the cache has a version but no filters: not loaded
  // By version the files are 1.4.0, 1.9.0 and the base list 2.0.0. Everything before the newest
  // base list is superseded by it, so one file remains.
  auto files = lists_->getUpgradableFiles();
  ASSERT_TRUE(files.has_value());
  // Not loaded: everything from 0.0.0, base first after the older ones.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE((*files)[0].Identifier().ends_with(baseListResourceID));

  // Loaded with the cache at 1.5.0: the base list still wins over the
  // older urgent list.
  ASSERT_FALSE(scopedBloom::create().value()->saveToCache(lists_->cache()));
  auto loaded = std::make_unique<filterLists>(nullptr, [this](std::string_view id) { return source(id); });
  ASSERT_FALSE(loaded->start());
  ASSERT_TRUE(loaded->isLoaded());
  // Not in version order, so the result cannot depend on the order of the input.
  std::vector<updater::File> candidates = {file(urgentListResourceID), file(baseListResourceID),
                                           file(intermediateListResourceID)};
  auto order = loaded->resolveUpdateOrder(candidates);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].Version(), "2.0.0");

  ASSERT_FALSE(setCacheDatabaseVersion(lists_->cache(), "1.8.0"));
  // The version was written through the interface of lists_, while loaded has its own. Without
  // this it could still answer with the version it read before.
  loaded->cache().ClearCache();
  order = loaded->resolveUpdateOrder(candidates);
  ASSERT_EQ(order.size(), 1u);  // urgent 1.9.0 is older than base 2.0.0
  ASSERT_FALSE(setCacheDatabaseVersion(lists_->cache(), "2.0.0"));
  loaded->cache().ClearCache();
  // A file has to be newer than the cache; base 2.0.0 against a cache at 2.0.0 is not due.
  EXPECT_TRUE(loaded->resolveUpdateOrder(candidates).empty());
}

TEST_F(FilterListsTest, MissingListResources) {
  // Without intermediate and urgent lists the base list alone applies.
  storeList(baseListResourceID, "1.0.0", kBase);
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(cacheVersion(), "1.0.0");

  // Without a base list the update fails, and the trigger reports it.
  fw_ = modules::Framework::New();
  ASSERT_NE(fw_->Register("base", nullptr, nullptr, nullptr), nullptr);
  ASSERT_NE(fw_->Register("updates", nullptr, nullptr, nullptr, {"base"}), nullptr);
  // Registered without callbacks; it serves to hold the failure status that is checked below.
  auto* m = fw_->Register("filterlists", nullptr, nullptr, nullptr, {"base", "updates"});
  auto empty = std::make_unique<updater::ResourceRegistry>();
  auto root = foundation::utils::NewDirStructure(base_ + "/empty", 0755);
  ASSERT_FALSE(empty->Initialize(root.get()));
  // Declared after the registry it reads from, so it is destroyed first.
  filterLists none(m, [&](std::string_view id) { return empty->GetFile("all/" + std::string(id)); });
  Error err = none.tryListUpdate(Context::Background());
  ASSERT_TRUE(err);
  // The cause stays recognizable through whatever text the update puts around it.
  EXPECT_TRUE(foundation::errors::Is(err, updater::ErrNotFound())) << err.Message();
  EXPECT_EQ(m->FailureStatus().id, "filterlists:update-failed");
}

TEST_F(FilterListsTest, AFailedUpdateIsTriedAgainAtTheNextTrigger) {
  storeList(baseListResourceID, "1.0.0", kBase);
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  ASSERT_TRUE(lists_->isLoaded());

  // The urgent list cannot be read at first (a broken copy).
  store(urgentListResourceID, "1.0.1", "LJ\x05" "ab");
  Error err = lists_->tryListUpdate(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to process upgrade all/intel/lists/urgent.dsdl"))
      << err.Message();
  EXPECT_EQ(module_->FailureStatus().id, "filterlists:update-failed");
  // The version must not move on a failure: at 1.0.1 the repaired file would no longer count as
  // newer and would never be applied.
  EXPECT_EQ(cacheVersion(), "1.0.0");

  // The same version, repaired: the next trigger applies it.
  std::ofstream(pathOf(urgentListResourceID, "1.0.1"), std::ios::binary | std::ios::trunc)
      << listFile({entry("domain", "late.example", {"u"})}, 'J', false);
  ASSERT_FALSE(lists_->tryListUpdate(Context::Background()));
  EXPECT_EQ(cacheVersion(), "1.0.1");
  EXPECT_EQ(domain("late.example."), Sources{"u"});
  EXPECT_EQ(domain("ads.example.com."), (Sources{"src-a", "src-b"}));
  // A successful try also clears the failure that the one before had set.
  EXPECT_EQ(module_->FailureStatus().level, modules::FailureNone);
}

TEST_F(FilterListsTest, TwoTriggersAtOnce) {
  storeList(baseListResourceID, "1.0.0", kBase);
  // Must be in place before the thread starts, or the first update could run through without
  // stopping.
  gate_.emplace();
  std::thread first([&] { EXPECT_FALSE(lists_->performUpdate(Context::Background())); });
  // From here on the first update is known to be under way and held in source(), so the second
  // call does overlap with it.
  ASSERT_TRUE(eventually([&] { return sourceCalls_.load() > 0; }));
  // The second returns at once, without error and without asking for files.
  const int calls = sourceCalls_.load();
  EXPECT_FALSE(lists_->performUpdate(Context::Background()));
  EXPECT_EQ(sourceCalls_.load(), calls);
  gate_->Close();
  first.join();
  EXPECT_TRUE(lists_->isLoaded());
  EXPECT_EQ(cacheVersion(), "1.0.0");
}

// Three categories nest, "ads" over "ads-mobile" over "ads-mobile-games", each with sources of its
// own, while "loop-a" and "loop-b" name each other as parent.
constexpr const char* kIndex = R"({
  "version": "v1.2.0", "schemaVersion": "1",
  "categories": [
    {"id": "ads", "name": "Ads"},
    {"id": "ads-mobile", "parent": "ads", "name": "Mobile ads"},
    {"id": "ads-mobile-games", "parent": "ads-mobile", "name": "Game ads"},
    {"id": "malware", "name": "Malware"},
    {"id": "loop-a", "parent": "loop-b", "name": "A"},
    {"id": "loop-b", "parent": "loop-a", "name": "B"}
  ],
  "sources": [
    {"id": "z-ads", "category": "ads", "name": "Z"},
    {"id": "a-ads", "category": "ads", "name": "A"},
    {"id": "m-mobile", "category": "ads-mobile", "name": "M"},
    {"id": "g-games", "category": "ads-mobile-games", "name": "G"},
    {"id": "mal", "category": "malware", "name": "Mal"},
    {"id": "l-b", "category": "loop-b", "name": "LB"}
  ]
})";

TEST_F(FilterListsTest, ResolveListIDsThroughCategories) {
  storeIndex("1.2.0", kIndex);
  struct Case {
    std::vector<std::string> ids;
    Sources want;
  };
  // IDs may name sources or categories, mixed freely. Results are sorted and free of duplicates:
  // "g-games" in the third case is reached both through its category and by its own ID. An unknown
  // ID adds nothing and is no error.
  for (const Case& c : std::vector<Case>{
           {{"ads"}, {"a-ads", "g-games", "m-mobile", "z-ads"}},
           {{"ads-mobile"}, {"g-games", "m-mobile"}},
           {{"mal", "ads-mobile-games", "g-games"}, {"g-games", "mal"}},
           {{"nothing-like-it"}, {}},
           {{}, {}},
       }) {
    auto got = lists_->ResolveListIDs(c.ids);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  {
    // A cycle of categories leaves the rest resolvable and is logged once.
    foundation::log::testing::LogCapture logs;
    for (int i = 0; i < 3; ++i) {
      // From "loop-a" the walk enters "loop-b", collects "l-b" and meets "loop-a" again, which it
      // reports and does not follow. The other two IDs resolve as usual.
      auto cycle = lists_->ResolveListIDs({"loop-a", "mal", "ads-mobile"});
      ASSERT_TRUE(cycle.has_value()) << cycle.error().Message();
      EXPECT_EQ(*cycle, (Sources{"g-games", "l-b", "m-mobile", "mal"}));
    }
    EXPECT_EQ(logs.Count("intel/filterlists: list index v1.2.0 has category cycles: category "
                         "\"loop-a\" is its own ancestor"),
              1u)
        << logs.All();
  }

  // The cache lost the index while the handle shows no upgrade: one retry,
  // then an error instead of an endless loop.
  ASSERT_FALSE(lists_->cache().Delete(listIndexKey));
  auto lost = lists_->ResolveListIDs({"ads"});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Message(), "filter list index not available");

  // An index record that cannot be read is an error, not a reason to update.
  ASSERT_FALSE(lists_->cache().Put(record::NewWrapper(listIndexKey, nullptr,
                                                      foundation::formats::dsd::JSON, "[1,")));
  lists_->cache().ClearCache();
  // An unchanged count shows that the unreadable record did not lead to a request for the index
  // file.
  const int calls = sourceCalls_.load();
  auto broken = lists_->ResolveListIDs({"ads"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("failed to unwrap")) << broken.error().Message();
  EXPECT_EQ(sourceCalls_.load(), calls);

  // A newer index file replaces the cached one.
  storeIndex("1.3.0", R"({"version": "1.3.0", "sources": [{"id": "new", "category": "ads"}]})");
  ASSERT_FALSE(lists_->updateListIndex());
  EXPECT_EQ(*lists_->ResolveListIDs({"ads"}), Sources{"new"});
}

// The readers check for errors alone, not for content, since a lookup that falls between stop()
// and start() rightly finds nothing.
TEST_F(FilterListsTest, ConcurrentLookupsDuringUpdatesAndStops) {
  storeList(baseListResourceID, "1.0.0", kBase);
  ASSERT_FALSE(lists_->performUpdate(Context::Background()));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = lists_->LookupDomain("ads.example.com.");
        EXPECT_TRUE(r.has_value());
        (void)lists_->isLoaded();
        (void)lists_->loadedSignal();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int i = 1; i <= 3; ++i) {
    // Each version is newer than the cache, so every round really applies a file while the readers
    // run; start() then loads the filters back from the cache.
    storeList(urgentListResourceID, "1.0." + std::to_string(i), {entry("domain", "u.example", {"u"})});
    EXPECT_FALSE(lists_->performUpdate(Context::Background()));
    EXPECT_FALSE(lists_->stop());
    EXPECT_FALSE(lists_->start());
  }
  done = true;
  // The threads use done and the fixture by reference, so they have to end before the test
  // returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(domain("u.example."), Sources{"u"});
}

}  // namespace
}  // namespace firewall::intel::filterlists
