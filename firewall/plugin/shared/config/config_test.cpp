#include "firewall/plugin/shared/config/config.hpp"

#include <chrono>
#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::shared::config {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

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
  testing::InProcessServer server;
  std::shared_ptr<Service> client;
};

class ConfigTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeConfigService> host = std::make_shared<testing::FakeConfigService>();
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
  ASSERT_FALSE(wire.client->RegisterOption(bg, opt));
  auto got = host->Registered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(got[0], opt));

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
  EXPECT_EQ(StatusCodeOf(missing.error()), grpc::StatusCode::UNKNOWN);

  host->Fail(errors::New("registry is locked"));
  EXPECT_EQ(wire.client->RegisterOption(bg, pb::Option()).Message(), "registry is locked");
  auto value = wire.client->GetValue(bg, "x");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "registry is locked");
  // A refused watch ends the stream; the plugin sees the channel close.
  auto watch = wire.client->WatchValue(bg, {"x"});
  ASSERT_TRUE(watch) << watch.error().Message();
  auto got = watch->ReceiveFor(kWait);
  EXPECT_TRUE(got.closed);
}

TEST_F(ConfigTest, EndedContextFailsCallsAtOnce) {
  auto [ctx, cancel] = cc::WithCancel(bg);
  cancel();
  Error err = wire.client->RegisterOption(ctx, pb::Option());
  EXPECT_TRUE(errors::Is(err, cc::ErrCanceled()));
  auto value = wire.client->GetValue(ctx, "x");
  ASSERT_FALSE(value);
  EXPECT_TRUE(errors::Is(value.error(), cc::ErrCanceled()));
  auto watch = wire.client->WatchValue(ctx, {"x"});
  ASSERT_FALSE(watch);
  EXPECT_TRUE(errors::Is(watch.error(), cc::ErrCanceled()));
  EXPECT_TRUE(host->Registered().empty());
}

TEST_F(ConfigTest, WatchDeliversEveryWatchedKeyInOrderUntilCancelled) {
  host->Set("a", StringValue("a0"));
  host->Set("b", StringValue("b0"));
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = wire.client->WatchValue(ctx, {"b", "a"});
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_TRUE(host->WaitFor([&] { return host->ActiveWatches() == 1; }, kWait));
  EXPECT_EQ(host->WatchedKeys()[0], (std::vector<std::string>{"b", "a"}));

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
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

TEST_F(ConfigTest, WatchWithoutKeysSendsAnEmptyList) {
  auto [ctx, cancel] = cc::WithCancel(bg);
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
  const cc::Context bg;
  EXPECT_EQ(client->RegisterOption(bg, pb::Option()).Message(),
            "method RegisterOption not implemented");
  auto value = client->GetValue(bg, "k");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "method GetValue not implemented");
  EXPECT_EQ(StatusCodeOf(value.error()), grpc::StatusCode::UNIMPLEMENTED);
  auto watch = client->WatchValue(bg, {"k"});
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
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
    watch_ctx = ctx;
    watching.Close();
    return values;
  }
  cc::Channel<pb::WatchChangesResponse> values{10};
  cc::Signal watching;
  cc::Context watch_ctx;
};

pb::WatchChangesResponse Change(const std::string& key) {
  pb::WatchChangesResponse r;
  r.set_key(key);
  return r;
}

TEST(ConfigAdapterTest, HostClosingTheChannelEndsTheWatch) {
  auto impl = std::make_shared<ScriptedConfig>();
  Wire wire(impl);
  auto watch = wire.client->WatchValue(cc::Context::Background(), {"k"});
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_FALSE(impl->values.Send(Change("k")));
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
  ASSERT_TRUE(impl->watching.WaitFor(kWait));
  cancel();
  EXPECT_TRUE(watch->ReceiveFor(kWait).closed);
  ASSERT_TRUE(impl->watch_ctx.Done().WaitFor(kWait));

  // The plugin is gone: every send fails, and the host side still drains
  // the channel until the implementation closes it.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(impl->values.Send(Change("k")));
  impl->values.Close();
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
  EXPECT_EQ(impl->values.Len(), 0u);
}

}  // namespace
}  // namespace firewall::plugin::shared::config
