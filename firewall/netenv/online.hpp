// Online status: whether the device reaches the Internet, sits behind a
// captive portal or is offline, and the module "netenv" that keeps it.
//
// The status is an atomic; readers never wait. It changes only through
// updateOnlineStatus (see internal.hpp), by compare-and-swap, so two
// concurrent setters cannot both report a change.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}
namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::netenv {

namespace netutils = firewall::network::netutils;

using OnlineStatus = uint8_t;
inline constexpr OnlineStatus StatusUnknown = 0;
inline constexpr OnlineStatus StatusOffline = 1;
inline constexpr OnlineStatus StatusLimited = 2;
inline constexpr OnlineStatus StatusPortal = 3;
inline constexpr OnlineStatus StatusSemiOnline = 4;
inline constexpr OnlineStatus StatusOnline = 5;

// The display name ("Unknown" for any value above 5).
std::string_view OnlineStatusString(OnlineStatus s);

// The detected captive portal; all fields empty when none is known.
struct CaptivePortal {
  std::string URL;
  std::string Domain;
  network::netutils::IP IP;  // empty when the portal was given by name

  static foundation::structs::StructType<CaptivePortal> Describe();
};

namespace detail {
// The quick-check flag: true while the status is StatusOnline or
// StatusSemiOnline. A plain global (trivially destructible) so that the
// hot paths below inline to one load.
extern std::atomic<bool> quickCheck;
}  // namespace detail

OnlineStatus GetOnlineStatus();
// True while the status is StatusOnline or StatusSemiOnline.
inline bool Online() { return detail::quickCheck.load(std::memory_order_acquire); }
// The current portal record (never null); callers only read it.
std::shared_ptr<const CaptivePortal> GetCaptivePortal();

// The connectivity-check names of operating systems and browsers, with
// closing dots; the first is this system's special portal name.
const std::vector<std::string>& ConnectivityDomains();
// True for a non-empty name equal to a connectivity domain or to the
// current portal's domain.
bool IsConnectivityDomain(std::string_view fqdn);

// Cheap enough for every connection: one atomic read, at most one
// non-blocking signal.
void triggerOnlineStatusInvestigation();
inline void ReportSuccessfulConnection() {
  if (!Online()) triggerOnlineStatusInvestigation();
}
inline void ReportFailedConnection() {
  if (Online()) triggerOnlineStatusInvestigation();
}

// Set by the DNS resolver while its configured resolvers answer.
std::atomic<bool>& ConnectedToDNS();
// A working connection to the privacy network; nothing here sets it.
std::atomic<bool>& ConnectedToWYR();

// The name that stands for a portal given by address; the DNS resolver
// replaces it while it prepares.
std::string SpecialCaptivePortalDomain();
void SetSpecialCaptivePortalDomain(std::string fqdn);

// The DNS part of the online check, installed by the DNS resolver: resolves
// the name's IPv4 addresses without a cache. answered is true when a server
// answered, even with an error (then err describes the answer); ips are the
// answer's addresses in order.
struct DNSTestAnswer {
  std::vector<netutils::IP> ips;
  bool answered = false;
  foundation::Error err;
};
using DNSTestQueryFn =
    std::function<DNSTestAnswer(const foundation::concurrency::Context&, std::string_view fqdn)>;
void SetDNSTestQueryFunc(DNSTestQueryFn fn);
// Gives the local address to bind outgoing connections to for a network
// ("tcp"); empty: the operating system chooses.
void setLocalAddrFactory(std::function<std::string(std::string_view network)> fn);

// Registers the module "netenv" and its events; idempotent.
void InitComponent();
// The registered module, or nullptr.
foundation::modules::Module* module();

namespace detail {
// Registers the module "netenv" with fw (tests use their own framework).
// Without workers its start runs neither monitor: for tests that drive the
// status and the triggers by hand.
foundation::modules::Module* registerModule(foundation::modules::Framework& fw,
                                            bool withWorkers = true);
}  // namespace detail

}  // namespace firewall::netenv
