#include "firewall/plugin/shared/config/host.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::plugin::shared::config {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace hostcfg = foundation::config;
using foundation::Error;
using foundation::structs::Value;
using namespace std::chrono_literals;

// Each test uses a plugin name of its own: the registry is process-wide.
std::string UniquePlugin() {
  static std::atomic<int> n{0};
  return "p" + std::to_string(n.fetch_add(1));
}

pb::Option IntOption(const std::string& key, int64_t def) {
  pb::Option opt;
  opt.set_name("Level");
  opt.set_description("How much.");
  opt.set_help("Help.");
  opt.set_key(key);
  opt.set_option_type(pb::OPTION_TYPE_INT);
  opt.mutable_default_()->set_int_(def);
  return opt;
}

class Lines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class HostConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { fanout->log_error = lines.Sink(); }
  std::string plugin = UniquePlugin();
  Lines lines;
  std::shared_ptr<EventFanout> fanout = std::make_shared<EventFanout>(nullptr);
  HostConfigServer server{fanout, plugin};
  cc::Context bg = cc::Context::Background();
};

TEST_F(HostConfigTest, RegisterOptionFilesTheOptionUnderThePluginsKeySpace) {
  pb::Option opt = IntOption("level", 7);
  (*opt.mutable_annotations())["norvel/kernwood:ui:order"].set_int_(3);
  ASSERT_FALSE(server.RegisterOption(bg, opt));

  auto got = hostcfg::GetOption("plugins/" + plugin + "/level");
  ASSERT_TRUE(got) << got.error().Message();
  const auto& o = **got;
  EXPECT_EQ(o.Name, "Level");
  EXPECT_EQ(o.Description, "How much.");
  EXPECT_EQ(o.Help, "Help.");
  EXPECT_EQ(o.OptType, hostcfg::OptTypeInt);
  EXPECT_EQ(o.ExpertiseLevel, hostcfg::ExpertiseLevelDeveloper);
  EXPECT_EQ(o.ReleaseLevel, hostcfg::ReleaseLevelExperimental);
  EXPECT_FALSE(o.RequiresRestart);
  EXPECT_FALSE(o.Sensitive);
  ASSERT_TRUE(o.Annotations.has_value());
  // The plugin's own annotations are dropped.
  EXPECT_EQ(o.Annotations->size(), 2u);
  EXPECT_EQ(o.Annotations->at("norvel/kernwood:ui:category"), Value(plugin));
  EXPECT_EQ(o.Annotations->at("norvel/kernwood:module:subsystem"), Value("plugins"));

  auto value = server.GetValue(bg, "level");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(value->int_(), 7);

  // Registering again replaces the option.
  ASSERT_FALSE(server.RegisterOption(bg, IntOption("level", 9)));
  value = server.GetValue(bg, "level");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->int_(), 9);
}

TEST_F(HostConfigTest, RegisterOptionRefusals) {
  struct Case {
    std::string name;
    pb::Option opt;
    std::string want;
  };
  std::vector<Case> cases;
  {
    pb::Option any = IntOption("any", 1);
    any.set_option_type(pb::OPTION_TYPE_ANY);
    cases.push_back({"type any", any, "unsupported option type 0"});
    pb::Option unknown = IntOption("unknown", 1);
    unknown.set_option_type(static_cast<pb::OptionType>(9));
    cases.push_back({"unknown type", unknown, "unsupported option type 0"});
    for (auto t : {pb::OPTION_TYPE_ANY, pb::OPTION_TYPE_STRING, pb::OPTION_TYPE_STRING_ARRAY,
                   pb::OPTION_TYPE_INT, pb::OPTION_TYPE_BOOL}) {
      pb::Option nodef = IntOption("nodefault", 1);
      nodef.clear_default_();
      nodef.set_option_type(t);
      cases.push_back({"no default, type " + std::to_string(t), nodef, "nil value"});
    }
    pb::Option nodesc = IntOption("nodesc", 1);
    nodesc.clear_description();
    cases.push_back(
        {"no description", nodesc, "failed to register option: please set option.Description"});
    pb::Option noname = IntOption("noname", 1);
    noname.clear_name();
    cases.push_back({"no name", noname, "failed to register option: please set option.Name"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = server.RegisterOption(bg, c.opt);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(hostcfg::GetOption("plugins/" + plugin + "/" + c.opt.key()));
  }
}

TEST_F(HostConfigTest, ValuesMapByType) {
  struct Case {
    pb::OptionType type;
    std::function<void(pb::Value&)> set;
    std::function<void(const pb::Value&)> check;
  };
  std::vector<Case> cases = {
      {pb::OPTION_TYPE_STRING, [](pb::Value& v) { v.set_string("text"); },
       [](const pb::Value& v) { EXPECT_EQ(v.string(), "text"); }},
      {pb::OPTION_TYPE_STRING_ARRAY,
       [](pb::Value& v) {
         v.add_string_array("a");
         v.add_string_array("b");
       },
       [](const pb::Value& v) {
         ASSERT_EQ(v.string_array_size(), 2);
         EXPECT_EQ(v.string_array(1), "b");
       }},
      {pb::OPTION_TYPE_INT, [](pb::Value& v) { v.set_int_(-42); },
       [](const pb::Value& v) { EXPECT_EQ(v.int_(), -42); }},
      {pb::OPTION_TYPE_BOOL, [](pb::Value& v) { v.set_bool_(true); },
       [](const pb::Value& v) { EXPECT_TRUE(v.bool_()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    pb::Option opt = IntOption("t" + std::to_string(c.type), 0);
    opt.set_option_type(c.type);
    opt.clear_default_();
    c.set(*opt.mutable_default_());
    opt.mutable_default_()->set_float_(1.5f);  // never read
    ASSERT_FALSE(server.RegisterOption(bg, opt));
    auto value = server.GetValue(bg, opt.key());
    ASSERT_TRUE(value) << value.error().Message();
    c.check(*value);
    EXPECT_EQ(value->float_(), 0.0f);
  }
}

TEST_F(HostConfigTest, GetValueOfAnUnknownOption) {
  auto value = server.GetValue(bg, "none");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "option \"plugins/" + plugin + "/none\" does not exist");
}

TEST_F(HostConfigTest, WatchSendsCurrentValuesAtEveryChange) {
  ASSERT_FALSE(server.RegisterOption(bg, IntOption("level", 3)));
  const std::string full = "plugins/" + plugin + "/level";
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = server.WatchValue(ctx, {full, "level"});
  ASSERT_TRUE(watch);
  EXPECT_EQ(fanout->Listeners(), 1u);

  ASSERT_FALSE(fanout->HandleConfigChange());
  auto got = watch->TryReceive();
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->key(), full);
  EXPECT_EQ(got.item->value().int_(), 3);
  // "level" is no full key: only logged.
  EXPECT_FALSE(watch->TryReceive().item);
  ASSERT_EQ(lines.Get().size(), 1u);
  EXPECT_EQ(lines.Get()[0], "failed to get configuration option level for plugin " + plugin);

  ASSERT_FALSE(hostcfg::SetDefaultConfigOption(full, Value::Int(5)));
  ASSERT_FALSE(fanout->HandleConfigChange());
  got = watch->TryReceive();
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->value().int_(), 5);

  // Ending the watch closes the channel and forgets the listener.
  cancel();
  auto end = watch->ReceiveFor(5s);
  EXPECT_FALSE(end.item);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(fanout->Listeners(), 0u);
  ASSERT_FALSE(fanout->HandleConfigChange());
}

TEST_F(HostConfigTest, AFullChannelDropsAndLogs) {
  ASSERT_FALSE(server.RegisterOption(bg, IntOption("level", 1)));
  const std::string full = "plugins/" + plugin + "/level";
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = server.WatchValue(ctx, {full});
  ASSERT_TRUE(watch);
  for (int i = 0; i < 11; ++i) ASSERT_FALSE(fanout->HandleConfigChange());
  EXPECT_EQ(watch->Len(), 10u);
  ASSERT_EQ(lines.Get().size(), 1u);
  EXPECT_EQ(lines.Get()[0],
            "failed to send configuration value for " + full + " to plugin " + plugin);
  cancel();
}

TEST_F(HostConfigTest, TwoPluginsGetTheirOwnCopies) {
  ASSERT_FALSE(server.RegisterOption(bg, IntOption("level", 4)));
  const std::string full = "plugins/" + plugin + "/level";
  HostConfigServer other(fanout, UniquePlugin());
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto a = server.WatchValue(ctx, {full});
  auto b = other.WatchValue(ctx, {full});
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(fanout->HandleConfigChange());
  for (auto* w : {&*a, &*b}) {
    auto got = w->TryReceive();
    ASSERT_TRUE(got.item);
    EXPECT_EQ(got.item->value().int_(), 4);
  }
  cancel();
}

TEST_F(HostConfigTest, SensitiveOptionsAreNotGivenToPlugins) {
  const std::string key = "test/" + plugin + "/apiKeys";
  ASSERT_FALSE(hostcfg::Register(std::make_shared<hostcfg::Option>(hostcfg::Option{
      .Name = "Keys",
      .Key = key,
      .Description = "Secret keys.",
      .Sensitive = true,
      .OptType = hostcfg::OptTypeStringArray,
      .DefaultValue = Value(std::vector<std::string>{"secret"}),
  })));

  auto direct = GetConfigValueProto(key);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(errors::Is(direct.error(), ErrSensitiveOption()));
  EXPECT_EQ(direct.error().Message(),
            "option \"" + key + "\" is sensitive and not readable by plugins");

  // Through the wire as the plugin sees it.
  testing::InProcessServer wire(
      {NewGRPCServer(std::make_shared<HostConfigServer>(fanout, plugin), plugin)});
  auto client = NewGRPCClient(wire.Connect());
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = client->WatchValue(ctx, {key});
  ASSERT_FALSE(watch);  // the plugin learns why
  EXPECT_EQ(watch.error().Message(),
            "option \"" + key + "\" is sensitive and not readable by plugins");
  EXPECT_EQ(fanout->Listeners(), 0u);
  cancel();

  auto refused = server.WatchValue(bg, {key});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrSensitiveOption()));
  EXPECT_EQ(fanout->Listeners(), 0u);
}

TEST_F(HostConfigTest, WatchAndReadAcrossTheWire) {
  auto impl = std::make_shared<HostConfigServer>(fanout, plugin);
  testing::InProcessServer wire({NewGRPCServer(impl, plugin)});
  auto client = NewGRPCClient(wire.Connect());
  ASSERT_FALSE(client->RegisterOption(bg, IntOption("level", 2)));
  auto value = client->GetValue(bg, "level");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(value->int_(), 2);

  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = client->WatchValue(ctx, {"plugins/" + plugin + "/level"});
  ASSERT_TRUE(watch);
  // The subscription is made when the server handles the stream.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fanout->Listeners() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fanout->Listeners(), 1u);
  ASSERT_FALSE(fanout->HandleConfigChange());
  auto got = watch->ReceiveFor(5s);
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->value().int_(), 2);

  // The plugin ends its stream: the host forgets the listener.
  cancel();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (fanout->Listeners() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fanout->Listeners(), 0u);
}

TEST_F(HostConfigTest, TheHookFollowsConfigChangeEvents) {
  namespace modules = foundation::modules;
  modules::Framework* fw = modules::Framework::New();
  modules::Module* cfg = fw->Register("config", nullptr, nullptr, nullptr);
  cfg->RegisterEvent("config change", true);
  modules::Module* plugin_module = fw->Register("plugin", nullptr, nullptr, nullptr);
  ASSERT_FALSE(fw->Start());

  auto hooked = std::make_shared<EventFanout>(plugin_module);
  HostConfigServer host(hooked, plugin);
  ASSERT_FALSE(host.RegisterOption(bg, IntOption("level", 6)));
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto watch = host.WatchValue(ctx, {"plugins/" + plugin + "/level"});
  ASSERT_TRUE(watch);
  // A second watch does not register the hook again: one value each.
  auto again = host.WatchValue(ctx, {"plugins/" + plugin + "/level"});
  ASSERT_TRUE(again);

  cfg->TriggerEvent("config change", std::any());
  for (auto* w : {&*watch, &*again}) {
    auto got = w->ReceiveFor(10s);
    ASSERT_TRUE(got.item);
    EXPECT_EQ(got.item->value().int_(), 6);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watch->Len(), 0u);
  EXPECT_EQ(again->Len(), 0u);
  cancel();
  ASSERT_FALSE(fw->Shutdown());
}

}  // namespace
}  // namespace firewall::plugin::shared::config
