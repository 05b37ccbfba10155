// Temporary bodies; replaced by the component's sources.
#include <fmt/format.h>

#include "firewall/profile/config.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/profile/profile.hpp"

namespace firewall::profile {

// Ties the member pointers to the names used for them outside C++. The strings are independent of
// the member names, so renaming a member does not change them, while editing a string changes the
// described layout.
foundation::structs::StructType<Profile> Profile::Describe() {
  using foundation::structs::Field;
  return foundation::structs::Struct<Profile>(
      "profile.Profile", Field("ID", &Profile::ID), Field("Source", &Profile::Source),
      Field("Name", &Profile::Name), Field("Description", &Profile::Description),
      Field("Warning", &Profile::Warning),
      Field("WarningLastUpdated", &Profile::WarningLastUpdated),
      Field("Homepage", &Profile::Homepage), Field("Icon", &Profile::Icon),
      Field("IconType", &Profile::IconType), Field("LinkedPath", &Profile::LinkedPath),
      Field("LinkedProfiles", &Profile::LinkedProfiles),
      Field("SecurityLevel", &Profile::SecurityLevel), Field("Config", &Profile::Config),
      Field("LastEdited", &Profile::LastEdited), Field("Created", &Profile::Created),
      Field("Internal", &Profile::Internal));
}

// Null tells the caller that there is no layered profile, so the result must be tested before use.
std::shared_ptr<LayeredProfile> Profile::GetLayeredProfile() { return nullptr; }
void Profile::AddEndpoint(const std::string&) {}
void Profile::AddServiceEndpoint(const std::string&) {}
// False reports that nothing was changed, which matches a body that leaves the profile untouched.
bool Profile::UpdateMetadata(const std::string&) { return false; }
void Profile::MarkStillActive() {}
Endpoints Profile::GetEndpoints() const { return {}; }
Endpoints Profile::GetServiceEndpoints() const { return {}; }
// Reads Source and ID without locking. canBeUpgraded calls it with the read lock already held, so
// taking the lock in here would nest it.
std::string Profile::ScopedID() const { return makeScopedID(Source, ID); }
// Gives, for a profile named "Web" with source "local" and id "abc", the text "<Web local/abc>".
// Like ScopedID, it leaves locking to the caller.
std::string Profile::String() const { return fmt::format("<{} {}/{}>", Name, Source, ID); }
// A default Error tests as false and so means success; nothing is stored.
Error Profile::Save() { return Error{}; }
void Profile::prepProfile() {}
void Profile::makeKey() {}
Error Profile::parseConfig() { return Error{}; }
void Profile::copyMetadataFrom(const Profile&) {}
Error Profile::updateMetadataFromSystem() { return Error{}; }
Error Profile::addEndpointEntry(std::string_view, const std::string&) { return Error{}; }

// The prefix is joined without a separator, so profilesDBPath must bring its own if one is wanted.
// Source "local" and id "abc" add "local/abc" to it.
std::string makeProfileKey(std::string_view source, std::string_view id) {
  return fmt::format("{}{}/{}", profilesDBPath, source, id);
}
// The same source and id order as in makeProfileKey, without the database prefix: "local" and
// "abc" give "local/abc". Neither part is escaped.
std::string makeScopedID(std::string_view source, std::string_view id) {
  return fmt::format("{}/{}", source, id);
}
// The arguments are unnamed and unused: the result is a default-constructed profile that carries
// neither the id nor the settings passed in. It is not null, so callers may set members on it at
// once.
ProfilePtr New(std::string_view, std::string_view, std::string_view,
               const foundation::config::FlatMap*) {
  return std::make_shared<Profile>();
}
// A successful result holding a null pointer. Checking the result for an error is not enough; the
// pointer needs its own test.
Result<ProfilePtr> EnsureProfile(const std::shared_ptr<foundation::database::record::Record>&) {
  return ProfilePtr{};
}
// As with EnsureProfile, success comes with a null pointer whatever source and id are asked for.
Result<ProfilePtr> GetProfile(std::string_view, std::string_view, std::string_view, bool) {
  return ProfilePtr{};
}
ProfilePtr getActiveProfile(std::string_view) { return nullptr; }
std::vector<ProfilePtr> getAllActiveProfiles() { return {}; }
ProfilePtr findActiveProfile(std::string_view) { return nullptr; }
// Drops the profile, in keeping with the three lookups above, which find nothing.
void addActiveProfile(const ProfilePtr&) {}
ProfilePtr getSpecialProfile(std::string_view, std::string_view) { return nullptr; }
std::pair<bool, bool> updateSpecialProfileMetadata(Profile&, std::string_view) { return {}; }
bool specialProfileNeedsReset(const Profile*) { return false; }
bool canBeUpgraded(const Profile&, std::string_view) { return false; }
// Time stands still at zero, and setNowForTesting discards its function, so a test can't move the
// clock through it.
int64_t now() { return 0; }
namespace detail {
void setNowForTesting(NowFunc) {}
}  // namespace detail

// The getters from here to cfgOptionRoutingAlgorithm answer with constants and read no setting.
// Those that return a StringList give null, so callers must not assume a list object.
std::string cfgOptionDefaultAction() { return "permit"; }
int64_t cfgOptionDisableAutoPermit() { return 7; }
foundation::config::StringList cfgOptionEndpoints() { return nullptr; }
foundation::config::StringList cfgOptionServiceEndpoints() { return nullptr; }
foundation::config::StringList cfgOptionFilterLists() { return nullptr; }
int64_t cfgOptionFilterCNAME() { return 7; }
int64_t cfgOptionFilterSubDomains() { return 7; }
int64_t cfgOptionBlockScopeLocal() { return 0; }
int64_t cfgOptionBlockScopeLAN() { return 0; }
int64_t cfgOptionBlockScopeInternet() { return 0; }
int64_t cfgOptionBlockP2P() { return 0; }
int64_t cfgOptionBlockInbound() { return 0; }
int64_t cfgOptionRemoveOutOfScopeDNS() { return 7; }
int64_t cfgOptionRemoveBlockedDNS() { return 7; }
int64_t cfgOptionDomainHeuristics() { return 7; }
int64_t cfgOptionPreventBypassing() { return 7; }
bool cfgOptionUseWYR() { return true; }
foundation::config::StringList cfgOptionWYRUsagePolicy() { return nullptr; }
foundation::config::StringList cfgOptionExitHubPolicy() { return nullptr; }
std::string cfgOptionRoutingAlgorithm() { return "double-hop"; }
StringOptionMap cfgStringOptions() { return {}; }
StringArrayOptionMap cfgStringArrayOptions() { return {}; }
IntOptionMap cfgIntOptions() { return {}; }
BoolOptionMap cfgBoolOptions() { return {}; }
// f is captured by value, so the returned function remains usable after this call has ended. The
// option name plays no part: the fallback is the answer.
foundation::config::StringOption globalStringOption(std::string_view, std::string f) {
  return [f] { return f; };
}
foundation::config::StringArrayOption globalStringArrayOption(std::string_view) {
  return [] { return foundation::config::StringList{}; };
}
foundation::config::IntOption globalIntOption(std::string_view, int64_t f) {
  return [f] { return f; };
}
foundation::config::BoolOption globalBoolOption(std::string_view, bool f) {
  return [f] { return f; };
}
// Allocated once on first use and deliberately not deleted, so the reference stays valid even
// while other static objects are being destroyed at exit.
const std::vector<std::string>& securityLevelSettings() {
  static const auto* v = new std::vector<std::string>();
  return *v;
}
const std::string_view WYRRulesHelp = "";
const std::string& rulesHelp() {
  static const auto* s = new std::string();
  return *s;
}
// Hands out the very string that rulesHelp returns, so both references name one object.
const std::string& wyrRulesHelp() { return rulesHelp(); }
Error registerConfiguration() { return Error{}; }
// One mutex for the whole process. The local static is initialised once even when threads race for
// it, and the mutex is not destroyed at exit, so late threads can still lock it.
std::shared_mutex& cfgLock() {
  static auto* m = new std::shared_mutex();
  return *m;
}
// Returns a mutable reference to one shared object and does no locking itself; callers that share
// it between threads have to arrange that.
GlobalConfig& globalConfig() {
  static auto* g = new GlobalConfig();
  return *g;
}

// Null, so callers must not dereference the result.
foundation::modules::Module* module() { return nullptr; }
Error updateGlobalConfigProfile(const foundation::concurrency::Context&,
                                foundation::modules::Task*) {
  return Error{};
}
void cleanActiveProfilesAt(int64_t) {}
void InitComponent() {}
namespace detail {
foundation::modules::Module* registerModule(foundation::modules::Framework&) { return nullptr; }
void resetForTesting() {}
}  // namespace detail

}  // namespace firewall::profile
