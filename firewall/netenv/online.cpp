/*
 * Holds the process-wide picture of the device's connectivity: a status, the current captive
 * portal, the notifications about both, and the module whose two workers monitor them. Results
 * enter through updateOnlineStatus, which stores the status and brings the portal in line; only a
 * real change goes on to the module event, the log, a network change check and the status
 * notification, and an online result then starts an update check. The trigger functions wake the
 * workers through channels with one slot each. Flags are atomics, while the portal, the
 * notifications, the portal domain and the test hook each sit behind a mutex.
 */
#include "firewall/netenv/online.hpp"

#include <curl/curl.h>

#include <any>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/location.hpp"
#include "firewall/updates/updates.hpp"
#include "foundation/api/api.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::netenv {

namespace log = foundation::log;
namespace modules = foundation::modules;
namespace notifications = foundation::notifications;
using foundation::concurrency::Channel;

std::string_view OnlineStatusString(OnlineStatus s) {
  switch (s) {
    case StatusOffline: return "Offline";
    case StatusLimited: return "Limited";
    case StatusPortal: return "Portal";
    case StatusSemiOnline: return "SemiOnline";
    case StatusOnline: return "Online";
    default: return "Unknown";
  }
}

foundation::structs::StructType<CaptivePortal> CaptivePortal::Describe() {
  using foundation::structs::Field;
  return foundation::structs::Struct<CaptivePortal>(
      "netenv.CaptivePortal", Field("URL", &CaptivePortal::URL),
      Field("Domain", &CaptivePortal::Domain), Field("IP", &CaptivePortal::IP));
}

// True for Online and SemiOnline only. It is written just after the status itself, so for a moment
// it can lag behind GetOnlineStatus.
std::atomic<bool> detail::quickCheck{false};

namespace {

// Process-wide state; leaked so that detached workers may still use it.
struct State {
  std::atomic<uint32_t> status{StatusUnknown};
  std::atomic<bool> connectedToDNS{false};
  std::atomic<bool> connectedToWYR{false};
  // One slot is enough: a trigger sent while another is still waiting is dropped by TrySend, so a
  // burst of them leaves a single pending run.
  Channel<bool> investigate{1};
  Channel<bool> changeCheck{1};

  std::mutex portalMu;
  // Never null, as no portal is an object with an empty URL. A change swaps in a new object
  // instead of editing this one, so a reader may use its copy of the pointer without the lock.
  std::shared_ptr<const CaptivePortal> portal =
      std::make_shared<const CaptivePortal>();  // guarded by portalMu
  notifications::NotificationPtr portalNotification;  // guarded by portalMu

  std::mutex notifyMu;
  // Its EventID also records which status is on display, see notifyOnlineStatus.
  notifications::NotificationPtr statusNotification;  // guarded by notifyMu

  std::mutex nameMu;
  std::string specialPortalDomain{kSpecialCaptivePortalDomain};  // guarded by nameMu

  std::mutex hooksMu;
  // While empty, an online result triggers the real updates module.
  std::function<void()> updateCheck;  // guarded by hooksMu

  // Null until registerModule has succeeded; status changes before that raise no event.
  std::atomic<modules::Module*> mod{nullptr};
};

State& S() {
  static State* s = new State();
  return *s;
}

bool isOnlineStatus(OnlineStatus s) { return s == StatusOnline || s == StatusSemiOnline; }

}  // namespace

OnlineStatus GetOnlineStatus() {
  return static_cast<OnlineStatus>(S().status.load(std::memory_order_acquire));
}


std::shared_ptr<const CaptivePortal> GetCaptivePortal() {
  auto& s = S();
  std::lock_guard l(s.portalMu);
  return s.portal;
}

const std::vector<std::string>& ConnectivityDomains() {
  static const std::vector<std::string>* list = new std::vector<std::string>{
      std::string(kSpecialCaptivePortalDomain),
      // Windows network connectivity status indicator
      "dns.msftncsi.com.",
      "msftncsi.com.",
      "www.msftncsi.com.",
      // Windows connectivity test
      "microsoftconnecttest.com.",
      "www.microsoftconnecttest.com.",
      "ipv6.microsoftconnecttest.com.",
      // Apple
      "captive.apple.com.",
      // Linux distributions
      "connectivity-check.ubuntu.com.",
      "nmcheck.gnome.org.",
      "network-test.debian.org.",
      "connectivity.system76.com.",
      "conncheck.opensuse.org.",
      // Google
      "connectivitycheck.gstatic.com.",
      // NeverSSL
      "neverssl.com.",
      // Firefox
      "detectportal.firefox.com.",
  };
  return *list;
}

bool IsConnectivityDomain(std::string_view fqdn) {
  if (fqdn.empty()) return false;
  for (const auto& d : ConnectivityDomains()) {
    if (d == fqdn) return true;
  }
  auto portal = GetCaptivePortal();
  return !portal->Domain.empty() && portal->Domain == fqdn;
}

void triggerOnlineStatusInvestigation() { (void)S().investigate.TrySend(true); }
void triggerNetworkChangeCheck() { (void)S().changeCheck.TrySend(true); }
Channel<bool> investigationTrigger() { return S().investigate; }
Channel<bool> networkChangeCheckTrigger() { return S().changeCheck; }


std::atomic<bool>& ConnectedToDNS() { return S().connectedToDNS; }
std::atomic<bool>& ConnectedToWYR() { return S().connectedToWYR; }

std::string SpecialCaptivePortalDomain() {
  auto& s = S();
  std::lock_guard l(s.nameMu);
  return s.specialPortalDomain;
}

void SetSpecialCaptivePortalDomain(std::string fqdn) {
  auto& s = S();
  std::lock_guard l(s.nameMu);
  s.specialPortalDomain = std::move(fqdn);
}

void setUpdateCheckForTesting(std::function<void()> fn) {
  auto& s = S();
  std::lock_guard l(s.hooksMu);
  s.updateCheck = std::move(fn);
}

// libcurl splits the URL, then stricter rules apply: the scheme must be http or https, and the
// host an IP address or a plain host name. Anything else gives nullopt, as does text without a
// scheme, because no flag lets libcurl guess one.
std::optional<PortalURL> parsePortalURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates the text it hands out, so it is copied and released here; a part that is
  // absent gives nullopt.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string v(p);
    curl_free(p);
    return v;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  auto full = part(CURLUPART_URL);
  if (!scheme || !host || !full || host->empty()) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  PortalURL r;
  // The URL as libcurl puts it together again, which can differ from the input, for example in the
  // case of the scheme.
  r.url = *full;
  std::string h = *host;
  // libcurl leaves the brackets around an IPv6 host. "[::1]" has 5 characters, so substr(1, 3)
  // passes "::1" on to the parser.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = netutils::IP::Parse(h)) {
    r.ip = *ip;
  } else {
    // A host name: letters, digits, '-', '_' and dots only.
    for (char c : h) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) return std::nullopt;
    }
  }
  r.host = std::move(h);
  return r;
}

// Without a URL the portal is cleared and its notification deleted; with one, it is stored and
// announced unless a portal is already set. portalMu is held throughout, so the portal and its
// notification change together, and a caller must not hold it already.
void setCaptivePortal(const std::optional<PortalURL>& url) {
  auto& s = S();
  std::lock_guard l(s.portalMu);
  if (!url) {
    s.portal = std::make_shared<const CaptivePortal>();
    if (s.portalNotification) {
      s.portalNotification->Delete();
      s.portalNotification.reset();
    }
    return;
  }
  // The first portal found stays until it is cleared.
  if (!s.portal->URL.empty()) return;

  auto p = std::make_shared<CaptivePortal>();
  p->URL = url->url;
  if (url->ip) {
    p->IP = *url->ip;
    // A portal known only by address has no name of its own, so the special domain stands for it.
    // This takes nameMu while portalMu is held; code that needs both must keep that order.
    p->Domain = SpecialCaptivePortalDomain();
  } else {
    p->Domain = url->host;
  }
  s.portal = p;

  auto n = std::make_shared<notifications::Notification>();
  n->EventID = "netenv:captive-portal";
  n->Type = notifications::Type::Info;
  n->Title = "Captive Portal Detected";
  n->Message =
      "The Gatewright detected a captive portal. You might experience limited network "
      "connectivity until the portal is handled.";
  n->ShowOnSystem = true;
  n->EventData = foundation::structs::Value(foundation::structs::ValueMap{
      {"URL", foundation::structs::Value(p->URL)},
      {"Domain", foundation::structs::Value(p->Domain)},
      {"IP", foundation::structs::Value(p->IP.Empty() ? std::string() : p->IP.String())},
  });
  auto open = std::make_shared<notifications::Action>();
  open->Text = "Open Portal";
  open->Type = "open-url";
  open->Payload = notifications::OpenURLPayload(p->URL);
  auto ack = std::make_shared<notifications::Action>();
  ack->ID = "ack";
  ack->Text = "Ignore";
  n->AvailableActions = {open, ack};
  s.portalNotification = notifications::Notify(n);
}

// Only Offline and Limited have a notification; every other status just removes the one on
// display. Going from Offline to Limited deletes the first before showing the second, while a
// repeated Offline leaves it in place.
void notifyOnlineStatus(OnlineStatus status) {
  struct Entry {
    std::string_view id, title, message;
  };
  std::optional<Entry> e;
  if (status == StatusOffline) {
    e = Entry{"netenv:online-status:offline", "Device is Offline",
              "Gatewright did not detect any network connectivity."};
  } else if (status == StatusLimited) {
    e = Entry{"netenv:online-status:limited", "Limited network connectivity.",
              "Gatewright did detect local network connectivity, but could not detect "
              "connectivity to the Internet."};
  }
  auto& s = S();
  std::lock_guard l(s.notifyMu);
  if (e && s.statusNotification && s.statusNotification->EventID == e->id) return;
  if (s.statusNotification) {
    s.statusNotification->Delete();
    s.statusNotification.reset();
  }
  if (e) {
    s.statusNotification =
        notifications::NotifyInfo(std::string(e->id), std::string(e->title), std::string(e->message));
  }
}

// The exchange decides who announces a change: if two callers move Offline to Online at once, one
// succeeds and the other returns after the portal step.
void updateOnlineStatus(OnlineStatus status, const std::optional<PortalURL>& portal,
                        std::string_view comment) {
  auto& s = S();
  uint32_t old = s.status.load(std::memory_order_acquire);
  bool changed = old != status && s.status.compare_exchange_strong(old, status);
  if (changed) detail::quickCheck.store(isOnlineStatus(status), std::memory_order_release);

  // Done even when the status stays the same, so that a result without a portal still clears an
  // old one, and before the event, so that its listeners find the new portal.
  setCaptivePortal(portal);
  if (!changed) return;

  if (modules::Module* m = s.mod.load()) m->TriggerEvent("online status changed", std::any(status));
  if (status == StatusPortal && portal) {
    log::Infof("netenv: setting online status to {} at \"{}\" ({})", OnlineStatusString(status),
               portal->url, comment);
  } else {
    log::Infof("netenv: setting online status to {} ({})", OnlineStatusString(status), comment);
  }
  triggerNetworkChangeCheck();
  notifyOnlineStatus(status);

  if (Online()) {
    std::function<void()> check;
    {
      std::lock_guard l(s.hooksMu);
      // Copied so that the hook runs without hooksMu held; it could otherwise deadlock by setting
      // a new hook.
      check = s.updateCheck;
    }
    if (check) {
      check();
    } else {
      (void)firewall::updates::TriggerUpdate(false);
    }
  }
}

// Notification pointers are dropped without deleting the notifications, pending triggers are
// drained, and the registered module stays in place.
void resetOnlineStateForTesting() {
  auto& s = S();
  s.status.store(StatusUnknown);
  detail::quickCheck.store(false);
  s.connectedToDNS.store(false);
  s.connectedToWYR.store(false);
  (void)s.investigate.TryReceive();
  (void)s.changeCheck.TryReceive();
  {
    std::lock_guard l(s.portalMu);
    s.portal = std::make_shared<const CaptivePortal>();
    s.portalNotification.reset();
  }
  {
    std::lock_guard l(s.notifyMu);
    s.statusNotification.reset();
  }
  SetSpecialCaptivePortalDomain(std::string(kSpecialCaptivePortalDomain));
  setUpdateCheckForTesting(nullptr);
}

// The module.

namespace {

Error prep(modules::Module* m) {
  checkForIPv6Stack();
  // The endpoint registry is process-wide and refuses a path twice; the
  // process has one module "netenv", so endpoints already in place stand.
  static std::once_flag once;
  // Static because the registration runs once: a later prepare skips it but must still report its
  // failure.
  static Error apiErr;
  std::call_once(once, [m] {
    for (const auto& e : foundation::api::ExportEndpoints()) {
      if (e->Path == "network/gateways") return;
    }
    apiErr = registerAPIEndpoints(m);
  });
  if (apiErr) return apiErr;
  // Checks the built-in URL here, so that a malformed one fails the module's preparation instead
  // of surfacing in a later check.
  if (!parsePortalURL(std::string(kPortalTestURL))) {
    return foundation::errors::New("netenv: invalid portal test URL");
  }
  return resolveLocationTestAddress();
}

// Both monitors end with the module's context.
Error start(modules::Module* m) {
  m->StartServiceWorker("monitor network changes", modules::Duration::zero(),
                        monitorNetworkChanges);
  m->StartServiceWorker("monitor online status", modules::Duration::zero(), monitorOnlineStatus);
  return {};
}

}  // namespace

namespace detail {

// The callbacks need the module pointer, which exists only once Register has returned, so they
// read it through the holder and must not run before it is filled in. Without workers the start
// function stays empty and neither monitor runs. If Register gives null, so does this, and the
// shared state is left untouched.
modules::Module* registerModule(modules::Framework& fw, bool withWorkers) {
  struct Holder {
    modules::Module* m = nullptr;
  };
  auto* holder = new Holder();  // lives for the process, like the module
  modules::CtrlFn startFn;
  if (withWorkers) startFn = [holder]() -> Error { return start(holder->m); };
  modules::Module* m = fw.Register(
      "netenv", [holder]() -> Error { return prep(holder->m); }, std::move(startFn), nullptr, {});
  if (m == nullptr) return nullptr;
  holder->m = m;
  m->RegisterEvent("network changed", true);
  m->RegisterEvent("online status changed", true);
  S().mod.store(m);
  return m;
}

}  // namespace detail

// Repeated calls do nothing. The components this module uses are initialised before it registers
// itself.
void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    firewall::updates::InitComponent();
    (void)detail::registerModule(modules::Default());
  });
}

// Null until registerModule has succeeded.
modules::Module* module() { return S().mod.load(); }

}  // namespace firewall::netenv
