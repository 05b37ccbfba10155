// The module "resolver": preparation, start and the reload hooks.
#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "firewall/intel/entity.hpp"
#include "firewall/netenv/netenv.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/mdns.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/status/status.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::resolver {

namespace modules = foundation::modules;
namespace log = foundation::log;
using namespace std::chrono_literals;

namespace {

std::atomic<modules::Module*>& mod() {
  static std::atomic<modules::Module*> m{nullptr};
  return m;
}

std::mutex configPauseMu;
std::function<void()> configPause;  // guarded by configPauseMu

// Runs the test's pause, if any, as a config hook begins.
void configHookPause() {
  std::function<void()> fn;
  {
    std::lock_guard l(configPauseMu);
    fn = configPause;
  }
  if (fn) fn();
}

Error prep() {
  netenv::SetDNSTestQueryFunc(testConnectivity);
  firewall::intel::SetReverseResolver(ResolveIPAndValidate);
  if (Error err = registerAPI()) return err;
  if (Error err = prepEnvResolver()) return err;
  return prepConfig();
}

Error start(modules::Module* m) {
  // Answers parsed from an earlier database (or kept beside it) are not
  // this one's.
  forgetParsedAnswers();
  forgetUnsolicitedMDNSAnswers();
  // Changes that come before the hooks below are registered have no hook
  // to run: the flag tells of a network change, the setting is compared.
  auto networkChanged = netenv::GetNetworkChangedFlag();
  networkChanged.Refresh();
  loadResolvers();
  // An online check that ran before this found no resolver to ask, which
  // its DNS test takes for an answer: look again with the resolvers.
  netenv::triggerOnlineStatusInvestigation();
  // A change that comes while a reload runs is merged into one more reload
  // after it: a burst of changes costs two loads, the last of which reads
  // the state the burst left.
  if (Error err = m->RegisterEventHook("netenv", "network changed", "update nameservers",
                                       [](const Context&, const std::any&) -> Error {
                                         if (reloadResolvers()) {
                                           log::Debug("resolver: reloaded nameservers due to network change");
                                         }
                                         return {};
                                       })) {
    return err;
  }
  // "config change" comes for every option: the hook loads only when the
  // setting differs from what the last load read, the state the lists
  // hold. A text of its own would miss a value that a load read between
  // two changes whose hooks both ran after the second.
  if (Error err = m->RegisterEventHook("config", "config change", "update nameservers",
                                       [](const Context&, const std::any&) -> Error {
                                         configHookPause();
                                         if (reloadResolversIfConfigChanged()) {
                                           log::Debug("resolver: reloaded nameservers due to config change");
                                         }
                                         return {};
                                       })) {
    return err;
  }
  // A load for a network change reads the setting too.
  if (networkChanged.IsSet()) {
    if (reloadResolvers()) log::Debug("resolver: reloaded nameservers due to network change");
  } else if (reloadResolversIfConfigChanged()) {
    log::Debug("resolver: reloaded nameservers due to config change");
  }
  m->StartWorker("count stored answers", countStoredAnswers);
  m->StartServiceWorker("mdns handler", 5s, listenToMDNS);
  m->StartServiceWorker("name record delayed cache writer", 0s, [](const Context& ctx) {
    return recordDatabase()->DelayedCacheWriter(ctx);
  });
  m->StartServiceWorker("ip info delayed cache writer", 0s, [](const Context& ctx) {
    return ipInfoDatabase()->DelayedCacheWriter(ctx);
  });
  return {};
}

}  // namespace

modules::Module* module() { return mod().load(); }

namespace detail {
void setConfigHookPauseForTesting(std::function<void()> fn) {
  std::lock_guard l(configPauseMu);
  configPause = std::move(fn);
}
}  // namespace detail

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  struct Holder {
    modules::Module* m = nullptr;
  };
  auto* holder = new Holder();  // lives for the process, like the module
  modules::Module* m = fw.Register(
      "resolver", [] { return prep(); }, [holder] { return start(holder->m); }, nullptr,
      {"base", "netenv"});
  if (m == nullptr) return nullptr;
  holder->m = m;
  mod().store(m);
  return m;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    foundation::config::InitComponent();
    netenv::InitComponent();
    (void)recordDatabase();
    (void)ipInfoDatabase();
    (void)detail::registerModule(modules::Default());
  });
}

}  // namespace firewall::resolver
