/*
 * Runs the config client and server against each other over an in-process gRPC server. ConfigTest
 * cases share a fake host service through Wire; ConfigAdapterTest cases set up their own host to
 * control caps, blocking, channel closing or the way a stream ends. Host handlers run on other
 * threads, so a test waits for a signal, a counter or a polled condition before it relies on what
 * the host has done. These waits are bounded by kWait, so a lost event shows up as a failure.
 */
#include "firewall/plugin/shared/config/config.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "config.grpc.pb.h"

namespace firewall::plugin::shared::config {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

// Only an upper bound: a wait returns as soon as its event happens, so a passing run does not
// spend this time.
constexpr auto kWait = 10s;

pb::Value StringValue(const std::string& s) {
  pb::Value v;
  v.set_string(s);
  return v;
}

// The plugin's client talking to a host server around a service.
struct Wire {
  explicit Wire(std::shared_ptr<Service> impl)
      : server({NewGRPCServer(std::move(impl), "test-plugin")}),
        client(NewGRPCClient(server.Connect())) {}
  // Must stay declared before client, whose initializer calls server.Connect(). Destruction runs
  // the other way, so the client goes before the server it talks to.
  testing::InProcessServer server;
  std::shared_ptr<Service> client;
};

class ConfigTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeConfigService> host = std::make_shared<testing::FakeConfigService>();
  // Built from host, so it must be declared after it. Both hold the same fake, which lets a test
  // change or inspect the host side directly.
  Wire wire{host};
  cc::Context bg = cc::Context::Background();
};

TEST_F(ConfigTest, RegisterOptionCarriesTheWholeOption) {
  pb::Option opt;
  opt.set_name("Enable Thing");
  opt.set_help("short");
  opt.set_description("long");
  opt.set_key("enableThing");
  opt.mutable_default_()->set_bool_(true);
  opt.set_option_type(pb::OPTION_TYPE_BOOL);
  (*opt.mutable_annotations())["order"].set_int_(7);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(wire.client->RegisterOption(bg, opt));
  auto got = host->Registered();
  ASSERT_EQ(got.size(), 1u);
  // Compares the messages field by field, including the annotations map, so a field lost on the
  // way would fail here.
  EXPECT_TRUE(MessageDifferencer::Equals(got[0], opt));

  // No value was ever set for this key; the true that comes back is the default_ the option was
  // registered with.
  auto value = wire.client->GetValue(bg, "enableThing");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_TRUE(value->bool_());
}

TEST_F(ConfigTest, GetValueGivesTheCurrentValue) {
  host->Set("name", StringValue("first"));
  host->Set("name", StringValue("second"));
  auto value = wire.client->GetValue(bg, "name");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(value->string(), "second");

  // An absent value reads as zero values.
  pb::Option bare;
  // The option has only a key and no default, so there is nothing for the host to report but zero
  // values.
  bare.set_key("bare");
  ASSERT_FALSE(wire.client->RegisterOption(bg, bare));
  value = wire.client->GetValue(bg, "bare");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(value->int_(), 0);
  EXPECT_FALSE(value->bool_());
  EXPECT_EQ(value->float_(), 0);
  EXPECT_EQ(value->string(), "");
  EXPECT_EQ(value->string_array_size(), 0);
}

TEST_F(ConfigTest, HostErrorsReachThePluginWithTheirText) {
  auto missing = wire.client->GetValue(bg, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "option missing not found");
  // The fake's plain error carries no gRPC code of its own and arrives as UNKNOWN, with its text
  // unchanged.
  EXPECT_EQ(StatusCodeOf(missing.error()), grpc::StatusCode::UNKNOWN);

  // From here the fake fails registering, reading and watching alike, so one error text can be
  // followed through all three client paths.
  host->Fail(errors::New("registry is locked"));
  EXPECT_EQ(wire.client->RegisterOption(bg, pb::Option()).Message(), "registry is locked");
  auto value = wire.client->GetValue(bg, "x");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "registry is locked");
  // Opening a refused watch fails with the host's error.
  auto watch = wire.client->WatchValue(bg, {"x"});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().Message(), "registry is locked");
}

TEST_F(ConfigTest, EndedContextFailsCallsAtOnce) {
  auto [ctx, cancel] = cc::WithCancel(bg);
  // Cancelled before the first call, so each method has to fail on the context itself, not on an
  // answer from the host.
  cancel();
  Error err = wire.client->RegisterOption(ctx, pb::Option());
  EXPECT_TRUE(errors::Is(err, cc::ErrCanceled()));
  auto value = wire.client->GetValue(ctx, "x");
  ASSERT_FALSE(value);
  EXPECT_TRUE(errors::Is(value.error(), cc::ErrCanceled()));
  auto watch = wire.client->WatchValue(ctx, {"x"});
  ASSERT_FALSE(watch);
  EXPECT_TRUE(errors::Is(watch.error(), cc::ErrCanceled()));
  // The registration above must have been stopped on the plugin side; the host never saw it.
  EXPECT_TRUE(host->Registered().empty());
}

TEST_F(ConfigTest, WatchDeliversEveryWatchedKeyInOrderUntilCancelled) {
  host->Set("a", StringValue("a0"));
  host->Set("b", StringValue("b0"));
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = wire.client->WatchValue(ctx, {"b", "a"});
  ASSERT_TRUE(watch) << watch.error().Message();
  // The host's watch starts on another thread. Waiting until it is counted ensures that
  // WatchedKeys()[0] exists and that the change below meets a running watch.
  ASSERT_TRUE(host->WaitFor([&] { return host->ActiveWatches() == 1; }, kWait));
  EXPECT_EQ(host->WatchedKeys()[0], (std::vector<std::string>{"b", "a"}));

  // One change brings two responses, in the order of the watched keys and not of the changes: b
  // with its unchanged b0, then a with a1.
  host->Set("a", StringValue("a1"));
  auto first = watch->ReceiveFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.item->key(), "b");
  EXPECT_EQ(first.item->value().string(), "b0");
  auto second = watch->ReceiveFor(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.item->key(), "a");
  EXPECT_EQ(second.item->value().string(), "a1");

  // The plugin cancels: the host's watch ends and the channel closes.
  cancel();
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
  EXPECT_TRUE(host->WaitFor([&] { return host->ActiveWatches() == 0; }, kWait));
  // Closing the channel is the reader's last step, but its thread may still be winding down, so
  // idleness is awaited and not tested once.
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

TEST_F(ConfigTest, WatchWithoutKeysSendsAnEmptyList) {
  auto [ctx, cancel] = cc::WithCancel(bg);
  // An empty list is not refused or replaced on the way: the watch opens and the host sees zero
  // keys.
  auto watch = wire.client->WatchValue(ctx, {});
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_TRUE(host->WaitFor([&] { return host->WatchedKeys().size() == 1; }, kWait));
  EXPECT_TRUE(host->WatchedKeys()[0].empty());
  cancel();
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
}

TEST(ConfigAdapterTest, HostWithoutTheServiceAnswersNotImplemented) {
  testing::InProcessServer server(testing::UnimplementedServices());
  auto client = NewGRPCClient(server.Connect());
  // A default-constructed Context sets no limit here; the calls still go out and get the host's
  // answer.
  const cc::Context bg;
  EXPECT_EQ(client->RegisterOption(bg, pb::Option()).Message(),
            "method RegisterOption not implemented");
  auto value = client->GetValue(bg, "k");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "method GetValue not implemented");
  EXPECT_EQ(StatusCodeOf(value.error()), grpc::StatusCode::UNIMPLEMENTED);
  auto watch = client->WatchValue(bg, {"k"});
  ASSERT_FALSE(watch);
  // The text names the RPC, WatchValues, while the interface method is WatchValue.
  EXPECT_EQ(watch.error().Message(), "method WatchValues not implemented");
}

// A host service that hands out a channel the test controls.
class ScriptedConfig final : public Service {
 public:
  foundation::Result<pb::Value> GetValue(const cc::Context&, const std::string&) override {
    return pb::Value();
  }
  Error RegisterOption(const cc::Context&, const pb::Option&) override { return {}; }
  foundation::Result<cc::Channel<pb::WatchChangesResponse>> WatchValue(
      const cc::Context& ctx, const std::vector<std::string>&) override {
    {
      // Several watches may start at once; the tests read the first one's.
      std::lock_guard lock(mu);
      // Only the first watch stores its context; once watching is closed, later ones leave it
      // alone.
      if (!watching.IsClosed()) watch_ctx = ctx;
    }
    // Closed after watch_ctx is stored, so a test that has waited on watching finds the context
    // set. Later watches close it again, which has no further effect.
    watching.Close();
    // Every watch gets the same channel, so with several open each value goes to just one of them.
    // The channel is not closed when ctx ends; the test has to do that.
    return values;
  }
  std::mutex mu;
  // The buffer lets a test send a few values without depending on a handler being ready to receive
  // them.
  cc::Channel<pb::WatchChangesResponse> values{10};
  cc::Signal watching;
  cc::Context watch_ctx;
};

pb::WatchChangesResponse Change(const std::string& key) {
  pb::WatchChangesResponse r;
  r.set_key(key);
  return r;
}

// A plugin cannot hold more than its share of the host's streams and calls:
// the excess is refused, and what it has keeps working.
TEST(ConfigAdapterTest, StreamsAndCallsBeyondTheCapAreRefused) {
  auto impl = std::make_shared<ScriptedConfig>();
  // The first number caps unary calls at 2, the second caps streams at 3.
  auto limits = std::make_shared<CallLimits>(2, 3);
  testing::InProcessServer server({NewGRPCServer(impl, "test-plugin", limits)});
  auto client = NewGRPCClient(server.Connect());
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  std::vector<cc::Channel<pb::WatchChangesResponse>> watches;
  // Three watches fill the stream cap exactly, so the fourth one below is the first to be refused.
  for (int i = 0; i < 3; ++i) {
    auto w = client->WatchValue(ctx, {"k"});
    ASSERT_TRUE(w) << w.error().Message();
    watches.push_back(*w);
  }
  auto excess = client->WatchValue(ctx, {"k"});
  ASSERT_FALSE(excess);
  EXPECT_EQ(StatusCodeOf(excess.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(excess.error().Message(), "too many concurrent streams on this connection (at most 3)");
  // Unary calls have a cap of their own and still get through.
  EXPECT_TRUE(client->GetValue(ctx, "k"));
  // The streams it holds still deliver.
  ASSERT_FALSE(impl->values.Send(Change("k")));
  bool delivered = false;
  // The single value goes to whichever handler takes it, so the watches are polled in turn, 20ms
  // each, until one of them yields it.
  for (auto until = cc::Clock::now() + kWait; !delivered && cc::Clock::now() < until;) {
    for (auto& w : watches) delivered |= w.ReceiveFor(20ms).item.has_value();
  }
  EXPECT_TRUE(delivered);
  // A stream that ends frees its slot.
  cancel();
  // The plugin's channels close on cancel alone, while the host's handlers still wait on the open
  // values channel and keep their slots.
  for (auto& w : watches) EXPECT_TRUE(w.ReceiveFor(kWait).closed);
  impl->values.Close();  // ends the host's handlers
  // The first context is cancelled and would fail any new watch at once, so the retries need a
  // fresh one.
  auto [ctx2, cancel2] = cc::WithCancel(cc::Context::Background());
  std::optional<foundation::Result<cc::Channel<pb::WatchChangesResponse>>> again;
  auto deadline = cc::Clock::now() + kWait;
  // The host frees a slot only some time after its handler returns, so opening is retried until
  // accepted or out of time. Success does not need a value: the handler accepts the watch before
  // it finds values closed.
  do {
    again.emplace(client->WatchValue(ctx2, {"k"}));
  } while (!*again && cc::Clock::now() < deadline);
  EXPECT_TRUE(*again);
  cancel2();
}

// Calls beyond the cap are refused while the others run.
class BlockingConfig final : public Service {
 public:
  foundation::Result<pb::Value> GetValue(const cc::Context& ctx, const std::string&) override {
    // Counted before blocking, so a count of 2 proves that two calls are inside the handler and
    // hold their slots.
    entered.fetch_add(1);
    (void)cc::Select({cc::SignalCase(release), cc::DoneCase(ctx)});
    return pb::Value();
  }
  Error RegisterOption(const cc::Context&, const pb::Option&) override { return {}; }
  foundation::Result<cc::Channel<pb::WatchChangesResponse>> WatchValue(
      const cc::Context&, const std::vector<std::string>&) override {
    return errors::Unexpected(errors::New("no watches"));
  }
  std::atomic<int> entered{0};
  // Stays closed once closed, so calls made after the release return without blocking.
  cc::Signal release;
};

TEST(ConfigAdapterTest, UnaryCallsBeyondTheCapAreRefused) {
  auto impl = std::make_shared<BlockingConfig>();
  // Two calls may run at once; the stream cap of 1 plays no part here.
  testing::InProcessServer server({NewGRPCServer(impl, "test-plugin", std::make_shared<CallLimits>(2, 1))});
  auto client = NewGRPCClient(server.Connect());
  const cc::Context bg = cc::Context::Background();
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) blocked.emplace_back([&] { EXPECT_TRUE(client->GetValue(bg, "k")); });
  auto deadline = cc::Clock::now() + kWait;
  while (impl->entered.load() < 2 && cc::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Both slots must be taken before the third call, or that call could get in and block instead of
  // being refused.
  ASSERT_EQ(impl->entered.load(), 2);
  auto refused = client->GetValue(bg, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCodeOf(refused.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error().Message(), "too many concurrent calls on this connection (at most 2)");
  // One Close wakes both blocked handlers.
  impl->release.Close();
  for (auto& t : blocked) t.join();
  // Shows that the refusal was temporary: with the blocked calls done, the same request succeeds.
  EXPECT_TRUE(client->GetValue(bg, "k"));
}

TEST(ConfigAdapterTest, HostClosingTheChannelEndsTheWatch) {
  auto impl = std::make_shared<ScriptedConfig>();
  Wire wire(impl);
  auto watch = wire.client->WatchValue(cc::Context::Background(), {"k"});
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_FALSE(impl->values.Send(Change("k")));
  // Closing does not discard what is buffered: the plugin still gets k first and sees the end only
  // after it.
  impl->values.Close();
  auto got = watch->ReceiveFor(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.item->key(), "k");
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
}

TEST(ConfigAdapterTest, FailedSendsAreSkippedUntilTheChannelCloses) {
  auto impl = std::make_shared<ScriptedConfig>();
  Wire wire(impl);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  auto watch = wire.client->WatchValue(ctx, {"k"});
  ASSERT_TRUE(watch) << watch.error().Message();
  // Waits until the implementation has been called, since watch_ctx is read below.
  ASSERT_TRUE(impl->watching.WaitFor(kWait));
  cancel();
  // The host has not closed its channel yet; the plugin's side ends on its own context without
  // waiting for that.
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
  // Once the host's context has ended too, writes to the stream can only fail, which is the state
  // the sends below need.
  ASSERT_TRUE(impl->watch_ctx.Done().WaitFor(kWait));

  // The plugin is gone: every send fails, and the host side still drains
  // the channel until the implementation closes it.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(impl->values.Send(Change("k")));
  impl->values.Close();
  // Must come before the length check, because the handler may still be taking values out of the
  // channel.
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
  // All three changes were taken out although none could be delivered: a failed write did not stop
  // the loop after the first.
  EXPECT_EQ(impl->values.Len(), 0u);
}

// A host on gRPC's synchronous API that sends no headers of its own: a
// watch it has nothing for ends as one frame of trailers, as servers on
// other stacks end it too.
class SyncConfigHost final : public pb::ConfigService::Service {
 public:
  SyncConfigHost(std::vector<std::string> keys, grpc::Status end)
      : keys_(std::move(keys)), end_(std::move(end)) {}
  grpc::Status WatchValues(grpc::ServerContext*, const pb::WatchChangesRequest*,
                           grpc::ServerWriter<pb::WatchChangesResponse>* w) override {
    // The first Write also sends the headers. With no keys nothing goes out before the final
    // status, which gives the single frame of trailers.
    for (const auto& k : keys_) w->Write(Change(k));
    return end_;
  }

 private:
  const std::vector<std::string> keys_;
  const grpc::Status end_;
};

// Opening fails only when the stream ends in an error with nothing sent before it. An OK end
// without values opens and closes straight away. The INTERNAL error after value a comes too late
// to be a refusal: the watch opens, delivers a and then just closes.
TEST(ConfigAdapterTest, OnlyTheFinalStatusOfAWatchEndedAtOnceTellsARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    grpc::Status end;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"ended with OK, no value", {}, grpc::Status::OK, nullptr},
      {"two values, then OK", {"a", "b"}, grpc::Status::OK, nullptr},
      {"refused",
       {},
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "plugins may not watch core/secret"),
       "plugins may not watch core/secret"},
      {"a value, then an error", {"a"}, grpc::Status(grpc::StatusCode::INTERNAL, "x"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh host, which plays back the case's keys and end status whatever keys
    // the client asks for.
    testing::InProcessServer server({std::make_shared<SyncConfigHost>(c.keys, c.end)});
    auto client = NewGRPCClient(server.Connect());
    auto watch = client->WatchValue(cc::Context::Background(), {"a", "b"});
    if (c.refusal != nullptr) {
      ASSERT_FALSE(watch);
      EXPECT_EQ(watch.error().Message(), c.refusal);
      EXPECT_EQ(StatusCodeOf(watch.error()), c.end.error_code());
      // A refused watch has no channel to read from.
      continue;
    }
    ASSERT_TRUE(watch) << watch.error().Message();
    for (const auto& want : c.keys) {
      auto got = watch->ReceiveFor(kWait);
      ASSERT_TRUE(got.item);
      EXPECT_EQ(got.item->key(), want);
    }
    // The end looks the same for OK and INTERNAL: closed and without an item, since the reader
    // does not pass the final status on.
    auto end = watch->ReceiveFor(kWait);
    EXPECT_FALSE(end.item);
    EXPECT_TRUE(end.closed);
  }
  // Checked once after all cases, so a reader left behind by any of them, the refused one
  // included, would show here.
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

}  // namespace
}  // namespace firewall::plugin::shared::config
