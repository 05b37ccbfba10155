/*
 * Runs the decider kind end to end through an in-process server and checks what the host's Decider
 * returns. Some stub deciders answer at once; others block until their call's context ends and
 * close signals on the way, so a test can cancel at a known point and then see that the plugin
 * noticed. The tests' own waits on signals are bounded by kWait, so a missing signal shows up as a
 * failed expectation.
 */
#include "firewall/plugin/shared/decider/decider.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"

namespace firewall::plugin::shared::decider {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// A decider that answers what the test set and keeps what it was asked.
class StubDecider final : public Decider {
 public:
  Decision DecideOnConnection(const cc::Context& ctx, const pb::Connection& conn) override {
    // The handler may run on a server thread while the test thread sets answer or reads seen, so
    // both sides take this lock.
    std::lock_guard lock(mu_);
    seen = conn;
    return answer;
  }
  std::mutex mu_;
  Decision answer;
  pb::Connection seen;
};

// Host and plugin ends of the decider kind, joined in-process.
struct Ends {
  explicit Ends(std::shared_ptr<Decider> impl) {
    // Needed only for registration: the service made from it keeps its own reference to the
    // decider, so this local may go when the constructor returns.
    Plugin plugin_side(std::move(impl));
    testing::ServiceCollector services;
    // The broker may be null because both halves only store it. EXPECT is used since gtest's fatal
    // assertions do not work in a constructor.
    EXPECT_FALSE(plugin_side.GRPCServer(nullptr, services));
    server = std::make_unique<testing::InProcessServer>(std::move(services.services));
    // Built without a decider, as in a host; GRPCClient does not read Impl.
    Plugin host_side;
    auto client = host_side.GRPCClient(nullptr, server->Connect());
    EXPECT_TRUE(client);
    host = std::any_cast<std::shared_ptr<Decider>>(*client);
  }
  // Declared before host and therefore destroyed after it, so the client goes away while its
  // server still exists.
  std::unique_ptr<testing::InProcessServer> server;
  std::shared_ptr<Decider> host;
};

// Fills strings, numbers, enums, a repeated field and nested messages, so that one lost on the way
// shows up when whole messages are compared. Repeated calls build equal messages, which lets a
// test send one and compare with another.
pb::Connection SampleConnection() {
  pb::Connection c;
  c.set_id("c1");
  c.set_type(pb::CONNECTION_TYPE_IP);
  c.set_ip_version(pb::IP_VERSION_4);
  c.set_ip_protocol(6);
  c.set_local_ip("127.0.0.1");
  c.set_local_port(40000);
  c.set_started(1700000000);
  c.set_verdict(pb::VERDICT_ACCEPT);
  auto* e = c.mutable_entity();
  e->set_domain("example.com.");
  e->set_ip("127.0.0.2");
  e->set_port(443);
  e->set_scope(pb::IP_SCOPE_HOST_LOCAL);
  e->add_cnames("a.example.com.");
  e->mutable_coordinates()->set_latitude(1.5f);
  c.mutable_process()->set_binary_path("/usr/bin/curl");
  c.mutable_process()->set_process_id(42);
  return c;
}

TEST(DeciderTest, VerdictsAndErrorsReachTheHost) {
  struct Case {
    const char* name;
    Decision plugin;
    pb::Verdict verdict;
    std::string reason;
    std::string err;  // empty: none
    // Compared only when err is not empty; cases without an error leave it at OK.
    grpc::StatusCode code = grpc::StatusCode::OK;
  };
  // The case with verdict 9 shows that an unnamed number is passed on, not mapped to a known
  // verdict. The two error cases set a verdict of their own, which must give way to
  // VERDICT_FAILED.
  const Case cases[] = {
      {"accept without reason", {pb::VERDICT_ACCEPT, "", {}}, pb::VERDICT_ACCEPT, "", ""},
      {"drop with reason",
       {pb::VERDICT_DROP, "test domain", {}},
       pb::VERDICT_DROP,
       "test domain",
       ""},
      {"undecided", {}, pb::VERDICT_UNDECIDED, "", ""},
      {"unnamed verdict",
       {static_cast<pb::Verdict>(9), "new", {}},
       static_cast<pb::Verdict>(9),
       "new",
       ""},
      {"error drops verdict and reason",
       {pb::VERDICT_BLOCK, "ignored", errors::New("decider broke")},
       pb::VERDICT_FAILED,
       "",
       "decider broke",
       grpc::StatusCode::UNKNOWN},
      {"error with a status keeps its code",
       {pb::VERDICT_ACCEPT, "", NewStatusError(grpc::StatusCode::PERMISSION_DENIED, "nope")},
       pb::VERDICT_FAILED,
       "",
       "nope",
       grpc::StatusCode::PERMISSION_DENIED},
  };
  auto impl = std::make_shared<StubDecider>();
  Ends ends(impl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(impl->mu_);
      impl->answer = c.plugin;
    }
    Decision d = ends.host->DecideOnConnection(cc::Context::Background(), SampleConnection());
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
    if (c.err.empty()) {
      EXPECT_FALSE(d.err) << d.err.Message();
    } else {
      EXPECT_EQ(d.err.Message(), c.err);
      EXPECT_EQ(StatusCodeOf(d.err), c.code);
    }
  }
  // seen holds the connection of the last case, and each case sent the same one.
  std::lock_guard lock(impl->mu_);
  EXPECT_TRUE(MessageDifferencer::Equals(impl->seen, SampleConnection()));
}

// A decider that waits until its call's context ends.
class WaitingDecider final : public Decider {
 public:
  Decision DecideOnConnection(const cc::Context& ctx, const pb::Connection&) override {
    called.Close();
    ctx.Done().Wait();
    ended.Close();
    // The accept is there to be lost: with an error set, the server half sends only a status, and
    // the host must report VERDICT_FAILED.
    return {pb::VERDICT_ACCEPT, "", ctx.Err()};
  }
  // called closes once the handler has begun, ended once it has seen its context finish.
  cc::Signal called, ended;
};

TEST(DeciderTest, HostGivingUpEndsThePluginsCall) {
  auto impl = std::make_shared<WaitingDecider>();
  Ends ends(impl);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  cc::Signal done;
  Decision d;
  std::thread host([&] {
    d = ends.host->DecideOnConnection(ctx, SampleConnection());
    done.Close();
  });
  // Cancelling earlier could end the call before it reached the plugin, and the test would then
  // show nothing about the plugin's side.
  ASSERT_TRUE(impl->called.WaitFor(kWait));
  cancel();
  EXPECT_TRUE(impl->ended.WaitFor(kWait));
  ASSERT_TRUE(done.WaitFor(kWait));
  // The host thread writes d, so it is joined before d is read.
  host.join();
  EXPECT_EQ(d.verdict, pb::VERDICT_FAILED);
  EXPECT_TRUE(errors::Is(d.err, cc::ErrCanceled()));
}

// A decider whose calls wait until their contexts end, counting the callers.
class CountingWaiter final : public Decider {
 public:
  Decision DecideOnConnection(const cc::Context& ctx, const pb::Connection&) override {
    {
      std::lock_guard lock(mu_);
      // Counting under the lock lets just one caller see 2 (waiting_ goes 0, 1, 2), so both closes
      // once and only when two calls are inside at the same time.
      if (++waiting_ == 2) both.Close();
    }
    // Waits without the lock; holding mu_ here would keep the second caller from being counted,
    // and both would never close.
    ctx.Done().Wait();
    {
      std::lock_guard lock(mu_);
      if (++ended_ == 2) both_ended.Close();
    }
    return {pb::VERDICT_ACCEPT, "", ctx.Err()};
  }
  std::mutex mu_;
  int waiting_ = 0;  // guarded by mu_
  int ended_ = 0;    // guarded by mu_
  cc::Signal both, both_ended;
};

// One call blocks on gRPC's own thread, the next on a thread of its own: both
// run at once, and both notice the host giving up.
TEST(DeciderTest, ConcurrentBlockedCallsEndWhenTheHostGivesUp) {
  auto impl = std::make_shared<CountingWaiter>();
  Ends ends(impl);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  Decision d[2];
  std::thread hosts[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes its own
    // element of d.
    hosts[i] =
        std::thread([&, i] { d[i] = ends.host->DecideOnConnection(ctx, SampleConnection()); });
  }
  EXPECT_TRUE(impl->both.WaitFor(kWait));
  cancel();
  EXPECT_TRUE(impl->both_ended.WaitFor(kWait));
  for (int i = 0; i < 2; ++i) {
    hosts[i].join();
    EXPECT_EQ(d[i].verdict, pb::VERDICT_FAILED);
    EXPECT_TRUE(errors::Is(d[i].err, cc::ErrCanceled()));
  }
}

TEST(DeciderTest, DeadlineReachesThePlugin) {
  auto impl = std::make_shared<WaitingDecider>();
  Ends ends(impl);
  // Long enough for the call to reach the handler before it ends, even on a
  // slow (sanitized) build.
  auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), 500ms);
  Decision d = ends.host->DecideOnConnection(ctx, SampleConnection());
  EXPECT_EQ(d.verdict, pb::VERDICT_FAILED);
  EXPECT_TRUE(errors::Is(d.err, cc::ErrDeadlineExceeded()));
  EXPECT_EQ(StatusCodeOf(d.err), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(impl->called.WaitFor(kWait));
  // The host may return on its own deadline before the plugin's handler has woken, so this waits
  // instead of checking at once.
  EXPECT_TRUE(impl->ended.WaitFor(kWait));
  cancel();
}

TEST(DeciderTest, PluginWithoutTheServiceFailsTheVerdict) {
  testing::InProcessServer server(testing::UnimplementedServices());
  // The temporary Plugin is gone after this statement; the client it made does not refer back to
  // it.
  auto client = Plugin().GRPCClient(nullptr, server.Connect());
  ASSERT_TRUE(client);
  auto host = std::any_cast<std::shared_ptr<Decider>>(*client);
  Decision d = host->DecideOnConnection(cc::Context::Background(), pb::Connection());
  EXPECT_EQ(d.verdict, pb::VERDICT_FAILED);
  EXPECT_EQ(d.reason, "");
  // The text and code of the server's status come through unchanged as the host's error.
  EXPECT_EQ(d.err.Message(), "method DecideOnConnection not implemented");
  EXPECT_EQ(StatusCodeOf(d.err), grpc::StatusCode::UNIMPLEMENTED);
}

// Plugin overrides only the gRPC pair, so both refusals come from its base kind.
TEST(DeciderTest, NetRPCIsNotSupported) {
  Plugin p;
  auto server = p.Server();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), "net/rpc plugin protocol not supported");
  auto client = p.Client();
  ASSERT_FALSE(client);
  EXPECT_TRUE(errors::Is(client.error(), ErrNetRPCNotSupported()));
}

}  // namespace
}  // namespace firewall::plugin::shared::decider
