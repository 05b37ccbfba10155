/*
 * Checks the interface digest by itself, then the change monitor on a thread of its own, first
 * with a made-up interface list and then with real links. The monitor is observed from outside: by
 * counting calls of its lister, by the network changed flag and by the pending trigger of the
 * online check. The test with real links starts this same binary again in a private network
 * namespace, and an environment variable tells the two processes apart.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/concurrency/context.hpp"

namespace firewall::netenv {
namespace {

using namespace std::chrono_literals;
using foundation::concurrency::Context;
using testing::LogCapture;

// Polls about every millisecond and stops at the first true result. The call after the deadline
// catches a condition that came true during the last sleep.
template <class F>
bool WaitUntil(F pred, std::chrono::milliseconds limit = 5s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(MonitorTest, FlagsAndDigest) {
  EXPECT_EQ(interfaceFlagsString(0), "0");
  EXPECT_EQ(interfaceFlagsString(IFF_UP | IFF_LOOPBACK | IFF_RUNNING), "up|loopback|running");
  EXPECT_EQ(interfaceFlagsString(IFF_UP | IFF_BROADCAST | IFF_MULTICAST), "up|broadcast|multicast");

  std::vector<NetInterface> a = {{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}},
                                 {"eth0", IFF_UP, {"192.168.1.2/24"}}};
  auto b = a;
  // The length of a SHA-1 hash; the raw text that interfacesDigest falls back to would be longer
  // here.
  EXPECT_EQ(interfacesDigest(a).size(), 20u);
  EXPECT_EQ(interfacesDigest(a), interfacesDigest(b));
  b[1].addrs.push_back("fd00::2/64");
  EXPECT_NE(interfacesDigest(a), interfacesDigest(b));
  b = a;
  b[1].flags = 0;
  EXPECT_NE(interfacesDigest(a), interfacesDigest(b));
}

// Runs the monitor on worker_ with a lister that serves list_, or an error while fail_ is set. The
// lister runs on the worker's thread, so tests hold mu_ to touch list_, fail_ or calls_ once it
// has started.
class ChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOnlineStateForTesting();
    setChangeMonitorIntervalsForTesting(5ms, 5ms);
    setInterfacesForTesting([this]() -> foundation::Result<std::vector<NetInterface>> {
      std::lock_guard l(mu_);
      calls_++;
      if (fail_) return foundation::errors::Unexpected(foundation::errors::New("no netlink"));
      return list_;
    });
    flag_.Refresh();
  }
  void TearDown() override {
    // The worker must be joined before the fixture goes, since both its thread and the lister use
    // this object.
    cancel_();
    if (worker_.joinable()) worker_.join();
    setInterfacesForTesting({});
    setChangeMonitorIntervalsForTesting(1s, 15s);
    resetOnlineStateForTesting();
  }
  void start() {
    worker_ = std::thread([this] { EXPECT_FALSE(monitorNetworkChanges(ctx_)); });
  }
  // Waits until the lister ran n more times.
  void rounds(int n) {
    // The count rises when a listing begins, so the last round may still be comparing on return,
    // while those before it are finished. With calls_ at 4 and n = 3 the target is 7, and rounds 5
    // and 6 are done.
    int target;
    {
      std::lock_guard l(mu_);
      target = calls_ + n;
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard l(mu_);
      return calls_ >= target;
    }));
  }

  std::mutex mu_;
  std::vector<NetInterface> list_ = {{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}}};
  bool fail_ = false;
  int calls_ = 0;
  foundation::utils::Flag flag_ = GetNetworkChangedFlag();
  Context ctx_ = foundation::concurrency::WithCancel(Context::Background()).ctx;
  foundation::concurrency::CancelFunc cancel_;
  std::thread worker_;

 public:
  // Replaces the initial ctx_ so that ctx_ and cancel_ belong to the same context; otherwise
  // TearDown could not end the worker.
  ChangeMonitorTest() {
    auto c = foundation::concurrency::WithCancel(Context::Background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
  }
};

TEST_F(ChangeMonitorTest, OneReportPerChangeAndNoneForTheFirstDigest) {
  LogCapture logs;
  start();
  rounds(3);
  EXPECT_FALSE(flag_.IsSet()) << "the first digest reports nothing";
  (void)investigationTrigger().TryReceive();

  {
    std::lock_guard l(mu_);
    list_.push_back({"dummy0", IFF_UP, {"10.9.8.7/24"}});
  }
  ASSERT_TRUE(WaitUntil([&] { return flag_.IsSet(); }));
  flag_.Refresh();
  rounds(3);
  EXPECT_FALSE(flag_.IsSet()) << "one change, one report";
  // The monitor wakes the online check before it notifies the flag, so the trigger is already
  // pending and needs no waiting.
  EXPECT_TRUE(investigationTrigger().TryReceive().item.has_value())
      << "a change found by the timer wakes the online check";

  // Failures keep the previous digest.
  {
    std::lock_guard l(mu_);
    fail_ = true;
  }
  // Two rounds, because the second listing begins only after the first failure has been logged.
  rounds(2);
  EXPECT_GE(logs.Count("netenv: failed to get interfaces: no netlink"), 1u);
  {
    std::lock_guard l(mu_);
    fail_ = false;
  }
  rounds(2);
  // The list is the same as before the failures, so it matches the digest kept from then.
  EXPECT_FALSE(flag_.IsSet());
}

// The wake-up of a status change: the check that changed the status may
// have looked at the interfaces before this change, and nothing else would
// wake it while online.
TEST_F(ChangeMonitorTest, ATriggeredCheckThatFindsAChangeWakesTheOnlineCheck) {
  // With waits of an hour only a trigger starts a round. Set before start(), as the monitor reads
  // the interval before it waits.
  setChangeMonitorIntervalsForTesting(1h, 1h);
  start();
  triggerNetworkChangeCheck();
  rounds(1);
  (void)investigationTrigger().TryReceive();

  // No change: nothing to look at again.
  triggerNetworkChangeCheck();
  rounds(1);
  EXPECT_FALSE(investigationTrigger().TryReceive().item.has_value());

  {
    std::lock_guard l(mu_);
    list_.push_back({"dummy0", IFF_UP, {}});
  }
  triggerNetworkChangeCheck();
  ASSERT_TRUE(WaitUntil([&] { return flag_.IsSet(); }));
  EXPECT_TRUE(WaitUntil([] { return investigationTrigger().TryReceive().item.has_value(); }));
}

}  // namespace
}  // namespace firewall::netenv

namespace firewall::netenv {
namespace {

// Runs inside a fresh user and network namespace (see the test below):
// adds a dummy link and then an address between two checks.
TEST(NetnsChild, Run) {
  // In a normal run of the whole binary this test skips, so links are only added inside the
  // private namespace.
  if (std::getenv("GW_NETENV_NETNS_CHILD") == nullptr) GTEST_SKIP() << "run by NetnsTest";
  std::atomic<int> calls{0};
  // Real listings, counted. The lambda refers to the local counter, so the worker is joined before
  // this function ends.
  setInterfacesForTesting([&] {
    calls++;
    return systemInterfaces();
  });
  setChangeMonitorIntervalsForTesting(1h, 1h);
  auto [ctx, cancel] = foundation::concurrency::WithCancel(Context::Background());
  std::thread worker([ctx = ctx] { (void)monitorNetworkChanges(ctx); });
  auto flag = GetNetworkChangedFlag();
  flag.Refresh();
  // Asks for one round and waits until its listing has begun, not until its result has been
  // compared.
  auto check = [&] {
    int target = calls.load() + 1;
    triggerNetworkChangeCheck();
    return WaitUntil([&] { return calls.load() >= target; });
  };
  EXPECT_TRUE(check());
  // A dummy link, or a veth pair where the dummy driver is missing.
  if (std::system("ip link add gwdummy0 type dummy 2>/dev/null") != 0 &&
      std::system("ip link add gwdummy0 type veth peer name gwdummy1 2>/dev/null") != 0) {
    // Neither kind of link can be made. _Exit leaves at once with 77, which the parent test turns
    // into a skip.
    cancel();
    worker.join();
    std::_Exit(77);
  }
  // The link and its address both appear before the next check, so they count as one change.
  EXPECT_EQ(std::system("ip addr add 10.77.0.1/24 dev gwdummy0"), 0);
  EXPECT_TRUE(check());
  EXPECT_TRUE(WaitUntil([&] { return flag.IsSet(); }));
  flag.Refresh();
  // The second check cannot begin until the first has been compared, so a repeated report from the
  // first would show in the flag.
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
  EXPECT_FALSE(flag.IsSet()) << "exactly one report";
  cancel();
  worker.join();
  setInterfacesForTesting({});
}

TEST(NetnsTest, RealInterfacesInAPrivateNamespace) {
  if (std::getenv("GW_NETENV_NETNS_CHILD") != nullptr) GTEST_SKIP();
  // A trial run, so that a system that forbids such namespaces skips the test instead of failing
  // it.
  if (std::system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace";
  // Resolved here because in the shell started below /proc/self/exe would name another program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The -r option maps the user to root in the new namespace, which adding links needs; -n gives
  // it a network of its own. The longer PATH helps to find ip.
  std::string cmd = "GW_NETENV_NETNS_CHILD=1 PATH=/usr/sbin:/sbin:$PATH unshare -rn '" + self +
                    "' --gtest_filter=NetnsChild.Run >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no dummy links here";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "run " << cmd << " to see why";
}

}  // namespace
}  // namespace firewall::netenv
