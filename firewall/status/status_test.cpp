#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/testing/standins.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace firewall::status {
namespace {

using namespace std::chrono_literals;
namespace config = foundation::config;
namespace modules = foundation::modules;
namespace runtime = foundation::runtime;
namespace structs = foundation::structs;

// Holds a record's lock while it lives.
class Locked {
 public:
  // Keeps a reference only, so the record has to outlive the guard.
  explicit Locked(foundation::database::record::Record& r) : r_(r) { r_.Lock(); }
  ~Locked() { r_.Unlock(); }

 private:
  foundation::database::record::Record& r_;
};

// Returns as soon as the condition holds, so the limit of 5 seconds costs time only when a test is
// about to fail.
template <class F>
bool WaitUntil(F pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep or
  // the thread was held up.
  return pred();
}

// One framework for the whole binary: the option registry is process-wide
// and takes an option once.
struct Host {
  modules::Framework* fw = nullptr;
  modules::Module* config = nullptr;
  runtime::RegistryPtr reg = runtime::Registry::New();
  std::string dir;
  // Kept instead of asserted, because a constructor cannot end a test; SetUp checks it, and
  // StopHost skips the shutdown when it is set.
  Error startErr;
  netenv::testing::LoopbackStandIns* standIns = nullptr;
  // True once the first two stages of pushes have arrived: the module's own, then the one with the
  // online status. SetUp refuses to run a test without it.
  bool settled = false;

  std::mutex mu;
  std::vector<SystemStatusRecord> pushes;  // guarded by mu

  // Gives a reference to the pointer, so that Get can fill it while StopHost can ask whether a
  // Host exists without building one.
  static Host*& Instance() {
    static Host* h = nullptr;
    return h;
  }
  // Has no lock of its own; it is called from SetUp, which gtest runs on the main thread.
  static Host& Get() {
    if (Instance() == nullptr) Instance() = new Host();
    return *Instance();
  }

  Host() {
    foundation::log::InitComponent();
    (void)foundation::log::Start();
    modules::InitComponent();
    config::InitComponent();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/status_test_XXXXXX";
    dir = ::mkdtemp(tmpl);
    config::setConfigFilePath(dir + "/config.json");
    // atexit takes a plain function, which cannot capture dir, so the path goes through a static.
    // The string is leaked to be still intact when the handler runs.
    static std::string* removeAtExit = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*removeAtExit); });
    netenv::resetOnlineStateForTesting();
    netenv::setUpdateCheckForTesting([] {});
    // The module "netenv" runs its monitors: nothing they ask may leave the
    // machine. Kept for the process, like the framework.
    standIns = new netenv::testing::LoopbackStandIns();
    // The first online check waits until the status module took its first
    // push, so that its own push is the only one that follows.
    foundation::concurrency::Signal firstCheck;
    // Holds the query back until firstCheck is closed or the context ends, polling each
    // millisecond. The lambda has its own copy of the signal, and closing the constructor's copy
    // releases it. The answer carries the expected address.
    netenv::SetDNSTestQueryFunc([firstCheck](const foundation::concurrency::Context& ctx,
                                             std::string_view) {
      while (!firstCheck.WaitFor(1ms) && !ctx.Err()) {
      }
      netenv::DNSTestAnswer a;
      a.answered = true;
      a.ips.push_back(*netenv::netutils::IP::Parse(netenv::kDNSTestExpectedIP));
      return a;
    });
    // Set before the framework starts, so that the very first push is recorded. The record is
    // locked by the pusher during the call, which is why the fields are copied here without
    // locking it.
    detail::setPushObserverForTesting([this](const SystemStatusRecord& r) {
      std::lock_guard l(mu);
      SystemStatusRecord copy;
      copy.ActiveSecurityLevel = r.ActiveSecurityLevel;
      copy.SelectedSecurityLevel = r.SelectedSecurityLevel;
      copy.ThreatMitigationLevel = r.ThreatMitigationLevel;
      copy.OnlineStatus = r.OnlineStatus;
      pushes.push_back(std::move(copy));
    });
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    // The status module names "base" and "config" as its dependencies, so both must exist here, if
    // only as empty modules.
    fw->Register("base", nullptr, nullptr, nullptr);
    // Stands in for the configuration module: raises "config change".
    config = fw->Register("config", nullptr, nullptr, nullptr);
    // Has to be registered before the start, as the status module hooks this event while it
    // starts.
    config->RegisterEvent("config change", true);
    // Supplies the event "online status changed", which the status module hooks.
    netenv::detail::registerModule(*fw);
    detail::registerModule(*fw, reg);
    startErr = fw->Start();
    // The online monitor's first check (online, through the stand-ins) and
    // its push come before any test, so that they never race one.
    settled = !startErr && WaitUntil([this] { return Pushes() >= 1; });
    // Closed even when the first wait failed, so that the query does not go on waiting.
    firstCheck.Close();
    // Checks the pushed record as well as the current status: the status changes first, and the
    // push it causes follows later from the worker.
    settled = settled && WaitUntil([this] {
      auto p = LastPush();
      return netenv::GetOnlineStatus() == netenv::StatusOnline && p &&
             p->OnlineStatus == netenv::StatusOnline;
    });
  }

  size_t Pushes() {
    std::lock_guard l(mu);
    return pushes.size();
  }
  // Returns a copy made under the lock, so the caller can look at it while the worker adds more.
  std::optional<SystemStatusRecord> LastPush() {
    std::lock_guard l(mu);
    if (pushes.empty()) return std::nullopt;
    return pushes.back();
  }
};

// Stops the modules after the last test: their workers (the network
// monitors among them) must not run on while the process exits.
class StopHost : public ::testing::Environment {
 public:
  void TearDown() override {
    // When only tests without the fixture ran there is no Host, and nothing has to be stopped.
    if (Host* h = Host::Instance(); h != nullptr && !h->startErr) {
      EXPECT_FALSE(h->fw->Shutdown());
    }
  }
};
// The initializer registers the environment before main runs, and gtest takes ownership of it. The
// variable exists only for that effect.
[[maybe_unused]] ::testing::Environment* const stopHost =
    ::testing::AddGlobalTestEnvironment(new StopHost);

class StatusTest : public ::testing::Test {
 protected:
  // Rating has to be on while 0 is selected, since the setter turns every write into 1 when it is
  // off. Example: after a test that left 4, writing 0 lets the worker fall back to mitigation
  // level 1; then the rating goes off, which leaves the selection at 0.
  void SetUp() override {
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    ASSERT_TRUE(h->settled) << "the online monitor's first check was not pushed";
    // Back to a fresh selection.
    ASSERT_FALSE(SetNetworkRating(true));
    ASSERT_TRUE(select(0).has_value());
    ASSERT_TRUE(WaitUntil([] { return ActiveSecurityLevel() == SecurityLevelNormal; }));
    ASSERT_FALSE(SetNetworkRating(false));
  }

  // Writes a selection the way a client does.
  foundation::Result<foundation::runtime::RecordPtr> select(uint8_t level) {
    auto r = std::make_shared<SelectedSecurityLevelRecord>();
    r->SelectedSecurityLevel = level;
    (void)r->SetKey("runtime:system/security-level");
    r->CreateMeta();
    // The setter may overwrite the level in this very record, so its lock is held across Put.
    Locked l(*r);
    return h->reg->Put(r);
  }
  // Here the "config" module is an empty one, so changing an option does not by itself reach the
  // status module's hook; a test that wants the hook to run calls this.
  void configChange() { h->config->TriggerEvent("config change", std::any()); }

  Host* h = nullptr;
};

TEST(SecurityLevelTest, NamesAndValidity) {
  // The rows 3, 5, 6 and 7 show the difference between the two functions: sets have a name but
  // cannot be selected. 8 is the first number without a name.
  const std::tuple<uint8_t, std::string_view, bool> cases[] = {
      {0, "Off", true},
      {1, "Trusted", true},
      {2, "Untrusted", true},
      {3, "Trusted and Untrusted", false},
      {4, "Danger", true},
      {5, "Trusted and Danger", false},
      {6, "Untrusted and Danger", false},
      {7, "Trusted, Untrusted and Danger", false},
      {8, "INVALID", false},
      {255, "INVALID", false},
  };
  for (auto [level, name, valid] : cases) {
    EXPECT_EQ(SecurityLevelString(level), name) << int(level);
    EXPECT_EQ(IsValidSecurityLevel(level), valid) << int(level);
  }
}

TEST(SecurityLevelTest, PossibleValues) {
  ASSERT_EQ(SecurityLevelValues().size(), 3u);
  ASSERT_EQ(AllSecurityLevelValues().size(), 4u);
  EXPECT_EQ(AllSecurityLevelValues()[0].Name, "Off");
  EXPECT_EQ(AllSecurityLevelValues()[0].Description, "Setting is always disabled.");
  const std::pair<std::string_view, uint8_t> want[] = {
      {"Trusted / Home Network", 7}, {"Untrusted / Public Network", 6},
      {"Danger / Hacked Network", 4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(SecurityLevelValues()[i].Name, want[i].first);
    // Shifted by one because "Off" stands in front of the three shared entries.
    EXPECT_EQ(AllSecurityLevelValues()[i + 1].Name, want[i].first);
    EXPECT_EQ(SecurityLevelValues()[i].Value, structs::Value(want[i].second));
  }
}

TEST_F(StatusTest, TheOption) {
  auto opt = config::GetOption(CfgEnableNetworkRatingSystemKey);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ((*opt)->Name, "Enable Network Rating System");
  EXPECT_EQ((*opt)->OptType, config::OptTypeBool);
  EXPECT_EQ((*opt)->ExpertiseLevel, config::ExpertiseLevelExpert);
  EXPECT_EQ((*opt)->DefaultValue, structs::Value(false));
  EXPECT_NE((*opt)->Description.find("public library.\n\nPlease note"), std::string::npos);
  EXPECT_EQ((*opt)->Annotations->at("norvel/kernwood:ui:order"), structs::Value::Int(514));
  EXPECT_EQ((*opt)->Annotations->at("norvel/kernwood:ui:category"), structs::Value("User Interface"));
  EXPECT_FALSE(NetworkRatingEnabled());
  ASSERT_FALSE(SetNetworkRating(true));
  // Holds at once and without a config change event, because the getter reads the option's current
  // value.
  EXPECT_TRUE(NetworkRatingEnabled());
}

TEST_F(StatusTest, SelectingALevel) {
  struct Case {
    bool rating;
    uint8_t write;
    std::string err;
    uint8_t selected, active;
  };
  // The rows run in order and build on each other. The first leaves the selection at 1, the two
  // refused writes must not change that, and the last returns it to 0 while active goes to the
  // mitigation level 1.
  const Case cases[] = {
      {false, SecurityLevelExtreme, "", 1, 1},  // held at trusted
      {true, 3, "invalid security level: 3", 1, 1},
      {true, 8, "invalid security level: 8", 1, 1},
      {true, SecurityLevelExtreme, "", 4, 4},
      {true, SecurityLevelHigh, "", 2, 2},
      {true, SecurityLevelOff, "", 0, 1},  // back to the threat mitigation level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rating " << c.rating << " write " << int(c.write));
    ASSERT_FALSE(SetNetworkRating(c.rating));
    auto r = select(c.write);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
    // Needs no wait: the setter stores the selection before Put returns. The active level follows
    // from the worker and has to be polled.
    EXPECT_EQ(SelectedSecurityLevel(), c.selected);
    EXPECT_TRUE(WaitUntil([&] { return ActiveSecurityLevel() == c.active; }))
        << int(ActiveSecurityLevel());
  }
}

TEST_F(StatusTest, RuntimeValues) {
  // Another record type is refused.
  auto other = std::make_shared<SystemStatusRecord>();
  (void)other->SetKey("runtime:system/security-level");
  other->CreateMeta();
  {
    Locked l(*other);
    // The record type is wrong although the key is right, so this reaches the setter and fails at
    // its cast.
    auto r = h->reg->Put(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "expected *SelectedSecurityLevelRecord but got *status.SystemStatusRecord");
  }
  // A serialized record is unwrapped.
  ASSERT_FALSE(SetNetworkRating(true));
  auto sel = std::make_shared<SelectedSecurityLevelRecord>();
  sel->SelectedSecurityLevel = SecurityLevelHigh;
  (void)sel->SetKey("runtime:system/security-level");
  sel->CreateMeta();
  // Goes through bytes to reach the setter's other branch, where the record is unwrapped into a
  // new object. Rating was switched on before, or the level 2 would be held at 1.
  auto bytes = sel->MarshalRecord();
  ASSERT_TRUE(bytes.has_value());
  auto wrapped = foundation::database::record::NewRawWrapper("runtime", "system/security-level",
                                                             *bytes);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Message();
  {
    Locked l(**wrapped);
    ASSERT_TRUE(h->reg->Put(*wrapped).has_value());
  }
  EXPECT_TRUE(WaitUntil([] { return ActiveSecurityLevel() == SecurityLevelHigh; }));

  // Read-only and write-only.
  auto status = h->reg->Get("system/status");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // A typed record is expected here, not a wrapped one, as the getter builds a new
  // SystemStatusRecord for each read.
  auto* rec = dynamic_cast<SystemStatusRecord*>(status->get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ActiveSecurityLevel, SecurityLevelHigh);
  EXPECT_EQ(rec->SelectedSecurityLevel, SecurityLevelHigh);
  EXPECT_EQ(rec->ThreatMitigationLevel, SecurityLevelNormal);
  EXPECT_EQ((*status)->Key(), "runtime:system/status");
  // Each value was registered with one direction only: the level has a setter and no getter, the
  // status a getter and no setter.
  EXPECT_FALSE(h->reg->Get("system/security-level").has_value());
  {
    Locked l(*rec);
    EXPECT_FALSE(h->reg->Put(*status).has_value());
  }
}

TEST_F(StatusTest, SwitchingRatingOffReturnsToTrusted) {
  // At level 1 nothing happens.
  size_t before = h->Pushes();
  configChange();
  // That nothing happens cannot be polled for, so the worker gets 20 ms in which an unwanted push
  // would show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->Pushes(), before);

  ASSERT_FALSE(SetNetworkRating(true));
  ASSERT_TRUE(select(SecurityLevelHigh).has_value());
  ASSERT_TRUE(WaitUntil([] { return ActiveSecurityLevel() == SecurityLevelHigh; }));
  ASSERT_FALSE(SetNetworkRating(false));
  // Active and selected are both 2 with the rating off, so the hook wakes the worker, which sets
  // both to 1.
  configChange();
  EXPECT_TRUE(WaitUntil([] { return ActiveSecurityLevel() == SecurityLevelNormal; }));
  // Checked without a wait, which relies on the worker storing the selection before the active
  // level.
  EXPECT_EQ(SelectedSecurityLevel(), SecurityLevelNormal);
}

TEST_F(StatusTest, DangerAndRatingOffAtOnceEndTrusted) {
  // The selection and the switch come from two writers at the same time;
  // whichever lands first, the rating system off means a trusted network.
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(SetNetworkRating(true));
    std::thread danger([&] { EXPECT_TRUE(select(SecurityLevelExtreme).has_value()); });
    std::thread off([&] {
      EXPECT_FALSE(SetNetworkRating(false));
      configChange();
    });
    danger.join();
    off.join();
    ASSERT_TRUE(WaitUntil([] {
      return ActiveSecurityLevel() == SecurityLevelNormal &&
             SelectedSecurityLevel() == SecurityLevelNormal;
    })) << "active " << int(ActiveSecurityLevel()) << ", selected "
        << int(SelectedSecurityLevel());
  }
}

TEST_F(StatusTest, SecurityLevelOptionTruthTable) {
  // A static, so the option is registered once even if the test is repeated in one process. An
  // empty text means that the registration succeeded.
  static std::string registered = [] {
    auto opt = std::make_shared<config::Option>(config::Option{
        .Name = "Test level setting",
        .Key = "test/levelSetting",
        .Description = "A setting that holds a set of levels.",
        .OptType = config::OptTypeInt,
        .DefaultValue = structs::Value::Int(7),
    });
    Error err = config::Register(opt);
    return err ? err.Message() : std::string();
  }();
  ASSERT_EQ(registered, "");
  auto test = SecurityLevelOption("test/levelSetting");

  ASSERT_FALSE(SetNetworkRating(true));
  struct Case {
    uint8_t active;
    int64_t setting;
    uint8_t minLevel;
    bool want;
  };
  // Each row tests setting & max(active, minLevel). {1, 6, 2} gives 6 & 2 = 2, on; {2, 4, 1} gives
  // 4 & 2 = 0, off, as the lower minimum does not reduce the active level. 0x107 & 0xff is 7, so
  // the last row is on.
  const Case cases[] = {
      {1, 7, 0, true},  {1, 6, 0, false}, {1, 6, 2, true}, {1, 6, 4, true},
      {1, 0, 0, false}, {1, 0, 4, false}, {2, 6, 0, true}, {4, 4, 0, true},
      {2, 4, 0, false}, {2, 4, 1, false}, {1, 4, 4, true}, {4, 7, 1, true},
      {1, 0x107, 0, true},  // low 8 bits only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << int(c.active) << " setting " << c.setting
                                      << " min " << int(c.minLevel));
    // Active 1 is reached by selecting 0, which leaves the level to the mitigation level of 1; the
    // other levels are selected directly.
    ASSERT_TRUE(select(c.active == 1 ? 0 : c.active).has_value());
    ASSERT_TRUE(WaitUntil([&] { return ActiveSecurityLevel() == c.active; }));
    ASSERT_FALSE(config::SetConfigOption("test/levelSetting", structs::Value::Int(c.setting)));
    EXPECT_EQ(test(c.minLevel), c.want);
  }
  auto unknown = SecurityLevelOption("test/notRegistered");
  for (uint8_t min : {0, 1, 2, 4}) EXPECT_TRUE(unknown(min));
  (void)config::SetConfigOption("test/levelSetting", structs::Value::Int(7));
}

TEST_F(StatusTest, OnlineStatusChangePushesANewStatus) {
  netenv::updateOnlineStatus(netenv::StatusOffline, std::nullopt, "test");
  // Waits for the offline push before going online again. Wakes can merge, so two quick updates
  // might give a single push that shows only the later status.
  EXPECT_TRUE(WaitUntil([&] {
    auto p = h->LastPush();
    return p && p->OnlineStatus == netenv::StatusOffline;
  }));
  // Also puts the status back to online, as Host left it for the other tests.
  netenv::updateOnlineStatus(netenv::StatusOnline, std::nullopt, "test");
  EXPECT_TRUE(WaitUntil([&] {
    auto p = h->LastPush();
    return p && p->OnlineStatus == netenv::StatusOnline;
  }));
}

TEST_F(StatusTest, DebugSection) {
  // Fixes the online status, so that the last line of the section does not depend on an earlier
  // test. The selection reads "Off" because SetUp selected 0, while the active level is the
  // mitigation level.
  netenv::updateOnlineStatus(netenv::StatusOnline, std::nullopt, "test");
  foundation::utils::debug::Info di;
  AddToDebugInfo(di);
  EXPECT_EQ(di.Buffer,
            "**Status: Trusted**:\n\n```\n"
            "ActiveSecurityLevel:   Trusted\n"
            "SelectedSecurityLevel: Off\n"
            "ThreatMitigationLevel: Trusted\n"
            "CaptivePortal:         \n"
            "OnlineStatus:          Online\n```\n");
}

}  // namespace
}  // namespace firewall::status
