// The user's own filter list: a text file, named by the option
// "filter/customListFile", holding domains, IP addresses, AS numbers and
// country codes to block. The module "customlists" reads it into four
// in-memory sets, looks at the file again every minute and at every
// configuration change, reloads it when its path or modification time
// changed, tells the user about bad files and serves "customlists/update".
//
// A load reads the whole file into new sets and swaps them in only at the
// end, so that a missing, unreadable or broken file leaves the entries of the
// last good load in force. Loads run one at a time; the sets themselves are
// guarded by a read-write lock that readers (the Lookup functions) hold
// shared and that a load holds exclusively only for the swap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "firewall/intel/customlists/lines.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
class Task;
}  // namespace foundation::modules

namespace firewall::network::netutils {
class IP;
}

namespace firewall::intel::customlists {

using foundation::Error;

inline constexpr std::string_view CfgOptionCustomListFileKey = "filter/customListFile";
inline constexpr int cfgOptionCustomListFileOrder = 35;
inline constexpr std::string_view cfgOptionCustomListCategoryAnnotation = "Filter Lists";

inline constexpr std::string_view ModuleName = "customlists";
inline constexpr std::string_view TaskName = "intel/customlists:file-update-check";
inline constexpr std::string_view EndpointPath = "customlists/update";
inline constexpr std::string_view ParseWarningID = "customlists:parse-warning";
inline constexpr std::string_view TooManyInvalidLinesID = "customlists:too-many-zero-ips";
inline constexpr std::string_view ParseStatusEventID = "customlists:parse-status";
inline constexpr std::string_view EndpointAnswer = "Custom filter list loaded successfully.";

// Loads the file at path into new sets and swaps them in. On an error
// (the file cannot be opened, is no regular file, or reading fails) the
// sets in force stay, the module's warning "customlists:parse-warning" is
// set and the error is returned. The empty path swaps in empty sets.
Error parseFile(const std::string& path);

// Reloads the file when the option's path or the file's modification time
// differ from the last successful load, and schedules the next check. The
// error of a load that ran and failed is returned.
Error checkAndUpdateFilterList();

// Lookups for the firewall's decision, each under the shared lock.
// A country code ("DE").
bool LookupCountry(std::string_view code);
// An AS number.
bool LookupASN(uint32_t asn);
// An address, by its canonical text form; the empty address is not listed.
bool LookupIP(const network::netutils::IP& ip);
// A fully qualified domain name with its final dot.
bool LookupDomain(std::string_view fqdn);
// The first of the names that is listed, all looked up in one load's sets.
// A caller that blocks sub-domains or domain aliases hands in the parent
// domains and the CNAME chain it inspects, as for the filter lists.
std::optional<std::string> LookupDomains(std::span<const std::string> fqdns);

// Sizes of the sets in force: domains, IPs, AS numbers, countries.
struct Counts {
  size_t domains = 0, ips = 0, autonomousSystems = 0, countries = 0;
};
Counts GetCounts();

// Registers the module "customlists" with the process-wide framework;
// idempotent.
void InitComponent();

namespace detail {
// Registers the module "customlists" with fw (tests use a framework of
// their own; the option and the endpoint are process-wide and registered
// once).
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
// The task "intel/customlists:file-update-check" after the start, else null.
std::shared_ptr<foundation::modules::Task> parserTask();
// Empty sets and no remembered load (tests).
void resetForTesting();
}  // namespace detail

}  // namespace firewall::intel::customlists
