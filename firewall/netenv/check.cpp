// The online check and the worker that runs it.
#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "firewall/netenv/internal.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/httpclient/client.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::netenv {

namespace log = foundation::log;
namespace httpclient = foundation::httpclient;
using foundation::concurrency::Context;

namespace {

// Settings and counters shared by the worker, the setters and the tests. Readers copy what they
// need under mu and let go of it before they do slow work; the counters are atomic and need no
// lock.
struct CheckState {
  std::atomic<uint64_t> started{0}, ended{0};  // checks, for tests
  std::mutex mu;
  // When set, it replaces onlineStatusTimer; a nullopt from it means waiting for a trigger without
  // a time limit.
  std::function<std::optional<std::chrono::milliseconds>(OnlineStatus)> timer;  // guarded by mu
  // Empty switches the DNS step off, and the check then ends as online.
  DNSTestQueryFn dnsTest;                               // guarded by mu
  std::string portalTestURL{kPortalTestURL};            // guarded by mu
  std::chrono::milliseconds portalTimeout{1000};        // guarded by mu
  // Gets the network name, such as "tcp", and gives the local address for the portal request;
  // empty leaves that option unset.
  std::function<std::string(std::string_view)> localAddr;  // guarded by mu
};

CheckState& C() {
  static CheckState* c = new CheckState();
  return *c;
}

// Resolves a Location header against the URL it answered.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* p = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
  // curl allocated the text, so it is copied before curl_free releases it.
  std::string r(p);
  curl_free(p);
  return r;
}

// The portal named by the special domain: a portal that answered our test
// itself, or whose address we could not take.
std::optional<PortalURL> specialPortal() {
  std::string domain = SpecialCaptivePortalDomain();
  return parsePortalURL("http://" + domain + "/");
}

}  // namespace

void SetDNSTestQueryFunc(DNSTestQueryFn fn) {
  auto& c = C();
  std::lock_guard l(c.mu);
  c.dnsTest = std::move(fn);
}

void setPortalTestForTesting(std::string url, std::chrono::milliseconds timeout) {
  auto& c = C();
  std::lock_guard l(c.mu);
  c.portalTestURL = std::move(url);
  c.portalTimeout = timeout;
}

void setLocalAddrFactory(std::function<std::string(std::string_view network)> fn) {
  auto& c = C();
  std::lock_guard l(c.mu);
  c.localAddr = std::move(fn);
}

// Works through flags, interface addresses, an HTTP request and a DNS query, and returns at the
// first step that decides. It can block on the network and only reports a result; runOnlineCheck
// applies it. A portal request that fails or times out decides nothing and leads on to the DNS
// step.
OnlineCheckResult checkOnlineStatus(const Context& ctx) {
  auto& c = C();
  DNSTestQueryFn dnsTest;
  std::string portalURL;
  std::chrono::milliseconds portalTimeout;
  std::function<std::string(std::string_view)> localAddr;
  {
    // Taken as copies so that the setters need not wait while the requests below run.
    std::lock_guard l(c.mu);
    dnsTest = c.dnsTest;
    portalURL = c.portalTestURL;
    portalTimeout = c.portalTimeout;
    localAddr = c.localAddr;
  }

  if (ConnectedToWYR().load()) return {StatusOnline, std::nullopt, "connected to WYR"};
  if (ConnectedToDNS().load()) return {StatusOnline, std::nullopt, "connected to DNS"};

  if (auto addrs = GetAssignedAddresses(); !addrs) {
    // Without an address list nothing can be ruled out, so the check goes on to the network
    // requests.
    log::Warningf("network: failed to get assigned network addresses: {}", addrs.error());
  } else {
    // Set by a site-local address of either family or by a global IPv6 one. A global IPv4 address
    // decides at once, whereas 2001:db8::5 alone only allows the portal test to go ahead.
    bool lan = false;
    for (const auto& ip : addrs->IPv4) {
      auto scope = netutils::GetIPScope(ip);
      if (scope == netutils::IPScope::Global) {
        return {StatusOnline, std::nullopt, "global IPv4 interface detected"};
      }
      if (scope == netutils::IPScope::SiteLocal) lan = true;
    }
    for (const auto& ip : addrs->IPv6) {
      auto scope = netutils::GetIPScope(ip);
      if (scope == netutils::IPScope::SiteLocal || scope == netutils::IPScope::Global) lan = true;
    }
    if (!lan) return {StatusOffline, std::nullopt, "no local or global interfaces detected"};
  }

  // Portal test.
  httpclient::Options opts;
  opts.ConnectTimeout = std::chrono::seconds(5);
  opts.Timeout = portalTimeout;
  // The first answer's own Location header names the portal, so redirects must not be followed.
  opts.FollowRedirects = false;
  opts.UseProxy = false;
  opts.KeepAlive = false;
  opts.ReceiveBufferSize = 1024;
  if (localAddr) opts.LocalAddress = localAddr("tcp");
  httpclient::Client client(opts);
  auto resp = client.Get(ctx, portalURL);
  if (!resp) {
    // A time-out is an ordinary outcome here and is left out of the log.
    if (!httpclient::IsTimeout(resp.error())) {
      log::Debugf("netenv: http portal test failed: {}", resp.error());
    }
  } else {
    auto& r = **resp;
    // Looked at before the status code, so any answer with a Location header counts as a redirect.
    if (auto location = r.Header("Location")) {
      r.Close();
      auto resolved = resolveLocation(portalURL, *location);
      std::optional<PortalURL> portal = resolved ? parsePortalURL(*resolved) : std::nullopt;
      // A redirect to anything but an http(s) URL with a plain host never
      // becomes an action or a connectivity domain.
      if (!portal) {
        log::Warningf("netenv: ignoring unusable portal location {:?}", *location);
        portal = specialPortal();
      }
      return {StatusPortal, portal, "portal test request succeeded with redirect"};
    }
    // Other codes, such as 404, do not point to a portal and fall through to the DNS step.
    if (r.StatusCode() == 200) {
      r.Close();
      return {StatusPortal, specialPortal(), "portal test request succeeded"};
    }
    log::Debugf("netenv: unexpected http portal test response code: {}", r.StatusCode());
    r.Close();
  }

  // DNS check.
  if (!dnsTest) return {StatusOnline, std::nullopt, "all checks passed, dns query check disabled"};
  auto answer = dnsTest(ctx, kDNSTestDomain);
  // Of the DNS outcomes, only a query without any answer means offline.
  if (!answer.answered) {
    log::Warningf("netenv: dns query check failed: {}", answer.err);
    return {StatusOffline, std::nullopt, "dns query check failed"};
  }
  // An error that came as an answer, such as nxdomain, still shows that a server was reached.
  if (answer.err) {
    return {StatusOnline, std::nullopt,
            fmt::format("all checks passed, acceptable result for dns query check: {}",
                        answer.err.Message())};
  }
  if (answer.ips.empty()) {
    log::Warningf("netenv: dns query check response mismatched: empty response");
    return {StatusOnline, std::nullopt, "all checks passed, dns query check response was empty"};
  }
  if (answer.ips.front() == *netutils::IP::Parse(kDNSTestExpectedIP)) {
    return {StatusOnline, std::nullopt, "all checks passed"};
  }
  log::Warningf("netenv: dns query check response mismatched: got {}", answer.ips.front().String());
  return {StatusOnline, std::nullopt, "all checks passed, dns query check response mismatched"};
}

void runOnlineCheck(const Context& ctx) {
  auto& c = C();
  c.started.fetch_add(1);
  // Counts the end on both ways out, and only after updateOnlineStatus has returned, so a test
  // that sees the count rise can read the new status.
  struct Ended {
    CheckState& c;
    ~Ended() { c.ended.fetch_add(1); }
  } ended{c};
  auto r = checkOnlineStatus(ctx);
  // A check cut short by the module's stop decides nothing: its failed
  // requests say nothing about the network.
  if (ctx.Err()) return;
  updateOnlineStatus(r.status, r.portal, r.comment);
}

OnlineCheckCounts onlineChecksForTesting() {
  // Ended first: a check counted as ended has been counted as started.
  uint64_t ended = C().ended.load();
  return {C().started.load(), ended};
}

void setOnlineStatusTimerForTesting(
    std::function<std::optional<std::chrono::milliseconds>(OnlineStatus)> fn) {
  auto& c = C();
  std::lock_guard l(c.mu);
  c.timer = std::move(fn);
}

// The longest wait before the next check when no trigger comes. Nullopt means no timed check at
// all: once online, only a trigger starts another one.
std::optional<std::chrono::milliseconds> onlineStatusTimer(OnlineStatus s) {
  using namespace std::chrono_literals;
  switch (s) {
    case StatusOffline: return 10s;
    case StatusLimited:
    case StatusPortal: return 5s;
    case StatusSemiOnline: return 60s;
    case StatusOnline: return std::nullopt;
    default: return 5min;
  }
}

foundation::Error monitorOnlineStatus(const Context& ctx) {
  // Asked for before the loop so that the first check need not wait out the timer, which is 5
  // minutes for a status without a case of its own.
  triggerOnlineStatusInvestigation();
  auto trigger = investigationTrigger();
  while (!ctx.Err()) {
    std::function<std::optional<std::chrono::milliseconds>(OnlineStatus)> timerFor;
    {
      std::lock_guard l(C().mu);
      timerFor = C().timer;
    }
    // Read anew in each round, because the previous check may have changed the status and with it
    // the wait.
    auto timer = timerFor ? timerFor(GetOnlineStatus()) : onlineStatusTimer(GetOnlineStatus());
    if (timer) {
      // The wait ends by trigger, time-out or stop. Its result is dropped, since the first two
      // both mean checking now and the third is caught below.
      auto [wait, cancel] = foundation::concurrency::WithTimeout(ctx, *timer);
      (void)trigger.Receive(wait);
      cancel();
    } else {
      (void)trigger.Receive(ctx);
    }
    // Keeps a stop during the wait from starting one more check.
    if (ctx.Err()) break;
    runOnlineCheck(ctx);
  }
  return {};
}

}  // namespace firewall::netenv
