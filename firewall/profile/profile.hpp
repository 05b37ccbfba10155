// Application profiles: the settings and endpoint rules of one application
// (or of one special group of connections), stored as records of the
// database "core" under "core:profiles/<source>/<id>".
//
// A profile's Config holds option values nested by key ("filter/endpoints"
// lives under Config["filter"]["endpoints"]); parseConfig turns them into a
// configuration perspective and ready-to-use rule lists. GetProfile is the
// one lookup: it serves active profiles from memory and loads, resets or
// creates the others, handing each profile of the sources "local" and
// "network" a layered profile (layered.hpp).
//
// Locks: a layered profile, then the GetProfile mutex, then
// activeProfilesLock, then a profile's read-write lock (Lock/Unlock are the
// record lock of the database, so a pre-put hook runs with it held).
// cfgLock (the global values, config.hpp) is a leaf.
//
// A layered profile holds its layers; a profile refers to its layered
// profile weakly, and the active set holds the layered profile of every
// active profile. So the pair never keeps itself alive, and a profile that
// was replaced or left the active set still reaches its layered profile as
// long as anyone (the active set, a process) uses it. GetProfile can hand
// the layered profile back together with the profile, so that a caller
// never depends on it still being held when it asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/config/file.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::profile {

using foundation::Error;
using foundation::Result;
using endpoints::Endpoints;

class LayeredProfile;

// Where a profile comes from.
inline constexpr std::string_view SourceLocal = "local";
inline constexpr std::string_view SourceNetwork = "network";
inline constexpr std::string_view SourceSpecial = "special";

// Default actions.
inline constexpr uint8_t DefaultActionNotSet = 0;
inline constexpr uint8_t DefaultActionBlock = 1;
inline constexpr uint8_t DefaultActionAsk = 2;
inline constexpr uint8_t DefaultActionPermit = 3;

// "core:profiles/"
inline constexpr std::string_view profilesDBPath = "core:profiles/";

class Profile final : public foundation::database::record::Typed<Profile>,
                      public std::enable_shared_from_this<Profile> {
 public:
  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Stored fields (JSON keys are the names), guarded by the lock.
  std::string ID;
  std::string Source;
  std::string Name;
  std::string Description;
  std::string Warning;
  foundation::database::Time WarningLastUpdated;
  std::string Homepage;
  std::string Icon;
  std::string IconType;
  std::string LinkedPath;
  std::vector<std::string> LinkedProfiles;
  uint8_t SecurityLevel = 0;
  foundation::structs::ValueMap Config;
  int64_t LastEdited = 0;
  int64_t Created = 0;
  bool Internal = false;

  static foundation::structs::StructType<Profile> Describe();

  // The record lock is the profile's write lock.
  void Lock() override { rw_.lock(); }
  void Unlock() override { rw_.unlock(); }
  void RLock() const { rw_.lock_shared(); }
  void RUnlock() const { rw_.unlock_shared(); }
  // The same for std::unique_lock and std::shared_lock.
  void lock() { rw_.lock(); }
  void unlock() { rw_.unlock(); }
  void lock_shared() const { rw_.lock_shared(); }
  void unlock_shared() const { rw_.unlock_shared(); }

  // Memory only, used by this component and the layered profile.
  //
  // Guarded by the lock (written by parseConfig under the write lock; the
  // layered profile reads them while it holds LockForUsage).
  bool dataParsed = false;
  uint8_t defaultAction = DefaultActionNotSet;
  Endpoints endpoints;
  Endpoints serviceEndpoints;
  bool filterListsSet = false;
  std::vector<std::string> filterListIDs;
  Endpoints wyrUsagePolicy;
  Endpoints wyrExitHubPolicy;
  bool savedInternally = false;
  // The perspective built from Config; replaced as a whole, so it may be
  // read without the lock. Never null after New or a load (empty then).
  std::shared_ptr<const foundation::config::Perspective> configPerspective() const {
    return perspective_.load(std::memory_order_acquire);
  }
  void setConfigPerspective(std::shared_ptr<const foundation::config::Perspective> p) {
    perspective_.store(std::move(p), std::memory_order_release);
  }

  // Atomics, readable from any thread without the lock.
  std::atomic<bool> outdated{false};
  std::atomic<int64_t> lastActive{0};

  // The layered profile; null when there is none, or when nobody uses it
  // any more. Takes no lock: a lookup must never wait for a reader of the
  // profile's settings.
  std::shared_ptr<LayeredProfile> GetLayeredProfile() const {
    return layeredProfile_.load(std::memory_order_acquire).lock();
  }
  void setLayeredProfile(const std::shared_ptr<LayeredProfile>& lp) {
    layeredProfile_.store(lp, std::memory_order_release);
  }
  // Puts entry at the top of "filter/endpoints" ("filter/serviceEndpoints")
  // and saves the profile; an entry already at the top of its prefix group
  // changes nothing.
  void AddEndpoint(const std::string& entry);
  void AddServiceEndpoint(const std::string& entry);
  // Updates name, description and linked path from the executable's path;
  // true when the caller should save the profile.
  bool UpdateMetadata(const std::string& binaryPath);
  void MarkStillActive();
  int64_t LastActive() const { return lastActive.load(std::memory_order_acquire); }
  bool IsOutdated() const { return outdated.load(std::memory_order_acquire); }
  // The parsed lists (under the read lock).
  Endpoints GetEndpoints() const;
  Endpoints GetServiceEndpoints() const;

  // Source + "/" + ID.
  std::string ScopedID() const;
  // "<Name Source/ID>"
  std::string String() const;

  // Writes the profile through the component's database interface.
  Error Save();

  // Fresh flags: outdated cleared, lastActive 0.
  void prepProfile();
  // Sets the record key from Source and ID.
  void makeKey();
  // Parses Config unless already parsed. REQUIRES: the write lock held, or
  // the profile not yet shared.
  Error parseConfig();
  // Name, Description, Homepage, Icon and IconType of from.
  void copyMetadataFrom(const Profile& from);
  // Runs as the worker "get profile metadata".
  Error updateMetadataFromSystem();

 private:
  Error addEndpointEntry(std::string_view key, const std::string& entry);

  mutable std::shared_mutex rw_;
  // Weak: the layered profile holds this profile as a layer.
  std::atomic<std::weak_ptr<LayeredProfile>> layeredProfile_;
  std::atomic<std::shared_ptr<const foundation::config::Perspective>> perspective_{
      std::make_shared<const foundation::config::Perspective>()};
};

using ProfilePtr = std::shared_ptr<Profile>;

// "core:profiles/<source>/<id>"
std::string makeProfileKey(std::string_view source, std::string_view id);
// "<source>/<id>"
std::string makeScopedID(std::string_view source, std::string_view id);

// A new profile (not stored); customConfig is a flat map of option key to
// value. Never fails: a parse error is logged.
ProfilePtr New(std::string_view source, std::string_view id, std::string_view linkedPath,
               const foundation::config::FlatMap* customConfig = nullptr);

// The record as a profile, decoding a raw record.
Result<ProfilePtr> EnsureProfile(const std::shared_ptr<foundation::database::record::Record>& r);

// The profile of source/id, or of the executable at linkedPath when id is
// empty; active, and with a layered profile for "local" and "network".
Result<ProfilePtr> GetProfile(std::string_view source, std::string_view id,
                              std::string_view linkedPath, bool reset);
// The same, also handing back in layered the layered profile the returned
// profile carries (null for the other sources), taken before the lookup
// lets go, so that no reset or cleaning pass can come between.
Result<ProfilePtr> GetProfile(std::string_view source, std::string_view id,
                              std::string_view linkedPath, bool reset,
                              std::shared_ptr<LayeredProfile>& layered);

// Active profiles (module.cpp).
ProfilePtr getActiveProfile(std::string_view scopedID);
std::vector<ProfilePtr> getAllActiveProfiles();
ProfilePtr findActiveProfile(std::string_view linkedPath);
void addActiveProfile(const ProfilePtr& p);

// Special profiles (special.cpp).
inline constexpr std::string_view UnidentifiedProfileID = "_unidentified";
inline constexpr std::string_view UnidentifiedProfileName = "Unidentified App";
inline constexpr std::string_view SystemProfileID = "_system";
inline constexpr std::string_view SystemProfileName = "Operating System";
inline constexpr std::string_view GatewrightProfileID = "_gatewright";
inline constexpr std::string_view GatewrightProfileName = "Gatewright Core Service";
inline constexpr std::string_view UnsolicitedProfileID = "_unsolicited";
inline constexpr std::string_view UnsolicitedProfileName = "Network Noise";
inline constexpr std::string_view GatewrightAppProfileID = "_gatewright-app";
inline constexpr std::string_view GatewrightAppProfileName = "Gatewright User Interface";
inline constexpr std::string_view SystemResolverProfileID = "_system-resolver";
inline constexpr std::string_view SystemResolverProfileName = "System DNS Client";
inline constexpr std::string_view GatewrightNotifierProfileID = "_gatewright-notifier";
inline constexpr std::string_view GatewrightNotifierProfileName = "Gatewright Notifier";

ProfilePtr getSpecialProfile(std::string_view id, std::string_view linkedPath);
// {special, changed}. REQUIRES: p's write lock held.
std::pair<bool, bool> updateSpecialProfileMetadata(Profile& p, std::string_view binaryPath);
bool specialProfileNeedsReset(const Profile* p);
bool canBeUpgraded(const Profile& p, std::string_view date);

// Implemented with the layered profile (layered.cpp): a new layered profile
// over localProfile; Update; increaseRevisionCounter(true); the runtime value
// provider for "layeredProfile/".
std::shared_ptr<LayeredProfile> NewLayeredProfile(const ProfilePtr& localProfile);
void updateLayeredProfile(LayeredProfile& lp);
void increaseLayeredRevision(LayeredProfile& lp);
Error registerRevisionProvider();

// The component's database interface (local and internal).
foundation::database::Interface& profileDB();

// Loads "core:profiles/<scopedID>"; database errors are returned unchanged.
Result<ProfilePtr> getProfile(std::string_view scopedID);
// The stored local profile linked to path, or a new (unstored) one.
Result<ProfilePtr> findProfile(std::string_view linkedPath);
// The validation hook of "core:profiles/".
std::shared_ptr<foundation::database::Hook> newValidationHook();
// One changed record as the watcher "update active profiles" receives it.
void handleProfileChange(const std::shared_ptr<foundation::database::record::Record>& r);
// Subscribes to the writes of stored profiles, as the watcher below reads them.
Result<std::shared_ptr<foundation::database::Subscription>> subscribeProfileChanges();
// The service worker "update active profiles": handles the writes that sub
// receives (it cancels sub at its end), or without one those of a
// subscription of its own.
Error updateActiveProfiles(const foundation::concurrency::Context& ctx,
                           std::shared_ptr<foundation::database::Subscription> sub = nullptr);

// The component's clock, Unix seconds (tests replace it; nullptr restores).
using NowFunc = int64_t (*)();
int64_t now();

// The filter-list identifiers that ids name (the filter lists' package
// instance, unless tests gave another resolver).
Result<std::vector<std::string>> resolveListIDs(const std::vector<std::string>& ids);

namespace detail {
void setNowForTesting(NowFunc f);
using ListResolver =
    std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>;
// nullptr restores the package instance.
void setListResolverForTesting(ListResolver r);
}  // namespace detail

}  // namespace firewall::profile
