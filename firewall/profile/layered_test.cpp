/*
 * Runs the layered profile against a real configuration, database and runtime registry, which the
 * fixture builds anew in a temporary directory for each test. A typical test makes a local
 * profile, stacks it with NewLayeredProfile and checks the getters, the matching or the revision
 * counter. Global values come in two ways: options set through the configuration show in the
 * getters after Update, while rules written to globalConfig under cfgLock are seen by the next
 * match without one. The system level, the list resolver and the option values are shared by the
 * whole process, so SetUp and TearDown put them back around each test.
 */
#include "firewall/profile/layered.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/module.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/log.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::profile {
namespace {

using namespace std::chrono_literals;
namespace config = foundation::config;
namespace db = foundation::database;
namespace runtime = foundation::runtime;
namespace structs = foundation::structs;
using foundation::concurrency::Context;

// The system's active security level as the layered getters see it.
std::atomic<uint8_t> systemLevel{1};
// SetUp hands this function to the layered code, so a test changes the system's level simply by
// storing to systemLevel.
uint8_t systemLevelForTesting() { return systemLevel.load(); }

// The real database ("core" on LMDB, the runtime registry injected as
// "runtime") and configuration in a temporary data root.
class LayeredTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The initialiser of a function-local static runs once per process, so a repeated run of the
    // suite skips the whole block, including the option registration.
    static bool once = [] {
      foundation::log::InitComponent();
      (void)foundation::log::Start();
      config::InitComponent();
      db::storage::bbolt::InitComponent();
      // The option registry is process-wide and takes an option once.
      Error err = registerConfiguration();
      EXPECT_FALSE(err) << err.Message();
      return true;
    }();
    (void)once;
  }

  // The steps build on each other: the configuration path is set before any option is written,
  // leftovers of an earlier database are reset before Initialize, and the name "runtime" is
  // registered as a database before the registry is injected under it.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/layered_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::setConfigFilePath(dir_ + "/config.json");
    db::ResetForTesting();
    detail::resetLayeredForTesting();
    // Filter-list identifiers stand for themselves.
    detail::setListResolverForTesting(
        [](const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
          return ids;
        });
    systemLevel.store(1);
    detail::setActiveSecurityLevelForTesting(systemLevelForTesting);
    root_ = foundation::utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
    registerDB("core", "bbolt");
    registerDB("runtime", "injected");
    reg_ = runtime::Registry::New();
    ASSERT_FALSE(reg_->InjectAsDatabase("runtime"));
    ASSERT_FALSE(detail::registerRevisionProvider(*reg_));
    // An empty value takes back a global setting, so each test starts from the defaults.
    for (const auto& key : securityLevelSettings()) (void)config::SetConfigOption(key, {});
  }

  // The layered state and the database are reset before the directory goes, so that neither still
  // works on files being removed.
  void TearDown() override {
    detail::resetLayeredForTesting();
    detail::setListResolverForTesting(nullptr);
    db::ResetForTesting();
    for (const auto& key : securityLevelSettings()) (void)config::SetConfigOption(key, {});
    // Set by some tests and cleared here by name. Option values outlive the fixture, so a test
    // that sets another option globally needs it cleared here too.
    for (auto key : {CfgOptionUseWYRKey, CfgOptionRoutingAlgorithmKey}) {
      (void)config::SetConfigOption(key, {});
    }
    {
      std::unique_lock l(cfgLock());
      globalConfig() = GlobalConfig{};
    }
    std::filesystem::remove_all(dir_);
  }

  // Returns void because the fatal ASSERT macros need it. A failure in here leaves this helper
  // only; the calling SetUp goes on.
  static void registerDB(const std::string& name, const std::string& type) {
    auto d = std::make_shared<db::Database>();
    d->Name = name;
    d->Description = "test " + name;
    d->StorageType = type;
    auto res = db::Register(d);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }

  // A local profile with a flat configuration and a security level.
  static ProfilePtr makeProfile(std::string id, config::FlatMap cfg = {}, uint8_t level = 0) {
    ProfilePtr p = New(SourceLocal, id, "/usr/bin/" + id, &cfg);
    EXPECT_TRUE(p);
    p->SecurityLevel = level;
    return p;
  }

  static Endpoints rules(std::vector<std::string> entries) {
    auto [eps, err] = endpoints::ParseEndpoints(entries);
    EXPECT_FALSE(err) << err.Message();
    return eps;
  }

  // Stores the option and nothing more; a stack that is already up to date keeps its old value
  // until its next Update.
  static void setGlobal(std::string_view key, structs::Value v) {
    Error err = config::SetConfigOption(key, v);
    ASSERT_FALSE(err) << err.Message();
  }

  std::string dir_;
  // Initialize gets the bare pointer, so the fixture owns the structure until TearDown has reset
  // the database.
  std::unique_ptr<foundation::utils::DirStructure> root_;
  runtime::RegistryPtr reg_;
};

// Holds LockForUsage while it lives.
class Using {
 public:
  // In these tests the match calls, DefaultAction, GetProfileSource and StackedExitHubPolicies run
  // under this lock, while Update and the setting getters such as BlockScopeLAN are called without
  // it.
  explicit Using(const LayeredProfile& lp) : lp_(lp) { lp_.LockForUsage(); }
  ~Using() { lp_.UnlockForUsage(); }

 private:
  // Held by reference, so the stack has to outlive the guard; the tests declare the guard after
  // the stack, and it is therefore destroyed first.
  const LayeredProfile& lp_;
};

TEST_F(LayeredTest, NewStackAndItsRuntimeRecord) {
  auto p = makeProfile("app1");
  auto lp = NewLayeredProfile(p);
  EXPECT_EQ(lp->RevisionCnt(), 1u);
  EXPECT_EQ(lp->LayerIDs, std::vector<std::string>{"local/app1"});
  EXPECT_EQ(lp->LocalProfile(), p);
  EXPECT_EQ(lp->LocalProfileWithoutLocking(), p);
  EXPECT_EQ(lp->Key(), "runtime:layeredProfile/local/app1");
  lp->Lock();
  auto body = lp->Marshal(foundation::formats::dsd::JSON);
  lp->Unlock();
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // One byte precedes the JSON text in the marshalled body, so the comparison starts at the
  // second.
  EXPECT_EQ(std::string(body->begin() + 1, body->end()),
            R"({"LayerIDs":["local/app1"],"RevisionCounter":1})");

  // GetProfile attaches a stack to an active local profile; reading its
  // record brings it up to date (a new stack was never updated).
  auto got = GetProfile(SourceLocal, "app2", "/usr/bin/app2", false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto lp2 = (*got)->GetLayeredProfile();
  ASSERT_TRUE(lp2);
  EXPECT_TRUE(lp2->NeedsUpdate());
  auto rec = reg_->Get("layeredProfile/local/app2");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // The addresses are compared because the registry hands out the live stack and not a copy of it.
  EXPECT_EQ(rec->get(), lp2.get());
  EXPECT_FALSE(lp2->NeedsUpdate());
  // The stack starts at revision 1, and the update made by reading the record adds one.
  EXPECT_EQ(lp2->RevisionCnt(), 2u);

  // An ID without an active profile gives an error and not an empty record.
  auto missing = reg_->Get("layeredProfile/local/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "profile not active");

  auto all = reg_->Query(*std::make_shared<db::query::Query>(db::query::New("runtime:layeredProfile/")),
                         true, true);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
}

TEST_F(LayeredTest, RevisionsArePushedToSubscribers) {
  db::Options opts;
  opts.Local = true;
  opts.Internal = true;
  auto iface = db::NewInterface(opts);
  auto q = std::make_shared<db::query::Query>(db::query::New("runtime:layeredProfile/"));
  // The subscription has to exist before the stack does, or the push made on creation would be
  // missed.
  auto sub = iface->Subscribe(q);
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();

  auto lp = NewLayeredProfile(makeProfile("pushed"));
  // The time limit turns a lost push into a failed test instead of a hang.
  auto first = (*sub)->Feed.ReceiveFor(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first.item)->Key(), "runtime:layeredProfile/local/pushed");

  // Creation has set the counter to 1, so one increase gives 2, and the new state is pushed as the
  // second item of the feed.
  EXPECT_EQ(lp->increaseRevisionCounter(true), 2u);
  auto second = (*sub)->Feed.ReceiveFor(5s);
  ASSERT_TRUE(second);
  // The feed carries records of the base type. RevisionCounter is a plain field of the stack, so
  // it is read under the record's lock.
  auto* got = dynamic_cast<LayeredProfile*>(second.item->get());
  ASSERT_NE(got, nullptr);
  got->Lock();
  EXPECT_EQ(got->RevisionCounter, 2u);
  got->Unlock();
  (void)(*sub)->Cancel();
}

// A security-level setting holding only "high" (2) against the stack's and
// the system's level. The options accept only 0, 4, 6 and 7, so the value 2
// cannot come through the configuration; the rule is tested alone.
TEST(SecurityLevelRule, ValueTwo) {
  struct Case {
    uint8_t stack, system;
    bool want;
  };
  // Each expected result follows from the bits: the setting is active when it shares one with the
  // stack's or the system's level. 2 & 1 and 2 & 4 are both 0, so neither level 1 nor level 4
  // activates it, and the higher level does not include the lower.
  const Case cases[] = {{0, 1, false}, {2, 1, true}, {0, 2, true}, {0, 4, false}, {4, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(layered_detail::securityLevelActive(2, c.stack, c.system), c.want)
        << "stack " << int(c.stack) << ", system " << int(c.system);
  }
  // Only the low 8 bits count.
  EXPECT_FALSE(layered_detail::securityLevelActive(0x100, 1, 1));
  // Cut to 8 bits, 0x101 is 1 and meets the system level 1, whereas 0x100 above is 0 and meets
  // nothing.
  EXPECT_TRUE(layered_detail::securityLevelActive(0x101, 0, 1));
}

// The same rule through the getters, with values the options accept, set
// by the profile or globally.
TEST_F(LayeredTest, SecurityLevelGetters) {
  struct Case {
    int64_t value;
    uint8_t stack, system;
    bool want;
  };
  // The values are sets of level bits: 6 is 4 + 2, so it is off at system level 1 but on at 2 and
  // at 4. The value 4 with stack 2 and system 1 stays off, since 4 & 2 and 4 & 1 are 0, and 7 is
  // on already at level 1.
  const Case cases[] = {
      {6, 0, 1, false}, {6, 2, 1, true}, {6, 0, 2, true},  {6, 0, 4, true},
      {4, 0, 1, false}, {4, 2, 1, false}, {4, 0, 2, false}, {4, 0, 4, true},
      {4, 4, 1, true},  {0, 4, 4, false}, {7, 0, 1, true},
  };
  // Counts across both rounds, so that the 22 stacks get profiles of their own, "level0" to
  // "level21".
  int n = 0;
  for (bool inProfile : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("value {}, stack {}, system {}, {}", c.value, c.stack, c.system,
                               inProfile ? "profile value" : "global value"));
      // Stays empty in the global round, so that the getter has no profile value to prefer.
      config::FlatMap cfg;
      if (inProfile) {
        cfg.emplace(CfgOptionBlockScopeLANKey, structs::Value::Int(c.value));
      } else {
        setGlobal(CfgOptionBlockScopeLANKey, structs::Value::Int(c.value));
      }
      systemLevel.store(c.system);
      auto lp = NewLayeredProfile(makeProfile("level" + std::to_string(n++), cfg, c.stack));
      // The option and the system level are both in place before the refresh, which brings the
      // global value into the stack.
      lp->Update();
      EXPECT_EQ(lp->SecurityLevel(), c.stack);
      EXPECT_EQ(lp->BlockScopeLAN(), c.want);
      // Other settings keep their defaults (0 and 7).
      EXPECT_FALSE(lp->BlockScopeInternet());
      // The default 7 has the bits 1, 2 and 4, so it is on at each system level in the table,
      // while the default 0 shares a bit with none.
      EXPECT_TRUE(lp->PreventBypassing());
      if (!inProfile) setGlobal(CfgOptionBlockScopeLANKey, structs::Value());
    }
  }
}

TEST_F(LayeredTest, ProfileValueWinsOverGlobal) {
  setGlobal(CfgOptionBlockScopeLANKey, structs::Value::Int(7));
  setGlobal(CfgOptionRoutingAlgorithmKey, structs::Value("home"));
  // The profile's 0 and false are set values, not missing ones: they must win over the global 7
  // and over the default. The routing algorithm is left out, so it comes from the global option.
  auto lp = NewLayeredProfile(makeProfile(
      "own", {{std::string(CfgOptionBlockScopeLANKey), structs::Value::Int(0)},
              {std::string(CfgOptionUseWYRKey), structs::Value(false)}}));
  lp->Update();
  EXPECT_FALSE(lp->BlockScopeLAN());
  EXPECT_FALSE(lp->UseWYR());
  EXPECT_EQ(lp->WYRRoutingAlgorithm(), "home");
  Using u(*lp);
  // The source is the database key of the layer that sets the value; it is empty for a setting
  // that no layer has, as with the routing algorithm below.
  EXPECT_EQ(lp->GetProfileSource(CfgOptionBlockScopeLANKey), "core:profiles/local/own");
  EXPECT_EQ(lp->GetProfileSource(CfgOptionUseWYRKey), "core:profiles/local/own");
  EXPECT_EQ(lp->GetProfileSource(CfgOptionRoutingAlgorithmKey), "");
}

TEST_F(LayeredTest, GlobalChangeSeenOnlyAfterUpdate) {
  auto lp = NewLayeredProfile(makeProfile("follows"));
  EXPECT_TRUE(lp->NeedsUpdate());  // never refreshed
  // The counter is 1 after creation and goes to 2 with the first refresh; a refresh that finds
  // nothing new leaves it alone.
  EXPECT_EQ(lp->Update(), 2u);
  EXPECT_FALSE(lp->NeedsUpdate());
  EXPECT_EQ(lp->Update(), 2u);  // nothing changed
  EXPECT_FALSE(lp->BlockScopeLAN());
  EXPECT_EQ(lp->WYRRoutingAlgorithm(), "double-hop");

  setGlobal(CfgOptionBlockScopeLANKey, structs::Value::Int(7));
  setGlobal(CfgOptionRoutingAlgorithmKey, structs::Value("triple-hop"));
  // The getters answer from what the last Update took over, so both changes stay hidden until the
  // next one.
  EXPECT_FALSE(lp->BlockScopeLAN());
  EXPECT_EQ(lp->WYRRoutingAlgorithm(), "double-hop");
  EXPECT_TRUE(lp->NeedsUpdate());
  // Two options have changed, but one refresh adds a single step: 2 becomes 3.
  EXPECT_EQ(lp->Update(), 3u);
  EXPECT_TRUE(lp->BlockScopeLAN());
  EXPECT_EQ(lp->WYRRoutingAlgorithm(), "triple-hop");
}

TEST_F(LayeredTest, OutdatedLayerIsReloaded) {
  auto got = GetProfile(SourceLocal, "reloaded", "/usr/bin/reloaded", false);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Keeps the replaced object alive. Were it freed, the new profile could land at the same address
  // and the comparison below would mean nothing.
  ProfilePtr old = *got;
  auto lp = old->GetLayeredProfile();
  ASSERT_TRUE(lp);
  lp->Update();
  const uint64_t rev = lp->RevisionCnt();
  EXPECT_FALSE(lp->NeedsUpdate());

  // The same flag that addActiveProfile and cleanActiveProfilesAt set on an object they take out
  // of the active set.
  old->outdated.store(true);
  EXPECT_TRUE(lp->NeedsUpdate());
  EXPECT_EQ(lp->Update(), rev + 1);
  ProfilePtr now = lp->LocalProfile();
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_FALSE(now->IsOutdated());
  EXPECT_EQ(now->ScopedID(), "local/reloaded");
  // The reload swaps the object behind the layer, not its identity, so the list of IDs is
  // unchanged.
  EXPECT_EQ(lp->LayerIDs, std::vector<std::string>{"local/reloaded"});
  EXPECT_FALSE(lp->NeedsUpdate());
}

TEST_F(LayeredTest, MatchEndpointFallsBackToGlobalRules) {
  auto p = makeProfile("rules");
  p->Lock();
  p->endpoints = rules({"+ 10.0.0.1"});
  p->Unlock();
  auto lp = NewLayeredProfile(p);
  auto quiet = NewLayeredProfile(makeProfile("norules"));
  {
    // Neither stack is updated after this: the matches read the global rules from globalConfig
    // directly.
    std::unique_lock l(cfgLock());
    globalConfig().cfgEndpoints = rules({"- 192.168.1.0/24", "+ 10.0.0.0/8"});
  }
  struct Case {
    const char* ip;
    EPResult own, none;
  };
  const Case cases[] = {
      {"10.0.0.1", EPResult::Permitted, EPResult::Permitted},  // the layer decides
      {"10.0.0.2", EPResult::Permitted, EPResult::Permitted},  // global rule
      {"192.168.1.7", EPResult::Denied, EPResult::Denied},     // global rule
      {"172.16.0.1", EPResult::NoMatch, EPResult::NoMatch},    // nothing matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    for (auto [stack, want] : {std::pair{lp.get(), c.own}, std::pair{quiet.get(), c.none}}) {
      intel::Entity e;
      e.SetIP(*network::netutils::IP::Parse(c.ip));
      Using u(*stack);
      auto [result, reason] = stack->MatchEndpoint(Context::Background(), e);
      EXPECT_EQ(result, want);
      // A reason comes with each permit or deny and is null when no rule matched.
      EXPECT_EQ(reason == nullptr, want == EPResult::NoMatch);
    }
  }
  // The layer's own rule is the reason when it decides.
  intel::Entity e;
  e.SetIP(*network::netutils::IP::Parse("10.0.0.1"));
  Using u(*lp);
  auto [result, reason] = lp->MatchEndpoint(Context::Background(), e);
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->String().find("10.0.0.1"), std::string::npos) << reason->String();
}

TEST_F(LayeredTest, ServiceAndUsageRulesUseTheirOwnLists) {
  auto p = makeProfile("lists");
  p->Lock();
  p->serviceEndpoints = rules({"- 10.0.0.1"});
  p->wyrUsagePolicy = rules({"- 10.0.0.2"});
  p->Unlock();
  auto lp = NewLayeredProfile(p);
  {
    std::unique_lock l(cfgLock());
    globalConfig().cfgServiceEndpoints = rules({"+ 10.0.0.0/8"});
    globalConfig().cfgWYRUsagePolicy = rules({"+ *"});
  }
  auto match = [&](const char* ip, bool service) {
    intel::Entity e;
    e.SetIP(*network::netutils::IP::Parse(ip));
    Using u(*lp);
    return (service ? lp->MatchServiceEndpoint(Context::Background(), e)
                    : lp->MatchWYRUsagePolicy(Context::Background(), e))
        .first;
  };
  EXPECT_EQ(match("10.0.0.1", true), EPResult::Denied);
  EXPECT_EQ(match("10.0.0.2", true), EPResult::Permitted);
  EXPECT_EQ(match("10.0.0.1", false), EPResult::Permitted);
  EXPECT_EQ(match("10.0.0.2", false), EPResult::Denied);
}

TEST_F(LayeredTest, DefaultActionAndExitHubPolicies) {
  {
    std::unique_lock l(cfgLock());
    globalConfig().cfgDefaultAction = DefaultActionAsk;
    globalConfig().cfgWYRExitHubPolicy = rules({"- DE"});
  }
  auto plain = NewLayeredProfile(makeProfile("plain"));
  auto p = makeProfile("own");
  p->Lock();
  p->defaultAction = DefaultActionBlock;
  p->wyrExitHubPolicy = rules({"- US", "- FR"});
  p->Unlock();
  auto own = NewLayeredProfile(p);

  Using u1(*plain);
  Using u2(*own);
  EXPECT_EQ(plain->DefaultAction(), DefaultActionAsk);
  EXPECT_EQ(own->DefaultAction(), DefaultActionBlock);
  auto stacked = plain->StackedExitHubPolicies();
  // A layer without a policy adds no entry, which leaves the global one alone.
  ASSERT_EQ(stacked.size(), 1u);
  EXPECT_EQ(stacked[0].String(), "[- DE]");
  stacked = own->StackedExitHubPolicies();
  // The layer's policy comes first and the global one last; they are kept apart and not merged.
  ASSERT_EQ(stacked.size(), 2u);
  EXPECT_EQ(stacked[0].String(), "[- US, - FR]");
  EXPECT_EQ(stacked[1].String(), "[- DE]");
}

TEST_F(LayeredTest, FilterLists) {
  {
    std::unique_lock l(cfgLock());
    globalConfig().cfgFilterLists = {"MAL", "TRAC"};
  }
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<List> lists;  // the profile's "filter/lists"
    EPResult want;
  };
  // The global lists MAL and TRAC apply only where the profile sets none. A list set to empty
  // still counts as set, so it replaces them and nothing is denied.
  const Case cases[] = {
      {"global lists", std::nullopt, EPResult::Denied},
      {"empty lists never deny", List{}, EPResult::NoMatch},
      {"other lists", List{"BAD"}, EPResult::NoMatch},
      {"own lists", List{"MAL"}, EPResult::Denied},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::FlatMap cfg;
    if (c.lists) cfg.emplace(CfgOptionFilterListsKey, structs::Value(*c.lists));
    auto lp = NewLayeredProfile(makeProfile("fl" + std::to_string(n++), cfg));
    intel::Entity e;
    e.Domain = "tracker.example.";
    // The hits are filled in by hand, keyed by the domain they belong to. The resolver from SetUp
    // returns identifiers unchanged, so "MAL" here can be compared directly with the "MAL" in the
    // settings.
    e.ListOccurences["tracker.example."] = {"MAL"};
    Using u(*lp);
    auto [result, reason] = lp->MatchFilterLists(Context::Background(), e);
    EXPECT_EQ(result, c.want);
    EXPECT_TRUE(e.SubDomainListsEnabled());
    EXPECT_TRUE(e.CNAMECheckEnabled());
    if (c.want == EPResult::Denied) {
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->String(), "tracker.example. in activated lists MAL");
    } else {
      EXPECT_FALSE(reason);
    }
  }
  // Without global lists nothing is denied either; the getters decide
  // whether subdomains and CNAMEs count.
  {
    std::unique_lock l(cfgLock());
    globalConfig().cfgFilterLists.clear();
  }
  // The stack is not updated before use, so this also shows that a profile's own values count from
  // creation on.
  auto lp = NewLayeredProfile(
      makeProfile("fl-none", {{std::string(CfgOptionFilterSubDomainsKey), structs::Value::Int(0)},
                              {std::string(CfgOptionFilterCNAMEKey), structs::Value::Int(0)}}));
  intel::Entity e;
  e.ListOccurences["tracker.example."] = {"MAL"};
  Using u(*lp);
  EXPECT_EQ(lp->MatchFilterLists(Context::Background(), e).first, EPResult::NoMatch);
  EXPECT_FALSE(e.SubDomainListsEnabled());
  EXPECT_FALSE(e.CNAMECheckEnabled());
}

TEST_F(LayeredTest, MarkStillActiveTouchesEveryLayer) {
  auto p = makeProfile("touched");
  auto lp = NewLayeredProfile(p);
  EXPECT_EQ(p->LastActive(), 0);
  // The cleaner drops a profile by its LastActive time, so using a stack has to refresh the
  // profiles it is built from.
  lp->MarkStillActive();
  EXPECT_GT(p->LastActive(), 0);
}

// Getters, matching and updates from several threads at once (meant for
// the sanitizer builds).
TEST_F(LayeredTest, ConcurrentUse) {
  auto p = makeProfile("busy");
  p->Lock();
  p->endpoints = rules({"+ 10.0.0.1"});
  p->Unlock();
  auto lp = NewLayeredProfile(p);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // The guard below ends with each round, so a reader holds the usage lock for one match and
      // one default action at a time and gives the updates a chance in between.
      while (!stop.load()) {
        (void)lp->BlockScopeLAN();
        (void)lp->WYRRoutingAlgorithm();
        (void)lp->UseWYR();
        lp->MarkStillActive();
        intel::Entity e;
        e.SetIP(*network::netutils::IP::Parse("10.0.0.1"));
        Using u(*lp);
        // The endpoint rule does not change during the test, so the result must be the same
        // whatever update is running.
        EXPECT_EQ(lp->MatchEndpoint(Context::Background(), e).first, EPResult::Permitted);
        (void)lp->DefaultAction();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Odd rounds set 7, which includes the system level 1 and switches the setting on; even rounds
    // set 0 and switch it off.
    setGlobal(CfgOptionBlockScopeLANKey, structs::Value::Int(i % 2 ? 7 : 0));
    lp->Update();
    // Can be checked exactly because this is the only thread that changes the option or updates
    // the stack; the readers just call the getter and drop its result.
    EXPECT_EQ(lp->BlockScopeLAN(), i % 2 == 1);
    lp->increaseRevisionCounter(true);
    (void)lp->NeedsUpdate();
  }
  stop.store(true);
  // The readers use locals of this test by reference, so they must have ended before it returns.
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace firewall::profile
