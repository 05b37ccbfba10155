/*
 * Picks between serving as a plugin and installing it, and wires up the components the program is
 * built from. Run looks at the arguments and hands over to serve or install, whose return value
 * becomes the exit status; failures go through fatal, which logs a line and gives 1.
 * InitComponents is separate: Run does not call it and leaves that to its caller. It also passes
 * docks functions to the navigator as callbacks, so that the navigator can use cranes without
 * depending on the docks.
 */
#include "firewall/cmds/test-plugin/command.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "firewall/cmds/test-plugin/https.hpp"
#include "firewall/cmds/test-plugin/install.hpp"
#include "firewall/cmds/test-plugin/testplugin.hpp"
#include "firewall/core/base/base.hpp"
#include "firewall/intel/entity.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/intel/customlists/customlists.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/network/module.hpp"
#include "firewall/process/process.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/status/status.hpp"
#include "firewall/updates/updates.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/metrics/module.hpp"
#include "foundation/modules/subsystems/subsystems.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/runtime/module.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/docks/measure_hub.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/map.hpp"
#include "privnet/navigator/module.hpp"
#include "privnet/navigator/optimize.hpp"
#include "privnet/terminal/errors.hpp"
#include "firewall/plugin/framework/framework.hpp"
#include "firewall/plugin/module.hpp"
#include "firewall/plugin/process/text.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/utils/osdetail/osdetail.hpp"

namespace firewall::cmds::test_plugin {

namespace errors = foundation::errors;
namespace flags = foundation::flags;
using foundation::Error;

namespace {

// A text flag that shares its value with its short form.
class SharedString final : public flags::Value {
 public:
  // Two flags each own their SharedString, but both hold the same string. Setting either changes
  // what both report, and the one given last wins.
  explicit SharedString(std::shared_ptr<std::string> v) : v_(std::move(v)) {}
  std::string String() const override { return *v_; }
  Error Set(std::string_view text) override {
    *v_ = std::string(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::shared_ptr<std::string> v_;
};

// Only gives the status and does not end the process, so callers have to return its result.
int fatal(const std::string& message) {
  plugin::process::LogLine(message);
  return 1;
}

int serve() {
  // Lives as long as the process.
  auto* program = new TestPlugin(plugin::framework::Default(), Options{});
  // Registration comes first so that the plugin is in place when the framework starts to serve.
  program->Register();
  plugin::framework::Default().Serve();
  return 0;
}

int install(std::span<const std::string> args) {
  // Only the serving plugin ignores interrupts and watches SIGTERM and
  // SIGHUP itself: Ctrl-C, SIGTERM and SIGHUP stop an install.
  sigset_t interrupts;
  // The set must be initialised before signals are added. Unblocking then takes just these three
  // out of the calling thread's mask and leaves other blocked signals alone; one that is already
  // pending is delivered at once.
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
  flags::FlagSet set("install");
  auto data = std::make_shared<std::string>(kDefaultDataDir);
  set.Var(std::make_unique<SharedString>(data), "data", "Path to the Gatewright installation directory");
  set.Var(std::make_unique<SharedString>(data), "d", "Path to the Gatewright installation directory");
  // Positional arguments are ignored, also between flags.
  std::vector<std::string> rest(args.begin(), args.end());
  // Parsing stops at the first positional argument, which is then dropped before the remainder is
  // parsed again. With "x -d /p y" the first round stops at "x", the second sets the directory to
  // "/p" and stops at "y", and the third has nothing left and ends the loop. Each round removes at
  // least one argument, so the loop ends, and values set in earlier rounds stay.
  for (;;) {
    Error err = set.Parse(rest);
    // Asking for help ends the command with status 0 before anything is installed, even if a
    // directory was already given.
    if (errors::Is(err, flags::ErrHelp())) {
      std::fputs(set.Usage().c_str(), stderr);
      return 0;
    }
    if (err) return fatal("failed to run: " + err.Message());
    rest = set.Args();
    if (rest.empty()) break;
    rest.erase(rest.begin());
  }
  // The string is read only after the loop, when the last "data" or "d" has been applied.
  auto name = Install(InstallOptions{.data = *data, .executable = ""});
  // Passed on without the "failed to run: " prefix, which marks command line errors.
  if (!name) return fatal(name.error().Message());
  plugin::process::LogLine(InstalledMessage(*name));
  return 0;
}

// The map's tables show the cranes assigned to hubs, and the optimizer
// lapses their traffic periods; the navigator does not link the docks.
void joinCranesToMaps() {
  // The callback collects the cranes anew on each call, so cranes assigned after this registration
  // show up too. It captures nothing and can be kept as long as the navigator needs it.
  privnet::navigator::SetAssignedCranesSource([] {
    std::map<std::string, privnet::navigator::CraneUsage> out;
    for (const auto& [hubID, crane] : privnet::docks::GetAllAssignedCranes()) {
      auto traffic = crane->NetState.GetTrafficStats();
      auto stopping = crane->NetState.StoppingState();
      // Creates the hub's entry on first use; the reference stays valid because a std::map does
      // not move its elements.
      privnet::navigator::CraneUsage& u = out[hubID];
      u.lifetimeBytesIn = traffic.lifetimeBytesIn;
      u.lifetimeBytesOut = traffic.lifetimeBytesOut;
      u.lifetimeStarted = traffic.lifetimeStarted;
      u.periodBytesIn = traffic.periodBytesIn;
      u.periodBytesOut = traffic.periodBytesOut;
      u.periodStarted = traffic.periodStarted;
      u.protocol = crane->Transport().Protocol;
      u.mine = crane->IsMine();
      u.markedStopping = crane->IsStopping();
      u.stoppingRequested = stopping.stoppingRequested;
      u.stoppingRequestedByPeer = stopping.stoppingRequestedByPeer;
      u.markedStoppingAt = stopping.markedStoppingAt;
    }
    return out;
  });
  privnet::navigator::SetLapseCraneTrafficPeriods([] {
    for (const auto& [hubID, crane] : privnet::docks::GetAllAssignedCranes()) {
      crane->NetState.LapsePeriod();
    }
  });
}

}  // namespace

// Starts with logging and modules, goes on through the other foundation components and the
// firewall's, and ends with crypto and privnet. Keep a new component behind those it builds on.
void InitComponents() {
  foundation::log::InitComponent();
  foundation::modules::InitComponent();
  foundation::rng::InitComponent();
  foundation::utils::osdetail::InitComponent();
  foundation::database::storage::bbolt::InitComponent();
  foundation::database::dbmodule::InitComponent();
  foundation::runtime::InitComponent();
  foundation::config::InitComponent();
  foundation::api::InitComponent();
  foundation::metrics::InitComponent();
  foundation::notifications::InitComponent();
  foundation::modules::subsystems::InitComponent();
  firewall::core::base::InitComponent();
  firewall::updates::InitComponent();
  firewall::plugin::InitComponent();
  firewall::intel::geoip::InitComponent();
  firewall::intel::filterlists::InitComponent();
  firewall::intel::InitComponent();
  firewall::intel::customlists::InitComponent();
  firewall::netenv::InitComponent();
  firewall::status::InitComponent();
  firewall::profile::InitComponent();
  firewall::process::InitComponent();
  firewall::network::InitComponent();
  crypto::InitComponent();
  privnet::terminal::InitComponent();
  privnet::cabin::InitComponent();
  privnet::docks::InitComponent();
  privnet::docks::RegisterMeasuringOps();
  // Set before the navigator's own initialisation, which can then already find the function that
  // measures a hub.
  privnet::navigator::SetDefaultMeasureHubFunc(privnet::docks::MeasureHub);
  privnet::navigator::InitComponent();
  joinCranesToMaps();
}

int Run(std::span<const std::string> args) {
  if (args.empty()) return serve();
  // Checked before the root parser runs, so that flags behind "install" reach the install
  // command's own flag set. The root set defines no flags and would reject "-d".
  if (args[0] == "install") return install(args.subspan(1));
  flags::FlagSet root("test-plugin");
  Error err = root.Parse(args);
  if (errors::Is(err, flags::ErrHelp())) {
    std::fputs("Usage:\n  test-plugin [command]\n\nAvailable Commands:\n  install\n", stderr);
    return 0;
  }
  if (err) return fatal("failed to run: " + err.Message());
  auto rest = root.Args();
  // Arguments that leave nothing behind after parsing count as no command, and the program serves.
  if (rest.empty()) return serve();
  // Reached when the root parser consumed something in front of the word; the arguments behind it
  // go to install as in the direct case.
  if (rest[0] == "install") {
    std::vector<std::string> sub(rest.begin() + 1, rest.end());
    return install(sub);
  }
  // For "foo" this logs: failed to run: unknown command "foo" for "test-plugin", and gives status
  // 1.
  return fatal(fmt::format("failed to run: unknown command \"{}\" for \"test-plugin\"", rest[0]));
}

}  // namespace firewall::cmds::test_plugin
