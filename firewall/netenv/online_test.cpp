/*
 * Checks the online status in two parts: pure functions (names, portal URL parsing, connectivity
 * names) without a framework, then the effects of updateOnlineStatus with the module running. The
 * fixture builds its own framework per test and registers the module without monitors, so the
 * status moves only when a test moves it. A second module listens for the change event and stores
 * each value in a vector that the hook and the test share under a mutex. The status, portal record
 * and notifications are process-wide, hence the resets around the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::netenv {
namespace {

using namespace std::chrono_literals;
namespace modules = foundation::modules;
namespace notifications = foundation::notifications;
using testing::LogCapture;

bool shown(std::string_view id) { return notifications::getNotification(id).second; }

// Records a failure naming the URL when it does not parse, but lets the test go on with the empty
// optional.
std::optional<PortalURL> portal(const std::string& url) {
  auto p = parsePortalURL(url);
  EXPECT_TRUE(p.has_value()) << url;
  return p;
}

// A framework with the module "netenv" and a listener of its events. The
// tests drive the status and the triggers themselves, so the module runs
// without its monitors.
class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOnlineStateForTesting();
    notifications::detail::resetForTesting();
    setUpdateCheckForTesting([this] { updateChecks_++; });
    fw_ = modules::Framework::New();
    ASSERT_NE(detail::registerModule(*fw_, /*withWorkers=*/false), nullptr);
    ASSERT_NE(fw_->Register("listener",
                            [this]() -> foundation::Error {
                              // The callback looks its own module up by name, because the pointer
                              // that Register returns is only checked for null and not kept.
                              auto* self = fw_->GetModule("listener");
                              return self->RegisterEventHook(
                                  "netenv", "online status changed", "record",
                                  [this](const foundation::concurrency::Context&,
                                         const std::any& data) -> foundation::Error {
                                    std::lock_guard l(mu_);
                                    // any_cast needs the exact type: the event has to carry an
                                    // OnlineStatus, which is a uint8_t. The same value sent as an
                                    // int would throw std::bad_any_cast.
                                    events_.push_back(std::any_cast<OnlineStatus>(data));
                                    return {};
                                  });
                            },
                            nullptr, nullptr, {"netenv"}),
              nullptr);
    // An Error tests true when it holds a failure, so false means that both modules started.
    ASSERT_FALSE(fw_->Start());
  }
  void TearDown() override {
    // Shutdown goes before the reset, so the module stops while the state it works on is still in
    // place.
    EXPECT_FALSE(fw_->Shutdown());
    resetOnlineStateForTesting();
  }
  // Events are delivered asynchronously: wait until n arrived.
  std::vector<OnlineStatus> events(size_t n) {
    // Gives up after five seconds and returns what has arrived by then, so a missing event shows
    // as a wrong list and not as a hanging test. Asking for more events than will come costs the
    // full five seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard l(mu_);
        if (events_.size() >= n) return events_;
      }
      // Sleeps outside the block that holds the lock, so a hook can append in the meantime.
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard l(mu_);
    return events_;
  }

  modules::Framework* fw_ = nullptr;
  std::mutex mu_;
  std::vector<OnlineStatus> events_;  // guarded by mu_
  // Atomic, so the count holds whichever thread calls the update check.
  std::atomic<int> updateChecks_{0};
};

TEST(OnlineStatusTest, Names) {
  // 6 is the first value past StatusOnline and 255 the largest a uint8_t holds; both ends of the
  // undefined range give the fallback name.
  const std::pair<OnlineStatus, std::string_view> cases[] = {
      {StatusUnknown, "Unknown"}, {StatusOffline, "Offline"},   {StatusLimited, "Limited"},
      {StatusPortal, "Portal"},   {StatusSemiOnline, "SemiOnline"}, {StatusOnline, "Online"},
      {6, "Unknown"},             {255, "Unknown"},
  };
  // The status is a uint8_t, which a stream would print as a character; the cast prints the
  // number.
  for (auto [s, name] : cases) EXPECT_EQ(OnlineStatusString(s), name) << int(s);
}

TEST(OnlineStatusTest, PortalURLsNeedHTTPAndAValidHost) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    bool ip;
  };
  const Case cases[] = {
      {"http://login.example.net/start?x=1", true, "login.example.net", false},
      {"https://portal.example.org:8443/", true, "portal.example.org", false},
      {"http://10.1.2.3/login", true, "10.1.2.3", true},
      {"http://[fd00::1]:8080/", true, "fd00::1", true},
      {"javascript:alert(1)", false, "", false},
      {"ftp://files.example.net/", false, "", false},
      {"file:///etc/passwd", false, "", false},
      {"not a url", false, "", false},
  };
  for (const auto& c : cases) {
    auto p = parsePortalURL(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    // The assertion above has matched p with c.ok, so this skips just the URLs that had to be
    // refused; they have no host to compare.
    if (!p) continue;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->ip.has_value(), c.ip) << c.url;
  }
}

TEST(OnlineStatusTest, ConnectivityDomains) {
  // No fixture here, so the test clears by itself what an earlier one may have left: a known
  // portal's domain would count as a connectivity domain too.
  resetOnlineStateForTesting();
  ASSERT_EQ(ConnectivityDomains().size(), 16u);
  EXPECT_EQ(ConnectivityDomains().front(), kSpecialCaptivePortalDomain);
  for (const auto& d : ConnectivityDomains()) EXPECT_EQ(d.back(), '.') << d;

  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"captive.apple.com.", true},
      {"captive.apple.com", false},  // no closing dot
      {"CAPTIVE.APPLE.COM.", false},  // case counts
      {"detectportal.firefox.com.", true},
      {"example.com.", false},
      {kSpecialCaptivePortalDomain, true},
  };
  for (auto [name, want] : cases) EXPECT_EQ(IsConnectivityDomain(name), want) << name;

  // The special name keeps its place when the resolver replaces it.
  SetSpecialCaptivePortalDomain("portal.resolver.local.");
  // The lookup uses the fixed list and the current portal's domain, not the replaceable special
  // name. The replacement would match only once a portal given by address is recorded under it,
  // and no portal is known here.
  EXPECT_TRUE(IsConnectivityDomain(kSpecialCaptivePortalDomain));
  EXPECT_FALSE(IsConnectivityDomain("portal.resolver.local."));
  resetOnlineStateForTesting();
}

TEST_F(OnlineTest, OneEventPerChangeAndTheQuickCheckFlag) {
  LogCapture logs;
  updateOnlineStatus(StatusOffline, std::nullopt, "no local or global interfaces detected");
  // Repeating the status is no change, even with another reason: it adds no event to the four
  // expected below.
  updateOnlineStatus(StatusOffline, std::nullopt, "again");
  EXPECT_EQ(GetOnlineStatus(), StatusOffline);
  EXPECT_FALSE(Online());
  EXPECT_EQ(updateChecks_.load(), 0);

  updateOnlineStatus(StatusOnline, std::nullopt, "all checks passed");
  updateOnlineStatus(StatusOnline, std::nullopt, "all checks passed");
  EXPECT_TRUE(Online());
  // Two calls but one change to Online, so the update check ran once; going Offline before did not
  // run it.
  EXPECT_EQ(updateChecks_.load(), 1);

  updateOnlineStatus(StatusSemiOnline, std::nullopt, "x");
  EXPECT_TRUE(Online());
  updateOnlineStatus(StatusLimited, std::nullopt, "x");
  EXPECT_FALSE(Online());

  // Hooks run asynchronously, each on its own thread: the order may vary.
  auto got = events(4);
  // Sorting by value makes the comparison independent of the delivery order: Offline 1, Limited 2,
  // SemiOnline 4, Online 5.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<OnlineStatus>{StatusOffline, StatusLimited, StatusSemiOnline,
                                            StatusOnline}));
  std::this_thread::sleep_for(20ms);  // nothing else follows
  // Six calls with two repeats make four events. A fifth never comes, so this waits out the whole
  // deadline and then sees the same four.
  EXPECT_EQ(events(5).size(), 4u);
  EXPECT_EQ(logs.Count("netenv: setting online status to Online (all checks passed)"), 1u);
  EXPECT_EQ(logs.Count("netenv: setting online status to Offline (no local or global interfaces "
                       "detected)"),
            1u);
}

TEST_F(OnlineTest, StatusNotificationsAreReplacedNotStacked) {
  updateOnlineStatus(StatusOffline, std::nullopt, "c");
  ASSERT_TRUE(shown("netenv:online-status:offline"));
  // Keeps the object itself, so that the check below compares pointers: a new notification with
  // the same text would not pass.
  auto first = notifications::getNotification("netenv:online-status:offline").first;
  EXPECT_EQ(first->Title, "Device is Offline");
  EXPECT_EQ(first->Message, "Gatewright did not detect any network connectivity.");

  notifyOnlineStatus(StatusOffline);  // the same one stays
  EXPECT_EQ(notifications::getNotification("netenv:online-status:offline").first, first);

  updateOnlineStatus(StatusLimited, std::nullopt, "c");
  // A new status takes down the notification of the one before. Online takes down the last and
  // shows neither of the two.
  EXPECT_FALSE(shown("netenv:online-status:offline"));
  ASSERT_TRUE(shown("netenv:online-status:limited"));
  EXPECT_EQ(notifications::getNotification("netenv:online-status:limited").first->Title,
            "Limited network connectivity.");

  updateOnlineStatus(StatusOnline, std::nullopt, "c");
  EXPECT_FALSE(shown("netenv:online-status:limited"));
  EXPECT_FALSE(shown("netenv:online-status:offline"));
}

TEST_F(OnlineTest, FirstPortalSticksUntilCleared) {
  LogCapture logs;
  updateOnlineStatus(StatusPortal, portal("http://login.example.net/start"),
                     "portal test request succeeded with redirect");
  // The record is a snapshot: p keeps the first portal even after the status moves on, so it has
  // to be fetched again further down.
  auto p = GetCaptivePortal();
  EXPECT_EQ(p->URL, "http://login.example.net/start");
  EXPECT_EQ(p->Domain, "login.example.net");
  EXPECT_TRUE(p->IP.Empty());
  EXPECT_TRUE(IsConnectivityDomain("login.example.net"));
  // The portal's domain is stored as the URL gave it, without a closing dot, and the comparison is
  // exact. The fixed connectivity names are the other way round and match only with the dot.
  EXPECT_FALSE(IsConnectivityDomain("login.example.net."));
  EXPECT_EQ(logs.Count("netenv: setting online status to Portal at "
                       "\"http://login.example.net/start\" (portal test request succeeded with "
                       "redirect)"),
            1u);

  auto [n, ok] = notifications::getNotification("netenv:captive-portal");
  ASSERT_TRUE(ok);
  EXPECT_EQ(n->Title, "Captive Portal Detected");
  EXPECT_TRUE(n->ShowOnSystem);
  ASSERT_EQ(n->AvailableActions.size(), 2u);
  EXPECT_EQ(n->AvailableActions[0]->Text, "Open Portal");
  EXPECT_EQ(n->AvailableActions[0]->Type, "open-url");
  EXPECT_EQ(n->AvailableActions[1]->ID, "ack");
  EXPECT_EQ(n->AvailableActions[1]->Text, "Ignore");

  // Another portal while one is known keeps the first.
  updateOnlineStatus(StatusPortal, portal("http://other.example.org/"), "again");
  EXPECT_EQ(GetCaptivePortal()->URL, "http://login.example.net/start");
  // The same pointer as before: the second report did not even put up a fresh notification.
  EXPECT_EQ(notifications::getNotification("netenv:captive-portal").first, n);

  // Any other status clears it.
  updateOnlineStatus(StatusOnline, std::nullopt, "all checks passed");
  // Clearing leaves an empty record in place of a null pointer, so it can be read without a check.
  EXPECT_TRUE(GetCaptivePortal()->URL.empty());
  EXPECT_FALSE(shown("netenv:captive-portal"));
  EXPECT_FALSE(IsConnectivityDomain("login.example.net"));

  // A portal given by address stands under the special name.
  updateOnlineStatus(StatusPortal, portal("http://10.1.2.3/login"), "c");
  p = GetCaptivePortal();
  // The address itself goes into IP, while Domain takes the special name, so that the portal can
  // still be reached by a name.
  EXPECT_EQ(p->Domain, SpecialCaptivePortalDomain());
  EXPECT_EQ(p->IP.String(), "10.1.2.3");
}

TEST_F(OnlineTest, ReportsWakeTheMonitorOnlyWhenTheyTellSomethingNew) {
  // Asking takes the signal out, so each call also empties the trigger for the next step; the
  // order of the checks below counts.
  auto pending = [] { return investigationTrigger().TryReceive().item.has_value(); };
  // Offline: a failure says nothing new, a success does.
  ReportFailedConnection();
  EXPECT_FALSE(pending());
  ReportSuccessfulConnection();
  ReportSuccessfulConnection();
  // The first call takes the one signal that the two reports left, so the second finds nothing.
  EXPECT_TRUE(pending());
  EXPECT_FALSE(pending()) << "several reports leave one signal";

  updateOnlineStatus(StatusOnline, std::nullopt, "c");
  ReportSuccessfulConnection();
  // Also shows that the change to Online left no signal of its own.
  EXPECT_FALSE(pending());
  ReportFailedConnection();
  EXPECT_TRUE(pending());
}

}  // namespace
}  // namespace firewall::netenv
