/*
 * Drives the geolocation worker end to end, from compressed database files on disk to the answers
 * of address lookups. A fixture publishes files in a real registry, and the worker fetches them
 * through the fixture's source(), which also counts the requests. To replace an open database a
 * test stores a higher version, selects it and then announces it, in that order. Loading runs
 * beside the test, so results are polled with a deadline instead of being read straight after the
 * trigger. A derived fixture blocks source() to place events in the middle of a load.
 */
#include "firewall/intel/geoip/geoip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall/updates/updates.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::intel::geoip {
namespace {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace updater = foundation::updater;
using namespace std::chrono_literals;
using network::netutils::IP;

std::string fixture(const std::string& name) { return std::string(GW_GEOIP_FIXTURES) + "/" + name; }

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dereferences the parse result unchecked, so text must be a valid address literal.
IP ip(const char* text) { return *IP::Parse(text); }

// Waits up to five seconds for cond.
template <class F>
bool eventually(F cond) {
  // The steady clock keeps the deadline unaffected by changes of the system time.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try covers a condition that became true during the final sleep.
  return cond();
}

// A real resource registry over a temporary storage, with a framework that
// runs the module "geoip" beside stand-ins of "base" and "updates".
class GeoIPTest : public ::testing::Test {
 protected:
  // Runs once per suite, so again for the derived fixture when both suites run in one process; the
  // result of Start is discarded.
  static void SetUpTestSuite() {
    // Warnings reach GetLastUnexpectedLogs once they are written.
    foundation::log::InitComponent();
    (void)foundation::log::Start();
  }
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and base_ is taken only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "geoip_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = foundation::utils::NewDirStructure(base_ + "/updates", 0755);
    reg_ = std::make_unique<updater::ResourceRegistry>();
    // Calls that return an error convert to true on failure, while a Result converts to true on
    // success. Hence ASSERT_FALSE here and ASSERT_TRUE on lookups.
    ASSERT_FALSE(reg_->Initialize(root_.get()));

    fw_ = modules::Framework::New();
    ASSERT_NE(fw_->Register("base", nullptr, nullptr, nullptr), nullptr);
    updates_ = fw_->Register("updates", nullptr, nullptr, nullptr, {"base"});
    ASSERT_NE(updates_, nullptr);
    // resourceUpdate() triggers the event under this same name, so the two strings must agree.
    updates_->RegisterEvent("resource update", true);
    // The lambda goes through the virtual source(), so a derived fixture can step in. It captures
    // this, which means the fixture must outlive the worker's last request.
    worker_ = detail::registerModule(*fw_, [this](std::string_view id) { return source(id); });
    ASSERT_NE(worker_, nullptr);
    // Bounds how long a lookup waits for a database. Tests that expect no answer shorten it to 50
    // or 20 ms.
    worker_->readerWait = 2s;
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, and the framework has
    // not been started then. EXPECT lets the cleanup below go on when Shutdown reports an error.
    if (started_) {
      EXPECT_FALSE(fw_->Shutdown());
    }
    // Dropped only after the shutdown, because source() dereferences reg_ on each request from the
    // worker.
    reg_.reset();
    // With an error code remove_all does not throw, so a failed cleanup leaves the test result
    // alone.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // What the updates module does: the resource below "all".
  virtual foundation::Result<updater::File> source(std::string_view id) {
    (id == v4ResourceID ? v4Asked_ : v6Asked_).fetch_add(1);
    return reg_->GetFile("all/" + std::string(id));
  }

  void start() {
    // On failure this returns with started_ still false, so TearDown skips the shutdown. The
    // assertion leaves this helper only; the calling test runs on.
    ASSERT_FALSE(fw_->Start());
    started_ = true;
  }

  // Stores content gzip-compressed as version of the v4 or v6 resource.
  void store(bool v6, const std::string& version, const std::string& content,
             bool compress = true) {
    std::string id = std::string("all/") + std::string(v6 ? v6ResourceID : v4ResourceID);
    // The file has to lie where the registry expects this id and version, so the path comes from
    // the updater's own function.
    std::string path = base_ + "/updates/" + updater::GetVersionedPath(id, version);
    fs::create_directories(fs::path(path).parent_path());
    if (compress) {
      gzFile f = gzopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // gzwrite takes an unsigned length and returns the bytes taken as an int, hence the two
      // casts.
      ASSERT_EQ(gzwrite(f, content.data(), static_cast<unsigned>(content.size())),
                static_cast<int>(content.size()));
      // gzclose writes what is still buffered and the gzip trailer; before it the file is
      // incomplete.
      ASSERT_EQ(gzclose(f), Z_OK);
    } else {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before it is registered.
      std::ofstream(path, std::ios::binary) << content;
    }
    // Comes last, so a version is known to the registry only once its file is complete.
    ASSERT_FALSE(reg_->AddResource(id, version, true, false, false));
  }
  // Both files get version 1.0.0, so a test that stores 2.0.0 afterwards has a newer one to
  // select.
  void storeFixtures() {
    store(false, "1.0.0", readFile(fixture("geoipv4-1.mmdb")));
    store(true, "1.0.0", readFile(fixture("geoipv6-1.mmdb")));
  }
  // A newer version becomes the selected one; handles of the old one learn
  // of it.
  void selectNewest() { reg_->SelectVersions(); }
  void resourceUpdate() { updates_->TriggerEvent("resource update", std::any()); }

  // Folds both outcomes into one string for a single comparison. A failure starts with "error: ",
  // while an empty string is a successful lookup without a country code.
  std::string country(const char* addr) {
    auto loc = worker_->GetLocation(ip(addr));
    return loc ? loc->Country.ISOCode : "error: " + loc.error().Message();
  }

  std::string base_;
  // Declared before reg_, which is initialised with a raw pointer to it; members are destroyed in
  // reverse order, so the registry goes first.
  std::unique_ptr<foundation::utils::DirStructure> root_;
  std::unique_ptr<updater::ResourceRegistry> reg_;
  modules::Framework* fw_ = nullptr;
  modules::Module* updates_ = nullptr;
  updateWorker* worker_ = nullptr;
  bool started_ = false;
  // How often the worker asked for each file.
  std::atomic<int> v4Asked_{0}, v6Asked_{0};
};

TEST_F(GeoIPTest, AddressesGoToTheirDatabase) {
  storeFixtures();
  start();
  EXPECT_FALSE(worker_->IsInitialized(false, false));  // nothing opened yet

  struct Case {
    const char* name;
    IP addr;
    Location want;
  } cases[] = {
      {"4 bytes", ip("1.2.3.4"), {{"EU"}, {"AT"}, {50, 47.5, 14.5}, 64500, "Alpine Net"}},
      {"IPv4-mapped",
       IP::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}),
       {{"EU"}, {"AT"}, {50, 47.5, 14.5}, 64500, "Alpine Net"}},
      {"IPv4-compatible", ip("::1.2.3.4"), {{"EU"}, {"FR"}, {100, 46.2, 2.2}, 64520, "Seine Net"}},
      {"IPv6", ip("2001:db8::42"), {{"EU"}, {"GB"}, {10, 51.5, -0.1}, 64530, "Thames Net"}},
      {"not in the database", ip("10.0.0.1"), {}},
      {"not in the IPv6 database", ip("2002::1"), {}},
      {"country centre filled in",
       ip("5.6.7.8"),
       {{"EU"}, {"DE"}, {200, 51, 10}, 64501, "Rhein Net"}},
      {"unknown country stays", ip("9.9.9.9"), {{"OC"}, {"ZZ"}, {0, 0, 0}, 0, ""}},
  };
  for (const auto& c : cases) {
    auto loc = worker_->GetLocation(c.addr);
    ASSERT_TRUE(loc) << c.name << ": " << loc.error().Message();
    EXPECT_EQ(*loc, c.want) << c.name;
  }
  // No update event was sent, so the lookups alone got both databases opened.
  EXPECT_TRUE(worker_->IsInitialized(false, false));
  EXPECT_TRUE(worker_->IsInitialized(true, false));

  auto bad = worker_->GetLocation(IP());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid IP address");
}

TEST_F(GeoIPTest, LookupErrorsComeBackUnchanged) {
  store(false, "1.0.0", readFile(fixture("badtypes.mmdb")));
  start();
  auto loc = worker_->GetLocation(ip("1.0.1.1"));
  ASSERT_FALSE(loc);
  // Compares the whole message, so a prefix added on the way up would fail here.
  EXPECT_EQ(loc.error().Message(), "reading country/iso_code: unexpected data type 6");
  // Empty without "error: ": this record can be read and has no country code, although the same
  // file fails for the address above.
  EXPECT_EQ(country("1.0.3.1"), "");
}

TEST_F(GeoIPTest, WithoutDatabaseLookupsGiveUpAfterTheWait) {
  start();
  worker_->readerWait = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  auto loc = worker_->GetLocation(ip("1.2.3.4"));
  ASSERT_FALSE(loc);
  EXPECT_TRUE(foundation::errors::Is(loc.error(), ErrNotAvailable()));
  EXPECT_EQ(loc.error().Message(), "geoip database not available");
  // Only the lower bound is checked; an upper one would make the test depend on the load of the
  // machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_FALSE(worker_->IsInitialized(true, true));
  EXPECT_FALSE(worker_->IsInitialized(true, false));
  // The warning is written beside the test, so it may appear after the lookup has already failed.
  EXPECT_TRUE(eventually([] {
    for (const auto& l : foundation::log::GetLastUnexpectedLogs()) {
      if (l.find("geoip: failed to get v4 database: getting file: ") != std::string::npos)
        return true;
    }
    return false;
  }));

  // Files that arrive later are found by the next trigger.
  worker_->readerWait = 2s;
  // Storing is enough here: neither selectNewest() nor the update event is used, and the lookup
  // below is the trigger.
  storeFixtures();
  EXPECT_EQ(country("1.2.3.4"), "AT");
}

TEST_F(GeoIPTest, LoadErrors) {
  start();
  struct Case {
    const char* name;
    std::string content;
    bool compress;
    std::string want;
  } cases[] = {
      {"not gzip", "plain text", false, "unpacking file: "},
      {"not a database", readFile(fixture("broken.mmdb")), true,
       "failed to open: The MaxMind DB file contains invalid metadata"},
  };
  // Gives the cases the versions 1.0.0 and 2.0.0, so selecting the newest picks the file of the
  // current case.
  int v = 1;
  for (const auto& c : cases) {
    std::string version = std::to_string(v++) + ".0.0";
    store(false, version, c.content, c.compress);
    selectNewest();
    // Asks for the database directly, so the load error itself comes back and not the "not
    // available" of a lookup.
    auto db = worker_->getGeoIPDB(v4ResourceID);
    ASSERT_FALSE(db) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // detail after it is left open.
    EXPECT_EQ(db.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << db.error().Message();
  }
  auto missing = worker_->getGeoIPDB(v6ResourceID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "getting file: the requested file could not be found");
  // The cause is still found behind the added "getting file: " text, so callers can test for it
  // with Is.
  EXPECT_TRUE(foundation::errors::Is(missing.error(), updater::ErrNotFound()));
}

TEST_F(GeoIPTest, DamagedNewerFileKeepsTheOpenDatabase) {
  storeFixtures();
  start();
  ASSERT_EQ(country("1.2.3.4"), "AT");
  store(false, "2.0.0", readFile(fixture("broken.mmdb")));
  selectNewest();
  // The open handle reports a newer selection before the worker has acted on it.
  EXPECT_TRUE(worker_->v4.NeedsUpdate());
  resourceUpdate();
  // Waiting for the warning proves that the load was tried and failed. Without it the last lookup
  // could pass merely because the worker had not run yet.
  EXPECT_TRUE(eventually([] {
    for (const auto& l : foundation::log::GetLastUnexpectedLogs()) {
      if (l.find("geoip: failed to get v4 database: failed to open: ") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_EQ(country("1.2.3.4"), "AT");
}

// A stored file that unpacks past the cap is unpacked once per selected
// version, however often lookups wake the worker; once another version is
// selected, that one is loaded. (No IPv6 file is stored: the worker asks for
// it on every pass, which counts the passes.)
TEST_F(GeoIPTest, ABombIsUnpackedOncePerSelectedVersion) {
  foundation::log::testing::LogCapture logs;
  const std::string unpackFailed =
      "geoip: failed to get v4 database: unpacking file: failed to copy source file: unpacked "
      "size exceeds the limit of 1048576 bytes";
  // 1 << 20 is the 1048576 bytes named in the expected message, and the content of 8 << 20 bytes
  // is eight times that. Set before the start, so no load runs under another limit.
  reg_->MaxUnpackSize = 1 << 20;
  const std::string bomb(8 << 20, '\0');
  store(false, "1.0.0", bomb);
  start();
  worker_->readerWait = 20ms;

  // Nothing is open: every lookup wakes the worker, and fails.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(country("1.2.3.4"), "error: geoip database not available");
  }
  // Ten lookups went out but five passes are enough, so wake-ups that merge into one pass do no
  // harm.
  ASSERT_TRUE(eventually([&] { return v6Asked_.load() >= 5; })) << "passes";
  // At least five passes but one v4 request: a version that failed is skipped before the source is
  // asked.
  EXPECT_EQ(v4Asked_.load(), 1);
  EXPECT_EQ(logs.Count(unpackFailed), 1u) << logs.All();
  // A failed unpacking must leave neither a temporary file nor, as the next line checks, a file
  // under the final name.
  EXPECT_TRUE(fs::is_empty(base_ + "/updates/tmp"));
  EXPECT_FALSE(fs::exists(base_ + "/updates/all/intel/geoip/geoipv4_v1-0-0.mmdb"));

  // Another version is selected: it is loaded.
  worker_->readerWait = 2s;
  store(false, "2.0.0", readFile(fixture("geoipv4-2.mmdb")));
  selectNewest();
  EXPECT_EQ(country("1.2.3.4"), "JP");
  // One request for 1.0.0 and one for 2.0.0.
  EXPECT_EQ(v4Asked_.load(), 2);

  // A newer bomb: tried once, while the open database goes on answering.
  store(false, "3.0.0", bomb);
  selectNewest();
  for (int i = 0; i < 5; ++i) {
    // Read before the event. Read after it, a fast pass might already be counted, and the wait
    // below would look for one more that need not come.
    const int passes = v6Asked_.load();
    resourceUpdate();
    ASSERT_TRUE(eventually([&] { return v6Asked_.load() > passes; }));
    EXPECT_EQ(country("1.2.3.4"), "JP");
  }
  // Five announcements of 3.0.0 added one request to the two before.
  EXPECT_EQ(v4Asked_.load(), 3);
  // One message each for 1.0.0 and 3.0.0.
  EXPECT_EQ(logs.Count(unpackFailed), 2u) << logs.All();

  // And the one after it is taken again.
  store(false, "4.0.0", readFile(fixture("geoipv4-3.mmdb")));
  selectNewest();
  resourceUpdate();
  // Polled, since the open database keeps answering JP until the swap.
  EXPECT_TRUE(eventually([&] { return country("1.2.3.4") == "NZ"; })) << country("1.2.3.4");
  EXPECT_TRUE(fs::is_empty(base_ + "/updates/tmp"));
}

TEST_F(GeoIPTest, NewerVersionIsSwappedInWhileLookupsRun) {
  storeFixtures();
  start();
  ASSERT_EQ(country("1.2.3.4"), "AT");
  ASSERT_EQ(country("::1.2.3.4"), "FR");
  ASSERT_FALSE(worker_->v4.NeedsUpdate());
  ASSERT_FALSE(worker_->v6.NeedsUpdate());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, sawNew{0};
  std::vector<std::thread> threads;
  // Four threads use the plain address and four the mapped form; both are answered by the IPv4
  // database that is being replaced.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const char* addr = i % 2 ? "1.2.3.4" : "::ffff:1.2.3.4";
      while (!stop.load()) {
        auto loc = worker_->GetLocation(ip(addr));
        // Old and new answers are both fine during the swap. An error or another country means
        // that a lookup met a database in between.
        if (!loc || (loc->Country.ISOCode != "AT" && loc->Country.ISOCode != "JP")) {
          failures.fetch_add(1);
        } else if (loc->Country.ISOCode == "JP") {
          sawNew.fetch_add(1);
        }
      }
    });
  }
  store(false, "2.0.0", readFile(fixture("geoipv4-2.mmdb")));
  selectNewest();
  EXPECT_TRUE(worker_->v4.NeedsUpdate());
  resourceUpdate();
  // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
  // ends the program. More than 100 new answers show the swap under continued load.
  EXPECT_TRUE(eventually([&] { return sawNew.load() > 100; }));
  // The threads use locals of this test by reference, so they have to be stopped and joined before
  // it returns.
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(country("1.2.3.4"), "JP");
  EXPECT_EQ(country("::1.2.3.4"), "FR");  // the IPv6 database stays
  EXPECT_FALSE(worker_->v4.NeedsUpdate());
}

// A lookup before the module's start runs the worker on the context that the
// start replaces; the worker goes on with the new one, so later updates and
// lookups are served.
TEST_F(GeoIPTest, EarlyLookupThenStartThenUpdate) {
  storeFixtures();
  ASSERT_EQ(country("1.2.3.4"), "AT");  // before the module started
  start();
  // Two rounds, so the second shows that the worker still listens after it has served one update.
  for (const char* version : {"2.0.0", "3.0.0"}) {
    // The first digit of the version picks the fixture: "2.0.0" loads geoipv4-2.mmdb and expects
    // JP, "3.0.0" loads geoipv4-3.mmdb and expects NZ.
    store(false, version, readFile(fixture(std::string("geoipv4-") + version[0] + ".mmdb")));
    selectNewest();
    resourceUpdate();
    const std::string want = version[0] == '2' ? "JP" : "NZ";
    EXPECT_TRUE(eventually([&] { return country("1.2.3.4") == want; })) << country("1.2.3.4");
  }
}

TEST_F(GeoIPTest, EarlyLookupWithoutDatabaseThenStart) {
  worker_->readerWait = 50ms;
  EXPECT_EQ(country("1.2.3.4"), "error: geoip database not available");
  start();
  // Stored only after the early lookup has failed and the module has started, so that failure must
  // not keep the next lookup from loading.
  storeFixtures();
  worker_->readerWait = 2s;
  EXPECT_EQ(country("1.2.3.4"), "AT");
}

// A module stopped and started again gets its worker back with the next
// trigger.
TEST_F(GeoIPTest, UpdatesGoOnAfterTheModuleStartsAgain) {
  fw_->EnableModuleManagement([](modules::Module*) {});
  storeFixtures();
  start();
  modules::Module* m = fw_->GetModule("geoip");
  m->Enable();
  // Each Enable() or Disable() is followed by ManageModules() before Online() is checked.
  ASSERT_FALSE(fw_->ManageModules());
  ASSERT_TRUE(m->Online());
  ASSERT_EQ(country("1.2.3.4"), "AT");

  m->Disable();
  ASSERT_FALSE(fw_->ManageModules());
  ASSERT_FALSE(m->Online());
  m->Enable();
  ASSERT_FALSE(fw_->ManageModules());
  ASSERT_TRUE(m->Online());

  // Stored only after the restart, so JP can come only from a load made in the second run.
  store(false, "2.0.0", readFile(fixture("geoipv4-2.mmdb")));
  selectNewest();
  resourceUpdate();
  EXPECT_TRUE(eventually([&] { return country("1.2.3.4") == "JP"; })) << country("1.2.3.4");
}

// A source that can hold the worker inside a load until released.
class GatedGeoIPTest : public GeoIPTest {
 protected:
  foundation::Result<updater::File> source(std::string_view id) override {
    // Fetched before the gate, so a held call already carries the version selected when it asked:
    // version 2 in the test below, even though 3 is selected meanwhile.
    auto f = GeoIPTest::source(id);
    std::unique_lock l(mu_);
    ++held_;
    cv_.notify_all();
    // Waiting releases mu_, so open() can get in. With the gate open the lock is kept throughout,
    // and held_ rises and falls unseen by waitUntilHeld().
    cv_.wait(l, [&] { return open_; });
    --held_;
    return f;
  }
  // Affects calls that reach the gate from now on; it does not wait for one.
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void waitUntilHeld() {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 5s, [&] { return held_ > 0; }));
  }
  // Has to follow close() before the test ends, or the worker would still be blocked in source()
  // at shutdown.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  // Starts open, so the fixture behaves like its base until close() is called.
  bool open_ = true;
};

TEST_F(GatedGeoIPTest, UpdateDuringALoadIsKeptForTheNextPass) {
  storeFixtures();
  start();
  // Both databases are opened while the gate lets calls through; with it closed, a first lookup
  // would only time out.
  ASSERT_EQ(country("1.2.3.4"), "AT");
  ASSERT_EQ(country("::1.2.3.4"), "FR");

  // The worker is held inside the load of version 2 ...
  close();
  store(false, "2.0.0", readFile(fixture("geoipv4-2.mmdb")));
  selectNewest();
  worker_->triggerUpdate();
  waitUntilHeld();
  // ... when version 3 arrives and is announced.
  store(false, "3.0.0", readFile(fixture("geoipv4-3.mmdb")));
  selectNewest();
  // Sent while the worker is busy, so it must be remembered. If it were lost, the worker would
  // finish with version 2 and lookups would stay at JP.
  worker_->triggerUpdate();
  open();
  EXPECT_TRUE(eventually([&] { return country("1.2.3.4") == "NZ"; })) << country("1.2.3.4");
}

TEST(PackageTest, RegistersTheModule) {
  InitComponent();
  // A second call has to be harmless; the checks below run after both.
  InitComponent();
  modules::Module* m = modules::Default().GetModule("geoip");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(worker(), nullptr);
  // The files come from the updates module, which has no registry before
  // it started.
  auto db = worker()->getGeoIPDB(v4ResourceID);
  ASSERT_FALSE(db);
  EXPECT_TRUE(foundation::errors::Is(db.error(), firewall::updates::ErrNotStarted()));
  EXPECT_EQ(db.error().Message(), "getting file: updates module not started");
  // Without a database nothing waits: the flag form answers at once.
  EXPECT_FALSE(IsInitialized(false, false));
}

}  // namespace
}  // namespace firewall::intel::geoip
