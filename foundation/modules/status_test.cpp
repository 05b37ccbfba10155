#include <gtest/gtest.h>

#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using testing::Eventually;
using testing::Host;
using testing::Lines;
using namespace std::chrono_literals;

struct Recorder {
  std::shared_ptr<Lines> calls = std::make_shared<Lines>();
  FailureUpdateFn Fn() {
    return [calls = calls](uint8_t level, const std::string& id, const std::string& title,
                           const std::string& msg) {
      calls->Add(fmt::format("{}|{}|{}|{}", level, id, title, msg));
    };
  }
};

TEST(FailureStatus, SetAndResolveTable) {
  // Each step acts on one module; `calls` are the failure-update calls it adds.
  struct Step {
    char op;  // h(int), w(arning), e(rror), r(esolve)
    const char* id;
    const char* msg;
    Module::Failure want;
    std::vector<std::string> calls;
  };
  std::vector<Step> steps = {
      {'w', "m:x", "first", {FailureWarning, "m:x", "first"}, {"2|m:x|T|first"}},
      {'e', "m:y", "second", {FailureError, "m:y", "second"}, {"0|m:x||", "3|m:y|T|second"}},
      // Same identifier: stored failure kept, new values still passed on.
      {'h', "m:y", "third", {FailureError, "m:y", "second"}, {"1|m:y|T|third"}},
      // Other identifier: nothing happens.
      {'r', "m:other", "", {FailureError, "m:y", "second"}, {}},
      {'r', "m:y", "", {FailureNone, "", ""}, {"0|m:y||"}},
      // Empty identifier always clears and notifies.
      {'r', "", "", {FailureNone, "", ""}, {"0|||"}},
  };
  Host h;
  Recorder rec;
  EXPECT_TRUE(h.fw->SetFailureUpdateNotifyFunc(rec.Fn()));
  EXPECT_FALSE(h.fw->SetFailureUpdateNotifyFunc(nullptr));
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  size_t total = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.op) {
      case 'h':
        m->Hint(s.id, "T", s.msg);
        break;
      case 'w':
        m->Warning(s.id, "T", s.msg);
        break;
      case 'e':
        m->Error(s.id, "T", s.msg);
        break;
      case 'r':
        m->Resolve(s.id);
        break;
    }
    Module::Failure f = m->FailureStatus();
    EXPECT_EQ(f.level, s.want.level) << i;
    EXPECT_EQ(f.id, s.want.id) << i;
    EXPECT_EQ(f.message, s.want.message) << i;
    total += s.calls.size();
    // Resolve reports asynchronously; wait for its call before the next step.
    ASSERT_TRUE(rec.calls->WaitCount(total)) << i;
    auto all = rec.calls->All();
    ASSERT_EQ(all.size(), total) << i;
    EXPECT_EQ(std::vector<std::string>(all.end() - s.calls.size(), all.end()), s.calls) << i;
  }
  EXPECT_TRUE(Eventually([m] { return m->workerCount() == 0; }));
}

// A resolve is delivered on a worker; a failure set again right after it
// must still be the last thing the function hears.
TEST(FailureStatus, ResolveThenSetAgainAtOnceKeepsTheOrder) {
  Host h;
  Recorder rec;
  h.fw->SetFailureUpdateNotifyFunc(rec.Fn());
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  constexpr int kRounds = 500;
  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    m->Warning("m:x", "T", "a");
    m->Resolve("m:x");
    m->Warning("m:x", "T", "a");
    m->Resolve("m:x");
    want.insert(want.end(), {"2|m:x|T|a", "0|m:x||", "2|m:x|T|a", "0|m:x||"});
  }
  ASSERT_TRUE(rec.calls->WaitCount(want.size()));
  EXPECT_TRUE(Eventually([m] { return m->workerCount() == 0; }));
  EXPECT_EQ(rec.calls->All(), want);
}

// A change made while an earlier update is still being delivered does not
// wait for it (its caller may hold what the earlier one waits for); its own
// updates follow in order.
TEST(FailureStatus, ChangeWhileDeliveringDoesNotWait) {
  Host h;
  auto calls = std::make_shared<Lines>();
  Signal entered, release;
  h.fw->SetFailureUpdateNotifyFunc([=](uint8_t level, const std::string& id, const std::string&,
                                       const std::string&) {
    calls->Add(fmt::format("{}|{}", level, id));
    if (id == "m:slow" && level != FailureNone) {
      entered.Close();
      (void)release.WaitFor(30s);
    }
  });
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  std::thread slow([m] { m->Warning("m:slow", "T", "M"); });
  ASSERT_TRUE(entered.WaitFor(30s));
  auto returned = std::make_shared<Signal>();
  std::thread other([m, returned] {
    m->Error("m:next", "T", "M");
    returned->Close();
  });
  EXPECT_TRUE(returned->WaitFor(10s)) << "the second change waited for the first's delivery";
  EXPECT_EQ(m->FailureStatus().id, "m:next");
  EXPECT_EQ(calls->All(), std::vector<std::string>{"2|m:slow"});
  release.Close();
  slow.join();
  other.join();
  ASSERT_TRUE(calls->WaitCount(3));
  EXPECT_TRUE(Eventually([m] { return m->workerCount() == 0; }));
  EXPECT_EQ(calls->All(), (std::vector<std::string>{"2|m:slow", "0|m:slow", "3|m:next"}));
}

// A resolve whose worker cannot be started keeps its update; the next
// change delivers it first.
TEST(FailureStatus, UpdateLeftWithoutAThreadGoesWithTheNextChange) {
  Host h;
  Recorder rec;
  h.fw->SetFailureUpdateNotifyFunc(rec.Fn());
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  m->Warning("m:a", "T", "a");
  concurrency::SetFailThreadCreationForTesting(true);
  m->Resolve("m:a");
  concurrency::SetFailThreadCreationForTesting(false);
  EXPECT_TRUE(h.logs->Has("worker failure status updater failed"));
  EXPECT_EQ(m->workerCount(), 0);
  EXPECT_EQ(rec.calls->All(), std::vector<std::string>{"2|m:a|T|a"});
  m->Warning("m:b", "T", "b");
  ASSERT_TRUE(rec.calls->WaitCount(3));
  EXPECT_TRUE(Eventually([m] { return m->workerCount() == 0; }));
  EXPECT_EQ(rec.calls->All(), (std::vector<std::string>{"2|m:a|T|a", "0|m:a||", "2|m:b|T|b"}));
}

TEST(FailureStatus, NoFunctionNoCalls) {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  m->Error("m:z", "Title", "msg");
  EXPECT_EQ(m->FailureStatus().level, FailureError);
  m->Resolve("");
  EXPECT_EQ(m->FailureStatus().level, FailureNone);
  EXPECT_EQ(m->workerCount(), 0);
}

TEST(FailureStatus, StartFailureIsMirrored) {
  Host h;
  Recorder rec;
  h.fw->SetFailureUpdateNotifyFunc(rec.Fn());
  h.fw->Register(
      "db", nullptr, [] { return errors::New("locked"); }, nullptr);
  EXPECT_TRUE(h.fw->Start());
  EXPECT_TRUE(rec.calls->WaitFor(
      "3|db:start-failed|Starting module db failed|Failed to start module: locked"));
  (void)h.fw->Shutdown();
}

}  // namespace
}  // namespace foundation::modules
