/*
 * Tests the base kind at two levels. BaseTest joins host and plugin ends inside one process, with
 * two brokers linked by in-memory channels and back-channels on real Unix sockets. The
 * BaseProcessTest cases start a real plugin process and call it through process::Client, including
 * under more calls than it has threads for. Fake host services record what the plugin registers,
 * posts and watches, and a second thread often plays the user who answers while Configure blocks.
 */
#include "firewall/plugin/shared/base/base.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firewall/plugin/process/broker.hpp"
#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::shared::base {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using process::testdata::PrivateTmpDir;
using namespace std::chrono_literals;

// An upper bound for waits that normally end much sooner; a wait that reaches it fails the test.
constexpr auto kWait = 10s;

// A notification with one action, whose id "start" is what the tests send back as the user's
// answer.
pb::Notification Question(const std::string& event_id) {
  pb::Notification n;
  n.set_event_id(event_id);
  auto* a = n.add_actions();
  a->set_id("start");
  a->set_text("Launch Tests");
  return n;
}

// A plugin's base implementation whose Configure runs what the test sets.
class ScriptedBase final : public Base {
 public:
  using ConfigureFn = std::function<Error(const cc::Context&, const pb::ConfigureRequest&,
                                          config::Service&, notification::Service&)>;

  Error Configure(const cc::Context& ctx, std::shared_ptr<pb::ConfigureRequest> req,
                  std::shared_ptr<config::Service> cfg,
                  std::shared_ptr<notification::Service> notify) override {
    // The function is copied out under the lock and run without it. A scripted Configure may block
    // for the user's answer, and holding mu_ would block Requests() and the other accessors
    // meanwhile.
    ConfigureFn fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      fn = on_configure_;
    }
    // With nothing scripted, Configure succeeds.
    return fn ? fn(ctx, *req, *cfg, *notify) : Error();
  }

  Error Shutdown(const cc::Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the result is given, so failed shutdowns count too.
    ++shutdowns_;
    return shutdown_err_;
  }

  void OnConfigure(ConfigureFn fn) {
    std::lock_guard lock(mu_);
    on_configure_ = std::move(fn);
  }
  void FailShutdown(Error err) {
    std::lock_guard lock(mu_);
    shutdown_err_ = std::move(err);
  }
  std::vector<pb::ConfigureRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  ConfigureFn on_configure_;                    // guarded by mu_
  Error shutdown_err_;                          // guarded by mu_
  std::vector<pb::ConfigureRequest> requests_;  // guarded by mu_
  int shutdowns_ = 0;                           // guarded by mu_
};

// Host and plugin ends of the base kind joined in-process, with a pair of
// brokers that serve back-channels over Unix sockets.
class BaseTest : public ::testing::Test {
 protected:
  // Builds both ends in the order they depend on each other: the directory for sockets, the
  // brokers, the threads that carry their stream, the plugin's server and last the host's client.
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
    process::BrokerTimeouts t;
    // Kept short because one test waits until a dial gives up.
    t.dial_wait = 1s;
    t.stop_grace = 100ms;
    host_broker_ = std::make_shared<process::GRPCBroker>(t);
    plugin_broker_ = std::make_shared<process::GRPCBroker>(t);
    // The two ends of the broker stream, in memory.
    streams_.emplace_back(
        [this] { host_broker_->RunStream(Reader(to_host_), Writer(to_plugin_)); });
    streams_.emplace_back(
        [this] { plugin_broker_->RunStream(Reader(to_plugin_), Writer(to_host_)); });
    Plugin plugin_side(impl_);
    testing::ServiceCollector services;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the tests below.
    ASSERT_FALSE(plugin_side.GRPCServer(plugin_broker_, services));
    server_ = std::make_unique<testing::InProcessServer>(std::move(services.services));
    host_ = Dispense(host_broker_);
  }

  // Ends things in an order that lets every thread finish: the server stops taking calls, the
  // brokers end their back-channels, and closing the channels makes the stream readers return
  // false so that the joins come back.
  void TearDown() override {
    server_->Shutdown();
    host_broker_->Close();
    plugin_broker_->Close();
    to_host_.Close();
    to_plugin_.Close();
    for (auto& t : streams_) t.join();
    // Configure leaves an activity serving its back-channel until the broker closes, so idleness
    // is checked after both brokers are closed.
    EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
    ::unsetenv("TMPDIR");
  }

  // Adapts a channel to the broker's read callback. The lambda holds a copy of the channel handle,
  // which still sees the Close made on the fixture's member.
  static std::function<bool(process::ConnInfo*)> Reader(cc::Channel<process::ConnInfo> ch) {
    return [ch](process::ConnInfo* out) {
      auto r = ch.Receive();
      // A receive without an item means the channel is closed, and false tells RunStream that the
      // stream has ended.
      if (!r) return false;
      *out = std::move(*r.item);
      return true;
    };
  }
  static std::function<bool(const process::ConnInfo&)> Writer(cc::Channel<process::ConnInfo> ch) {
    // Send gives a true value on failure, so the result is turned round: true means the message
    // went out.
    return [ch](const process::ConnInfo& i) { return !ch.Send(i); };
  }

  // Makes a host client for the given broker on a new connection to the in-process server, so a
  // test can pair that server with a broker of its own.
  std::shared_ptr<Base> Dispense(std::shared_ptr<process::GRPCBroker> broker) {
    auto client = Plugin().GRPCClient(std::move(broker), server_->Connect());
    EXPECT_TRUE(client);
    return std::any_cast<std::shared_ptr<Base>>(*client);
  }

  // Declared first and so destroyed last, after the brokers and the server whose socket files live
  // in it.
  PrivateTmpDir tmp_;
  std::shared_ptr<ScriptedBase> impl_ = std::make_shared<ScriptedBase>();
  std::shared_ptr<testing::FakeConfigService> config_ =
      std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<testing::FakeNotificationService> notes_ =
      std::make_shared<testing::FakeNotificationService>();
  std::shared_ptr<process::GRPCBroker> host_broker_, plugin_broker_;
  // Each channel is named after the end that reads from it; the other end writes to it.
  cc::Channel<process::ConnInfo> to_host_{8}, to_plugin_{8};
  std::vector<std::thread> streams_;
  std::unique_ptr<testing::InProcessServer> server_;
  std::shared_ptr<Base> host_;
  cc::Context bg_ = cc::Context::Background();
};

// Runs Configure twice with the same request and has the plugin use both host services each time,
// to show that every call gets its own id and a working back-channel.
TEST_F(BaseTest, ConfigureServesTheHostServicesOnAFreshBackChannel) {
  impl_->OnConfigure([](const cc::Context& ctx, const pb::ConfigureRequest& req,
                        config::Service& cfg, notification::Service& notify) -> Error {
    pb::Option opt;
    // The key, the default value and the notification's id all derive from the back-channel id, so
    // the second round (id2, 2, q2) cannot pass on data left from the first.
    const std::string key = fmt::format("id{}", req.backchannel_id());
    opt.set_key(key);
    opt.mutable_default_()->set_int_(req.backchannel_id());
    if (Error err = cfg.RegisterOption(ctx, opt)) return err;
    auto value = cfg.GetValue(ctx, key);
    if (!value) return value.error();
    // Nobody sets a value in this test, so reading the option back has to give the registered
    // default.
    if (value->int_() != req.backchannel_id()) return errors::New("wrong value");
    auto answers = notify.CreateNotification(ctx, Question(fmt::format("q{}", value->int_())));
    if (!answers) return answers.error();
    // Blocks until the user thread below answers; a receive without an item means the stream ended
    // unanswered.
    auto answer = answers->Receive();
    if (!answer) return errors::New("user did not respond to notification");
    return *answer.item == "start" ? Error() : errors::New("wrong answer");
  });

  auto req = std::make_shared<pb::ConfigureRequest>();
  req->set_plugin_name("scripted");
  req->set_base_directory("/data");
  req->set_static_config(R"({"a":1})");
  for (uint32_t want : {1u, 2u}) {
    SCOPED_TRACE(want);
    // Configure blocks until the notification is answered, so the answer has to come from another
    // thread.
    std::thread user([&] {
      // Posted() goes on counting across rounds, so round two waits for two notifications.
      ASSERT_TRUE(notes_->WaitFor([&] { return notes_->Posted().size() == want; }, kWait));
      EXPECT_FALSE(notes_->Answer(fmt::format("q{}", want), "start"));
    });
    Error err = host_->Configure(bg_, req, config_, notes_);
    user.join();
    EXPECT_FALSE(err) << err.Message();
    // The client wrote the id into this same request, replacing the one from the round before.
    EXPECT_EQ(req->backchannel_id(), want);
  }
  auto seen = impl_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The plugin keeps copies of what it received, so both ids are still there although the host
  // reused one object.
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].backchannel_id(), i + 1);
    EXPECT_EQ(seen[i].plugin_name(), "scripted");
    EXPECT_EQ(seen[i].base_directory(), "/data");
    EXPECT_EQ(seen[i].static_config(), R"({"a":1})");
  }
  EXPECT_EQ(config_->Registered().size(), 2u);
  // One socket per back-channel, served until the broker closes.
  EXPECT_EQ(tmp_.Entries().size(), 2u);
}

// A plugin's error has to reach the host with its text unchanged and, having no status of its own,
// as UNKNOWN.
TEST_F(BaseTest, PluginErrorsFailConfigureWithTheirText) {
  impl_->OnConfigure([](const cc::Context&, const pb::ConfigureRequest&, config::Service&,
                        notification::Service&) -> Error {
    return errors::New("user did not respond to notification");
  });
  auto req = std::make_shared<pb::ConfigureRequest>();
  Error err = host_->Configure(bg_, req, config_, notes_);
  EXPECT_EQ(err.Message(), "user did not respond to notification");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNKNOWN);
}

TEST_F(BaseTest, FailedBackChannelDialFailsConfigure) {
  // This host's broker has no stream to the plugin, so the dial times out.
  auto deaf = std::make_shared<process::GRPCBroker>();
  // The plugin's server still uses plugin_broker_, which gets no connection info for the id that
  // deaf hands out.
  auto host = Dispense(deaf);
  Error err = host->Configure(bg_, std::make_shared<pb::ConfigureRequest>(), config_, notes_);
  EXPECT_EQ(err.Message(), "timeout waiting for connection info");
  // The server dials before it calls the implementation, so the plugin's Configure did not run.
  EXPECT_TRUE(impl_->Requests().empty());
  // Configure started an activity that serves on this broker. TearDown does not know deaf, and its
  // idle check would time out if the activity were still running.
  deaf->Close();
}

// Cancelling the host's call has to travel through the plugin, end its wait for the user and come
// back to the host as a deleted notification.
TEST_F(BaseTest, HostGivingUpEndsThePluginsNotification) {
  cc::Signal opened, closed_without_answer;
  // The signals are captured as copies that share their state, so closing them here wakes the
  // waits below.
  impl_->OnConfigure([opened, closed_without_answer](const cc::Context& ctx,
                                                     const pb::ConfigureRequest&, config::Service&,
                                                     notification::Service& notify) -> Error {
    auto answers = notify.CreateNotification(ctx, Question("q"));
    if (!answers) return answers.error();
    opened.Close();
    auto answer = answers->Receive();
    // An answer would return success and leave closed_without_answer open, which fails the test at
    // its wait.
    if (answer) return {};
    closed_without_answer.Close();
    return errors::New("user did not respond to notification");
  });
  auto [ctx, cancel] = cc::WithCancel(bg_);
  // Configure blocks until the cancel, so it runs on its own thread and checks there that the host
  // sees the cancellation and not the plugin's error.
  std::thread host([&, ctx = ctx] {
    Error err = host_->Configure(ctx, std::make_shared<pb::ConfigureRequest>(), config_, notes_);
    EXPECT_TRUE(errors::Is(err, cc::ErrCanceled())) << err.Message();
  });
  ASSERT_TRUE(notes_->WaitFor([&] { return notes_->Posted().size() == 1; }, kWait));
  // The host gives up only once the plugin holds the open stream: a cancel
  // that comes sooner fails the opening instead.
  ASSERT_TRUE(opened.WaitFor(kWait));
  cancel();
  host.join();
  EXPECT_TRUE(closed_without_answer.WaitFor(kWait));
  // The plugin's stream ended, so the host deleted the notification.
  EXPECT_TRUE(notes_->WaitFor([&] { return notes_->Deleted().size() == 1; }, kWait));
}

TEST_F(BaseTest, ShutdownGivesThePluginsResult) {
  EXPECT_FALSE(host_->Shutdown(bg_));
  // The first Shutdown ran with no error set and succeeded; from here on the same call fails.
  impl_->FailShutdown(errors::New("hook failed"));
  EXPECT_EQ(host_->Shutdown(bg_).Message(), "hook failed");
  EXPECT_EQ(impl_->Shutdowns(), 2);
}

// Calls a server that answers every method as unimplemented, as a plugin that lacks the base
// service would. The status has to come through with its code and text.
TEST_F(BaseTest, PluginWithoutTheServiceAnswersNotImplemented) {
  testing::InProcessServer bare(testing::UnimplementedServices());
  auto client = Plugin().GRPCClient(host_broker_, bare.Connect());
  ASSERT_TRUE(client);
  auto host = std::any_cast<std::shared_ptr<Base>>(*client);
  Error err = host->Configure(bg_, std::make_shared<pb::ConfigureRequest>(), config_, notes_);
  EXPECT_EQ(err.Message(), "method Configure not implemented");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNIMPLEMENTED);
  err = host->Shutdown(bg_);
  EXPECT_EQ(err.Message(), "method Shutdown not implemented");
}

// The kind works over gRPC alone, so both net/rpc entry points give the same error.
TEST(BaseKindTest, NetRPCIsNotSupported) {
  Plugin p;
  EXPECT_EQ(p.Server().error().Message(), "net/rpc plugin protocol not supported");
  EXPECT_TRUE(errors::Is(p.Client().error(), ErrNetRPCNotSupported()));
}

// Collects the plugin process's output lines.
class Lines {
 public:
  // The returned function keeps a pointer to this object, so a Lines must outlive the client that
  // writes to it. The tests declare it before the client for that reason.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      text_.append(s);
      text_ += '\n';
    };
  }
  // Returns a copy made under the lock, because the plugin's output may still be arriving.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

pb::Connection To(const std::string& domain) {
  pb::Connection c;
  c.set_type(pb::CONNECTION_TYPE_IP);
  c.mutable_entity()->set_domain(domain);
  return c;
}

// The three kinds between this process and a real plugin process.
TEST(BaseProcessTest, HostCallsEveryKindOfAPluginProcess) {
  PrivateTmpDir tmp;
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  Lines output;
  process::ClientConfig cfg;
  cfg.handshake = Handshake;
  // The host registers the kinds without an implementation, as it needs only their client half.
  cfg.plugins[std::string(kPluginTypeBase)] = std::make_shared<Plugin>();
  cfg.plugins[std::string(kPluginTypeDecider)] = std::make_shared<decider::Plugin>();
  cfg.plugins[std::string(kPluginTypeReporter)] = std::make_shared<reporter::Plugin>();
  cfg.cmd = FIXTURE_PLUGIN;
  // The plugin process gets the same private directory, so sockets that either side makes land
  // there.
  cfg.env = {"TMPDIR=" + tmp.Path()};
  cfg.start_timeout = 30s;
  cfg.kill_grace = 5s;
  cfg.output = output.Sink();
  cfg.sync_stderr = output.Sink();
  process::Client plugin(std::move(cfg));
  // The plugin's own output is attached, as it may tell why the start failed.
  ASSERT_FALSE(plugin.Start()) << output.Text();
  const cc::Context bg;

  auto decider_any = plugin.Dispense("decider");
  ASSERT_TRUE(decider_any) << decider_any.error().Message();
  auto decider = std::any_cast<std::shared_ptr<decider::Decider>>(*decider_any);
  struct DecideCase {
    std::string domain;
    pb::Verdict verdict;
    std::string reason, err;
  };
  // The fixture plugin decides by domain name, so each row reaches another verdict. The last one
  // shows that a decider's error arrives as VERDICT_FAILED with its text.
  for (const auto& c : std::vector<DecideCase>{
           {"accept.test.", pb::VERDICT_ACCEPT, "", ""},
           {"drop.test.", pb::VERDICT_DROP, "test domain", ""},
           {"other.test.", pb::VERDICT_UNDECIDED, "", ""},
           {"fail.test.", pb::VERDICT_FAILED, "", "decider broke"},
       }) {
    SCOPED_TRACE(c.domain);
    decider::Decision d = decider->DecideOnConnection(bg, To(c.domain));
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
  }

  auto reporter_any = plugin.Dispense("reporter");
  ASSERT_TRUE(reporter_any) << reporter_any.error().Message();
  auto reporter = std::any_cast<std::shared_ptr<reporter::Reporter>>(*reporter_any);
  EXPECT_FALSE(reporter->ReportConnection(bg, To("accept.test.")));
  EXPECT_EQ(reporter->ReportConnection(bg, To("fail.test.")).Message(), "reporter broke");

  auto base_any = plugin.Dispense("base");
  ASSERT_TRUE(base_any) << base_any.error().Message();
  auto base = std::any_cast<std::shared_ptr<Base>>(*base_any);
  auto config = std::make_shared<testing::FakeConfigService>();
  auto notes = std::make_shared<testing::FakeNotificationService>();
  auto req = std::make_shared<pb::ConfigureRequest>();
  req->set_plugin_name("fixture");
  // The same two-round check as in-process, now across a process boundary and with a watched
  // option as well.
  for (uint32_t want : {1u, 2u}) {
    SCOPED_TRACE(want);
    std::thread user([&] {
      ASSERT_TRUE(notes->WaitFor([&] { return notes->Posted().size() == want; }, kWait));
      // The value is set only once the plugin is watching. A watch left over from round one would
      // make the count two when the second opens.
      ASSERT_TRUE(config->WaitFor([&] { return config->ActiveWatches() == 1; }, kWait));
      pb::Value v;
      // 101 and 102 differ from the registered defaults 1 and 2, so the plugin can tell a set
      // value from the default.
      v.set_int_(100 + want);
      config->Set(fmt::format("backchannel-{}", want), v);
      // The answer comes after the new value, so the plugin can see the change before Configure
      // returns.
      EXPECT_FALSE(notes->Answer(fmt::format("fixture:configure-{}", want), "start"));
    });
    Error err = base->Configure(bg, req, config, notes);
    user.join();
    EXPECT_FALSE(err) << err.Message() << "\n" << output.Text();
    EXPECT_EQ(req->backchannel_id(), want);
  }
  auto registered = config->Registered();
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].key(), "backchannel-1");
  EXPECT_EQ(registered[1].key(), "backchannel-2");
  // The default is the back-channel id, which shows that the second registration came from the
  // second call.
  EXPECT_EQ(registered[1].default_().int_(), 2);
  EXPECT_EQ(config->WatchedKeys().size(), 2u);

  // The host gives up while the plugin waits for the user: the plugin's
  // notification and watch end, and Configure fails.
  auto [ctx, cancel] = cc::WithCancel(bg);
  // The third Configure gets no answer, so it stays blocked until the cancel below.
  std::thread host([&, ctx = ctx] {
    Error err = base->Configure(ctx, req, config, notes);
    EXPECT_TRUE(errors::Is(err, cc::ErrCanceled())) << err.Message();
  });
  ASSERT_TRUE(notes->WaitFor([&] { return notes->Posted().size() == 3; }, kWait));
  // A Configure waiting for the user holds up no other call.
  for (int i = 0; i < 20; ++i) {
    // If the waiting Configure held up the plugin's call loop, these calls would hang.
    EXPECT_EQ(decider->DecideOnConnection(bg, To("accept.test.")).verdict, pb::VERDICT_ACCEPT);
  }
  cancel();
  host.join();
  // Read after the join, because the host thread writes the id into the shared request.
  EXPECT_EQ(req->backchannel_id(), 3u);
  // Exactly one deletion is expected: the first two notifications were answered, and only the
  // abandoned one is withdrawn.
  EXPECT_TRUE(notes->WaitFor(
      [&] { return notes->Deleted() == std::vector<std::string>{"fixture:configure-3"}; }, kWait));
  EXPECT_TRUE(config->WaitFor([&] { return config->ActiveWatches() == 0; }, kWait));

  // The cancelled Configure must not leave the plugin unable to answer further calls.
  EXPECT_FALSE(base->Shutdown(bg));
  plugin.Kill();
  EXPECT_TRUE(plugin.Exited());
  // Checked after the process has ended, so that a report written on its way out is caught as
  // well.
  EXPECT_EQ(output.Text().find("ThreadSanitizer"), std::string::npos) << output.Text();
  ::unsetenv("TMPDIR");
}

// The plugin's threads of a process at pid.
int Threads(pid_t pid) {
  int n = 0;
  // Linux keeps one entry per thread in this directory, so counting the entries counts the
  // threads.
  for ([[maybe_unused]] const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// A host that keeps calls waiting in the plugin gets a bounded number of its
// threads: calls beyond the inline slots and the workers wait in the queue;
// those that find it full are refused at once, those that waited too long
// later, and the plugin serves again once the calls end.
TEST(BaseProcessTest, CallsBeyondThePluginsThreadsWaitUntilTheQueueIsFullOrTheyWaitedLong) {
  // With these limits 2 + 4 calls can run at once and 16 more can wait.
  constexpr int kInline = 2, kWorkers = 4, kQueue = 16;
  PrivateTmpDir tmp;
  Lines output;
  process::ClientConfig cfg;
  cfg.handshake = Handshake;
  cfg.plugins[std::string(kPluginTypeDecider)] = std::make_shared<decider::Plugin>();
  cfg.cmd = FIXTURE_PLUGIN;
  // Sends "2,4,16,1500" to the fixture. The last number is the longest wait in milliseconds. The
  // refusal texts matched below spell out 16 calls and 1.5s, so a change here needs a change
  // there.
  cfg.env = {"TMPDIR=" + tmp.Path(),
             fmt::format("FIXTURE_CALL_LIMITS={},{},{},1500", kInline, kWorkers, kQueue)};
  cfg.start_timeout = 30s;
  cfg.kill_grace = 5s;
  cfg.output = output.Sink();
  cfg.sync_stderr = output.Sink();
  process::Client plugin(std::move(cfg));
  ASSERT_FALSE(plugin.Start()) << output.Text();
  auto decider_any = plugin.Dispense("decider");
  ASSERT_TRUE(decider_any) << decider_any.error().Message();
  auto decider = std::any_cast<std::shared_ptr<decider::Decider>>(*decider_any);

  constexpr int kCallers = 160;
  // 6 of the 160 calls get to run and the other 154 have to be refused.
  constexpr int kServed = kInline + kWorkers;
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  std::mutex mu;
  int full = 0, waited = 0, ended = 0;
  std::vector<std::string> other;
  std::vector<std::thread> hosts;
  for (int i = 0; i < kCallers; ++i) {
    hosts.emplace_back([&, ctx = ctx] {
      // The fixture holds a call for this domain until it is cancelled, so the running calls keep
      // their threads occupied.
      decider::Decision d = decider->DecideOnConnection(ctx, To("wait.test."));
      std::lock_guard lock(mu);
      ++ended;
      const std::string text = d.err ? d.err.Message() : "";
      if (StatusCodeOf(d.err) != grpc::StatusCode::RESOURCE_EXHAUSTED) {
        // Before the cancel, any result other than a refusal is unexpected, even success.
        // Afterwards the running calls end with the cancellation, which is not recorded.
        if (!ctx.Err()) other.push_back(text);
      } else if (text.starts_with("too many calls waiting for a thread (at most 16 calls")) {
        ++full;
      } else if (text == "call waited too long for a thread (over 1.5s)") {
        ++waited;
      } else {
        other.push_back(text);
      }
    });
  }
  // Every call beyond the running ones is refused: at once or after its wait.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls until the 154 refusals are in. The last of them need the full 1.5 seconds in the queue,
  // well inside the ten-second limit.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (ended >= kCallers - kServed) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A thread per call would mean at least 160 threads, so staying below 80 shows that the waiting
  // calls do not hold one each.
  EXPECT_LT(Threads(plugin.Pid()), kCallers / 2);
  std::this_thread::sleep_for(100ms);  // none of the running ones ends by itself
  {
    std::lock_guard lock(mu);
    // Exact equality: a larger count after the pause would mean that a running call ended without
    // the cancel.
    EXPECT_EQ(ended, kCallers - kServed);
    EXPECT_GE(full, 1);
    // The last ones queued wait out their time. A worker started for a
    // call takes it from the queue, so on a busy machine up to kWorkers of
    // a full queue's calls are served, not waited out, after the callers
    // behind them were refused.
    EXPECT_GE(waited, kQueue - kWorkers);
    // Every refusal is one of the two kinds. If no worker takes a call from the full queue, that
    // is 138 refused at once and 16 after their wait.
    EXPECT_EQ(full + waited, kCallers - kServed);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(other.empty()) << other.front();
  }
  // Ends the six running calls; without it their threads could not be joined.
  cancel();
  for (auto& t : hosts) t.join();
  // The plugin's handlers hear of the cancels a little after the host.
  decider::Decision d;
  const auto served_by = std::chrono::steady_clock::now() + kWait;
  // Until the plugin's handlers have let go of their threads a new call may still be refused, so
  // it is tried again until one is accepted or the time is up.
  do {
    d = decider->DecideOnConnection(cc::Context::Background(), To("accept.test."));
    if (d.verdict == pb::VERDICT_ACCEPT) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < served_by);
  EXPECT_EQ(d.verdict, pb::VERDICT_ACCEPT) << (d.err ? d.err.Message() : "");
  plugin.Kill();
  EXPECT_EQ(output.Text().find("ThreadSanitizer"), std::string::npos) << output.Text();
}

}  // namespace
}  // namespace firewall::plugin::shared::base
