// Test support playing a hub's node control: the hub store in memory, the
// public hub options, an identity with a published announcement and
// status, and a pier on one address whose docking loop starts a server
// crane for every ship that docks. The test node executable and the
// in-process tests share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/ships/ships.hpp"

namespace privnet::docks::testnode {

using foundation::Result;

// Initialises the database system under dir and registers "cache" with a
// storage in memory.
foundation::Error SetUpMemoryStore(const std::string& dir);

// Registers the public hub options once per process (host name "test-hub",
// no addresses of the machine).
foundation::Error EnsurePublicHubOptions();

struct HubOptions {
  std::string name = "test hub";
  std::string ip4;  // empty: none
  std::string ip6;
  std::vector<std::string> transports;  // e.g. "tcp:4711"
};

// Sets the public hub options, makes an identity and has it sign its
// announcement and status. Needs the public hub switch and the store.
Result<std::shared_ptr<cabin::Identity>> NewHubIdentity(const HubOptions& opts);

// Registers the modules a hub's cranes need with fw: "terminal" (with
// "debug/count" and "test/bytes"), a stand-in "cabin" and "docks"; returns the module
// "docks". Crane IDs come from the system's random bytes (the module "rng"
// does not run here).
foundation::modules::Module* RegisterModules(foundation::modules::Framework& fw);

// A pier on one local address that starts a server crane for each docked
// ship. Crane starts run on threads of their own, at most maxStarting at
// a time; further ships are sunk. Finished start threads are joined and
// stopped cranes dropped as further ships dock.
class DockingPier {
 public:
  static constexpr int maxStarting = 16;

  // Listens on ip:port (0: any free port).
  static Result<std::unique_ptr<DockingPier>> Listen(const ships::IP& ip, uint16_t port,
                                                     std::shared_ptr<cabin::Identity> identity,
                                                     Crane::Deps deps);
  ~DockingPier();
  DockingPier(const DockingPier&) = delete;
  DockingPier& operator=(const DockingPier&) = delete;

  uint16_t Port() const;
  // The identity of cranes started from now on.
  void SetIdentity(std::shared_ptr<cabin::Identity> identity);
  // The cranes started so far; stopped ones are dropped when the next ship
  // docks.
  std::vector<std::shared_ptr<Crane>> Cranes() const;
  // Abolishes the pier, stops every crane and waits for the threads.
  void Close();

 private:
  DockingPier() = default;
  void dockingLoop();
  void startCrane(std::shared_ptr<ships::Ship> ship);
  // Joins finished start threads and drops stopped cranes, so that a long
  // test keeps neither their threads nor their sockets.
  void reap();

  struct Starter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<ships::PierBase> pier_;
  // The pier's docking requests; the pier lets go of them when it ends.
  ships::DockingRequests requests_{1};
  std::shared_ptr<cabin::Identity> identity_;
  Crane::Deps deps_;
  foundation::concurrency::Context ctx_;
  foundation::concurrency::CancelFunc cancel_;
  std::thread docking_;
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Crane>> cranes_;  // guarded by mu_
  std::vector<Starter> starters_;               // guarded by mu_
  int starting_ = 0;                            // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

}  // namespace privnet::docks::testnode
