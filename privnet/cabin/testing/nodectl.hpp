// Test support playing the node control, the component outside the system
// that runs a node: it creates the hub identity, sets the node's role before
// the modules prepare, drives the clock and installs the hub store's lookup
// hook. Each setter has a scoped form that restores what was there before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::cabin::nodectl {

// The hub ID of a public identity key: the Base58 labelled hash
// (BLAKE2b-256) of uvarint(len(scheme)) scheme uvarint(len(key)) key.
std::string MakeHubID(std::string_view scheme, std::span<const uint8_t> publicKey);

struct IdentityOptions {
  std::string map = "main";
  // The record key; empty leaves the identity without one.
  std::string recordKey;
  // The signing tool of the identity key.
  std::string scheme = "Ed25519";
};

// A new identity: a fresh signing key whose ID is the derived hub ID, and
// the own hub with ID, Map and the public key.
foundation::Result<std::shared_ptr<Identity>> NewIdentity(const IdentityOptions& opts = {});

// The node's role and main map.
struct Role {
  bool publicHub = false;
  bool client = false;
  bool hubHasIPv4 = false;
  bool hubHasIPv6 = false;
  std::string mainMapName = "main";
  hub::Scope mainMapScope = hub::ScopePublic;
};
Role CurrentRole();
void SetRole(const Role& r);

class ScopedRole {
 public:
  explicit ScopedRole(const Role& r) : saved_(CurrentRole()) { SetRole(r); }
  ~ScopedRole() { SetRole(saved_); }
  ScopedRole(const ScopedRole&) = delete;
  ScopedRole& operator=(const ScopedRole&) = delete;

 private:
  Role saved_;
};

// A clock that moves only when told to, installed as the privacy network's
// clock (hub::SetNowForTesting) while the object lives. One at a time.
class ScopedClock {
 public:
  explicit ScopedClock(hub::Clock::time_point start);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  hub::Clock::time_point Now() const;
  void Set(hub::Clock::time_point t);
  void Step(std::chrono::nanoseconds d);
};

// Installs the hub store's map lookup (getFromNavigator) while it lives.
class ScopedNavigatorLookup {
 public:
  explicit ScopedNavigatorLookup(hub::NavigatorLookup fn);
  ~ScopedNavigatorLookup();
  ScopedNavigatorLookup(const ScopedNavigatorLookup&) = delete;
  ScopedNavigatorLookup& operator=(const ScopedNavigatorLookup&) = delete;
};

// Replaces the random source of exchange key IDs and challenges while it
// lives (the module "rng" does not run in tests). Without a function it
// hands out the bytes of a counter, so every draw differs.
class ScopedRandom {
 public:
  using Func = std::function<foundation::Result<std::vector<uint8_t>>(size_t)>;
  explicit ScopedRandom(Func fn = nullptr);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;
};

}  // namespace privnet::cabin::nodectl
