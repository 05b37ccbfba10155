/*
 * Resolves each setting by walking the layers of a stack in order and falling back to the global
 * configuration, and publishes the stack as a runtime record. Option getters cache their result
 * against the revision, so Update first swaps outdated layers, then recomputes the stack's level,
 * and raises the revision last. The matching methods read the layers' parsed rules directly and
 * rely on the caller's LockForUsage to keep the layers in place. Pushes go through one
 * process-wide function, which registerRevisionProvider installs; reading a record through
 * getRecords brings a stale stack up to date first.
 */
#include "firewall/profile/layered.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "firewall/status/status.hpp"
#include "foundation/log/log.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/runtime/runtime.hpp"

namespace firewall::profile {

namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace runtime = foundation::runtime;
namespace structs = foundation::structs;

namespace {

// Used to build the record key, to register the provider and to strip incoming keys; the three
// have to agree or reads would not find the stacks.
constexpr std::string_view kRuntimePrefix = "layeredProfile/";

// Process-wide; leaked so that detached workers may still push.
struct State {
  std::mutex mu;
  runtime::PushFunc push;  // guarded by mu; unset: pushing does nothing
};

State& S() {
  static State* s = new State();
  return *s;
}

// Replaces the system's level in tests. Constant-initialised and trivially
// destroyed, so the getters reach it without a static guard.
constinit std::atomic<uint8_t (*)()> activeLevelOverride{nullptr};

}  // namespace

uint8_t layered_detail::activeSecurityLevel() {
  // The pointer is loaded once, so a reset between the test and the call cannot turn it into a
  // call through null.
  auto f = activeLevelOverride.load(std::memory_order_relaxed);
  return f ? f() : status::ActiveSecurityLevel();
}

namespace {

// The flag in the pair tells whether a usable value was found; compute moves on to the next layer
// when it is false. The general template has no body, so a new option type needs its own
// specialisation.
template <class T>
std::pair<T, bool> fromPerspective(const config::Perspective& p, std::string_view key);
template <>
std::pair<int64_t, bool> fromPerspective(const config::Perspective& p, std::string_view key) {
  return p.GetAsInt(key);
}
template <>
std::pair<bool, bool> fromPerspective(const config::Perspective& p, std::string_view key) {
  return p.GetAsBool(key);
}
template <>
std::pair<std::string, bool> fromPerspective(const config::Perspective& p,
                                             std::string_view key) {
  return p.GetAsString(key);
}

}  // namespace

const Error& errProfileNotActive() {
  static const Error e = errors::Sentinel("profile not active");
  return e;
}
const Error& errNoLayeredProfile() {
  static const Error e = errors::Sentinel("profile has no layered profile");
  return e;
}

namespace layered_detail {

// Runs under the getter's own mutex but works on a copy of the layers, so the list lock is not
// held while perspectives or the global getter are read. If layer 0 lacks the key and layer 1
// holds false, the result is false: a set value decides whatever it is, and global_ is not asked.
template <class T>
T cachedOption<T>::compute() const {
  for (const ProfilePtr& layer : lp_.layersSnapshot()) {
    auto perspective = layer->configPerspective();
    if (!perspective) continue;
    auto [value, ok] = fromPerspective<T>(*perspective, key_);
    if (ok) return value;
  }
  return global_();
}

// These match the extern template declarations in the header; another option type needs both, or
// linking fails.
template class cachedOption<int64_t>;
template class cachedOption<bool>;
template class cachedOption<std::string>;

}  // namespace layered_detail

// The options receive *this while the stack is still being built. That works because they only
// keep the reference; no getter may be called before construction ends. The last argument of each
// global getter is its fallback. Getters start at cached revision 0 and the stack at 1, so the
// first call computes.
LayeredProfile::LayeredProfile()
    : DisableAutoPermit(*this, std::string(CfgOptionDisableAutoPermitKey),
                        globalIntOption(CfgOptionDisableAutoPermitKey, status::SecurityLevelsAll)),
      BlockScopeLocal(*this, std::string(CfgOptionBlockScopeLocalKey),
                      globalIntOption(CfgOptionBlockScopeLocalKey, status::SecurityLevelOff)),
      BlockScopeLAN(*this, std::string(CfgOptionBlockScopeLANKey),
                    globalIntOption(CfgOptionBlockScopeLANKey, status::SecurityLevelOff)),
      BlockScopeInternet(*this, std::string(CfgOptionBlockScopeInternetKey),
                         globalIntOption(CfgOptionBlockScopeInternetKey, status::SecurityLevelOff)),
      BlockP2P(*this, std::string(CfgOptionBlockP2PKey),
               globalIntOption(CfgOptionBlockP2PKey, status::SecurityLevelOff)),
      BlockInbound(*this, std::string(CfgOptionBlockInboundKey),
                   globalIntOption(CfgOptionBlockInboundKey, status::SecurityLevelOff)),
      RemoveOutOfScopeDNS(
          *this, std::string(CfgOptionRemoveOutOfScopeDNSKey),
          globalIntOption(CfgOptionRemoveOutOfScopeDNSKey, status::SecurityLevelsAll)),
      RemoveBlockedDNS(*this, std::string(CfgOptionRemoveBlockedDNSKey),
                       globalIntOption(CfgOptionRemoveBlockedDNSKey, status::SecurityLevelsAll)),
      FilterSubDomains(*this, std::string(CfgOptionFilterSubDomainsKey),
                       globalIntOption(CfgOptionFilterSubDomainsKey, status::SecurityLevelsAll)),
      FilterCNAMEs(*this, std::string(CfgOptionFilterCNAMEKey),
                   globalIntOption(CfgOptionFilterCNAMEKey, status::SecurityLevelsAll)),
      PreventBypassing(*this, std::string(CfgOptionPreventBypassingKey),
                       globalIntOption(CfgOptionPreventBypassingKey, status::SecurityLevelsAll)),
      DomainHeuristics(*this, std::string(CfgOptionDomainHeuristicsKey),
                       globalIntOption(CfgOptionDomainHeuristicsKey, status::SecurityLevelsAll)),
      UseWYR(*this, std::string(CfgOptionUseWYRKey), globalBoolOption(CfgOptionUseWYRKey, true)),
      WYRRoutingAlgorithm(*this, std::string(CfgOptionRoutingAlgorithmKey),
                          globalStringOption(CfgOptionRoutingAlgorithmKey, "double-hop")),
      globalValidityFlag_(config::NewValidityFlag()) {}

structs::StructType<LayeredProfile> LayeredProfile::Describe() {
  return structs::Struct<LayeredProfile>(
      "profile.LayeredProfile", structs::Field("LayerIDs", &LayeredProfile::LayerIDs),
      structs::Field("RevisionCounter", &LayeredProfile::RevisionCounter));
}

LayeredProfilePtr NewLayeredProfile(const ProfilePtr& localProfile) {
  // The object must be owned by a shared_ptr before push runs, because push calls
  // shared_from_this.
  auto lp = std::make_shared<LayeredProfile>();
  // Source and ID never change once a profile exists; no lock, as the
  // caller may hold the profile's.
  const std::string scopedID = localProfile->ScopedID();
  lp->LayerIDs.push_back(scopedID);
  {
    // This scope has to end before updateCaches, which takes layersMu_ again through
    // layersSnapshot; the mutex is not recursive.
    std::lock_guard l(lp->layersMu_);
    lp->localProfile_ = localProfile;
    lp->layers_.push_back(localProfile);
  }
  lp->updateCaches();
  lp->CreateMeta();
  (void)lp->SetKey(fmt::format("{}:{}{}", runtime::kDatabaseName, kRuntimePrefix, scopedID));
  // No one else holds the stack yet: the push needs no lock, and taking one
  // here, under the lookup mutex of GetProfile, would order this lock before
  // that mutex, while Update orders them the other way.
  lp->push();
  return lp;
}

ProfilePtr LayeredProfile::LocalProfile() const {
  std::shared_lock l(rw_);
  std::lock_guard ll(layersMu_);
  return localProfile_;
}

// For code already under rw_: locking a shared_mutex twice on one thread is undefined, so
// LocalProfile cannot be used there.
ProfilePtr LayeredProfile::LocalProfileWithoutLocking() const {
  std::lock_guard l(layersMu_);
  return localProfile_;
}

// Takes only layersMu_, which lets the getters run while the same thread holds LockForUsage. The
// copied pointers keep the old layers alive if Update replaces them meanwhile.
std::vector<ProfilePtr> LayeredProfile::layersSnapshot() const {
  std::lock_guard l(layersMu_);
  return layers_;
}

void LayeredProfile::LockForUsage() const {
  rw_.lock_shared();
  // layers_ is read without layersMu_: writers need rw_ exclusively as well, and the shared lock
  // taken above keeps them out.
  for (const ProfilePtr& layer : layers_) layer->RLock();
}

void LayeredProfile::UnlockForUsage() const {
  // The layers are released while rw_ is still held. Were rw_ released first, Update could swap a
  // layer and this loop would unlock a profile that was not locked.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) (*it)->RUnlock();
  rw_.unlock_shared();
}

uint64_t LayeredProfile::RevisionCnt() const {
  std::shared_lock l(rw_);
  return RevisionCounter;
}

void LayeredProfile::MarkStillActive() const {
  std::shared_lock l(rw_);
  for (const ProfilePtr& layer : layers_) layer->MarkStillActive();
}

// The lock is gone when the answer is returned, so it is only a hint. Two threads may both see
// true; Update checks again under the write lock, and the second one then finds nothing to do.
bool LayeredProfile::NeedsUpdate() const {
  std::shared_lock l(rw_);
  if (!globalValidityFlag_.IsValid()) return true;
  return std::any_of(layers_.begin(), layers_.end(),
                     [](const ProfilePtr& layer) { return layer->IsOutdated(); });
}

// Holds the write lock throughout, so it waits for current LockForUsage holders, and calling it
// while holding one on the same thread would deadlock. LayerIDs needs no change, as a layer is
// reloaded under the same source and ID.
uint64_t LayeredProfile::Update() {
  std::unique_lock l(rw_);
  bool changed = false;
  for (size_t i = 0; i < layers_.size(); ++i) {
    const ProfilePtr layer = layers_[i];
    if (!layer->IsOutdated()) continue;
    // Set before the reload, so a failed reload also refreshes the caches and raises the revision.
    changed = true;
    // The fields are copied under the layer's read lock, which is released before GetProfile so
    // that it is not held across the lookup.
    layer->RLock();
    const std::string source = layer->Source, id = layer->ID, path = layer->LinkedPath;
    const std::string scopedID = layer->ScopedID();
    layer->RUnlock();
    auto fresh = GetProfile(source, id, path, false);
    if (!fresh || !*fresh) {
      // The outdated object stays, so the next NeedsUpdate tries again.
      log::Warningf("profiles: failed to update profile {}: {}", scopedID,
                    fresh ? "no profile" : fresh.error().Message());
      continue;
    }
    // Holders of layersMu_ alone, such as the getters, see either the old or the new layer. The
    // lock covers only the swap and not the lookup above.
    std::lock_guard ll(layersMu_);
    layers_[i] = *fresh;
    // localProfile_ and layers_[0] must stay the same object.
    if (i == 0) localProfile_ = *fresh;
  }
  if (!globalValidityFlag_.IsValid() || changed) {
    // Refreshed before the revision is raised, so a configuration change arriving after this point
    // is noticed by the next NeedsUpdate.
    globalValidityFlag_.Refresh();
    updateCaches();
    // Passes false because rw_ is already held here; true would lock it a second time.
    increaseRevisionCounter(false);
  }
  return RevisionCounter;
}

// Starts again from 0 each time, so the level can also fall: layers at 1 and 4 give 4, and if the
// second is replaced by one at 2, the result is 2.
void LayeredProfile::updateCaches() {
  uint8_t level = 0;
  // A profile's security level is set when it is loaded and never changes.
  for (const ProfilePtr& layer : layersSnapshot()) level = std::max(level, layer->SecurityLevel);
  securityLevel_.store(level, std::memory_order_relaxed);
}

uint64_t LayeredProfile::increaseRevisionCounter(bool lock) {
  std::unique_lock l(rw_, std::defer_lock);
  if (lock) l.lock();
  ++RevisionCounter;
  // Pairs with the acquire load in revision(): a getter that sees the new number also sees the
  // layers swapped before it. Going from 1 to 2 makes each cached option recompute on its next
  // call.
  revision_.store(RevisionCounter, std::memory_order_release);
  push();
  return RevisionCounter;
}

void LayeredProfile::push() {
  runtime::PushFunc fn;
  {
    auto& s = S();
    std::lock_guard l(s.mu);
    // Copied out so that s.mu is not held during the call. The stack's write lock may be held,
    // though, so the function must not lock this record.
    fn = s.push;
  }
  if (fn) fn(runtime::RecordList{shared_from_this()});
}

// An explicit action in layer 0 hides those of later layers; the configuration lock is taken only
// if no layer sets one.
uint8_t LayeredProfile::DefaultAction() const {
  for (const ProfilePtr& layer : layers_) {
    if (layer->defaultAction != DefaultActionNotSet) return layer->defaultAction;
  }
  std::shared_lock l(cfgLock());
  return globalConfig().cfgDefaultAction;
}

// The member pointers pick which rule list is read, so endpoint, service and usage rules share one
// walk. A layer whose rules give NoMatch passes the entity on: if layer 0 does not match and layer
// 1 denies, the result is Denied and the global rules are not asked. Otherwise the global verdict
// is returned as it is, even NoMatch.
Verdict LayeredProfile::matchRules(const Context& ctx, intel::Entity& entity,
                                   Endpoints Profile::*list,
                                   Endpoints GlobalConfig::*global) const {
  for (const ProfilePtr& layer : layers_) {
    const Endpoints& rules = (*layer).*list;
    if (rules.empty()) continue;
    Verdict v = rules.Match(ctx, entity);
    if (v.first != EPResult::NoMatch) return v;
  }
  // Matching may look things up (reverse DNS, locations): the global rules
  // are copied so that a configuration change never waits for that.
  Endpoints rules;
  {
    std::shared_lock l(cfgLock());
    rules = globalConfig().*global;
  }
  return rules.Match(ctx, entity);
}

Verdict LayeredProfile::MatchEndpoint(const Context& ctx, intel::Entity& entity) const {
  return matchRules(ctx, entity, &Profile::endpoints, &GlobalConfig::cfgEndpoints);
}

Verdict LayeredProfile::MatchServiceEndpoint(const Context& ctx, intel::Entity& entity) const {
  // Domain rules can then match incoming connections.
  entity.EnableReverseResolving();
  return matchRules(ctx, entity, &Profile::serviceEndpoints, &GlobalConfig::cfgServiceEndpoints);
}

Verdict LayeredProfile::MatchWYRUsagePolicy(const Context& ctx, intel::Entity& entity) const {
  return matchRules(ctx, entity, &Profile::wyrUsagePolicy, &GlobalConfig::cfgWYRUsagePolicy);
}

// Collects instead of stopping at the first layer: of two layers with one empty policy, the result
// has two entries, the non-empty one and the global one. It therefore holds at least one element,
// possibly an empty policy.
std::vector<Endpoints> LayeredProfile::StackedExitHubPolicies() const {
  std::vector<Endpoints> out;
  for (const ProfilePtr& layer : layers_) {
    if (!layer->wyrExitHubPolicy.empty()) out.push_back(layer->wyrExitHubPolicy);
  }
  std::shared_lock l(cfgLock());
  out.push_back(globalConfig().cfgWYRExitHubPolicy);
  return out;
}

Verdict LayeredProfile::MatchFilterLists(const Context& ctx, intel::Entity& entity) const {
  // Both switches come from the cached getters and must be applied before MatchLists, since they
  // decide which names of the entity count.
  entity.ResolveSubDomainLists(ctx, FilterSubDomains());
  entity.EnableCNAMECheck(ctx, FilterCNAMEs());
  // Called only after MatchLists returned true, so the reason is built just for denied entities.
  auto denied = [&]() -> Verdict {
    return {EPResult::Denied, std::make_shared<const intel::ListBlockReason>(entity.ListBlockReason())};
  };
  for (const ProfilePtr& layer : layers_) {
    if (!layer->filterListsSet) continue;
    // The first layer that sets lists decides alone, even with none.
    if (entity.MatchLists(layer->filterListIDs)) return denied();
    return {EPResult::NoMatch, nullptr};
  }
  std::vector<std::string> ids;
  {
    std::shared_lock l(cfgLock());
    ids = globalConfig().cfgFilterLists;
  }
  if (!ids.empty() && entity.MatchLists(ids)) return denied();
  return {EPResult::NoMatch, nullptr};
}

std::string LayeredProfile::GetProfileSource(std::string_view key) const {
  for (const ProfilePtr& layer : layers_) {
    auto perspective = layer->configPerspective();
    if (perspective && perspective->Has(key)) return makeProfileKey(layer->Source, layer->ID);
  }
  return {};
}

// Both take the write lock themselves, so the caller must not hold any lock on the stack.
void updateLayeredProfile(LayeredProfile& lp) { lp.Update(); }
void increaseLayeredRevision(LayeredProfile& lp) { lp.increaseRevisionCounter(true); }

namespace {

// A key "layeredProfile/local/abc" becomes "local/abc" and selects one active profile;
// "layeredProfile/" leaves nothing and selects all active ones. An inactive profile is an error
// for a single key, while a profile without a stack is logged and skipped, which can leave the
// result empty.
Result<runtime::RecordList> getRecords(std::string_view key) {
  std::string_view rest = key;
  if (rest.starts_with(kRuntimePrefix)) rest.remove_prefix(kRuntimePrefix.size());
  std::vector<ProfilePtr> profiles;
  if (!rest.empty()) {
    ProfilePtr p = getActiveProfile(rest);
    if (!p) return errors::Unexpected(errProfileNotActive());
    profiles.push_back(std::move(p));
  } else {
    profiles = getAllActiveProfiles();
  }
  runtime::RecordList out;
  out.reserve(profiles.size());
  for (const ProfilePtr& p : profiles) {
    LayeredProfilePtr lp = p->GetLayeredProfile();
    if (!lp) {
      log::Warningf("failed to get layered profile for {}: {}", p->ID,
                    errNoLayeredProfile().Message());
      continue;
    }
    // Done before the record is handed out, so the reader gets the current revision; Update also
    // pushes it when something changed.
    if (lp->NeedsUpdate()) lp->Update();
    out.push_back(std::move(lp));
  }
  return out;
}

}  // namespace

Error registerRevisionProvider() { return detail::registerRevisionProvider(runtime::DefaultRegistry()); }

namespace detail {

// Registers first and stores the push function only on success, so a failure leaves the previous
// one in use. Stacks created earlier are not pushed again here; they appear with their next
// revision.
Error registerRevisionProvider(runtime::Registry& reg) {
  auto push =
      reg.Register(kRuntimePrefix, std::make_shared<runtime::SimpleValueGetterFunc>(getRecords));
  if (!push) return push.error();
  auto& s = S();
  std::lock_guard l(s.mu);
  s.push = std::move(*push);
  return {};
}

// Also drops the level override, so the getters return to the system's level.
void resetLayeredForTesting() {
  auto& s = S();
  std::lock_guard l(s.mu);
  s.push = nullptr;
  activeLevelOverride.store(nullptr);
}

// Takes effect on the next getter call without a new revision, as the active level is read each
// time and only the option's bits are cached.
void setActiveSecurityLevelForTesting(uint8_t (*f)()) { activeLevelOverride.store(f); }

}  // namespace detail

}  // namespace firewall::profile
