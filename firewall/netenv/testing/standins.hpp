// Loopback stand-ins for everything the module "netenv" reaches outside the
// process, for tests that start the module (and so its two monitors):
//   - the portal test asks a loopback server (foundation's update test
//     server) for "portal" below its first base; with no file there it
//     answers 404, so the check goes on to the DNS hook;
//   - the online check sees one private address (so it does not stop at
//     "offline" and runs the portal test);
//   - the change monitor sees a fixed list of interfaces, changeable;
//   - the DNS test hook answers the expected address without asking anyone.
// With them the check decides "Online" ("all checks passed").
//
// Install them before the module starts and keep them until it stopped:
// the destructor restores the defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace firewall::netenv::testing {

class LoopbackStandIns {
 public:
  // The portal path below the server's first base.
  static constexpr const char* kPortalPath = "portal";

  LoopbackStandIns();
  ~LoopbackStandIns();
  LoopbackStandIns(const LoopbackStandIns&) = delete;
  LoopbackStandIns& operator=(const LoopbackStandIns&) = delete;

  // The portal stand-in; set faults on kPortalPath to play a portal.
  foundation::updater::testserver::Server& PortalServer() { return server_; }
  size_t PortalRequests() const { return server_.RequestsFor(kPortalPath).size(); }

  // Replaces the interfaces the change monitor sees.
  void SetInterfaces(std::vector<NetInterface> list);
  // How often the change monitor listed the interfaces.
  size_t InterfaceListings() const { return state_->listings.load(); }
  // How often the DNS test hook was asked, and for which names.
  std::vector<std::string> DNSQueries() const;

 private:
  struct State {
    std::atomic<size_t> listings{0};
    mutable std::mutex mu;
    std::vector<NetInterface> interfaces;  // guarded by mu
    std::vector<std::string> dnsQueries;   // guarded by mu
  };

  foundation::updater::testserver::Server server_;
  // Shared with the hooks, which may outlive a call in flight.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace firewall::netenv::testing
