#include <gtest/gtest.h>

#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using testing::Eventually;
using testing::Host;
using testing::Lines;

CtrlFn Record(std::shared_ptr<Lines> rec, std::string what) {
  return [rec, what] {
    rec->Add(what);
    return errors::Error();
  };
}

TEST(Management, OffByDefault) {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  EXPECT_FALSE(h.fw->ManageModules());
  EXPECT_TRUE(h.logs->All().empty());
  EXPECT_TRUE(m->OnlineSoon());
  EXPECT_TRUE(m->Enable());
  EXPECT_FALSE(m->Enable());
  EXPECT_TRUE(m->Disable());
  EXPECT_FALSE(m->Disable());
  EXPECT_TRUE(m->SetEnabled(true));
  EXPECT_FALSE(m->SetEnabled(true));
  EXPECT_TRUE(m->Enabled());
}

TEST(Management, ChainIsMarkedAndStoppedInOrder) {
  Host h;
  auto changes = std::make_shared<Lines>();
  h.fw->EnableModuleManagement([changes](Module* m) { changes->Add(m->Name()); });
  h.fw->EnableModuleManagement([](Module*) { FAIL() << "second change function used"; });
  auto rec = std::make_shared<Lines>();
  // a needs b, b needs c; d is needed by both a and e.
  Module* a =
      h.fw->Register("a", nullptr, Record(rec, "start a"), Record(rec, "stop a"), {"b", "d"});
  Module* b = h.fw->Register("b", nullptr, Record(rec, "start b"), Record(rec, "stop b"), {"c"});
  Module* c = h.fw->Register("c", nullptr, Record(rec, "start c"), Record(rec, "stop c"));
  Module* d = h.fw->Register("d", nullptr, Record(rec, "start d"), Record(rec, "stop d"));
  Module* e = h.fw->Register("e", nullptr, Record(rec, "start e"), Record(rec, "stop e"), {"d"});
  EXPECT_FALSE(a->OnlineSoon());
  ASSERT_FALSE(h.fw->Start());
  EXPECT_TRUE(rec->All().empty());

  a->Enable();
  e->Enable();
  ASSERT_FALSE(h.fw->ManageModules());
  EXPECT_TRUE(h.logs->Has("INFO modules: managing changes"));
  EXPECT_TRUE(h.logs->Has("INFO modules: finished managing"));
  for (Module* m : {b, c, d}) EXPECT_TRUE(m->EnabledAsDependency()) << m->Name();
  EXPECT_FALSE(a->EnabledAsDependency());
  for (Module* m : {a, b, c, d, e}) EXPECT_TRUE(m->Online()) << m->Name();
  EXPECT_TRUE(changes->WaitFor("a"));

  a->Disable();
  size_t before = rec->All().size();
  ASSERT_FALSE(h.fw->ManageModules());
  auto all = rec->All();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"stop a", "stop b", "stop c"}));
  EXPECT_TRUE(d->Online());  // still needed by e
  EXPECT_TRUE(e->Online());
  EXPECT_FALSE(b->OnlineSoon());

  // Started again on demand, with a new context.
  Context old = a->Ctx();
  a->Enable();
  ASSERT_FALSE(h.fw->ManageModules());
  EXPECT_TRUE(a->Online());
  EXPECT_FALSE(a->Ctx() == old);
  EXPECT_TRUE(old.Done().IsClosed());

  // A shutdown stops every module whatever its flags say.
  EXPECT_FALSE(h.fw->Shutdown());
  for (Module* m : {a, b, c, d, e}) EXPECT_EQ(m->Status(), StatusOffline) << m->Name();
  // Nothing starts again after the shutdown.
  EXPECT_FALSE(h.fw->ManageModules());
  EXPECT_EQ(a->Status(), StatusOffline);
}

TEST(Management, MutualDependenciesEndMarkingAndFailToStart) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  Module* x = h.fw->Register("x", nullptr, nullptr, nullptr, {"y"});
  Module* y = h.fw->Register("y", nullptr, nullptr, nullptr, {"x"});
  // Preparation would refuse the loop, so resolve and prepare without it.
  Module* z = h.fw->Register("z", nullptr, nullptr, nullptr);
  (void)z;
  EXPECT_EQ(h.fw->Start().Message(), "modules: dependency loop detected, cannot continue");
  x->Enable();
  EXPECT_FALSE(h.fw->ManageModules());  // x and y were never prepared: nothing to do
  EXPECT_TRUE(y->EnabledAsDependency());
  EXPECT_TRUE(x->EnabledAsDependency());
}

TEST(Management, FirstStartBringsUpWhatEnabledModulesNeed) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  Module* a = h.fw->Register("a", nullptr, nullptr, nullptr, {"b"});
  Module* b = h.fw->Register("b", nullptr, nullptr, nullptr, {"c"});
  Module* c = h.fw->Register("c", nullptr, nullptr, nullptr);
  Module* d = h.fw->Register("d", nullptr, nullptr, nullptr);
  a->Enable();
  ASSERT_FALSE(h.fw->Start());
  for (Module* m : {a, b, c}) EXPECT_TRUE(m->Online()) << m->Name();
  EXPECT_FALSE(d->Online());
  EXPECT_TRUE(c->EnabledAsDependency());
}

// A flag changed while a start or stop of all modules runs takes effect at
// the next management run; the running one keeps the marks it began with
// and so never waits for a module that nothing will start or stop.
TEST(Management, ModuleEnabledDuringTheFirstStartWaitsForTheNextRun) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  Module* x = h.fw->Register("x", nullptr, nullptr, nullptr, {"d"});
  Module* d = h.fw->Register("d", nullptr, nullptr, nullptr);
  // The start of a switches x on, as the subsystem groups do from their
  // configuration, before the start of all modules has a's report and
  // looks at every module again.
  Module* a = h.fw->Register(
      "a", nullptr,
      [x] {
        x->Enable();
        return errors::Error();
      },
      nullptr);
  a->Enable();
  errors::Error err = h.fw->Start();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(a->Online());
  EXPECT_FALSE(x->Online());
  EXPECT_FALSE(d->Online());

  ASSERT_FALSE(h.fw->ManageModules());
  EXPECT_TRUE(x->Online());
  EXPECT_TRUE(d->Online());
  EXPECT_TRUE(d->EnabledAsDependency());
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Management, ModuleEnabledWhileOthersStopWaitsForTheNextRun) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  // q needs r, r needs d: q stops first, r next, d last.
  Module* d = h.fw->Register("d", nullptr, nullptr, nullptr);
  Module* r = h.fw->Register("r", nullptr, nullptr, nullptr, {"d"});
  Module* q = h.fw->Register("q", nullptr, nullptr,
                             [r] {
                               r->Enable();
                               return errors::Error();
                             },
                             {"r"});
  q->Enable();
  ASSERT_FALSE(h.fw->Start());
  for (Module* m : {q, r, d}) ASSERT_TRUE(m->Online()) << m->Name();

  // The stop of q switches r on before r's readiness is looked at again.
  q->Disable();
  errors::Error err = h.fw->ManageModules();
  ASSERT_FALSE(err) << err.Message();
  for (Module* m : {q, r, d}) EXPECT_EQ(m->Status(), StatusOffline) << m->Name();

  ASSERT_FALSE(h.fw->ManageModules());
  EXPECT_EQ(q->Status(), StatusOffline);
  EXPECT_TRUE(r->Online());
  EXPECT_TRUE(d->Online());
  EXPECT_FALSE(h.fw->Shutdown());
}

TEST(Management, NoChangeFunctionWhileOff) {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  ASSERT_FALSE(h.fw->Start());
  m->Warning("m:w", "T", "msg");
  EXPECT_EQ(m->workerCount(), 0);
  EXPECT_FALSE(h.fw->Shutdown());
}

}  // namespace
}  // namespace foundation::modules
