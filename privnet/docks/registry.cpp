/*
 * Keeps the process-wide record of cranes in two maps, one of all cranes by crane ID and one of
 * the crane assigned to each hub by hub ID. A crane enters the first when registered, enters the
 * second when published, and leaves both when unregistered. Lookups hand out shared pointers or
 * whole copies, so callers work without holding the lock. The update hook has a lock of its own.
 */
#include "privnet/docks/registry.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "foundation/log/log.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/metrics.hpp"

namespace privnet::docks {

namespace errors = foundation::errors;
namespace log = foundation::log;

namespace {

constexpr int kMaxIDTries = 100;

// Process-wide, never destroyed: cranes may still stop at exit.
struct Registry {
  std::shared_mutex cranesLock;
  std::map<std::string, std::shared_ptr<Crane>> allCranes;       // guarded
  std::map<std::string, std::shared_ptr<Crane>> assignedCranes;  // guarded
  detail::RandomSource random;                                   // guarded

  std::mutex craneUpdateHookLock;
  CraneUpdateHook craneUpdateHook;  // guarded by craneUpdateHookLock
};

Registry& reg() {
  static auto* r = new Registry();
  return *r;
}

// Call with cranesLock held: it reads the guarded source and takes no lock itself.
foundation::Result<std::vector<uint8_t>> randomBytes(size_t n) {
  if (reg().random) return reg().random(n);
  return foundation::rng::Bytes(n);
}

}  // namespace

foundation::Error registerCrane(const std::shared_ptr<Crane>& c) {
  Registry& r = reg();
  // Held exclusively from the search to the insert, so two cranes can't settle on the same free
  // ID.
  std::unique_lock g(r.cranesLock);
  for (int i = 0; i < kMaxIDTries; ++i) {
    auto b = randomBytes(3);
    if (!b) return errors::Wrapf(b.error(), "failed to generate crane ID");
    if (b->size() < 3) return errors::New("failed to generate crane ID: short random read");
    // Three bytes become six hex digits: 0a ff 03 gives "0aff03".
    std::string id = fmt::format("{:02x}{:02x}{:02x}", (*b)[0], (*b)[1], (*b)[2]);
    if (r.allCranes.contains(id)) continue;
    c->id_ = id;
    r.allCranes.emplace(std::move(id), c);
    return {};
  }
  return errors::New("failed to find unique crane ID");
}

// The caller must hold its own reference to the crane, which is still used after the map entry is
// erased.
void unregisterCrane(const Crane* c) {
  Registry& r = reg();
  std::unique_lock g(r.cranesLock);
  auto it = r.allCranes.find(c->ID());
  // Comparing the pointer keeps a crane that was never registered from removing another one under
  // the same ID.
  if (it != r.allCranes.end() && it->second.get() == c) r.allCranes.erase(it);
  if (auto h = c->ConnectedHub()) {
    // Only this crane's own assignment: a newer crane may serve the hub now.
    auto a = r.assignedCranes.find(h->ID);
    if (a != r.assignedCranes.end() && a->second.get() == c) r.assignedCranes.erase(a);
  }
}

// Replaces any crane assigned to the hub before.
void AssignCrane(const std::string& hubID, std::shared_ptr<Crane> c) {
  Registry& r = reg();
  std::unique_lock g(r.cranesLock);
  r.assignedCranes[hubID] = std::move(c);
}

std::shared_ptr<Crane> GetAssignedCrane(const std::string& hubID) {
  Registry& r = reg();
  std::shared_lock g(r.cranesLock);
  auto it = r.assignedCranes.find(hubID);
  if (it == r.assignedCranes.end()) return nullptr;
  return it->second;
}

std::map<std::string, std::shared_ptr<Crane>> GetAllAssignedCranes() {
  Registry& r = reg();
  std::shared_lock g(r.cranesLock);
  return r.assignedCranes;
}

std::map<std::string, std::shared_ptr<Crane>> getAllCranes() {
  Registry& r = reg();
  std::shared_lock g(r.cranesLock);
  return r.allCranes;
}

foundation::Error stopAllCranes() {
  // One after the other: each may wait for its terminals.
  for (const auto& [id, c] : getAllCranes()) c->Stop(Error());
  return {};
}

void SetCraneUpdateHook(CraneUpdateHook hook) {
  Registry& r = reg();
  std::lock_guard g(r.craneUpdateHookLock);
  r.craneUpdateHook = std::move(hook);
}

void Crane::NotifyUpdate() {
  Registry& r = reg();
  // Held while the hook runs, so calls come one at a time, and the hook must not set a hook or
  // notify again on the same thread: that would deadlock.
  std::lock_guard g(r.craneUpdateHookLock);
  if (r.craneUpdateHook) r.craneUpdateHook(shared_from_this());
}

foundation::Error Crane::Publish() {
  std::shared_ptr<hub::Hub> connected = ConnectedHub();
  if (!connected) {
    return errors::Errorf("wyr/docks: {}: cannot publish without defined connected hub", String());
  }
  // Counted only on the change to public, so publishing again doesn't count the crane twice.
  if (!ship_->Public()) countPublicCrane();
  // Take the masked address while it still is masked.
  std::string was = ship_->MaskAddress(ship_->RemoteAddr());
  ship_->MarkPublic();
  AssignCrane(connected->ID, shared_from_this());
  log::Infof("wyr/docks: {} (was {}) is now public", String(), was);
  return {};
}

namespace detail {

// An empty source brings back the regular random generator.
void setRandomSourceForTesting(RandomSource src) {
  Registry& r = reg();
  std::unique_lock g(r.cranesLock);
  r.random = std::move(src);
}

void resetRegistryForTesting() {
  Registry& r = reg();
  // Declared outside the locked block so that they outlive it; a crane destroyed under the lock
  // would deadlock if its cleanup came back to the registry.
  std::map<std::string, std::shared_ptr<Crane>> all, assigned;
  {
    std::unique_lock g(r.cranesLock);
    all.swap(r.allCranes);
    assigned.swap(r.assignedCranes);
  }
  // The cranes go here, outside the lock.
}

}  // namespace detail

}  // namespace privnet::docks
