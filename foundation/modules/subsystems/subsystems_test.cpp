/*
 * Tests the subsystem manager against a real framework, runtime registry and injected database.
 * The fixture builds these for each test with a debounce that does not wait; a test then registers
 * modules and groups, starts framework and manager, and checks module states, records read through
 * the database, or updates on a subscription. An Error is true when something failed, so
 * ASSERT_FALSE on a call means that it succeeded, while a Result is true on success. The last test
 * uses the process-wide manager instead of the fixture.
 */
#include "foundation/modules/subsystems/subsystems.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/concurrency/context.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::modules::subsystems {
namespace {

namespace db = foundation::database;
using namespace std::chrono_literals;

// Config options are registered for the whole process and outlive a test, so each use takes a
// fresh number: two calls with "enable" may give "subsystemstest/enable3" and
// "subsystemstest/enable4".
std::string uniqueKey(std::string_view base) {
  static std::atomic<int> n{0};
  return fmt::format("subsystemstest/{}{}", base, n.fetch_add(1));
}

// Expertise and release level differ from the zero a group starts with, so a test can see that
// they are copied into the record.
std::shared_ptr<config::Option> toggle(const std::string& key, bool def) {
  return std::make_shared<config::Option>(config::Option{
      .Name = "Toggle",
      .Key = key,
      .Description = "Switches a test group.",
      .OptType = config::OptTypeBool,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelBeta,
      .RequiresRestart = true,
      .DefaultValue = structs::Value(def),
  });
}

// A debounce wait the test opens by hand, counting the waits.
class Gate {
 public:
  // Counts the caller before it blocks, so WaitForWaiter can tell that an evaluation has reached
  // its debounce. Once the gate is open, later waits return at once but are still counted.
  void Wait() {
    std::unique_lock l(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after 30 seconds and returns false, so a missing evaluation fails the test instead of
  // hanging it.
  bool WaitForWaiter() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return waits_ > 0; });
  }
  int Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waits_ = 0;
};

class Subsystems : public ::testing::Test {
 protected:
  // The order matters: the database "runtime" has to be registered before the registry can be
  // injected into it, and its controller is available only after that. The manager comes last and
  // gets an empty debounce, so CheckConfig evaluates at once.
  void SetUp() override {
    char tmpl[] = "/tmp/subsystemstest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
    auto d = std::make_shared<db::Database>();
    d->Name = "runtime";
    d->StorageType = db::kStorageTypeInjected;
    ASSERT_TRUE(db::Register(d));
    reg_ = runtime::Registry::New();
    ASSERT_FALSE(reg_->InjectAsDatabase("runtime"));
    ctrl_ = *db::getController("runtime");

    auto m = Manager::New(reg_, *h_.fw);
    ASSERT_TRUE(m);
    mgr_ = *m;
    mgr_->setDebounce([] {});
  }
  void TearDown() override {
    (void)h_.fw->Shutdown();
    // Reset after the framework has stopped its modules and before the directory below the
    // database is removed.
    db::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  // Turns management on; changes reach the manager when mirror is set.
  void manage(bool mirror) {
    std::weak_ptr<Manager> w = mgr_;
    // The callback is set even without mirror, where it drops the changes; tests then call
    // handleModuleUpdate themselves and decide when a record changes. The weak pointer keeps the
    // framework from prolonging the manager's life.
    h_.fw->EnableModuleManagement([w, mirror](Module* m) {
      if (auto mgr = w.lock(); mgr && mirror) mgr->handleModuleUpdate(m);
    });
  }

  // Dependencies are given by name and may be registered later; the framework's Start resolves
  // them. That is why the tests start it before the manager, which walks the resolved modules.
  Module* mod(const std::string& name, std::vector<std::string> deps = {}, CtrlFn start = nullptr) {
    return h_.fw->Register(name, nullptr, std::move(start), nullptr, std::move(deps));
  }

  // Covers all groups through the key prefix. The caller cancels the subscription when done.
  std::shared_ptr<db::Subscription> subscribe() {
    auto q = std::make_shared<db::query::Query>(db::query::New("runtime:subsystems/"));
    q->MustBeValid();
    auto sub = std::make_shared<db::Subscription>(q, true, true);
    ctrl_->addSubscription(sub);
    return sub;
  }

  // Marshalling needs the record's lock. The first byte precedes the JSON text and is dropped; on
  // an error the message is returned, so that the comparison fails with a readable text.
  static std::string body(const runtime::RecordPtr& r) {
    r->Lock();
    auto b = r->Marshal(formats::dsd::JSON);
    r->Unlock();
    return b ? std::string(b->begin() + 1, b->end()) : b.error().Message();
  }

  static std::vector<std::string> moduleNames(const Subsystem& s) {
    std::vector<std::string> out;
    for (const auto& ms : s.Modules) out.push_back(ms.Name);
    return out;
  }

  // Reads through the database controller, which also exercises the provider registered by
  // Manager::New. The result is the live record, so its fields may change while a test looks at
  // them unless it is locked.
  SubsystemPtr group(const std::string& id) {
    auto got = ctrl_->Get("subsystems/" + id);
    EXPECT_TRUE(got) << id;
    return got ? std::dynamic_pointer_cast<Subsystem>(*got) : nullptr;
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
  // Declared before mgr_ and so destroyed after it, as the manager keeps a plain pointer to the
  // framework.
  testing::Host h_;
  runtime::RegistryPtr reg_;
  db::ControllerPtr ctrl_;
  ManagerPtr mgr_;
};

TEST_F(Subsystems, RegistrationErrors) {
  Module* a = mod("a");
  EXPECT_FALSE(mgr_->Register("plugins", "Plugins", "P", a, "config:plugins/", nullptr));
  EXPECT_EQ(mgr_->Register("plugins", "Other", "O", a, "", nullptr).Message(),
            "subsystem is already registered");

  // A toggle that does not register leaves no group behind.
  auto bad = toggle(uniqueKey("bad"), false);
  // The option's type is bool, so a text as default makes its registration fail after the group
  // object was built but before it is stored.
  bad->DefaultValue = structs::Value("not a bool");
  Error err = mgr_->Register("bad", "Bad", "B", a, "", bad);
  EXPECT_EQ(err.Message().rfind("failed to register subsystem option: ", 0), 0u) << err.Message();
  // The ID "bad" is still free, which shows that the failed attempt stored nothing.
  EXPECT_FALSE(mgr_->Register("bad", "Bad", "B", a, "", nullptr));

  ASSERT_FALSE(mgr_->Start());
  EXPECT_EQ(mgr_->Register("late", "Late", "L", a, "", nullptr), ErrManagerStarted());
  EXPECT_EQ(ErrManagerStarted().Message(), "subsystem manager already started");
}

// The graph has modules shared by several groups and a main module that is itself a dependency, to
// pin down which group lists what.
TEST_F(Subsystems, StartCollectsModulesDepthFirstAndAnnotates) {
  manage(false);
  Module* a = mod("a", {"b", "c"});
  mod("b", {"d"});
  mod("c");
  mod("d");
  Module* x = mod("x", {"c", "e", "a"});
  mod("e", {"d"});
  Module* y = mod("y", {"x"});
  ASSERT_FALSE(h_.fw->Start());  // resolves dependencies; nothing enabled, nothing runs

  std::string space = uniqueKey("space");
  auto spaceOpt = toggle(space, true);
  ASSERT_FALSE(config::Register(spaceOpt));
  auto t = toggle(uniqueKey("toggle"), true);
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "A", a, space, t));
  ASSERT_FALSE(mgr_->Register("xray", "Xray", "X", x, "config:nothing/", nullptr));
  ASSERT_FALSE(mgr_->Register("yank", "Yank", "Y", y, "", nullptr));
  ASSERT_FALSE(mgr_->Start());

  // From a the walk goes to b, then to d below it, and only then to c.
  EXPECT_EQ(moduleNames(*group("alpha")), (std::vector<std::string>{"a", "b", "d", "c"}));
  // Of x's dependencies, c already belongs to "alpha" and a is that group's main module, so e
  // alone is added; d below e is taken as well.
  EXPECT_EQ(moduleNames(*group("xray")), (std::vector<std::string>{"x", "e"}));
  // The only dependency of y is x, the main module of "xray", so the walk stops there and does not
  // reach e.
  EXPECT_EQ(moduleNames(*group("yank")), (std::vector<std::string>{"y"}));
  // The option's key equals the key space of "alpha", so Start marks it with that group's ID.
  auto ann = spaceOpt->GetAnnotation(config::SubsystemAnnotation);
  ASSERT_TRUE(ann);
  EXPECT_EQ(*ann, structs::Value("alpha"));

  // Compares the whole JSON text, which fixes field names and their order. Both levels are 1
  // because they come from the toggle option. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(
      body(group("alpha")),
      fmt::format(
          R"({{"ID":"alpha","Name":"Alpha","Description":"A","Modules":[)"
          R"({{"Name":"a","Enabled":false,"Status":2,"FailureStatus":0,"FailureID":"","FailureMsg":""}},)"
          R"({{"Name":"b","Enabled":false,"Status":2,"FailureStatus":0,"FailureID":"","FailureMsg":""}},)"
          R"({{"Name":"d","Enabled":false,"Status":2,"FailureStatus":0,"FailureID":"","FailureMsg":""}},)"
          R"({{"Name":"c","Enabled":false,"Status":2,"FailureStatus":0,"FailureID":"","FailureMsg":""}}],)"
          R"("FailureStatus":0,"ToggleOptionKey":"{}","ExpertiseLevel":1,"ReleaseLevel":1,)"
          R"("ConfigKeySpace":"{}"}})",
          t->Key, space));
}

// The groups are registered out of order to show that reads return them sorted by ID.
TEST_F(Subsystems, ReadsByKeyAndPrefix) {
  for (const char* id : {"zulu", "plugins", "alpha"}) {
    ASSERT_FALSE(mgr_->Register(id, id, "", mod(id), "", nullptr));
  }
  ASSERT_FALSE(mgr_->Start());
  auto q = db::query::New("runtime:subsystems/");
  auto it = ctrl_->Query(q, true, true);
  ASSERT_TRUE(it);
  std::vector<std::string> keys;
  while (auto r = (*it)->Next.Receive()) keys.push_back((*r.item)->Key());
  EXPECT_FALSE((*it)->Err());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"runtime:subsystems/alpha", "runtime:subsystems/plugins",
                                      "runtime:subsystems/zulu"}));
  // A full key is a prefix of itself, so it selects just its own group.
  auto one = mgr_->Get("subsystems/plugins");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->Key(), "runtime:subsystems/plugins");
  // A key without a group gives an empty list, not an error.
  EXPECT_TRUE(mgr_->Get("subsystems/nope")->empty());
}

// Manual management makes the states after each CheckConfig predictable: it runs ManageModules
// itself and returns after it.
TEST_F(Subsystems, TogglesSwitchMainModulesDebounced) {
  manage(false);
  std::atomic<int> starts{0};
  Module* a = mod("a", {"b"}, [&] {
    starts.fetch_add(1);
    return Error();
  });
  Module* b = mod("b");
  Module* always = mod("always");
  std::string key = uniqueKey("enable");
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", a, "", toggle(key, false)));
  ASSERT_FALSE(mgr_->Register("zeta", "Zeta", "", always, "", nullptr));
  a->Enable();  // switched off by the first evaluation
  Error startErr = h_.fw->Start();
  ASSERT_FALSE(startErr) << startErr.Message();
  EXPECT_TRUE(a->Online());

  // Before Start nothing is evaluated.
  auto gate = std::make_shared<Gate>();
  // This gate stays shut, so the call below would hang if it got as far as the debounce.
  mgr_->setDebounce([gate] { gate->Wait(); });
  EXPECT_FALSE(mgr_->CheckConfig(concurrency::Context::Background()));
  EXPECT_EQ(gate->Waits(), 0);

  ASSERT_FALSE(mgr_->Start());
  // Opened beforehand, because the next evaluation waits on this same thread.
  gate->Open();
  ASSERT_FALSE(mgr_->CheckConfig(concurrency::Context::Background()));
  // The toggle's default is false, so the evaluation turns a off, and b, which ran only for a,
  // goes with it.
  EXPECT_FALSE(a->Enabled());
  EXPECT_FALSE(a->OnlineSoon());
  EXPECT_FALSE(b->OnlineSoon());
  EXPECT_TRUE(always->Online());  // a group without toggle is always on

  // Three quick changes while one evaluation waits lead to that one
  // evaluation, which sees the last value.
  auto gate2 = std::make_shared<Gate>();
  mgr_->setDebounce([gate2] { gate2->Wait(); });
  Error first;
  std::thread waiting([&] { first = mgr_->CheckConfig(concurrency::Context::Background()); });
  // Makes sure the thread is the one evaluating. Otherwise the first call in the loop could take
  // that role and block on the gate, which is opened only after the loop.
  ASSERT_TRUE(gate2->WaitForWaiter());
  for (bool v : {true, false, true}) {
    ASSERT_FALSE(config::setDefaultConfigOption(key, structs::Value(v), false));
    // Returns at once, since an evaluation is already pending. The values go true, false, true,
    // and the waiting thread reads only the last.
    EXPECT_FALSE(mgr_->CheckConfig(concurrency::Context::Background()));
  }
  gate2->Open();
  waiting.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(gate2->Waits(), 1);
  EXPECT_TRUE(a->Enabled());
  EXPECT_TRUE(a->Online());
  EXPECT_TRUE(b->Online());
  // One start came from the framework's Start with a enabled by hand, the other from the
  // evaluation that switched it on again. A third would mean that an intermediate value was acted
  // on.
  EXPECT_EQ(starts.load(), 2);

  // Unchanged toggles run no module management.
  size_t managed = h_.logs->Count("modules: managing changes");
  // The second gate is still open, so this evaluation runs through and finds both switches as they
  // should be.
  EXPECT_FALSE(mgr_->CheckConfig(concurrency::Context::Background()));
  EXPECT_EQ(h_.logs->Count("modules: managing changes"), managed);
}

// Updates are passed on by hand, and the push happens within handleModuleUpdate, so TryReceive
// shows right after the call whether one was sent.
TEST_F(Subsystems, MirrorsModuleChanges) {
  manage(false);
  Module* a = mod("a", {"b"});
  Module* b = mod("b");
  Module* other = mod("other");
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", a, "", nullptr));
  ASSERT_FALSE(h_.fw->Start());

  // Before Start nothing is mirrored.
  auto sub = subscribe();
  mgr_->handleModuleUpdate(b);
  EXPECT_FALSE(sub->Feed.TryReceive().item);

  ASSERT_FALSE(mgr_->Start());
  b->Warning("b:odd", "Odd", "something is odd");
  mgr_->handleModuleUpdate(b);
  auto got = sub->Feed.TryReceive();
  ASSERT_TRUE(got.item);
  auto s = std::dynamic_pointer_cast<Subsystem>(*got.item);
  ASSERT_TRUE(s);
  s->Lock();
  EXPECT_EQ(s->FailureStatus, FailureWarning);
  // Entry 0 is the main module a, so b is entry 1.
  EXPECT_EQ(s->Modules[1].FailureID, "b:odd");
  EXPECT_EQ(s->Modules[1].FailureMsg, "something is odd");
  // Unlocked before the next update, which locks the same record and would otherwise block this
  // thread.
  s->Unlock();
  EXPECT_EQ(s->Key(), "runtime:subsystems/alpha");

  // The same failure with a new message only: nothing changes.
  b->Warning("b:odd", "Odd", "something else");
  mgr_->handleModuleUpdate(b);
  EXPECT_FALSE(sub->Feed.TryReceive().item);
  // Modules of no group are ignored.
  other->Error("other:bad", "Bad", "bad");
  mgr_->handleModuleUpdate(other);
  EXPECT_FALSE(sub->Feed.TryReceive().item);

  b->Resolve("b:odd");
  mgr_->handleModuleUpdate(b);
  got = sub->Feed.TryReceive();
  ASSERT_TRUE(got.item);
  // s is still the group's live record, so it shows the new state without another cast of the
  // received item.
  s->Lock();
  EXPECT_EQ(s->FailureStatus, FailureNone);
  s->Unlock();

  // A shutdown stops the mirror.
  ASSERT_FALSE(h_.fw->Shutdown());
  // The failure itself is new and would be mirrored if the framework were running, so the empty
  // feed below is due to the shutdown.
  b->Error("b:bad", "Bad", "bad");
  mgr_->handleModuleUpdate(b);
  EXPECT_FALSE(sub->Feed.TryReceive().item);
  (void)sub->Cancel();
}

// Here the framework's own notifications update the record, in contrast to the tests that call
// handleModuleUpdate.
TEST_F(Subsystems, ModuleChangesReachTheRecordThroughManagement) {
  manage(true);
  Module* a = mod("a", {"b"});
  mod("b");
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", a, "", nullptr));
  ASSERT_FALSE(h_.fw->Start());
  ASSERT_FALSE(mgr_->Start());
  auto sub = subscribe();
  // The group has no toggle and so counts as on: this call enables a, and management brings up b
  // along with it.
  ASSERT_FALSE(mgr_->CheckConfig(concurrency::Context::Background()));
  ASSERT_TRUE(a->Online());
  // The notifications run on workers; wait for the record to show both online.
  ASSERT_TRUE(testing::Eventually([&] {
    auto s = group("alpha");
    // Held for the whole comparison, as a worker may be updating the same record.
    std::lock_guard g(*s);
    return s->Modules.size() == 2 && s->Modules[0].Status == StatusOnline &&
           s->Modules[1].Status == StatusOnline && s->Modules[0].Enabled && s->Modules[1].Enabled;
  }));
  EXPECT_TRUE(sub->Feed.ReceiveFor(30s).item);
  (void)sub->Cancel();
}

TEST_F(Subsystems, ModuleHooksConfigChangesAndReportsFailures) {
  manage(false);
  Module* config = mod("config");
  // The module hooks this event while it is prepared, so the event has to exist before the
  // framework starts.
  config->RegisterEvent("config change", true);
  mod("database");
  mod("runtime");
  mod("base");
  // Atomic, because the start function reads it on a thread of the framework while the test
  // changes it.
  std::atomic<bool> failStart{true};
  Module* a =
      mod("a", {}, [&] { return failStart.load() ? errors::New("cannot start a") : Error(); });
  std::string key = uniqueKey("enable");
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", a, "", toggle(key, false)));
  bool printGraph = false;
  Module* self = detail::registerModule(*h_.fw, mgr_, &printGraph);
  ASSERT_TRUE(self);
  self->Enable();
  config->Enable();
  ASSERT_FALSE(h_.fw->Start());
  EXPECT_TRUE(self->Online());
  // The initial evaluation ran on its worker and changed nothing.
  ASSERT_TRUE(testing::Eventually([&] { return self->workerCount() == 0; }));
  EXPECT_EQ(mgr_->Register("late", "Late", "", a, "", nullptr), ErrManagerStarted());

  // Changing the value alone does nothing here; the event triggered next stands for the config
  // module's notice and leads to the evaluation.
  ASSERT_FALSE(config::setDefaultConfigOption(key, structs::Value(true), false));
  config->TriggerEvent("config change", std::any());
  ASSERT_TRUE(testing::Eventually([&] { return self->FailureStatus().id == kFailureID; }));
  auto f = self->FailureStatus();
  EXPECT_EQ(f.level, FailureError);
  EXPECT_NE(f.message.find("The subsystem framework failed to start or stop one or more "
                           "modules.\nError: "),
            std::string::npos)
      << f.message;
  EXPECT_NE(f.message.find("cannot start a"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("\nCheck logs for more information or try to restart."),
            std::string::npos);

  failStart = false;
  // With the toggle off, a no longer has to run, so the evaluation succeeds and the hook resolves
  // the failure.
  ASSERT_FALSE(config::setDefaultConfigOption(key, structs::Value(false), false));
  config->TriggerEvent("config change", std::any());
  ASSERT_TRUE(testing::Eventually([&] { return self->FailureStatus().level == FailureNone; }));
}

// In the first part a appears under x without b and c, because it is a main module and already
// enabled by then. In the second part "Beta" lists only y, as a belongs to "Alpha".
TEST_F(Subsystems, PrintGraph) {
  manage(false);
  Module* a = mod("a", {"b", "c"});
  mod("b", {"d"});
  mod("c");
  mod("d");
  Module* x = mod("x", {"a", "y"});
  mod("y");
  Module* own = mod("subsystems");
  own->Enable();
  ASSERT_FALSE(h_.fw->Start());
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", a, "", nullptr));
  ASSERT_FALSE(mgr_->Register("beta", "Beta", "", x, "", nullptr));
  mgr_->setModule(own);

  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  mgr_->PrintGraph(out);
  // Closing the stream brings buf and len up to date; the buffer then belongs to the test, which
  // copies and frees it.
  std::fclose(out);
  std::string text(buf, len);
  ::free(buf);
  EXPECT_EQ(text,
            "subsystems dependency graph:\n"
            "├── a\n"
            "│   ├── b\n"
            "│   │   ├── d\n"
            "│   ├── c\n"
            "├── x\n"
            "│   ├── a\n"
            "│   ├── y\n"
            "\n"
            "subsystem module groups:\n"
            "├── Alpha\n"
            "│   ├── b\n"
            "│   ├── d\n"
            "│   ├── c\n"
            "├── Beta\n"
            "│   ├── y\n");
  // PrintGraph leaves its marks on the modules: its own is switched off and the main modules are
  // switched on.
  EXPECT_FALSE(own->Enabled());
  EXPECT_TRUE(a->Enabled());
  EXPECT_TRUE(x->Enabled());
}

// The module is not enabled here, yet its prepare function is expected to run and end the
// framework's Start with the clean exit error.
TEST_F(Subsystems, PrintGraphFlagEndsPreparation) {
  manage(false);
  for (const char* name : {"config", "database", "runtime", "base"}) mod(name);
  ASSERT_FALSE(mgr_->Register("alpha", "Alpha", "", mod("a"), "", nullptr));
  bool printGraph = true;
  Module* self = detail::registerModule(*h_.fw, mgr_, &printGraph);
  ASSERT_TRUE(self);
  EXPECT_EQ(h_.fw->Start(), ErrCleanExit());
}

// Works on process-wide objects, which keep their state after the test. The second InitComponent
// call must have no effect; a repeated setup would register module, flag and provider twice.
TEST(SubsystemsInit, TurnsManagementOnAndRegistersTheModule) {
  InitComponent();
  InitComponent();
  EXPECT_TRUE(Default().ModuleManagementEnabled());
  Module* m = Default().GetModule("subsystems");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Enabled());
  EXPECT_NE(DefaultManager(), nullptr);
  const flags::Flag* f = flags::CommandLine().Lookup("print-subsystem-graph");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->usage, "print the subsystem module dependency graph");
  EXPECT_EQ(f->defValue, "false");
  EXPECT_EQ(runtime::DefaultRegistry().GetRegistrationKeys(),
            (std::vector<std::string>{"subsystems/"}));
  EXPECT_FALSE(Register("plugins", "Plugins", "", Default().GetModule("runtime"), "", nullptr));
  // The same ID again is refused by the default manager, which shows that the free function
  // reaches the one made by InitComponent.
  EXPECT_EQ(Register("plugins", "Plugins", "", Default().GetModule("runtime"), "", nullptr),
            ErrDuplicateSubsystem());
}

}  // namespace
}  // namespace foundation::modules::subsystems
