/*
 * Checks the test plugin against fake hosts inside one process, without network traffic. The first
 * tests drive the decider and reporter directly. The fixture then replaces the HTTPS request with
 * onRequest, which acts as the host by calling the decider and reporter back on the request's
 * thread, and replaces the fatal exit with a list. The fake notification service supplies the
 * launch answer and records the postings. HoldingHost, at the end, checks that postings neither
 * overlap nor wait for the host.
 */
#include "firewall/cmds/test-plugin/testplugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/plugin/shared/notification/notification.hpp"
#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::cmds::test_plugin {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace testing = plugin::shared::testing;
using foundation::Error;
using namespace std::chrono_literals;

// Upper bound for things that should happen soon; only a failing run uses it up.
constexpr auto kWait = 10s;

// An empty domain leaves the entity unset, not set to an entity with an empty name.
pb::Connection Conn(const std::string& domain, pb::ConnectionType type = pb::CONNECTION_TYPE_IP,
                    pb::Verdict verdict = pb::VERDICT_UNDECIDED) {
  pb::Connection c;
  c.set_type(type);
  c.set_verdict(verdict);
  if (!domain.empty()) c.mutable_entity()->set_domain(domain);
  return c;
}

TEST(TestDeciderTest, CallsTheHandlerOnlyForItsDomains) {
  TestDeciderPlugin d;
  const cc::Context bg;
  // Without a handler even the test domain is undecided.
  EXPECT_EQ(d.DecideOnConnection(bg, Conn("example.com.")).verdict, pb::VERDICT_UNDECIDED);

  std::vector<std::string> seen;
  d.SetHandler(
      [&](const pb::Connection& c) {
        seen.push_back(c.entity().domain());
        return std::pair{pb::VERDICT_ACCEPT, Error{}};
      },
      {"other.test.", std::string(kTestDomain)});
  struct Case {
    pb::Connection conn;
    pb::Verdict want;
  };
  pb::Connection no_entity;
  // Two of the six connections match. The others show that the final dot, the letter case and a
  // subdomain each make a different domain, and that a missing entity is no match.
  for (const auto& c : std::vector<Case>{
           {Conn("example.com."), pb::VERDICT_ACCEPT},
           {Conn("other.test."), pb::VERDICT_ACCEPT},
           {Conn("example.com"), pb::VERDICT_UNDECIDED},
           {Conn("EXAMPLE.com."), pb::VERDICT_UNDECIDED},
           {Conn("www.example.com."), pb::VERDICT_UNDECIDED},
           {no_entity, pb::VERDICT_UNDECIDED},
       }) {
    auto got = d.DecideOnConnection(bg, c.conn);
    EXPECT_EQ(got.verdict, c.want) << c.conn.entity().domain();
    EXPECT_EQ(got.reason, "");
    EXPECT_FALSE(got.err);
  }
  // The verdicts alone would not show a handler that was called and then overruled, so the calls
  // are checked too.
  EXPECT_EQ(seen, (std::vector<std::string>{"example.com.", "other.test."}));

  // A handler's error travels next to its verdict, and neither replaces the other.
  Error broke = errors::New("broke");
  d.SetHandler([&](const pb::Connection&) { return std::pair{pb::VERDICT_DROP, broke}; },
               {std::string(kTestDomain)});
  auto got = d.DecideOnConnection(bg, Conn("example.com."));
  EXPECT_EQ(got.verdict, pb::VERDICT_DROP);
  EXPECT_EQ(got.err, broke);

  d.SetHandler(nullptr);
  EXPECT_EQ(d.DecideOnConnection(bg, Conn("example.com.")).verdict, pb::VERDICT_UNDECIDED);
}

TEST(TestReporterTest, CallsTheHandlerOnlyForItsDomains) {
  TestReporterPlugin r;
  const cc::Context bg;
  EXPECT_FALSE(r.ReportConnection(bg, Conn("example.com.")));
  int calls = 0;
  r.SetHandler([&](const pb::Connection&) { ++calls; }, {std::string(kTestDomain)});
  EXPECT_FALSE(r.ReportConnection(bg, Conn("example.com.")));
  EXPECT_FALSE(r.ReportConnection(bg, Conn("example.com")));
  EXPECT_FALSE(r.ReportConnection(bg, pb::Connection()));
  // Of the three reports since the handler was set, only the one with the final dot reached it.
  EXPECT_EQ(calls, 1);
  r.SetHandler(nullptr);
  EXPECT_FALSE(r.ReportConnection(bg, Conn("example.com.")));
  EXPECT_EQ(calls, 1);
}

TEST(TestReporterTest, RemovingTheHandlerWaitsForARunningCall) {
  TestReporterPlugin r;
  std::atomic<bool> in_call{false}, finished{false};
  r.SetHandler(
      [&](const pb::Connection&) {
        in_call = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
      },
      {std::string(kTestDomain)});
  // The call runs on its own thread so that this one can try to remove the handler in the middle
  // of it.
  std::thread t([&] { (void)r.ReportConnection(cc::Context(), Conn("example.com.")); });
  while (!in_call) std::this_thread::yield();
  // in_call is set inside the handler, so the lock is already taken and SetHandler has to wait out
  // the 100 ms sleep. Were the lock not held during the call, finished would still be false on the
  // next line.
  r.SetHandler(nullptr);
  EXPECT_TRUE(finished);
  t.join();
}

// How the fake host reacts to the plugin's request for the test domain.
enum class Host { kBehaves, kNeverReports, kReportsDrop, kReportsOnlyDNS, kSilent };

// A plugin under test with a host that answers each request synchronously.
class SelfTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework_ = std::make_unique<plugin::framework::Plugin>();
    Options opts;
    opts.wait = 1000ms;  // room for a heavily loaded machine to start the request thread
    // With a request supplied, the constructor does not fall back to the real HTTPS one.
    opts.request = [this](const std::string& url) { onRequest(url); };
    opts.prepare = [this] {
      std::lock_guard lock(mu_);
      // Notes how many requests had arrived when prepare ran; 0 means that it came before the
      // first.
      requests_before_prepare_.push_back(urls_.size());
    };
    // Returns instead of ending the process, so RunTests carries on after a failed posting and
    // each failure can be counted.
    opts.fatal = [this](const std::string& m) {
      std::lock_guard lock(mu_);
      fatal_.push_back(m);
    };
    plugin_ = std::make_unique<TestPlugin>(*framework_, opts);
    plugin_->Register();
    framework_->ServeConfig();  // the base context
  }

  // Request threads use this fixture's members, so they have to finish before those are destroyed.
  void TearDown() override { EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait)); }

  // Acts as the host for one request: asks the decider, then reports a DNS and an IP connection
  // for the test domain, leaving out or changing steps as host_ says.
  void onRequest(const std::string& url) {
    // Read once: a request of an earlier case may run while the next case
    // sets another host, and must act as one host throughout.
    const Host host = host_.load();
    {
      std::lock_guard lock(mu_);
      urls_.push_back(url);
    }
    const cc::Context bg;
    pb::Connection dns = Conn(std::string(kTestDomain), pb::CONNECTION_TYPE_DNS);
    pb::Connection ip = Conn(std::string(kTestDomain));
    switch (host) {
      case Host::kSilent:
        return;
      case Host::kReportsOnlyDNS:
        (void)plugin_->decider->DecideOnConnection(bg, ip);
        (void)plugin_->reporter->ReportConnection(bg, dns);
        return;
      default:
        break;
    }
    auto d = plugin_->decider->DecideOnConnection(bg, ip);
    // The decider has been called by now, so with this host only the two tests that wait for a
    // report fail.
    if (host == Host::kNeverReports) return;
    (void)plugin_->reporter->ReportConnection(bg, dns);
    // A late report of an earlier test's request may reach the next test's
    // handler; a wrongly reporting host therefore reports only drops, so
    // such a straggler cannot turn the blocking test into a pass.
    if (host == Host::kReportsDrop && d.verdict != pb::VERDICT_DROP) return;
    // A well-behaved host reports ACCEPT even when the plugin asked for DROP. The dropping host
    // passes on the decider's verdict, which is DROP whenever this line is reached.
    ip.set_verdict(host == Host::kReportsDrop ? d.verdict : pb::VERDICT_ACCEPT);
    (void)plugin_->reporter->ReportConnection(bg, ip);
  }

  // Configures the plugin and answers the launch question.
  Error ConfigureAndAnswer(const std::string& answer) {
    // Configure blocks until the question is answered, so the answer has to come from a second
    // thread, which first waits for the question to be posted.
    std::thread user([&] {
      ASSERT_TRUE(notes_->WaitFor([&] { return !notes_->Posted().empty(); }, kWait));
      EXPECT_FALSE(notes_->Answer(std::string(kLaunchEventID), answer));
    });
    Error err = framework_->Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(),
                                      config_, notes_);
    user.join();
    return err;
  }

  // Returns the messages of the results postings in order, leaving out the launch question, and
  // checks on the way that each is a plain notice without actions.
  std::vector<std::string> Results() {
    std::vector<std::string> texts;
    for (const auto& n : notes_->Posted()) {
      if (n.event_id() == kResultsEventID) {
        EXPECT_EQ(n.title(), "Plugin Tests in Progess");
        EXPECT_EQ(n.type(), pb::NOTIFICATION_TYPE_INFO);
        EXPECT_EQ(n.actions_size(), 0);
        texts.push_back(n.message());
      }
    }
    return texts;
  }

  // Declared before plugin_, which holds a reference to it; members are destroyed in reverse
  // order, so the plugin goes first.
  std::unique_ptr<plugin::framework::Plugin> framework_;
  std::unique_ptr<TestPlugin> plugin_;
  std::shared_ptr<testing::FakeConfigService> config_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<testing::FakeNotificationService> notes_ =
      std::make_shared<testing::FakeNotificationService>();
  // Atomic because a request thread may read it while the test switches to the next host.
  std::atomic<Host> host_{Host::kBehaves};
  std::mutex mu_;
  std::vector<std::string> urls_;   // guarded by mu_
  std::vector<std::string> fatal_;  // guarded by mu_
  std::vector<size_t> requests_before_prepare_;  // guarded by mu_
};

TEST_F(SelfTestsTest, AsksAndRunsTheTestsAfterStart) {
  // Success here says only that the test thread was started; the tests may still be running.
  ASSERT_FALSE(ConfigureAndAnswer("start"));
  auto posted = notes_->Posted();
  ASSERT_FALSE(posted.empty());
  const pb::Notification& ask = posted[0];
  EXPECT_EQ(ask.event_id(), "test-plugin:launch-test");
  EXPECT_EQ(ask.title(), "Launch Plugin Tests?");
  EXPECT_EQ(ask.message(), "The test plugin is installed, ready to launch tests?");
  EXPECT_EQ(ask.type(), pb::NOTIFICATION_TYPE_INFO);
  ASSERT_EQ(ask.actions_size(), 2);
  EXPECT_EQ(ask.actions(0).id(), "start");
  EXPECT_EQ(ask.actions(0).text(), "Launch Tests");
  EXPECT_EQ(ask.actions(0).action_type_case(), pb::NotificationAction::ACTION_TYPE_NOT_SET);
  EXPECT_EQ(ask.actions(1).id(), "not-now");
  EXPECT_EQ(ask.actions(1).text(), "Not Now");

  ASSERT_TRUE(plugin_->TestsDone().WaitFor(kWait));
  const std::string r = "Reporter is called for connections", d = "Decider is called for connections",
                    b = "Blocking deciders should be ignored";
  // Two postings for each of the three tests. Each repeats the full list so far, so the message
  // grows from one line to three.
  EXPECT_EQ(Results(), (std::vector<std::string>{
                           ":running: " + r + "  \n",
                           ":heavy_check_mark: " + r + "  \n",
                           ":heavy_check_mark: " + r + "  \n:running: " + d + "  \n",
                           ":heavy_check_mark: " + r + "  \n:heavy_check_mark: " + d + "  \n",
                           ":heavy_check_mark: " + r + "  \n:heavy_check_mark: " + d +
                               "  \n:running: " + b + "  \n",
                           ":heavy_check_mark: " + r + "  \n:heavy_check_mark: " + d +
                               "  \n:heavy_check_mark: " + b + "  \n",
                       }));
  // A late report of one test's request can satisfy the next test before
  // that test's own request reaches the host: wait for the third request.
  const auto until = std::chrono::steady_clock::now() + kWait;
  std::unique_lock lock(mu_);
  while (urls_.size() < 3 && std::chrono::steady_clock::now() < until) {
    // onRequest needs mu_ to record its URL, so the lock is given up while sleeping.
    lock.unlock();
    std::this_thread::sleep_for(1ms);
    lock.lock();
  }
  EXPECT_EQ(urls_, std::vector<std::string>(3, "https://example.com"));
  EXPECT_TRUE(fatal_.empty());
  // The request was readied once, before the first test waited for it.
  EXPECT_EQ(requests_before_prepare_, std::vector<size_t>{0});
}

// Runs the three tests against four misbehaving hosts. A test that hears nothing waits the full
// 1000 ms: two do with kNeverReports, none with kReportsDrop, one with kReportsOnlyDNS and three
// with kSilent, so the whole takes about six seconds.
TEST_F(SelfTestsTest, ReportsEachFailure) {
  struct Case {
    Host host;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {Host::kNeverReports,
            ":x: Reporter is called for connections: reporter not called for connection  \n"
            ":heavy_check_mark: Decider is called for connections  \n"
            ":x: Blocking deciders should be ignored: test timeout  \n"},
           {Host::kReportsDrop,
            ":heavy_check_mark: Reporter is called for connections  \n"
            ":heavy_check_mark: Decider is called for connections  \n"
            ":x: Blocking deciders should be ignored: blocking decider should have been ingored  \n"},
           {Host::kReportsOnlyDNS,
            ":heavy_check_mark: Reporter is called for connections  \n"
            ":heavy_check_mark: Decider is called for connections  \n"
            ":x: Blocking deciders should be ignored: test timeout  \n"},
           {Host::kSilent,
            ":x: Reporter is called for connections: reporter not called for connection  \n"
            ":x: Decider is called for connections: decider not called for connection  \n"
            ":x: Blocking deciders should be ignored: test timeout  \n"},
       }) {
    host_ = c.host;
    // Called directly on this thread, so it returns once the three tests are over and no launch
    // question is needed.
    plugin_->RunTests();
    // The results of earlier hosts stay in the list, so only the tail is compared: after the
    // second host it holds six lines, and the last three are this host's.
    EXPECT_EQ(plugin_->ResultsText().substr(plugin_->ResultsText().size() - c.want.size()), c.want);
    // Handlers are gone between tests.
    EXPECT_EQ(plugin_->decider->DecideOnConnection(cc::Context(), Conn("example.com.")).verdict,
              pb::VERDICT_UNDECIDED);
  }
}

TEST_F(SelfTestsTest, NotNowRunsNoTests) {
  ASSERT_FALSE(ConfigureAndAnswer("not-now"));
  // Closing the signal is the last step of a run, so it must still be open after a short wait.
  EXPECT_FALSE(plugin_->TestsDone().WaitFor(300ms));
  // The one posting is the question itself.
  EXPECT_EQ(notes_->Posted().size(), 1u);
}

// No thread for the tests: Configure says so, and the process goes on.
TEST_F(SelfTestsTest, WithoutAThreadTheTestsFailToStart) {
  std::thread user([&] {
    ASSERT_TRUE(notes_->WaitFor([&] { return !notes_->Posted().empty(); }, kWait));
    // Switched on only after this thread exists and the question is posted, and before the answer,
    // so that the failure hits the hook's attempt to start the tests.
    cc::SetFailThreadCreationForTesting(true);
    EXPECT_FALSE(notes_->Answer(std::string(kLaunchEventID), "start"));
  });
  Error err = framework_->Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(),
                                    config_, notes_);
  user.join();
  // The switch outlives this test, so it is put back before the checks.
  cc::SetFailThreadCreationForTesting(false);
  // Only the start of the message is compared; what follows the prefix is left open.
  EXPECT_TRUE(err.Message().starts_with("cannot run the tests: failed to start thread"))
      << err.Message();
  EXPECT_FALSE(plugin_->TestsDone().IsClosed());
}

TEST_F(SelfTestsTest, ConfigureFailsWithoutAnAnswer) {
  // The host ends the answer stream.
  auto [ctx, cancel] = cc::WithCancel(cc::Context());
  std::thread host([&, cancel = cancel] {
    // Cancelling only after the question is up makes Configure fail while it waits for the answer,
    // not while it posts.
    ASSERT_TRUE(notes_->WaitFor([&] { return !notes_->Posted().empty(); }, kWait));
    cancel();
  });
  Error err = framework_->Configure(ctx, std::make_shared<pb::ConfigureRequest>(), config_, notes_);
  host.join();
  EXPECT_EQ(err.Message(), "user did not respond to notification");
  // The question nobody answered is withdrawn from the host.
  EXPECT_TRUE(notes_->WaitFor([&] { return notes_->Deleted().size() == 1; }, kWait));

  // Posting the question fails: Configure fails with that error.
  Error broke = errors::New("host broke");
  notes_->Fail(broke);
  // Compared with the error itself: the hook hands a posting error on without wrapping it.
  EXPECT_EQ(framework_->Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(), config_,
                                  notes_),
            broke);
}

TEST_F(SelfTestsTest, FailedPostingIsFatalUnlessShutDown) {
  // An exit function that does nothing, so that Shutdown below does not end the test process.
  framework_->SetExit(0s, [](int) {});
  notes_->Fail(errors::New("host gone"));
  // The question cannot be posted; the clients are stored all the same.
  EXPECT_EQ(framework_->Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(), config_,
                                  notes_)
                .Message(),
            "host gone");
  // Each of the six postings fails, and the recording fatal returns, so the run goes through to
  // its end.
  plugin_->RunTests();
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(fatal_.size(), 6u);
    EXPECT_EQ(fatal_[0], "failed to create notification: host gone");
    // Emptied so that the last check sees only what the second run adds.
    fatal_.clear();
  }
  // Shutdown cancels the plugin's context. The postings of the next run then count as a normal end
  // and fatal is not called.
  ASSERT_FALSE(framework_->Shutdown(cc::Context()));
  plugin_->RunTests();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(fatal_.empty());
}

// Through the real client and the host's adapter: the host's refusal to
// post reaches Configure as the posting error.
TEST_F(SelfTestsTest, APostingRefusedOverTheWireFailsConfigure) {
  framework_->SetExit(0s, [](int) {});
  notes_->Fail(errors::New("host gone"));
  // The same fake service as before, now reached through a gRPC server and client.
  testing::InProcessServer host({plugin::shared::notification::NewGRPCServer(notes_, "test-plugin")});
  auto wire = plugin::shared::notification::NewGRPCClient(host.Connect());
  EXPECT_EQ(framework_->Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(), config_,
                                  wire)
                .Message(),
            "host gone");
  ASSERT_FALSE(framework_->Shutdown(cc::Context()));
}

// A host that keeps every results stream open until the plugin ends it.
class HoldingHost final : public plugin::shared::notification::Service {
 public:
  foundation::Result<cc::Channel<std::string>> CreateNotification(
      const cc::Context& ctx, const pb::Notification& n) override {
    // fetch_add returns the count before this call, so anything but 0 means that another posting
    // is still inside.
    if (in_call_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(n.message());
      // Kept so that the test can see afterwards whether the plugin cancelled the context of each
      // call.
      contexts_.push_back(ctx);
    }
    std::this_thread::sleep_for(5ms);  // the next posting must not pass this one
    in_call_.fetch_sub(1);
    // A plugin that waited for this stream to end would hang.
    return cc::Channel<std::string>(1);  // never closed by the host
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<cc::Context> Contexts() {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  std::atomic<int> in_call_{0};
  std::atomic<bool> overlapped_{false};

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<cc::Context> contexts_;
};

// Postings reach the host one after the other, in order, and none waits for
// the host to end its stream: the plugin ends each call itself.
TEST(SelfTestsPostingTest, PostsInOrderWithoutWaitingForTheHost) {
  plugin::framework::Plugin framework;
  framework.ServeConfig();
  auto host = std::make_shared<HoldingHost>();
  // No TestPlugin is registered on this framework, so Configure asks no launch question; it only
  // gives the framework its notification service.
  ASSERT_FALSE(framework.Configure(cc::Context(), std::make_shared<pb::ConfigureRequest>(), nullptr,
                                   host));
  Options opts;
  opts.wait = 1ms;
  // A request that reaches nobody: each test times out after 1 ms, which keeps the time measured
  // below down to the postings.
  opts.request = [](const std::string&) {};
  TestPlugin p(framework, opts);
  const auto start = std::chrono::steady_clock::now();
  p.RunTests();
  // The sleeps and waits come to about 33 ms, six postings of 5 ms and three waits of 1 ms, so the
  // limit leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto messages = host->Messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], ":running: Reporter is called for connections  \n");
  // The last posting carries all three outcomes, which shows that the final state was not
  // overtaken by an earlier one.
  EXPECT_EQ(messages[5],
            ":x: Reporter is called for connections: reporter not called for connection  \n"
            ":x: Decider is called for connections: decider not called for connection  \n"
            ":x: Blocking deciders should be ignored: test timeout  \n");
  EXPECT_FALSE(host->overlapped_);
  // A set error means that the plugin ended the call itself, as the host left each stream open.
  for (const auto& ctx : host->Contexts()) EXPECT_TRUE(ctx.Err());
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

}  // namespace
}  // namespace firewall::cmds::test_plugin
