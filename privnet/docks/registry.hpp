// The crane registry: every crane of the process under its crane ID, and
// the crane that serves as the link to each neighbouring hub.
//
// cranesLock is a read-write lock: lookups and copies read, registration,
// unregistration and assignment write. No crane method is called while it
// is held. The update hook runs under its own lock, so hook calls never
// overlap.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace privnet::docks {

class Crane;

// Gives the crane a free 6-character hexadecimal ID and keeps it.
foundation::Error registerCrane(const std::shared_ptr<Crane>& c);
// Forgets the crane, and its hub's assignment when that names this crane.
void unregisterCrane(const Crane* c);

// Records the crane as the link to the hub, replacing any earlier one.
void AssignCrane(const std::string& hubID, std::shared_ptr<Crane> c);
// The crane assigned to the hub, or none.
std::shared_ptr<Crane> GetAssignedCrane(const std::string& hubID);
// Copies, made under the read lock.
std::map<std::string, std::shared_ptr<Crane>> GetAllAssignedCranes();
std::map<std::string, std::shared_ptr<Crane>> getAllCranes();

// Stops every crane, one after the other. The module's stop function.
foundation::Error stopAllCranes();

// The observer of crane changes. It must not block: it runs under the hook
// lock on the thread of Stop or of whoever changed the crane.
using CraneUpdateHook = std::function<void(const std::shared_ptr<Crane>&)>;
void SetCraneUpdateHook(CraneUpdateHook hook);

namespace detail {
// Returns n random bytes; the source of crane IDs.
using RandomSource = std::function<foundation::Result<std::vector<uint8_t>>(size_t n)>;
// Replaces the random source (nullptr restores it).
void setRandomSourceForTesting(RandomSource src);
// Forgets every crane and assignment.
void resetRegistryForTesting();
}  // namespace detail

}  // namespace privnet::docks
