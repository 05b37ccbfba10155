// Layered profiles: a profile's settings stacked over the global
// configuration. For each setting the first layer that sets it decides; the
// global value applies when none does.
//
// The option getters cache their value and recompute it only when the
// revision counter moved, which happens when Update finds a global change or
// an outdated layer, and when a stored layer changes. So a getter sees a
// global change only after Update:
//
//   if (lp->NeedsUpdate()) lp->Update();
//   if (lp->BlockScopeLAN()) ...
//
// The matching operations, DefaultAction, StackedExitHubPolicies and
// GetProfileSource read the layers' parsed settings: callers hold
// LockForUsage around them, which also keeps a concurrent Update out.
//
// A layered profile is also the record "runtime:layeredProfile/<source>/<id>"
// (LayerIDs, RevisionCounter), pushed on every revision.
//
// Locks: a layered profile before its layers; Update takes the lookup mutex
// of GetProfile while it holds its write lock. Each getter's mutex comes
// before the layers' list lock and the configuration's getters; cfgLock is
// a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "firewall/profile/profile.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::runtime {
class Registry;
}

namespace firewall::profile {

using foundation::concurrency::Context;
using endpoints::EPResult;
using endpoints::Verdict;

class LayeredProfile;

// "profile not active"
const Error& errProfileNotActive();
// "profile has no layered profile"
const Error& errNoLayeredProfile();

namespace layered_detail {

// The system's active security level.
uint8_t activeSecurityLevel();

// Whether a setting's level bits (the low 8 bits of value) hold the
// effective level, the higher of the stack's and the system's.
inline bool securityLevelActive(int64_t value, uint8_t stackLevel, uint8_t systemLevel) {
  const auto levels = static_cast<uint8_t>(value & 0xff);
  return (levels & (stackLevel > systemLevel ? stackLevel : systemLevel)) != 0;
}

// A cached value of one option for one stack: the first layer whose
// perspective holds the key with type T, else the global getter.
template <class T>
class cachedOption {
 public:
  cachedOption(const LayeredProfile& lp, std::string key, std::function<T()> global)
      : lp_(lp), key_(std::move(key)), global_(std::move(global)) {}
  cachedOption(const cachedOption&) = delete;
  cachedOption& operator=(const cachedOption&) = delete;

  // Inline: on the hot path it is one mutex and one comparison.
  T operator()() const {
    std::lock_guard l(mu_);
    // The revision is read before the layers, so a value computed from
    // older layers is never cached under a newer revision.
    const uint64_t rev = revision();
    if (rev != revision_) {
      revision_ = rev;
      value_ = compute();
    }
    return value_;
  }

 private:
  uint64_t revision() const;
  T compute() const;

  const LayeredProfile& lp_;
  const std::string key_;
  const std::function<T()> global_;
  mutable std::mutex mu_;
  mutable uint64_t revision_ = 0;  // guarded by mu_; 0: never computed
  mutable T value_{};              // guarded by mu_
};

// A security-level setting: true when its level bits hold the effective
// level, the higher of the stack's and the system's active level.
class securityLevelOption {
 public:
  securityLevelOption(const LayeredProfile& lp, std::string key,
                      foundation::config::IntOption global)
      : lp_(lp), value_(lp, std::move(key), std::move(global)) {}
  bool operator()() const {
    return securityLevelActive(value_(), stackLevel(), activeSecurityLevel());
  }

 private:
  uint8_t stackLevel() const;

  const LayeredProfile& lp_;
  cachedOption<int64_t> value_;
};

}  // namespace layered_detail

class LayeredProfile final : public foundation::database::record::Typed<LayeredProfile>,
                             public std::enable_shared_from_this<LayeredProfile> {
 public:
  using BoolGetter = layered_detail::securityLevelOption;

  // Use NewLayeredProfile.
  LayeredProfile();
  LayeredProfile(const LayeredProfile&) = delete;
  LayeredProfile& operator=(const LayeredProfile&) = delete;

  // Stored in the runtime record; written under the write lock.
  std::vector<std::string> LayerIDs;
  uint64_t RevisionCounter = 1;

  static foundation::structs::StructType<LayeredProfile> Describe();

  // The record lock is the write lock.
  void Lock() override { rw_.lock(); }
  void Unlock() override { rw_.unlock(); }

  // The option getters.
  BoolGetter DisableAutoPermit;
  BoolGetter BlockScopeLocal;
  BoolGetter BlockScopeLAN;
  BoolGetter BlockScopeInternet;
  BoolGetter BlockP2P;
  BoolGetter BlockInbound;
  BoolGetter RemoveOutOfScopeDNS;
  BoolGetter RemoveBlockedDNS;
  BoolGetter FilterSubDomains;
  BoolGetter FilterCNAMEs;
  BoolGetter PreventBypassing;
  BoolGetter DomainHeuristics;
  layered_detail::cachedOption<bool> UseWYR;
  layered_detail::cachedOption<std::string> WYRRoutingAlgorithm;

  // The profile the stack was made for (under the read lock).
  ProfilePtr LocalProfile() const;
  // The same without the read lock (callers that hold it already).
  ProfilePtr LocalProfileWithoutLocking() const;

  // Read-locks the stack, then every layer in order; Unlock in reverse.
  void LockForUsage() const;
  void UnlockForUsage() const;

  uint64_t RevisionCnt() const;
  // Marks every layer still active.
  void MarkStillActive() const;

  // The global configuration changed since the last Update, or a layer is
  // outdated.
  bool NeedsUpdate() const;
  // Reloads outdated layers and, on any change, refreshes the caches and
  // raises the revision; returns the revision.
  uint64_t Update();

  // The highest security level of the layers.
  uint8_t SecurityLevel() const { return securityLevel_.load(std::memory_order_relaxed); }

  // The first layer's default action other than "not set", else the
  // global one. REQUIRES: LockForUsage held.
  uint8_t DefaultAction() const;
  // The first layer's rules that decide, else the global rules.
  // REQUIRES: LockForUsage held, and the entity's lock when it is shared.
  Verdict MatchEndpoint(const Context& ctx, intel::Entity& entity) const;
  Verdict MatchServiceEndpoint(const Context& ctx, intel::Entity& entity) const;
  Verdict MatchWYRUsagePolicy(const Context& ctx, intel::Entity& entity) const;
  // The layers' non-empty exit hub rules, then the global ones (always).
  // REQUIRES: LockForUsage held.
  std::vector<Endpoints> StackedExitHubPolicies() const;
  // Denied when the entity's loaded lists name it in the first layer's
  // lists, or in the global lists when no layer sets any. REQUIRES:
  // LockForUsage held, and the entity's lock when it is shared.
  Verdict MatchFilterLists(const Context& ctx, intel::Entity& entity) const;
  // The record key of the first layer that sets key; empty if none does.
  // REQUIRES: LockForUsage held.
  std::string GetProfileSource(std::string_view key) const;

  // Adds one to the revision and pushes the record; 0 for a null profile.
  // With lock, takes the write lock (else the caller holds it).
  uint64_t increaseRevisionCounter(bool lock);

  // The revision as the getters see it (no lock).
  uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  // A copy of the layers (any thread).
  std::vector<ProfilePtr> layersSnapshot() const;

 private:
  friend std::shared_ptr<LayeredProfile> NewLayeredProfile(const ProfilePtr& localProfile);

  Verdict matchRules(const Context& ctx, intel::Entity& entity, Endpoints Profile::*list,
                     Endpoints GlobalConfig::*global) const;
  // Recomputes securityLevel_. REQUIRES: the write lock held.
  void updateCaches();
  // Pushes the record. REQUIRES: the write lock held, or the stack not
  // yet shared.
  void push();

  mutable std::shared_mutex rw_;
  // The layers and the local profile: written under both the write lock and
  // layersMu_, so that holders of either read them safely.
  mutable std::mutex layersMu_;
  ProfilePtr localProfile_;
  std::vector<ProfilePtr> layers_;
  foundation::config::ValidityFlag globalValidityFlag_;  // guarded by rw_
  std::atomic<uint64_t> revision_{1};  // RevisionCounter, for lock-free readers
  std::atomic<uint8_t> securityLevel_{0};
};

using LayeredProfilePtr = std::shared_ptr<LayeredProfile>;

namespace layered_detail {
template <class T>
inline uint64_t cachedOption<T>::revision() const {
  return lp_.revision();
}
inline uint8_t securityLevelOption::stackLevel() const { return lp_.SecurityLevel(); }
extern template class cachedOption<int64_t>;
extern template class cachedOption<bool>;
extern template class cachedOption<std::string>;
}  // namespace layered_detail

// A new stack over localProfile, pushed to the runtime database.
LayeredProfilePtr NewLayeredProfile(const ProfilePtr& localProfile);

// Registers the provider of "layeredProfile/" with the process-wide runtime
// registry; reading a record brings its stack up to date.
Error registerRevisionProvider();

namespace detail {
// The same with reg (tests use a registry of their own).
Error registerRevisionProvider(foundation::runtime::Registry& reg);
// Stops pushing (tests).
void resetLayeredForTesting();
// The system's active security level (tests; nullptr restores).
void setActiveSecurityLevelForTesting(uint8_t (*f)());
}  // namespace detail

}  // namespace firewall::profile
