/*
 * Builds the default profiles for a fixed set of ids and keeps their names and descriptions in
 * line with one table. getSpecialProfile makes a new profile with its starting settings, while
 * updateSpecialProfileMetadata later rewrites the texts and path of a profile whose id is in the
 * table. specialProfileNeedsReset picks out unedited local profiles and asks canBeUpgraded whether
 * they were created before a cutoff date, so that outdated defaults can be replaced. The two
 * checks take the profile's read lock themselves; the metadata update takes no lock.
 */
#include <fmt/format.h>

#include <chrono>
#include <charconv>

#include "firewall/profile/config.hpp"
#include "firewall/profile/profile.hpp"
#include "foundation/log/log.hpp"

namespace firewall::profile {

namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace structs = foundation::structs;

namespace {

// The host's own domain, with its subdomains, for the user interface.
constexpr std::string_view kMakerDomainRule = "+ .norvel.io";

// The views own nothing. Because the table is constexpr, they must refer to static storage, so a
// pointer to an entry stays valid for the whole run.
struct Special {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

// Changing a text here also reaches existing profiles: updateSpecialProfileMetadata compares
// against this table and overwrites what differs.
constexpr Special kSpecials[] = {
    {SystemProfileID, SystemProfileName, "This is the operation system itself."},
    {GatewrightProfileID, GatewrightProfileName,
     "This is the Gatewright itself, which runs in the background as a system service. App "
     "specific settings have no effect."},
    {UnsolicitedProfileID, UnsolicitedProfileName,
     "Common connections coming from your Local Area Network.\n\nLocal Area Networks usually "
     "have quite a lot of traffic from applications that are trying to find things on the "
     "network. This might be a computer trying to find a printer, or a file sharing application "
     "searching for local peers. These network packets will automatically arrive at your "
     "device.\n\nThese connections - the \"network noise\" - can be found in this app."},
    {UnidentifiedProfileID, UnidentifiedProfileName,
     "Connections that could not be attributed to a specific app.\n\nThe Gatewright attributes "
     "connections (only TCP/UDP) to specific apps. When attribution for a connection fails, it "
     "ends up here.\n\nConnections from unsupported protocols (like ICMP/\"ping\") are always "
     "collected here.\n"},
    {GatewrightAppProfileID, GatewrightAppProfileName, "This is the Gatewright UI Windows."},
    {SystemResolverProfileID, SystemResolverProfileName,
     "The System DNS Client is a system service that requires special handling. For regular "
     "network connections, the configured settings will apply as usual, but DNS requests coming "
     "from the System DNS Client are handled in a special way, as they could actually be coming "
     "from any other application on the system.\n\nIn order to respect the app settings of the "
     "actual application, DNS requests from the System DNS Client are only subject to the "
     "following settings:\n\n- Outgoing Rules (without global rules)\n- Filter Lists\n\nIf you "
     "think you might have messed up the settings of the System DNS Client, just delete the "
     "profile below to reset it to the defaults.\n"},
    {GatewrightNotifierProfileID, GatewrightNotifierProfileName,
     "This is the Gatewright UI Tray Notifier."},
};

// Scans the table from the front and gives null for an id without an entry, which is how
// updateSpecialProfileMetadata recognises an ordinary profile.
const Special* findSpecial(std::string_view id) {
  for (const auto& s : kSpecials) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// std::string has no implicit conversion from string_view, so the map keys and assignments below
// need this explicit copy.
std::string sv(std::string_view s) { return std::string(s); }

using List = std::vector<std::string>;

// Parses "d.m.yyyy" as midnight UTC.
Result<int64_t> parseDate(std::string_view text) {
  // Every rejection gives the same message, which quotes the whole input and not the part that
  // failed.
  auto fail = [&] {
    return errors::Unexpected(
        errors::Errorf("parsing time \"{}\" as \"2.1.2006\": cannot parse \"{}\"", text, text));
  };
  int parts[3] = {0, 0, 0};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    // Day and month run up to the next dot; the year takes all that is left. A surplus dot
    // therefore ends up in the year, where the checks below refuse it: "1.2.2021.3" leaves
    // "2021.3", which is too long.
    size_t end = i < 2 ? rest.find('.') : rest.size();
    // Catches a missing dot, as in "8.2021", and an empty part, as in ".9.2021".
    if (end == std::string_view::npos || end == 0) return fail();
    std::string_view digits = rest.substr(0, end);
    // One or two characters are accepted, so "08.09.2021" and "8.9.2021" give the same date.
    if (i < 2 && digits.size() > 2) return fail();
    if (i == 2 && digits.size() != 4) return fail();
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    // from_chars stops quietly at the first character it can't use, so success alone would let
    // "1a" through as 1. The end pointer must also have reached the end of the part.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail();
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  std::chrono::year_month_day ymd{std::chrono::year(parts[2]),
                                  std::chrono::month(static_cast<unsigned>(parts[1])),
                                  std::chrono::day(static_cast<unsigned>(parts[0]))};
  // Range checks are left to the calendar type, which also knows month lengths: "31.2.2021" and
  // "0.9.2021" fail here.
  if (!ymd.ok()) return fail();
  // Seconds since the Unix epoch, the unit Created is compared in. "8.9.2021" gives 1631059200.
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)).time_since_epoch().count();
}

}  // namespace

// Returns a newly made profile and stores it nowhere. The result stays null for an id that has no
// branch here, so callers must test it.
ProfilePtr getSpecialProfile(std::string_view id, std::string_view linkedPath) {
  ProfilePtr p;
  if (id == SystemProfileID || id == UnidentifiedProfileID) {
    p = New(SourceLocal, id, linkedPath, nullptr);
  } else if (id == GatewrightProfileID) {
    p = New(SourceLocal, id, linkedPath, nullptr);
    p->Internal = true;
  } else if (id == GatewrightAppProfileID) {
    // cfg lives only until the end of this branch, so the pointer handed to New is good for the
    // duration of that call and must not be kept.
    config::FlatMap cfg{
        {sv(CfgOptionDefaultActionKey), structs::Value("block")},
        {sv(CfgOptionEndpointsKey), structs::Value(List{"+ Localhost", sv(kMakerDomainRule)})},
    };
    p = New(SourceLocal, id, linkedPath, &cfg);
    p->Internal = true;
  } else if (id == SystemResolverProfileID) {
    // Permits by default. The service rules admit local discovery traffic, namely mDNS on 5353,
    // LLMNR on 5355 and SSDP on 1900, and the filter lists are set explicitly to an empty list
    // instead of being left out.
    config::FlatMap cfg{
        {sv(CfgOptionDefaultActionKey), structs::Value("permit")},
        {sv(CfgOptionServiceEndpointsKey),
         structs::Value(List{"+ Localhost", "+ LAN UDP/5353", "+ LAN UDP/5355", "+ LAN UDP/1900"})},
        {sv(CfgOptionFilterListsKey), structs::Value(List{})},
    };
    p = New(SourceLocal, id, linkedPath, &cfg);
  } else if (id == GatewrightNotifierProfileID) {
    config::FlatMap cfg{
        {sv(CfgOptionDefaultActionKey), structs::Value("block")},
        {sv(CfgOptionEndpointsKey), structs::Value(List{"+ Localhost"})},
    };
    p = New(SourceLocal, id, linkedPath, &cfg);
    p->Internal = true;
  }
  return p;
}

// The first flag tells whether the id is in the table, the second whether a field was changed.
// Fields are compared before they are written, so a second call with the same path gives {true,
// false}. It writes to p without locking, so the caller must have exclusive access.
std::pair<bool, bool> updateSpecialProfileMetadata(Profile& p, std::string_view binaryPath) {
  const Special* s = findSpecial(p.ID);
  if (!s) return {false, false};
  bool changed = false;
  if (p.Name != s->name) {
    p.Name = sv(s->name);
    changed = true;
  }
  if (p.Description != s->description) {
    p.Description = sv(s->description);
    changed = true;
  }
  // A differing path is replaced even when binaryPath is empty, which then clears the stored one.
  if (p.LinkedPath != binaryPath) {
    p.LinkedPath = sv(binaryPath);
    changed = true;
  }
  return {true, changed};
}

bool specialProfileNeedsReset(const Profile* p) {
  if (p == nullptr) return false;
  // Copy what is needed and unlock before calling canBeUpgraded, which takes the read lock again.
  // A nested read lock could deadlock behind a waiting writer.
  p->RLock();
  // A LastEdited above zero marks a profile that was edited; it is kept however old it is, so that
  // the edits aren't lost.
  bool candidate = p->Source == SourceLocal && p->LastEdited <= 0;
  std::string id = p->ID;
  p->RUnlock();
  if (!candidate) return false;
  // The cutoff is tied to the defaults in getSpecialProfile: profiles created before this day
  // count as outdated.
  if (id == GatewrightAppProfileID) return canBeUpgraded(*p, "8.9.2021");
  if (id == SystemResolverProfileID) return canBeUpgraded(*p, "20.11.2021");
  return false;
}

bool canBeUpgraded(const Profile& p, std::string_view date) {
  auto instant = parseDate(date);
  // An unreadable date is logged and answered with false, so a mistyped cutoff leaves the profile
  // as it is.
  if (!instant) {
    log::Warningf("profile: failed to parse date \"{}\": {}", date, instant.error().Message());
    return false;
  }
  p.RLock();
  // Strictly older: with "8.9.2021", a Created of 1631059199 qualifies and 1631059200 does not.
  bool older = p.Created < *instant;
  // Taken as a copy under the lock, so that the log call below can run after the unlock.
  std::string scoped = p.ScopedID();
  p.RUnlock();
  if (older) {
    log::Infof("profile: upgrading special profile {}", scoped);
    return true;
  }
  return false;
}

}  // namespace firewall::profile
