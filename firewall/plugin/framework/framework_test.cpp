/*
 * Tests the plugin framework within one process, calling Configure, Shutdown and ServeConfig
 * directly where a host would do so remotely. Plugins are built locally, except in the check of
 * Default(). SetExit swaps the end of the process for a callback that closes a signal, so that
 * Shutdown can run its whole course without ending the test program. The waits on that signal show
 * both that an exit happens and that it does not.
 */
#include "firewall/plugin/framework/framework.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "firewall/plugin/shared/testing/host_services.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::framework {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using namespace std::chrono_literals;

// Only the identity of this decider matters here: the test compares pointers and never asks for a
// decision.
class NullDecider final : public shared::decider::Decider {
 public:
  shared::decider::Decision DecideOnConnection(const cc::Context&, const pb::Connection&) override {
    return {};
  }
};

class NullReporter final : public shared::reporter::Reporter {
 public:
  Error ReportConnection(const cc::Context&, const pb::Connection&) override { return {}; }
};

// Names come in the iteration order of the set; the expectations list them alphabetically, so they
// rely on that order.
std::vector<std::string> Kinds(const process::ServeConfig& config) {
  std::vector<std::string> names;
  for (const auto& [name, kind] : config.plugins) names.push_back(name);
  return names;
}

TEST(FrameworkTest, RegistersEachKindOnce) {
  Plugin p;
  // With nothing registered the set still holds "base", which ServeConfig adds itself.
  EXPECT_EQ(Kinds(p.ServeConfig()), std::vector<std::string>{"base"});

  auto first = std::make_shared<NullDecider>();
  EXPECT_FALSE(p.RegisterDecider(first));
  Error again = p.RegisterDecider(std::make_shared<NullDecider>());
  EXPECT_EQ(again.Message(), "decider: plugin type already registered");
  // The wrapped error has a longer text than the sentinel, but errors::Is still finds the sentinel
  // inside it.
  EXPECT_TRUE(errors::Is(again, ErrPluginTypeRegistered()));
  EXPECT_FALSE(p.RegisterReporter(std::make_shared<NullReporter>()));
  EXPECT_EQ(p.RegisterReporter(std::make_shared<NullReporter>()).Message(),
            "reporter: plugin type already registered");

  auto config = p.ServeConfig();
  EXPECT_EQ(Kinds(config), (std::vector<std::string>{"base", "decider", "reporter"}));
  auto decider = std::dynamic_pointer_cast<shared::decider::Plugin>(config.plugins["decider"]);
  ASSERT_TRUE(decider);
  // Still the first decider, so the refused registration replaced nothing.
  EXPECT_EQ(decider->Impl, first);
  auto base = std::dynamic_pointer_cast<shared::base::Plugin>(config.plugins["base"]);
  ASSERT_TRUE(base);
  // The served base kind points at p itself; p lives on the stack, so the pointer must not own it.
  EXPECT_EQ(base->Impl.get(), &p);
  EXPECT_EQ(config.handshake.cookie_key, "GATEWRIGHT_PLUGIN");
}

TEST(FrameworkTest, ConfigureStoresAndRunsInitHooksUntilOneFails) {
  Plugin p;
  EXPECT_EQ(p.BaseDirectory(), "");
  EXPECT_EQ(p.PluginName(), "");
  EXPECT_EQ(p.GetBackchannelId(), 0u);
  EXPECT_EQ(p.Config(), nullptr);

  std::vector<int> ran;
  Error broke = errors::New("hook two broke");
  cc::Context seen;
  p.OnInit([&](const cc::Context& ctx) {
    ran.push_back(1);
    seen = ctx;
    return Error{};
  });
  // This hook fails, which must keep the third from running.
  p.OnInit([&](const cc::Context&) {
    ran.push_back(2);
    return broke;
  });
  p.OnInit([&](const cc::Context&) {
    ran.push_back(3);
    return Error{};
  });
  auto req = std::make_shared<pb::ConfigureRequest>();
  req->set_base_directory("/data");
  req->set_plugin_name("tp");
  req->set_backchannel_id(7);
  auto config = std::make_shared<shared::testing::FakeConfigService>();
  auto notes = std::make_shared<shared::testing::FakeNotificationService>();
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  EXPECT_EQ(p.Configure(ctx, req, config, notes), broke);
  cancel();
  // Hook 3 is missing because Configure returns at the error of hook 2.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen, ctx);  // the host call's context, not the base context
  // Stored although a hook failed.
  EXPECT_EQ(p.BaseDirectory(), "/data");
  EXPECT_EQ(p.PluginName(), "tp");
  EXPECT_EQ(p.GetBackchannelId(), 7u);
  EXPECT_EQ(p.Config(), config);
  EXPECT_EQ(p.Notification(), notes);
}

// Mode is described under the name "mode" and Level without one. The JSON below spells them "MODE"
// and "level", so decoding has to match names regardless of case.
struct Settings {
  std::string Mode;
  int64_t Level = 0;
  static auto Describe() {
    return foundation::structs::Struct<Settings>(
        "main.Settings", foundation::structs::Field("Mode", &Settings::Mode, "mode"),
        foundation::structs::Field("Level", &Settings::Level));
  }
};

TEST(FrameworkTest, ParsesStaticConfig) {
  Plugin p;
  Settings s;
  EXPECT_EQ(p.ParseStaticConfig(s), ErrNoStaticConfig());
  // A request whose static configuration was never set reads as an empty string, so the result is
  // the same as with no request at all.
  auto req = std::make_shared<pb::ConfigureRequest>();
  // Null clients will do, as Configure only stores them and no hook is registered to use them.
  ASSERT_FALSE(p.Configure(cc::Context::Background(), req, nullptr, nullptr));
  EXPECT_EQ(p.ParseStaticConfig(s), ErrNoStaticConfig());

  req = std::make_shared<pb::ConfigureRequest>();
  // The key "other" has no matching field and must be ignored rather than fail the decoding.
  req->set_static_config(R"({"MODE":"fast","level":3,"other":1})");
  ASSERT_FALSE(p.Configure(cc::Context::Background(), req, nullptr, nullptr));
  EXPECT_FALSE(p.ParseStaticConfig(s));
  EXPECT_EQ(s.Mode, "fast");
  EXPECT_EQ(s.Level, 3);

  req = std::make_shared<pb::ConfigureRequest>();
  // Not empty, so it gets past the sentinel check and fails in the decoder with a different error.
  req->set_static_config("{nope");
  ASSERT_FALSE(p.Configure(cc::Context::Background(), req, nullptr, nullptr));
  Error err = p.ParseStaticConfig(s);
  EXPECT_TRUE(err);
  EXPECT_NE(err, ErrNoStaticConfig());
}

TEST(FrameworkTest, ShutdownRunsHooksCancelsAndExitsLater) {
  Plugin p;
  // Called for its side effect: it creates the base context that the next line copies and Shutdown
  // later cancels.
  p.ServeConfig();
  cc::Context base = p.Context();
  cc::Signal exited;
  std::atomic<int> code{-1};
  std::atomic<int64_t> elapsed_ms{0};
  const auto start = std::chrono::steady_clock::now();
  p.SetExit(50ms, [&](int c) {
    elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    code = c;
    // Closed last, so that code and elapsed_ms are already set when the waiting test wakes up.
    exited.Close();
  });

  int calls = 0;
  Error broke = errors::New("not yet");
  p.OnShutdown([&](const cc::Context&) {
    ++calls;
    // Fails on the first call only, so one plugin shows both the refused and the completed
    // shutdown.
    return calls == 1 ? broke : Error{};
  });
  // A failing hook: nothing else happens.
  EXPECT_EQ(p.Shutdown(cc::Context::Background()), broke);
  EXPECT_FALSE(base.Err());
  // Waits three times the 50 ms delay, long enough for a wrongly scheduled exit to show up.
  EXPECT_FALSE(exited.WaitFor(150ms));

  EXPECT_FALSE(p.Shutdown(cc::Context::Background()));
  EXPECT_TRUE(base.Err());  // cancelled before the answer
  // Shutdown must have returned without sitting out the delay itself.
  EXPECT_FALSE(exited.IsClosed());
  // The five seconds are only an upper limit for slow machines; normally the signal closes after
  // about 50 ms.
  ASSERT_TRUE(exited.WaitFor(5s));
  EXPECT_EQ(code, 0);
  EXPECT_GE(elapsed_ms, 50);
}

// Without a thread for the delayed exit the host hears so (and kills the
// plugin); the process goes on.
TEST(FrameworkTest, ShutdownWithoutAThreadFails) {
  Plugin p;
  cc::Signal exited;
  p.SetExit(1ms, [&](int) { exited.Close(); });
  cc::SetFailThreadCreationForTesting(true);
  Error err = p.Shutdown(cc::Context::Background());
  // Switched back right after the one call, before the checks, so that later tests can start
  // threads again.
  cc::SetFailThreadCreationForTesting(false);
  EXPECT_TRUE(err.Message().starts_with("cannot exit: failed to start thread")) << err.Message();
  // Far longer than the 1 ms delay, so an exit thread that had started after all would be noticed.
  EXPECT_FALSE(exited.WaitFor(50ms));
}

TEST(FrameworkTest, DefaultIsOneEmptyPlugin) {
  EXPECT_EQ(&Default(), &Default());
  // Holds as long as no test in this program configures the shared plugin.
  EXPECT_EQ(Default().PluginName(), "");
}

}  // namespace
}  // namespace firewall::plugin::framework
