// The filter's options ("filter/..." and "wyr/..."), registered by the module
// "profiles", their getters of the global values, and the parsed global
// configuration that layered profiles fall back to.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/config/values.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::profile {

using foundation::Error;

inline constexpr std::string_view CfgOptionDefaultActionKey = "filter/defaultAction";
inline constexpr std::string_view CfgOptionDisableAutoPermitKey = "filter/disableAutoPermit";
inline constexpr std::string_view CfgOptionEndpointsKey = "filter/endpoints";
inline constexpr std::string_view CfgOptionServiceEndpointsKey = "filter/serviceEndpoints";
inline constexpr std::string_view CfgOptionFilterListsKey = "filter/lists";
inline constexpr std::string_view CfgOptionFilterCNAMEKey = "filter/includeCNAMEs";
inline constexpr std::string_view CfgOptionFilterSubDomainsKey = "filter/includeSubdomains";
inline constexpr std::string_view CfgOptionBlockScopeLocalKey = "filter/blockLocal";
inline constexpr std::string_view CfgOptionBlockScopeLANKey = "filter/blockLAN";
inline constexpr std::string_view CfgOptionBlockScopeInternetKey = "filter/blockInternet";
inline constexpr std::string_view CfgOptionBlockP2PKey = "filter/blockP2P";
inline constexpr std::string_view CfgOptionBlockInboundKey = "filter/blockInbound";
inline constexpr std::string_view CfgOptionRemoveOutOfScopeDNSKey = "filter/removeOutOfScopeDNS";
inline constexpr std::string_view CfgOptionRemoveBlockedDNSKey = "filter/removeBlockedDNS";
inline constexpr std::string_view CfgOptionDomainHeuristicsKey = "filter/domainHeuristics";
inline constexpr std::string_view CfgOptionPreventBypassingKey = "filter/preventBypassing";
inline constexpr std::string_view CfgOptionUseWYRKey = "wyr/use";
inline constexpr std::string_view CfgOptionWYRUsagePolicyKey = "wyr/usagePolicy";
inline constexpr std::string_view CfgOptionExitHubPolicyKey = "wyr/exitHubPolicy";
inline constexpr std::string_view CfgOptionRoutingAlgorithmKey = "wyr/routingAlgorithm";

inline constexpr int cfgOptionDefaultActionOrder = 1;
inline constexpr int cfgOptionDisableAutoPermitOrder = 65;
inline constexpr int cfgOptionEndpointsOrder = 32;
inline constexpr int cfgOptionServiceEndpointsOrder = 33;
inline constexpr int cfgOptionFilterListsOrder = 34;
inline constexpr int cfgOptionFilterCNAMEOrder = 48;
inline constexpr int cfgOptionFilterSubDomainsOrder = 36;
inline constexpr int cfgOptionBlockScopeLocalOrder = 18;
inline constexpr int cfgOptionBlockScopeLANOrder = 17;
inline constexpr int cfgOptionBlockScopeInternetOrder = 16;
inline constexpr int cfgOptionBlockP2POrder = 19;
inline constexpr int cfgOptionBlockInboundOrder = 20;
inline constexpr int cfgOptionRemoveOutOfScopeDNSOrder = 49;
inline constexpr int cfgOptionRemoveBlockedDNSOrder = 50;
inline constexpr int cfgOptionDomainHeuristicsOrder = 51;
inline constexpr int cfgOptionPreventBypassingOrder = 64;
inline constexpr int cfgOptionUseWYROrder = 129;
inline constexpr int cfgOptionWYRUsagePolicyOrder = 130;
inline constexpr int cfgOptionExitHubPolicyOrder = 146;
inline constexpr int cfgOptionRoutingAlgorithmOrder = 144;

// Getters of the global values (the user's value, else the default). Before
// registerConfiguration they answer the option's default.
std::string cfgOptionDefaultAction();
int64_t cfgOptionDisableAutoPermit();
foundation::config::StringList cfgOptionEndpoints();
foundation::config::StringList cfgOptionServiceEndpoints();
foundation::config::StringList cfgOptionFilterLists();
int64_t cfgOptionFilterCNAME();
int64_t cfgOptionFilterSubDomains();
int64_t cfgOptionBlockScopeLocal();
int64_t cfgOptionBlockScopeLAN();
int64_t cfgOptionBlockScopeInternet();
int64_t cfgOptionBlockP2P();
int64_t cfgOptionBlockInbound();
int64_t cfgOptionRemoveOutOfScopeDNS();
int64_t cfgOptionRemoveBlockedDNS();
int64_t cfgOptionDomainHeuristics();
int64_t cfgOptionPreventBypassing();
bool cfgOptionUseWYR();
foundation::config::StringList cfgOptionWYRUsagePolicy();
foundation::config::StringList cfgOptionExitHubPolicy();
std::string cfgOptionRoutingAlgorithm();

// The getters by type and key (snapshots; empty before registration).
using StringOptionMap = std::map<std::string, foundation::config::StringOption, std::less<>>;
using StringArrayOptionMap =
    std::map<std::string, foundation::config::StringArrayOption, std::less<>>;
using IntOptionMap = std::map<std::string, foundation::config::IntOption, std::less<>>;
using BoolOptionMap = std::map<std::string, foundation::config::BoolOption, std::less<>>;
StringOptionMap cfgStringOptions();
StringArrayOptionMap cfgStringArrayOptions();
IntOptionMap cfgIntOptions();
BoolOptionMap cfgBoolOptions();

// The getter of one key, or a getter of the fallback when the key has none
// of that type (yet).
foundation::config::StringOption globalStringOption(std::string_view key,
                                                    std::string fallback = {});
foundation::config::StringArrayOption globalStringArrayOption(std::string_view key);
foundation::config::IntOption globalIntOption(std::string_view key, int64_t fallback = 0);
foundation::config::BoolOption globalBoolOption(std::string_view key, bool fallback = false);

// The keys of the twelve security-level options, in migration order.
const std::vector<std::string>& securityLevelSettings();

// The help texts as shown (double quotes replaced by backticks).
extern const std::string_view WYRRulesHelp;
const std::string& rulesHelp();
const std::string& wyrRulesHelp();

// Registers the twenty options and creates their getters; the first error
// is returned (options before it stay registered).
Error registerConfiguration();

// The parsed global configuration, guarded by cfgLock() (written by
// updateGlobalConfigProfile, read shared by layered profiles).
struct GlobalConfig {
  uint8_t cfgDefaultAction = 0;
  endpoints::Endpoints cfgEndpoints;
  endpoints::Endpoints cfgServiceEndpoints;
  std::vector<std::string> cfgFilterLists;
  endpoints::Endpoints cfgWYRUsagePolicy;
  endpoints::Endpoints cfgWYRExitHubPolicy;
};
std::shared_mutex& cfgLock();
// REQUIRES: cfgLock() held (shared to read, exclusive to write).
GlobalConfig& globalConfig();

namespace detail {
// Forgets the getters (tests).
void resetConfigForTesting();
}  // namespace detail

}  // namespace firewall::profile
