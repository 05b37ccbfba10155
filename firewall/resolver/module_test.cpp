// The module with real host modules ("database", "config", "notifications",
// "api", "netenv"), its options, reloads, notification, cache, API and
// debug section. The nameservers of the system come from a resolv.conf of
// the test.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "firewall/core/base/base.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/netenv/testing/standins.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/module.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace firewall::resolver {
namespace {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
namespace config = foundation::config;
namespace structs = foundation::structs;
namespace errors = foundation::errors;
namespace at = foundation::api::testing;
using namespace std::chrono_literals;

using testing::WaitUntil;

constexpr std::string_view kNetworkHook =
    "event hook netenv/network changed -> resolver/update nameservers";
constexpr std::string_view kConfigHook =
    "event hook config/config change -> resolver/update nameservers";

// How many runs of the named hooks are under way.
size_t hooksRunning(std::initializer_list<std::string_view> names) {
  size_t n = 0;
  for (const auto& a : modules::RunningActivities()) {
    for (std::string_view name : names) n += a.name == name;
  }
  return n;
}

// The host modules, started once per process (every test case runs in a
// process of its own under ctest).
struct Host : testing::ProcessHost<Host> {
  static constexpr const char* kResolvConf =
      "nameserver 192.168.7.1\nnameserver 127.0.0.53\nsearch corp.example.com lan\n";

  void SetNameservers(const std::string& resolvConf) {
    std::ofstream(dir + "/resolv.conf") << resolvConf;
    netenv::networkChangedBroadcast().NotifyAndReset();
  }

  Host() {
    Start("resolver-host", kResolvConf,
          [](modules::Framework& fw) {
            fw.SetFailureUpdateNotifyFunc(&notes::detail::mirrorModuleStatus);
          });
    if (!startErr) {
      // The resolver's config hook compares its setting after every option's
      // change; cases that count requests start once this change's is in.
      const uint64_t checks = detail::resolverRecheckRequestsForTesting();
      startErr = config::SetConfigOption(
          "core/apiKeys", structs::Value(std::vector<std::string>{"testkey?read=user&write=user"}));
      if (!startErr) foundation::api::UpdateAPIKeys();
      // Its comparison may still run when a case begins, and a reload the
      // case asks for meanwhile would be run by that hook.
      if (!startErr && !WaitUntil([checks] {
            return detail::resolverRecheckRequestsForTesting() > checks &&
                   hooksRunning({kConfigHook}) == 0;
          })) {
        startErr = errors::New("the resolver's config hook did not run");
      }
    }
  }
};

[[maybe_unused]] ::testing::Environment* const stopHost =
    testing::StopAfterLastTest<Host>();

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    // Cases that change the system's nameservers leave them changed; every
    // case starts from the host's own, with their search scope loaded.
    std::ifstream in(h->dir + "/resolv.conf");
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (now != Host::kResolvConf) {
      h->SetNameservers(Host::kResolvConf);
      h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
      ASSERT_TRUE(WaitUntil([] {
        auto l = resolverListsForTesting();
        return !l.system.empty() && l.system[0]->Info->ID() == "dns://192.168.7.1:53#system" &&
               !l.scopes.empty();
      }));
    }
  }
  Host* h = nullptr;
};

std::vector<std::string> ids(const std::vector<ResolverPtr>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->Info->ID());
  return out;
}

// The first configured resolver's URL, "" without one.
std::string firstConfigURL() {
  auto l = resolverListsForTesting();
  return l.global.empty() ? std::string() : l.global.front()->ConfigURL;
}

Error setNameserver(const char* url) {
  return config::SetConfigOption(CfgOptionNameServersKey,
                                 structs::Value(std::vector<std::string>{url}));
}

// Holds the first call of a test pause (a load's or the config hook's) until
// released, at the latest when it goes out of scope; later calls pass.
class HeldFirstCall {
 public:
  using Install = void (*)(std::function<void()>);
  explicit HeldFirstCall(Install install) : install_(install) {
    install_([entered = entered, release = release, calls = calls] {
      if (calls->fetch_add(1) > 0) return;
      entered.Close();
      release.Wait();
    });
  }
  ~HeldFirstCall() {
    release.Close();
    install_(nullptr);
  }
  HeldFirstCall(const HeldFirstCall&) = delete;
  HeldFirstCall& operator=(const HeldFirstCall&) = delete;

  foundation::concurrency::Signal entered, release;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

 private:
  Install install_;
};

TEST_F(ModuleTest, LoadsConfiguredAndSystemResolvers) {
  auto l = resolverListsForTesting();
  EXPECT_EQ(ids(l.global), (std::vector<std::string>{"dot://security.cloudflare-dns.com:853#config",
                                                     "dot://security.cloudflare-dns.com:853#config",
                                                     "dns://192.168.7.1:53#system"}));
  EXPECT_EQ(ids(l.local), std::vector<std::string>{"dns://192.168.7.1:53#system"});
  EXPECT_EQ(ids(l.system), std::vector<std::string>{"dns://192.168.7.1:53#system"});
  ASSERT_EQ(l.scopes.size(), 1u);  // the first domain of a search line counts
  EXPECT_EQ(l.scopes[0].Domain, ".corp.example.com.");
  // One identifier for the two default entries, plus "env" and "mdns".
  EXPECT_EQ(l.active, 4u);
  EXPECT_NE(getActiveResolverByIDWithLocking("env"), nullptr);
  EXPECT_EQ(getActiveResolverByIDWithLocking("dns://127.0.0.53:53#system"), nullptr);
  EXPECT_EQ(h->module->FailureStatus().level, modules::FailureNone);
}

TEST_F(ModuleTest, OptionsAndValidation) {
  auto opt = config::GetOption(CfgOptionNameServersKey);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ((*opt)->Name, "DNS Servers");
  EXPECT_TRUE((*opt)->Sensitive);
  EXPECT_EQ((*opt)->Help.find('"'), std::string::npos);
  EXPECT_NE((*opt)->Help.find("please enter: `dns://10.2.3.4`  \nThe format is: "
                              "`protocol://ip:port?parameter=value&parameter=value`  \n\n- Protocol\n"
                              "\t- `dot`: DNS-over-TLS (recommended)  \n"),
            std::string::npos);
  EXPECT_TRUE((*opt)->Help.ends_with(
      "\t- `search-only`: use this resolver for domains in the `search` parameter only (no value)\n"));
  EXPECT_NE((*opt)->Help.find("\t\t- `zeroip`: server replies with an IP address, but it is zero\n"),
            std::string::npos);

  const std::tuple<std::string_view, std::string, int64_t, int64_t> levels[] = {
      {CfgOptionNameserverRetryRateKey, "Retry Timeout", 300, 32},
      {CfgOptionNoAssignedNameserversKey, "Ignore System/Network Servers", 6, 1},
      {CfgOptionNoMulticastDNSKey, "Ignore Multicast DNS", 6, 2},
      {CfgOptionNoInsecureProtocolsKey, "Use Secure Protocols Only", 6, 3},
      {CfgOptionDontResolveSpecialDomainsKey, "Block Unofficial TLDs", 7, 16},
  };
  for (const auto& [key, name, def, order] : levels) {
    SCOPED_TRACE(std::string(key));
    auto o = config::GetOption(key);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->Name, name);
    EXPECT_EQ((*o)->DefaultValue.AsInt(), def);
    EXPECT_EQ((*o)->GetAnnotation(config::DisplayOrderAnnotation)->AsInt(), order);
  }
  auto special = config::GetOption(CfgOptionDontResolveSpecialDomainsKey);
  EXPECT_TRUE((*special)->Description.starts_with("Block .onion, .i2p, .loki, "));
  EXPECT_EQ((*special)->PossibleValues->size(), 4u);
  EXPECT_EQ(nameserverRetryRate(), 300);

  struct Case {
    std::vector<std::string> value;
    std::string cause;  // "" for accepted
  };
  const Case cases[] = {
      {{"ftp://10.0.0.1"}, "regex"},
      {{"dns://10.0.0.1", "dns://example.com"},
       "failed to parse DNS server \"dns://example.com\" (#2): resolver IP \"example.com\" is invalid"},
      {{"dns://10.0.0.1?search=com"},
       "failed to parse DNS server \"dns://10.0.0.1?search=com\" (#1): failed to validate search "
       "domain #1: search domain \"com\" is dangerously high up the hierarchy, stay at or below "
       "\"*.com\""},
  };
  for (const auto& c : cases) {
    Error err = config::SetConfigOption(CfgOptionNameServersKey, structs::Value(c.value));
    ASSERT_TRUE(err);
    auto* ve = errors::As<config::ValidationError>(err);
    ASSERT_NE(ve, nullptr) << err.Message();
    if (c.cause != "regex") {
      EXPECT_EQ(ve->Err.Message(), c.cause);
    }
  }
  EXPECT_EQ(validateNameservers(structs::Value::Int(3)).Message(), "invalid type");
}

TEST_F(ModuleTest, ReloadsOnlyWhenTheListChanges) {
  auto first = [] {
    auto l = resolverListsForTesting();
    return l.global.empty() ? nullptr : l.global.front();
  };
  ASSERT_FALSE(config::SetConfigOption(
      CfgOptionNameServersKey, structs::Value(std::vector<std::string>{"dns://10.0.0.1", "dns://10.0.0.2"})));
  ASSERT_TRUE(WaitUntil([&] { return first() && first()->ConfigURL == "dns://10.0.0.1"; }));
  auto before = first();

  // Another option: no reload.
  ASSERT_FALSE(config::SetConfigOption(CfgOptionNameserverRetryRateKey, structs::Value::Int(120)));
  ASSERT_TRUE(WaitUntil([] { return nameserverRetryRate() == 120; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first(), before);

  // Another option while a load runs: compared once the load is done, not
  // loaded again.
  {
    HeldFirstCall load(detail::setLoadPauseForTesting);
    const uint64_t loadsBefore = detail::resolverLoadsForTesting();
    const uint64_t asked = detail::resolverReloadRequestsForTesting();
    const uint64_t checks = detail::resolverRecheckRequestsForTesting();
    h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
    ASSERT_TRUE(WaitUntil([&] { return load.entered.IsClosed(); }));
    ASSERT_FALSE(config::SetConfigOption(CfgOptionNameserverRetryRateKey, structs::Value::Int(90)));
    ASSERT_TRUE(WaitUntil([&] {
      return detail::resolverReloadRequestsForTesting() == asked + 1 &&
             detail::resolverRecheckRequestsForTesting() > checks;
    }));
    load.release.Close();
    ASSERT_TRUE(WaitUntil([&] { return hooksRunning({kNetworkHook, kConfigHook}) == 0; }));
    EXPECT_EQ(detail::resolverLoadsForTesting() - loadsBefore, 1u);
    EXPECT_EQ(nameserverRetryRate(), 90);
  }

  // The same entries in another order: a reload.
  ASSERT_FALSE(config::SetConfigOption(
      CfgOptionNameServersKey, structs::Value(std::vector<std::string>{"dns://10.0.0.2", "dns://10.0.0.1"})));
  ASSERT_TRUE(WaitUntil([&] { return first() && first()->ConfigURL == "dns://10.0.0.2"; }));

  // A network change reloads too, with the system's new nameservers.
  h->SetNameservers("nameserver 10.9.9.9\n");
  h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
  ASSERT_TRUE(WaitUntil([] {
    auto l = resolverListsForTesting();
    return !l.system.empty() && l.system[0]->Info->ID() == "dns://10.9.9.9:53#system";
  }));
}

// A burst of network changes while a reload runs costs one more reload,
// which loads the state the burst left; the burst's hooks hand their
// reloads over and end at once.
TEST_F(ModuleTest, ABurstOfNetworkChangesRunsTwoLoadsEndingWithTheLast) {
  HeldFirstCall load(detail::setLoadPauseForTesting);
  auto address = [](int i) { return "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  auto change = [&](int i) {
    h->SetNameservers("nameserver " + address(i) + "\n");
    h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
  };
  const uint64_t loadsBefore = detail::resolverLoadsForTesting();
  const uint64_t asked = detail::resolverReloadRequestsForTesting();

  // The first change's reload has read the system's nameservers and waits.
  change(1);
  ASSERT_TRUE(WaitUntil([&] { return load.entered.IsClosed(); }));
  constexpr int kChanges = 50;
  for (int i = 2; i <= kChanges; ++i) change(i);
  ASSERT_TRUE(WaitUntil(
      [&] { return detail::resolverReloadRequestsForTesting() == asked + kChanges; }));
  EXPECT_TRUE(WaitUntil([&] { return hooksRunning({kNetworkHook}) == 1; })) << hooksRunning({kNetworkHook}) << " hooks run";

  load.release.Close();
  ASSERT_TRUE(WaitUntil([&] {
    auto l = resolverListsForTesting();
    return !l.system.empty() && l.system[0]->Info->ID() == "dns://" + address(kChanges) + ":53#system";
  }));
  ASSERT_TRUE(WaitUntil([&] { return hooksRunning({kNetworkHook}) == 0; }));
  EXPECT_EQ(detail::resolverLoadsForTesting() - loadsBefore, 2u);
  EXPECT_EQ(load.calls->load(), 2);
}

// Two quick changes of the setting: the hook of the first that runs last
// must not record the older value, or a later change back to it would be
// taken for no change and never loaded.
TEST_F(ModuleTest, ASettingChangedBackAfterTwoQuickChangesIsLoaded) {
  ASSERT_FALSE(setNameserver("dns://10.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.1"; }));

  HeldFirstCall hook(detail::setConfigHookPauseForTesting);

  // The first change's hook is held before it reads the setting; the second
  // change's hook runs beside it and loads its value.
  ASSERT_FALSE(setNameserver("dns://10.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return hook.entered.IsClosed(); }));
  ASSERT_FALSE(setNameserver("dns://10.0.0.3"));
  ASSERT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.3"; }));
  hook.release.Close();
  ASSERT_TRUE(WaitUntil([&] { return hooksRunning({kConfigHook}) == 0; }));
  EXPECT_EQ(firstConfigURL(), "dns://10.0.0.3");

  // Back to the first change's value: a change, loaded.
  ASSERT_FALSE(setNameserver("dns://10.0.0.2"));
  EXPECT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.2"; })) << firstConfigURL();
}

// A load that runs for another reason (here a network change) may read a
// value of the setting that the hooks of the changes never see: the hook of
// the change to it reads only after the next change, back to the value the
// lists had before. The lists then hold a value the setting no longer has,
// and each hook must see that.
TEST_F(ModuleTest, ASettingValueOnlyALoadReadIsReplacedByTheNextChange) {
  ASSERT_FALSE(setNameserver("dns://10.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.1"; }));
  const uint64_t loadsBefore = detail::resolverLoadsForTesting();

  HeldFirstCall hook(detail::setConfigHookPauseForTesting);

  // The change's hook is held before it reads the setting; a network change
  // loads the new value meanwhile.
  ASSERT_FALSE(setNameserver("dns://10.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return hook.entered.IsClosed(); }));
  h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
  ASSERT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.2"; }));
  // Back to the first value, whose hook runs at once; then the held one.
  ASSERT_FALSE(setNameserver("dns://10.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return hook.calls->load() == 2 && hooksRunning({kConfigHook}) == 1; }));
  hook.release.Close();
  ASSERT_TRUE(WaitUntil([&] { return hooksRunning({kConfigHook}) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return firstConfigURL() == "dns://10.0.0.1"; })) << firstConfigURL();
  // The network change's load and one for the change back; the held hook
  // found the setting loaded.
  EXPECT_EQ(detail::resolverLoadsForTesting() - loadsBefore, 2u);
}

// The configured entries among the resolvers "dns/resolvers" lists.
std::vector<std::string> configuredURLs(const std::string& body) {
  std::vector<std::string> out;
  static constexpr std::string_view kKey = R"("ConfigURL":")";
  for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at)) {
    at += kKey.size();
    std::string url = body.substr(at, body.find('"', at) - at);
    if (url.starts_with("dns://10.")) out.push_back(std::move(url));
  }
  return out;
}

// Bursts of changes of the setting from several threads at once, with
// network changes beside them, then one more change: the lists end with the
// last value, every round. Hooks and loads are held for moments at random,
// so that hooks read the setting late and loads read it between changes. A
// reader of "dns/resolvers" sees one written value whole at any time.
TEST_F(ModuleTest, BurstsOfSettingChangesFromSeveralThreadsEndWithTheLastLoaded) {
  constexpr int kRounds = 300;
  constexpr int kWriters = 2;
  constexpr int kWritesEach = 2;
  // Two entries, so that a reader can tell a whole value from a mix.
  auto value = [](int round, int which) {
    std::string ip = "10." + std::to_string(which) + "." + std::to_string(round / 256) + "." +
                     std::to_string(round % 256);
    return std::vector<std::string>{"dns://" + ip, "dns://" + ip + "?name=second"};
  };
  auto set = [](const std::vector<std::string>& v) {
    return config::SetConfigOption(CfgOptionNameServersKey, structs::Value(v));
  };
  const std::vector<std::string> auth = {"Authorization: Bearer testkey"};
  auto listed = [&] {
    auto r = at::Do(h->apiPort, "GET", "/api/v1/dns/resolvers", auth);
    return r.status == 200 ? configuredURLs(r.body) : std::vector<std::string>{};
  };
  ASSERT_FALSE(set(value(0, 9)));
  ASSERT_TRUE(WaitUntil([&] { return listed() == value(0, 9); }));

  auto jitter = [](int upToMicros) {
    return [upToMicros] {
      thread_local std::mt19937 rng(std::random_device{}());
      if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % upToMicros));
    };
  };
  detail::setConfigHookPauseForTesting(jitter(20000));
  detail::setLoadPauseForTesting(jitter(10000));
  struct Unpause {
    ~Unpause() {
      detail::setConfigHookPauseForTesting(nullptr);
      detail::setLoadPauseForTesting(nullptr);
    }
  } unpause;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::string mixedSample;  // written by the reader only, read after it ended
  std::thread reader([&] {
    while (!done.load()) {
      auto urls = listed();
      reads.fetch_add(1);
      if (urls.size() != 2 || urls[1] != urls[0] + "?name=second") {
        if (mixed.fetch_add(1) == 0) {
          for (const auto& u : urls) mixedSample += u + " ";
        }
      }
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done.store(true);
      if (t.joinable()) t.join();
    }
  } join{done, reader};

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto x = value(round, 1), y = value(round, 2);
    std::atomic<int> failed{0};
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWritesEach; ++i) {
          if (set(i % 2 == 0 ? x : y)) failed.fetch_add(1);  // each ends with y
        }
        writing.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      while (writing.load() > 0) {
        h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
        std::this_thread::sleep_for(2ms);
      }
    });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    // While the burst's hooks may still run.
    ASSERT_FALSE(set(x));
    ASSERT_TRUE(WaitUntil([&] { return listed() == x; }))
        << "listed " << ::testing::PrintToString(listed());
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0) << mixedSample;
}

// The nameservers of one resolv.conf share its search list: it is checked
// once, its first 100 usable domains kept, and every resolver of the file
// holds that one list.
TEST_F(ModuleTest, AResolvConfsNameserversShareOneSearchList) {
  constexpr int kLines = 300;
  std::string conf = "search com\n";  // at a public suffix: left out
  for (int i = 0; i < kLines; ++i) {
    conf += "nameserver 10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    conf += "search d" + std::to_string(i) + ".corp.example.com\n";
  }
  h->SetNameservers(conf);
  h->fw->GetModule("netenv")->TriggerEvent("network changed", std::any());
  ASSERT_TRUE(WaitUntil([] { return resolverListsForTesting().system.size() == kLines; }));

  auto l = resolverListsForTesting();
  const auto& shared = l.system.front()->Search;
  ASSERT_EQ(shared.size(), maxSearchDomains);
  EXPECT_EQ(shared[0], ".d0.corp.example.com.");
  EXPECT_EQ(shared[maxSearchDomains - 1], ".d99.corp.example.com.");
  for (const auto& r : l.system) {
    ASSERT_EQ(&r->Search.get(), &shared.get()) << r->Info->ID();
  }
  ASSERT_EQ(l.scopes.size(), maxSearchDomains);
  for (const auto& s : l.scopes) EXPECT_EQ(s.Resolvers.size(), static_cast<size_t>(kLines)) << s.Domain;
}

TEST_F(ModuleTest, FactoryDefaultsWhenNothingIsUsable) {
  h->SetNameservers("nameserver 127.0.0.1\n");
  ASSERT_FALSE(config::SetConfigOption(CfgOptionNameServersKey,
                                       structs::Value(std::vector<std::string>{})));
  ASSERT_TRUE(WaitUntil([&] { return h->module->FailureStatus().id == "missing-resolvers"; }));
  EXPECT_EQ(h->module->FailureStatus().level, modules::FailureWarning);
  auto l = resolverListsForTesting();
  EXPECT_EQ(l.global.size(), 2u);
  EXPECT_EQ(l.global[0]->ConfigURL, defaultNameServers()[0]);

  // A usable list clears the failure.
  ASSERT_FALSE(config::SetConfigOption(CfgOptionNameServersKey,
                                       structs::Value(std::vector<std::string>{"dns://10.0.0.3"})));
  ASSERT_TRUE(WaitUntil([&] { return h->module->FailureStatus().level == modules::FailureNone; }));
}

TEST_F(ModuleTest, FailingResolversNotification) {
  resetFailingResolversNotification();  // before any: nothing happens
  EXPECT_FALSE(notes::getNotification(failingResolverNotificationID).second);
  notifyAboutFailingResolvers(errors::New("all failed"));
  notifyAboutFailingResolvers(errors::New("all failed again"));
  auto [n, ok] = notes::getNotification(failingResolverNotificationID);
  ASSERT_TRUE(ok);
  n->Lock();
  EXPECT_EQ(n->Title, "Detected DNS Compatibility Issue");
  EXPECT_EQ(n->Type, notes::Type::Error);
  EXPECT_TRUE(n->Message.starts_with("Gatewright detected that something is interfering"));
  n->Unlock();
  EXPECT_EQ(notes::getNotsCopy().size(), 1u);
  EXPECT_EQ(h->module->FailureStatus().id, std::string(failingResolverNotificationID));
  resetFailingResolversNotification();
  EXPECT_TRUE(WaitUntil([] { return !notes::getNotification(failingResolverNotificationID).second; }));
  EXPECT_NE(h->module->FailureStatus().id, std::string(failingResolverNotificationID));
}

dnsmsg::RR rr(const std::string& text) {
  auto r = dnsmsg::RR::Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

RRCachePtr answer(const std::string& domain, uint16_t type, int rcode) {
  auto a = std::make_shared<RRCache>();
  a->Domain = domain;
  a->Question = type;
  a->RCode = rcode;
  a->Resolver = std::make_shared<ResolverInfo>();
  a->Resolver->Type = "dns";
  a->Resolver->Source = "config";
  a->Resolver->Name = "Test";
  a->Resolver->IP = *netutils::IP::Parse("10.0.0.1");
  a->Resolver->Port = 53;
  a->Expires = NowUnix() + 100;
  return a;
}

TEST_F(ModuleTest, CacheRoundTrip) {
  auto a = answer("txt.test.", dnsmsg::TypeTXT, 0);
  a->Answer = {rr(R"(txt.test. 17 IN TXT "say \"hi\"" "two words")"),
               rr("txt.test. 17 IN CAA 0 issue \"ca.example.net\""),
               rr("txt.test. 17 IN TYPE65280 \\# 3 010203")};
  a->Ns = {rr("test. 17 IN SOA ns.test. mail.test. 1 2 3 4 5")};
  ASSERT_FALSE(a->Save());

  auto got = GetRRCache("txt.test.", dnsmsg::TypeTXT);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE((*got)->ServedFromCache);
  EXPECT_EQ((*got)->Expires, a->Expires);
  EXPECT_EQ((*got)->Resolver->ID(), "dns://10.0.0.1:53#config");
  ASSERT_EQ((*got)->Answer.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)->Answer[i].String(), a->Answer[i].String());
  EXPECT_EQ((*got)->Ns.size(), 1u);

  // The stored record lives two weeks past the answer.
  auto stored = recordDatabase()->Get("cache:intel/nameRecord/txt.test.TXT");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->GetMeta()->Expires, a->Expires + databaseOvertime);

  // Server failures are not stored.
  ASSERT_FALSE(answer("fail.test.", dnsmsg::TypeA, 2)->Save());
  EXPECT_TRUE(errors::Is(GetRRCache("fail.test.", dnsmsg::TypeA).error(),
                         foundation::database::ErrNotFound()));

  // An outdated record: its resolver has no type.
  auto old = answer("old.test.", dnsmsg::TypeA, 0);
  old->Resolver->Type = "";
  ASSERT_FALSE(old->ToNameRecord()->Save());
  EXPECT_EQ(GetRRCache("old.test.", dnsmsg::TypeA).error().Message(),
            "record is invalid (outdated format)");

  // Reset one, then clear all.
  ASSERT_FALSE(ResetCachedRecord("txt.test.", "TXT"));
  EXPECT_TRUE(errors::Is(GetRRCache("txt.test.", dnsmsg::TypeTXT).error(),
                         foundation::database::ErrNotFound()));
  ASSERT_FALSE(answer("a.test.", dnsmsg::TypeA, 0)->Save());
  ASSERT_FALSE(answer("b.test.", dnsmsg::TypeA, 3)->Save());
  auto msg = clearNameCache(Context::Background());
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "cleared 3 dns cache entries");
  EXPECT_EQ(*clearNameCache(Context::Background()), "cleared 0 dns cache entries");
}

TEST_F(ModuleTest, API) {
  // The new setting clears the cache on a worker; this record tells when that has run, so the
  // clear cannot land after the record saved below.
  ASSERT_FALSE(answer("sentinel.test.", dnsmsg::TypeA, 0)->Save());
  ASSERT_FALSE(config::SetConfigOption(
      CfgOptionNameServersKey,
      structs::Value(std::vector<std::string>{"dns://10.0.0.5?name=Five&search=lan"})));
  ASSERT_TRUE(WaitUntil([] {
    auto l = resolverListsForTesting();
    return !l.global.empty() && l.global[0]->Info->Name == "Five";
  }));
  ASSERT_TRUE(WaitUntil([] {
    auto got = GetRRCache("sentinel.test.", dnsmsg::TypeA);
    return !got.has_value() && errors::Is(got.error(), foundation::database::ErrNotFound());
  }));
  const std::vector<std::string> auth = {"Authorization: Bearer testkey"};

  // The resolver list: anyone may read it, the URLs only with the user permission.
  auto anon = at::Do(h->apiPort, "GET", "/api/v1/dns/resolvers");
  ASSERT_EQ(anon.status, 200) << anon.body;
  EXPECT_NE(anon.body.find(R"("ConfigURL":"")"), std::string::npos) << anon.body;
  EXPECT_NE(anon.body.find(R"("Name":"Five")"), std::string::npos);
  EXPECT_NE(anon.body.find(R"("Failing":false)"), std::string::npos);
  EXPECT_EQ(anon.body.find("dns://10.0.0.5?name"), std::string::npos);
  auto user = at::Do(h->apiPort, "GET", "/api/v1/dns/resolvers", auth);
  ASSERT_EQ(user.status, 200);
  EXPECT_NE(user.body.find(R"("ConfigURL":"dns://10.0.0.5?name=Five\u0026search=lan")"),
            std::string::npos)
      << user.body;

  auto scopes = resolverListsForTesting().scopes;
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].Domain, ".corp.example.com.");  // longest first
  EXPECT_EQ(scopes[1].Domain, ".lan.");

  // A cached record.
  ASSERT_FALSE(answer("host.test.", dnsmsg::TypeA, 0)->Save());
  auto rec = at::Do(h->apiPort, "GET", "/api/v1/dns/cache/host.test.A", auth);
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_NE(rec.body.find(R"("Domain":"host.test.","Question":"A","RCode":0)"), std::string::npos)
      << rec.body;
  EXPECT_NE(at::Do(h->apiPort, "GET", "/api/v1/dns/cache/host.test.A").status, 200);
  EXPECT_EQ(at::Do(h->apiPort, "GET", "/api/v1/dns/cache/Host.test.A", auth).status, 404);
  EXPECT_EQ(at::Do(h->apiPort, "GET", "/api/v1/dns/cache/host.test.a", auth).status, 404);
  EXPECT_NE(at::Do(h->apiPort, "GET", "/api/v1/dns/cache/none.test.A", auth).status, 200);

  // Clearing.
  auto clear = at::Do(h->apiPort, "POST", "/api/v1/dns/clear", auth);
  ASSERT_EQ(clear.status, 200) << clear.body;
  EXPECT_NE(clear.body.find("cleared 1 dns cache entries"), std::string::npos) << clear.body;
  EXPECT_NE(at::Do(h->apiPort, "POST", "/api/v1/dns/clear").status, 200);
}

TEST_F(ModuleTest, DebugSection) {
  // One reload only (by the setting), which also reads the emptied system list.
  h->SetNameservers("");
  ASSERT_FALSE(config::SetConfigOption(
      CfgOptionNameServersKey,
      structs::Value(std::vector<std::string>{"dns://10.0.0.7?name=Seven", "dns://10.0.0.8"})));
  ASSERT_TRUE(WaitUntil([] {
    auto l = resolverListsForTesting();
    return l.global.size() == 2 && l.global[0]->Info->Name == "Seven";
  }));
  auto l = resolverListsForTesting();
  // Failures count only while online.
  ASSERT_TRUE(WaitUntil([] { return netenv::Online(); }));
  for (int i = 0; i <= FailThreshold; ++i) l.global[1]->Conn->ReportFailure();
  ASSERT_TRUE(l.global[1]->Conn->IsFailing());
  foundation::utils::debug::Info di;
  AddToDebugInfo(di);
  EXPECT_NE(di.Buffer.find("Resolvers: 1/2"), std::string::npos) << di.Buffer;
  EXPECT_NE(di.Buffer.find("Seven\n  dns://10.0.0.7:53#config\n  Failing: false\n\n10.0.0.8\n"
                           "  dns://10.0.0.8:53#config\n  Failing: true"),
            std::string::npos)
      << di.Buffer;
}

}  // namespace
}  // namespace firewall::resolver
