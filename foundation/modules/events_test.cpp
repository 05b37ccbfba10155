/*
 * Tests events end to end on a host with a real framework: hooks and the subscription function
 * write lines into shared recorders, and the tests wait for those lines or for log output. Waiting
 * is needed because hooks run on their own threads, in no fixed order. Gates, which are signals a
 * start or stop function blocks on, hold a module in a transitional state while an event fires.
 * Short sleeps give a hook that should not run the time to show itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Host;
using testing::Lines;

// Makes a hook that records "who:data", so payload "v1" for "a" gives "a:v1". The payload must be
// a std::string, or the any_cast throws and the hook fails.
EventHookFn RecordHook(std::shared_ptr<Lines> rec, std::string who) {
  return [rec, who](const Context&, const std::any& data) {
    rec->Add(who + ":" + std::any_cast<std::string>(data));
    return errors::Error();
  };
}

TEST(Events, HooksRunAsWorkersOfTheHookingModule) {
  Host h;
  auto rec = std::make_shared<Lines>();
  Module* config = h.fw->Register("config", nullptr, nullptr, nullptr);
  Module* user = h.fw->Register("user", nullptr, nullptr, nullptr, {"config"});
  config->RegisterEvent("config change", true);
  config->RegisterEvent("config change", false);  // again: no change
  ASSERT_FALSE(user->RegisterEventHook("config", "config change", "reload", RecordHook(rec, "a")));
  ASSERT_FALSE(user->RegisterEventHook("config", "config change", "broken",
                                       [](const Context&, const std::any&) -> errors::Error {
                                         // A throwing hook must end up as a logged panic and must
                                         // not keep the other two hooks from running.
                                         throw std::runtime_error("nil map");
                                       }));
  ASSERT_FALSE(config->RegisterEventHook("config", "config change", "self", RecordHook(rec, "b")));
  auto subs = std::make_shared<Lines>();
  EXPECT_TRUE(h.fw->SetEventSubscriptionFunc(
      [subs](const std::string& m, const std::string& e, bool internal, const std::any& d) {
        subs->Add(m + "/" + e + (internal ? " internal " : " exposed ") +
                  std::any_cast<std::string>(d));
      }));
  // The second call is refused even with a null function, and the first function stays in place,
  // as the subscription line below shows.
  EXPECT_FALSE(h.fw->SetEventSubscriptionFunc(nullptr));

  ASSERT_FALSE(h.fw->Start());
  config->TriggerEvent("config change", std::string("v1"));
  // Two lines from three hooks, since the broken one records nothing. Their order is open, so each
  // is looked up by itself.
  ASSERT_TRUE(rec->WaitCount(2));
  EXPECT_TRUE(rec->Has("a:v1"));
  EXPECT_TRUE(rec->Has("b:v1"));
  // "exposed" also proves that the second RegisterEvent call did not turn the event internal.
  EXPECT_TRUE(subs->WaitFor("config/config change exposed v1"));
  EXPECT_TRUE(h.logs->WaitFor(
      "WARN user: failed to execute event hook config/config change -> user/broken: panic: nil "
      "map"));

  // TriggerEvent returns nothing and looks up the name on another thread, so the log is the only
  // place where the mistake shows.
  config->TriggerEvent("missing", std::string("x"));
  EXPECT_TRUE(h.logs->WaitFor("WARN config: tried to trigger non-existent event \"missing\""));
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Events, RegisterEventHookErrors) {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  h.fw->Register("other", nullptr, nullptr, nullptr);
  auto fn = [](const Context&, const std::any&) { return errors::Error(); };
  // The module is looked up before the event, so a missing module is named even though "x" exists
  // nowhere.
  EXPECT_EQ(m->RegisterEventHook("ghost", "x", "d", fn).Message(),
            "module \"ghost\" does not exist");
  EXPECT_EQ(m->RegisterEventHook("other", "x", "d", fn).Message(),
            "event \"other/x\" does not exist");
}

TEST(Events, HookOfOfflineModuleRunsOnceItIsOnline) {
  Host h;
  // With management on, Start brings up only enabled modules and what they need, which keeps "off"
  // offline.
  h.fw->EnableModuleManagement(nullptr);
  auto rec = std::make_shared<Lines>();
  Module* src = h.fw->Register("src", nullptr, nullptr, nullptr);
  Module* late = h.fw->Register("late", nullptr, nullptr, nullptr);
  Module* off = h.fw->Register("off", nullptr, nullptr, nullptr);
  src->RegisterEvent("tick", true);
  ASSERT_FALSE(late->RegisterEventHook("src", "tick", "wait", RecordHook(rec, "late")));
  ASSERT_FALSE(off->RegisterEventHook("src", "tick", "never", RecordHook(rec, "off")));
  src->Enable();
  late->Enable();
  ASSERT_FALSE(h.fw->Start());
  ASSERT_TRUE(late->Online());
  ASSERT_EQ(off->Status(), StatusOffline);

  // A hook whose module is still starting waits until it is online.
  Host h2;
  auto rec2 = std::make_shared<Lines>();
  auto gate = std::make_shared<Signal>();
  Module* trig = h2.fw->Register("trig", nullptr, nullptr, nullptr);
  Module* slow = h2.fw->Register(
      "slow", nullptr,
      [gate] {
        // Holds "slow" in its starting state until the test closes the gate.
        gate->Wait();
        return errors::Error();
      },
      nullptr);
  trig->RegisterEvent("tick", true);
  ASSERT_FALSE(slow->RegisterEventHook("trig", "tick", "wait", RecordHook(rec2, "slow")));
  // Start does not return while "slow" is blocked, so it needs a thread of its own.
  std::thread starter([&] { EXPECT_FALSE(h2.fw->Start()); });
  ASSERT_TRUE(Eventually([&] { return trig->Online() && slow->Status() == StatusStarting; }));
  trig->TriggerEvent("tick", std::string("early"));
  std::this_thread::sleep_for(20ms);
  // The event has fired, yet its hook must still be waiting for "slow" to finish starting.
  EXPECT_TRUE(rec2->All().empty());
  gate->Close();
  starter.join();
  EXPECT_TRUE(rec2->WaitFor("slow:early"));
  EXPECT_FALSE(h2.fw->Shutdown());

  // The disabled module's hook is skipped; the wanted one runs.
  src->TriggerEvent("tick", std::string("t1"));
  EXPECT_TRUE(rec->WaitFor("late:t1"));
  EXPECT_FALSE(rec->Has("off:"));
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Events, TriggerOnStoppingModuleDoesNothing) {
  Host h;
  auto rec = std::make_shared<Lines>();
  auto subs = std::make_shared<Lines>();
  auto gate = std::make_shared<Signal>();
  // Blocks the stop function, so that the module is still stopping when the event fires.
  Module* m = h.fw->Register("m", nullptr, nullptr, [gate] {
    gate->Wait();
    return errors::Error();
  });
  m->RegisterEvent("ev", false);
  ASSERT_FALSE(m->RegisterEventHook("m", "ev", "self", RecordHook(rec, "hook")));
  h.fw->SetEventSubscriptionFunc(
      [subs](const std::string&, const std::string& e, bool, const std::any&) { subs->Add(e); });
  ASSERT_FALSE(h.fw->Start());
  std::thread stopper([&] { EXPECT_FALSE(h.fw->Shutdown()); });
  ASSERT_TRUE(Eventually([&] { return m->IsStopping(); }));
  // Must fire before the gate closes: the state under test is stopping, not yet offline.
  m->TriggerEvent("ev", std::string("x"));
  std::this_thread::sleep_for(20ms);
  gate->Close();
  stopper.join();
  // Checked after the shutdown has finished. TriggerEvent returns before it starts a thread, so
  // neither the hook nor the subscriber may have seen the event.
  EXPECT_TRUE(rec->All().empty());
  EXPECT_TRUE(subs->All().empty());
}

TEST(Events, InjectEvent) {
  Host h;
  auto rec = std::make_shared<Lines>();
  auto subs = std::make_shared<Lines>();
  // Needed so that "unwanted", which is never enabled, counts as not started both before and after
  // Start.
  h.fw->EnableModuleManagement(nullptr);
  Module* inj = h.fw->Register("inj", nullptr, nullptr, nullptr);
  Module* target = h.fw->Register("target", nullptr, nullptr, nullptr);
  Module* unwanted = h.fw->Register("unwanted", nullptr, nullptr, nullptr);
  target->RegisterEvent("changed", false);
  ASSERT_FALSE(target->RegisterEventHook("target", "changed", "mirror", RecordHook(rec, "t")));
  inj->Enable();
  target->Enable();

  struct Case {
    Module* from;
    const char* module;
    const char* event;
    const char* want;
  };
  // Before the framework started.
  for (const Case& c : {
           // The injecting module's own state is checked first: "unwanted" gets its own message
           // although the module system is not running either.
           Case{unwanted, "target", "changed", "module not yet started"},
           Case{inj, "target", "changed", "module system not yet started"},
       }) {
    EXPECT_EQ(c.from->InjectEvent("src", c.module, c.event, std::string("d")).Message(), c.want);
  }
  h.fw->SetEventSubscriptionFunc(
      [subs](const std::string& m, const std::string& e, bool internal, const std::any&) {
        subs->Add(m + "/" + e + (internal ? " internal" : " exposed"));
      });
  ASSERT_FALSE(h.fw->Start());
  for (const Case& c : {
           Case{unwanted, "target", "changed", "module not yet started"},
           Case{inj, "ghost", "changed", "module \"ghost\" does not exist"},
           Case{inj, "target", "nope", "module \"target\" has no event named \"nope\""},
           Case{inj, "target", "changed", ""},
       }) {
    errors::Error err = c.from->InjectEvent("src", c.module, c.event, std::string("d"));
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  EXPECT_TRUE(rec->WaitFor("t:d"));
  // Reported under the target's name although "inj" fired it, and as internal because it was
  // registered with expose set to false.
  EXPECT_TRUE(subs->WaitFor("target/changed internal"));
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Events, HookFailureNamesTheInjectingModuleAndSourceEvent) {
  Host h;
  Module* inj = h.fw->Register("inj", nullptr, nullptr, nullptr);
  Module* target = h.fw->Register("target", nullptr, nullptr, nullptr);
  target->RegisterEvent("changed", true);
  ASSERT_FALSE(target->RegisterEventHook(
      "target", "changed", "mirror",
      [](const Context&, const std::any&) { return errors::New("denied"); }));
  ASSERT_FALSE(h.fw->Start());
  // The payload is an empty any, which is fine here because the hook never reads it.
  ASSERT_FALSE(inj->InjectEvent("src", "target", "changed", {}));
  // The left side names the injector and its source event, not "target/changed". The line itself
  // is logged by the hooking module.
  EXPECT_TRUE(h.logs->WaitFor(
      "WARN target: failed to execute event hook inj/src -> target/mirror: denied"));
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Events, HookOfModuleOfflineWhenTheEventFiresRunsAfterItsStart) {
  Host h;
  auto rec = std::make_shared<Lines>();
  auto gate = std::make_shared<Signal>();
  Module* src = nullptr;
  Module* late = nullptr;
  // src fires in its start; late waits offline behind the slow start of mid.
  src = h.fw->Register(
      "src", nullptr,
      [&src] {
        src->TriggerEvent("tick", std::string("early"));
        return errors::Error();
      },
      nullptr);
  Module* mid = h.fw->Register("mid", nullptr,
                               [gate] {
                                 gate->Wait();
                                 return errors::Error();
                               },
                               nullptr, {"src"});
  // The chain src, mid, late keeps "late" offline, not merely starting, for as long as the gate
  // holds "mid".
  late = h.fw->Register("late", nullptr, nullptr, nullptr, {"mid"});
  src->RegisterEvent("tick", true);
  ASSERT_FALSE(
      late->RegisterEventHook("src", "tick", "wait", [&](const Context&, const std::any& d) {
        // Records the module's state at the moment the hook runs, so a hook that ran too early
        // would leave "not online:early".
        rec->Add(std::string(late->Online() ? "online:" : "not online:") +
                 std::any_cast<std::string>(d));
        return errors::Error();
      }));
  std::thread starter([&] { EXPECT_FALSE(h.fw->Start()); });
  // Once "mid" is starting, the start function of "src" is done, so the event has already been
  // fired.
  ASSERT_TRUE(Eventually([&] { return mid->Status() == StatusStarting; }));
  EXPECT_FALSE(rec->WaitFor("early", 50ms));
  EXPECT_EQ(late->Status(), StatusOffline);
  gate->Close();
  starter.join();
  EXPECT_TRUE(rec->WaitFor("online:early"));
  // The waiting hook must run exactly once, not again when the module comes online.
  EXPECT_EQ(rec->All().size(), 1u);
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Events, WaitingHookEndsWithAStopOrADisable) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  auto rec = std::make_shared<Lines>();
  Module* src = h.fw->Register("src", nullptr, nullptr, nullptr);
  // Its start always fails, so modules that depend on it can never come online.
  Module* broken = h.fw->Register(
      "broken", nullptr, [] { return errors::New("no disk"); }, nullptr);
  // Wanted, but offline for good: what they depend on never comes online.
  Module* a = h.fw->Register("a", nullptr, nullptr, nullptr, {"broken"});
  Module* b = h.fw->Register("b", nullptr, nullptr, nullptr, {"broken"});
  src->RegisterEvent("tick", true);
  ASSERT_FALSE(a->RegisterEventHook("src", "tick", "a", RecordHook(rec, "a")));
  ASSERT_FALSE(b->RegisterEventHook("src", "tick", "b", RecordHook(rec, "b")));
  src->Enable();
  ASSERT_FALSE(h.fw->Start());
  // Enabled only after Start, which would otherwise try "broken" and return its error; here the
  // management run below does so.
  a->Enable();
  b->Enable();
  EXPECT_TRUE(h.fw->ManageModules());
  // A failed start leaves the module in the starting state, so "a" and "b" stay offline but still
  // wanted, and their hooks are picked and wait.
  ASSERT_EQ(broken->Status(), StatusStarting);
  ASSERT_EQ(a->Status(), StatusOffline);
  src->TriggerEvent("tick", std::string("x"));
  std::this_thread::sleep_for(20ms);
  // Ends the wait of b's hook through the disable; the shutdown that follows ends the one for "a".
  b->Disable();
  EXPECT_FALSE(h.fw->Shutdown());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rec->All().empty());
  // Neither module may have had a worker started for its dropped hook.
  EXPECT_EQ(a->workerCount() + b->workerCount(), 0);
}

}  // namespace
}  // namespace foundation::modules
