#include "foundation/notifications/database.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/option.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace foundation::notifications {
namespace {

namespace db = foundation::database;
namespace record = db::record;

std::atomic<int64_t> dbNow{1'700'000'000};
int64_t DBNow() { return dbNow.load(); }

class NotificationsDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notifytest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db::ResetForTesting();
    root_ = utils::NewDirStructure(dir_, 0755);
    ASSERT_FALSE(db::Initialize(root_.get()));
    ASSERT_FALSE(registerAsDatabase());
    auto c = db::getController("notifications");
    ASSERT_TRUE(c) << c.error().Message();
    ctrl_ = *c;
    detail::resetForTesting();
    dbNow = 1'700'000'000;
    record::SetNowForTesting(&DBNow);
  }
  void TearDown() override {
    record::SetNowForTesting(nullptr);
    detail::setController(nullptr);
    detail::resetForTesting();
    db::ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  Error put(std::string_view key, std::string body) {
    auto rec = record::NewWrapper(fmt::format("notifications:{}", key),
                                  std::make_shared<record::Meta>(), formats::dsd::JSON,
                                  std::move(body));
    rec->Lock();
    Error err = ctrl_->Put(rec);
    rec->Unlock();
    return err;
  }

  std::string dir_;
  std::unique_ptr<utils::DirStructure> root_;
  std::shared_ptr<db::Controller> ctrl_;
};

TEST_F(NotificationsDatabase, AnswerReachesFunctionAndWaiter) {
  auto n = NotifyInfo("ask", "Question", "Yes or no?",
                      {Action{"yes", "Yes", "", {}}, Action{"no", "No", "", {}}});
  auto got = ctrl_->Get("all/ask");
  ASSERT_TRUE(got) << got.error().Message();
  // Readers get a copy, never the live notification.
  EXPECT_NE(got->get(), n.get());
  EXPECT_EQ((*got)->Key(), "notifications:all/ask");
  EXPECT_EQ(std::dynamic_pointer_cast<Notification>(*got)->Title, "Question");

  concurrency::Signal called;
  n->SetActionFunction([&](const concurrency::Context&, Notification& x) -> Error {
    EXPECT_EQ(x.SelectedActionID, "yes");
    called.Close();
    return {};
  });
  // The answer is written on a thread of its own and offered to the
  // receiver waiting here, however late that thread runs.
  auto ch = n->Response();
  Error err;
  std::thread writer([&] { err = put("all/ask", R"({"EventID":"ask","SelectedActionID":"yes"})"); });
  const std::string received = ch.ReceiveFor(std::chrono::seconds(60)).item.value_or("none");
  writer.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(received, "yes");
  EXPECT_TRUE(called.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(n->State, "executed");

  Error again = put("all/ask", R"({"EventID":"ask","SelectedActionID":"no"})");
  EXPECT_EQ(again.Message(), "action already executed");
  EXPECT_EQ(n->SelectedActionID, "yes");
}

TEST_F(NotificationsDatabase, ExternalExecutionAndRespondedState) {
  auto n = NotifyInfo("ext", "T", "M");
  bool ran = false;
  n->SetActionFunction([&](const concurrency::Context&, Notification&) -> Error {
    ran = true;
    return {};
  });
  ASSERT_FALSE(put("all/ext", R"({"EventID":"ext","State":"executed","SelectedActionID":"a"})"));
  EXPECT_EQ(n->State, "executed");
  EXPECT_EQ(n->SelectedActionID, "a");
  EXPECT_FALSE(ran);

  auto m = NotifyInfo("resp", "T", "M");
  ASSERT_FALSE(put("all/resp", R"({"SelectedActionID":"x"})"));
  EXPECT_EQ(m->State, "responded");
  ASSERT_FALSE(put("all/resp", R"({"SelectedActionID":"y"})"));  // no error, no change
  EXPECT_EQ(m->SelectedActionID, "x");
}

TEST_F(NotificationsDatabase, PutCreatesGetAndErrors) {
  detail::setUseSystemNotifications([] { return false; });
  Error err = put("all/new", R"({"EventID":"new","Title":"T","ShowOnSystem":true})");
  ASSERT_FALSE(err) << err.Message();
  auto [n, ok] = getNotification("new");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(n->ShowOnSystem);
  EXPECT_EQ(n->State, "active");
  detail::setUseSystemNotifications(nullptr);

  EXPECT_TRUE(errors::Is(put("other/x", R"({"Title":"T"})"), ErrInvalidPath()));
  EXPECT_TRUE(errors::Is(put("all/x", R"({"Title":5})"), ErrInvalidData()));
  EXPECT_FALSE(ctrl_->Get("other/new"));
  EXPECT_FALSE(ctrl_->Get("all/missing"));

  StorageInterface s;
  EXPECT_FALSE(s.Delete("all/new"));
  EXPECT_FALSE(getNotification("new").second);
  EXPECT_TRUE(errors::Is(s.Delete("all/new"), db::storage::ErrNotFound()));
}

// Runs fn on a thread of its own; a deadlock fails the test instead of
// hanging it (the stuck thread is left behind).
template <class F>
std::future<void> startDetached(F fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return done;
}
template <class F>
bool finishesInTime(F fn) {
  return startDetached(std::move(fn)).wait_for(std::chrono::seconds(10)) ==
         std::future_status::ready;
}

TEST_F(NotificationsDatabase, WritesThroughTheInterface) {
  auto iface = db::NewInterface();
  auto sub = iface->Subscribe(std::make_shared<db::query::Query>(db::query::New("notifications:all/")));
  ASSERT_TRUE(sub);

  // Deleting through the interface.
  auto gone = NotifyInfo("gone", "T", "M");
  auto expired = gone->Expired();
  ASSERT_TRUE(finishesInTime([&] { EXPECT_FALSE(iface->Delete("notifications:all/gone")); }));
  EXPECT_TRUE(expired.IsClosed());
  EXPECT_FALSE(getNotification("gone").second);
  EXPECT_FALSE(iface->Get("notifications:all/gone"));

  // Answering: the record read through the interface, changed and written back.
  auto ask = NotifyInfo("ask", "Q", "M", {Action{"yes", "Yes", "", {}}});
  // The answer is offered to the receiver waiting here, however late the
  // writing thread runs.
  auto answers = ask->Response();
  auto written = startDetached([&] {
    auto r = iface->Get("notifications:all/ask");
    ASSERT_TRUE(r) << r.error().Message();
    auto n = std::dynamic_pointer_cast<Notification>(*r);
    ASSERT_TRUE(n);
    n->Lock();
    n->SelectedActionID = "yes";
    n->Unlock();
    EXPECT_FALSE(iface->Put(n));
  });
  EXPECT_EQ(answers.ReceiveFor(std::chrono::seconds(60)).item, std::optional<std::string>("yes"));
  ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ask->Lock();
  EXPECT_EQ(ask->State, "executed");
  ask->Unlock();

  // A new notification written as a typed record is registered as a copy.
  auto fresh = std::make_shared<Notification>();
  fresh->EventID = "fresh";
  fresh->Title = "T";
  ASSERT_FALSE(fresh->SetKey("notifications:all/fresh"));
  ASSERT_TRUE(finishesInTime([&] { EXPECT_FALSE(iface->Put(fresh)); }));
  auto [reg, ok] = getNotification("fresh");
  ASSERT_TRUE(ok);
  EXPECT_NE(reg.get(), fresh.get());
  EXPECT_EQ(reg->State, "active");
  // A record read back can be deleted by writing it with a deletion mark.
  ASSERT_TRUE(finishesInTime([&] {
    auto r = iface->Get("notifications:all/fresh");
    ASSERT_TRUE(r);
    (*r)->Lock();
    (*r)->GetMeta()->Delete();
    (*r)->Unlock();
    EXPECT_FALSE(iface->Put(*r));
  }));
  EXPECT_FALSE(getNotification("fresh").second);

  // The live notification itself is refused instead of locking up.
  auto live = NotifyInfo("live", "T", "M");
  ASSERT_TRUE(finishesInTime([&] { EXPECT_TRUE(iface->Put(live)); }));

  // Subscribers got copies: none of them is a live notification.
  int seen = 0;
  while (auto got = (*sub)->Feed.TryReceive()) {
    if (!got.ok()) break;
    ++seen;
    auto n = std::dynamic_pointer_cast<Notification>(*got.item);
    ASSERT_TRUE(n);
    auto [cur, found] = getNotification(n->EventID);
    if (found) {
      EXPECT_NE(cur.get(), n.get());
    }
  }
  EXPECT_GT(seen, 0);
  EXPECT_FALSE((*sub)->Cancel());
}

TEST_F(NotificationsDatabase, QueryByPrefix) {
  NotifyInfo("q1", "T", "M");
  NotifyInfo("q2", "T", "M");
  NotifyInfo("q3", "T", "M")->Delete();
  auto keys = [&](std::string_view prefix) {
    auto q = db::query::New(prefix);
    auto it = ctrl_->Query(q, true, true);
    EXPECT_TRUE(it);
    std::vector<std::string> out;
    while (auto r = (*it)->Next.Receive()) out.push_back((*r.item)->DatabaseKey());
    EXPECT_FALSE((*it)->Err());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys("notifications:all/"), (std::vector<std::string>{"all/q1", "all/q2"}));
  EXPECT_TRUE(keys("notifications:other/").empty());
}

TEST_F(NotificationsDatabase, QueryWithoutAThreadFails) {
  auto q = db::query::New("notifications:all/");
  concurrency::SetFailThreadCreationForTesting(true);
  auto it = ctrl_->Query(q, true, true);
  concurrency::SetFailThreadCreationForTesting(false);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().Message(),
            "cannot start query: failed to start thread: Resource temporarily unavailable");
}

TEST_F(NotificationsDatabase, CleanerDeletesAfterExpiry) {
  auto n = NotifyInfo("exp", "T", "M");
  n->Expires = dbNow;
  auto expired = n->Expired();
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Context::Background());
  std::thread cleaner([c = ctx] { (void)detail::cleaner(c, std::chrono::milliseconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(getNotification("exp").second) << "expiring this second: still there";
  dbNow += 1;
  EXPECT_TRUE(expired.WaitFor(std::chrono::seconds(5)));
  // The expiry signal fires before the cleaner's delete lands.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (getNotification("exp").second && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(getNotification("exp").second);
  cancel();
  cleaner.join();
}

TEST_F(NotificationsDatabase, ModuleFailureMirror) {
  struct Case {
    uint8_t status;
    Type type;
    size_t actions;
    bool show;
  };
  for (Case c : {Case{modules::FailureHint, Type::Info, 0, false},
                 Case{modules::FailureWarning, Type::Warning, 1, true},
                 Case{modules::FailureError, Type::Error, 1, true}}) {
    SCOPED_TRACE(int(c.status));
    detail::mirrorModuleStatus(c.status, "mod:fail", "Title", "Msg");
    auto [n, ok] = getNotification("mod:fail");
    ASSERT_TRUE(ok);
    EXPECT_EQ(n->Type, c.type);
    EXPECT_EQ(n->ShowOnSystem, c.show);
    ASSERT_EQ(n->AvailableActions.size(), c.actions);
    if (c.actions) {
      EXPECT_EQ(n->AvailableActions[0]->Text, "Get Help");
      EXPECT_EQ(n->AvailableActions[0]->Type, "open-url");
    }
    detail::mirrorModuleStatus(modules::FailureNone, "mod:fail", "", "");
    EXPECT_FALSE(getNotification("mod:fail").second);
  }
  detail::mirrorModuleStatus(modules::FailureError, "", "T", "M");
  EXPECT_TRUE(getNotsCopy().empty());
}

TEST_F(NotificationsDatabase, AttachToModuleSetsAndResolvesFailure) {
  modules::Framework* fw = modules::Framework::New();
  fw->SetFailureUpdateNotifyFunc(&detail::mirrorModuleStatus);
  modules::Module* m = fw->Register("attached", nullptr, nullptr, nullptr);
  ASSERT_NE(m, nullptr);

  auto n = NotifyWarn("att", "T", "M");
  n->AttachToModule(m);
  EXPECT_EQ(m->FailureStatus().level, modules::FailureWarning);
  EXPECT_EQ(getNotsCopy().size(), 1u) << "no second notification from the mirror";
  n->Delete();
  EXPECT_EQ(m->FailureStatus().level, modules::FailureNone);

  auto p = std::make_shared<Notification>();
  p->EventID = "prompt";
  p->Title = "T";
  p->Message = "M";
  p->Type = Type::Prompt;
  Notify(p);
  p->AttachToModule(m);
  EXPECT_EQ(m->FailureStatus().level, modules::FailureError);
  EXPECT_TRUE(m->FailureStatus().message.ends_with(" [incompatible notification type]"));
  // The answer is offered to the receiver waiting here, however late the
  // answering thread runs.
  auto ch = p->Response();
  std::thread t([&] { p->selectAndExecuteAction("x"); });
  EXPECT_EQ(ch.ReceiveFor(std::chrono::seconds(60)).item, std::optional<std::string>("x"));
  t.join();
  EXPECT_EQ(m->FailureStatus().level, modules::FailureNone);
  // The resolution reaches the mirror on a thread of its own.
  EXPECT_TRUE(utils::testing::eventually([] { return !getNotification("prompt").second; }))
      << "handled: the mirror deleted it";
}

// The failure mirror, counting its calls: a module's failure updates are
// delivered, some on workers of their own, and a test waits for the count
// it caused before it reads what the mirror did.
class CountedMirror {
 public:
  explicit CountedMirror(modules::Framework* fw) {
    fw->SetFailureUpdateNotifyFunc(
        [s = state_](uint8_t status, const std::string& id, const std::string& title,
                     const std::string& msg) {
          detail::mirrorModuleStatus(status, id, title, msg);
          {
            std::lock_guard l(s->mu);
            ++s->calls;
          }
          s->cv.notify_all();
        });
  }
  // Waits until the mirror returned from `n` calls in all.
  bool WaitCalls(uint64_t n) {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, std::chrono::seconds(20), [&] { return state_->calls >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t calls = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Registered and not deleted: what a query of the user interface lists.
bool shown(const std::string& id) {
  auto [n, ok] = getNotification(id);
  if (!ok) return false;
  n->Lock();
  bool deleted = n->GetMeta() && n->GetMeta()->IsDeleted();
  n->Unlock();
  return !deleted;
}

std::vector<std::string> registeredButDeleted() {
  std::vector<std::string> out;
  for (const auto& n : getNotsCopy()) {
    n->Lock();
    if ((n->GetMeta() && n->GetMeta()->IsDeleted()) || n->isDeleted()) out.push_back(n->EventID);
    n->Unlock();
  }
  return out;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

// Two threads that each run their step of a round at the same moment.
class RacePair {
 public:
  RacePair(std::function<void(int)> a, std::function<void(int)> b)
      : a_(std::thread([this, a] { loop(a); })), b_(std::thread([this, b] { loop(b); })) {}
  ~RacePair() {
    stop_ = true;
    go_.arrive_and_wait();
    a_.join();
    b_.join();
  }
  // Runs both steps of round i and returns when both are done.
  void Round(int i) {
    round_ = i;
    go_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  void loop(const std::function<void(int)>& step) {
    for (;;) {
      go_.arrive_and_wait();
      if (stop_) return;
      step(round_);
      done_.arrive_and_wait();
    }
  }
  std::barrier<> go_{3}, done_{3};
  std::atomic<bool> stop_{false};
  std::atomic<int> round_{0};
  std::thread a_, b_;
};

// Spins for i % 64 microseconds, so that the two sides of a race meet at
// shifting points over the rounds.
void stagger(int i) {
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 64);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The user answers the notification of a module warning while the module
// resolves it; the warning set again right after must be shown every time.
// The resolve reaches the mirror on a worker, which meets the answer written
// right after it at a point that shifts over the rounds. Each round has an
// ID of its own: setting it resolves the last round's failure in the same
// thread, so a round starts only one worker.
TEST_F(NotificationsDatabase, WarningAnsweredWhileResolvedIsShownWhenSetAgain) {
  modules::Framework* fw = modules::Framework::New();
  CountedMirror mirror(fw);
  modules::Module* m = fw->Register("mod", nullptr, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  auto iface = db::NewInterface();
  auto id = [](int i) { return fmt::format("mod:warn-{}", i); };
  // What the user interface writes back: the action carried out by itself
  // (the "Get Help" page), or a plain answer.
  auto answer = [&](int i) {
    return i % 2 ? fmt::format(R"({{"EventID":"{}","State":"executed"}})", id(i))
                 : fmt::format(R"({{"EventID":"{}","SelectedActionID":"help"}})", id(i));
  };
  const int rounds = 20'000 / kScale;
  int missed = 0;
  uint64_t calls = 0;
  for (int i = 0; i < rounds; ++i) {
    // Resolves the last round's failure, then sets this one's.
    m->Warning(id(i), "Title", "Message");
    calls += i == 0 ? 1 : 2;
    ASSERT_TRUE(mirror.WaitCalls(calls));
    ASSERT_TRUE(shown(id(i))) << "round " << i;
    ASSERT_FALSE(shown(id(i - 1))) << "round " << i;
    auto rec = record::NewWrapper("notifications:all/" + id(i), std::make_shared<record::Meta>(),
                                  formats::dsd::JSON, answer(i));
    m->Resolve(id(i));
    stagger(i);
    (void)iface->Put(rec);  // refused once the notification is executed
    m->Warning(id(i), "Title", "Message");
    calls += 2;
    ASSERT_TRUE(mirror.WaitCalls(calls));
    if (!shown(id(i))) ++missed;
    ASSERT_EQ(m->FailureStatus().level, modules::FailureWarning);
  }
  EXPECT_EQ(missed, 0) << "of " << rounds << " rounds";
  m->Resolve("");
  ASSERT_TRUE(mirror.WaitCalls(calls + 1));
  EXPECT_TRUE(getNotsCopy().empty());
}

// An answer and a delete of the same notification through the database at
// the same moment: the deleted notification never comes back into the
// registry. A late answer may create it anew (then it is not deleted).
TEST_F(NotificationsDatabase, AnswerAndDeleteRacesLeaveNoDeletedNotificationRegistered) {
  auto iface = db::NewInterface();
  RacePair race(
      [&](int i) {
        stagger(i);
        auto rec = record::NewWrapper("notifications:all/race", std::make_shared<record::Meta>(),
                                      formats::dsd::JSON,
                                      R"({"EventID":"race","SelectedActionID":"yes"})");
        (void)iface->Put(rec);
      },
      [&](int) { (void)iface->Delete("notifications:all/race"); });
  const int rounds = 5'000 / kScale;
  std::vector<int> bad;
  for (int i = 0; i < rounds; ++i) {
    auto n = NotifyInfo("race", "Question", "Yes?", {Action{"yes", "Yes", "", {}}});
    // A handed-over answer takes longer between its unlock and its save.
    n->SetActionFunction([](const concurrency::Context&, Notification&) { return Error(); });
    race.Round(i);
    if (!registeredButDeleted().empty()) bad.push_back(i);
    if (auto [left, ok] = getNotification("race"); ok) left->Delete();
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << rounds << " rounds, first " << bad.front();
}

// The poster posts its question again (the progress after the answer)
// while the answer is still being handed over: the answer's save leaves the
// new notification registered, and the answered one keeps its state out of
// the registry. Deleting the replaced one tells the subscribers nothing: the
// new one stays shown.
TEST_F(NotificationsDatabase, ReplacedNotificationStaysOutAndIsNotDeletedForSubscribers) {
  auto iface = db::NewInterface();
  auto sub =
      iface->Subscribe(std::make_shared<db::query::Query>(db::query::New("notifications:all/")));
  ASSERT_TRUE(sub);
  auto q = NotifyInfo("ask", "Question", "Go on?", {Action{"yes", "Yes", "", {}}});
  auto answers = q->Response();
  // The answer is written on a thread of its own and received here; the
  // re-post follows within the answer's hand-over (it offers again for
  // 100 ms), before its save unless this thread is held up that long.
  Error answered;
  auto written = startDetached(
      [&] { answered = put("all/ask", R"({"EventID":"ask","SelectedActionID":"yes"})"); });
  ASSERT_TRUE(answers.ReceiveFor(std::chrono::seconds(60)).item);
  NotificationPtr progress = NotifyInfo("ask", "Progress", "Working on it");
  ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_FALSE(answered) << answered.Message();
  EXPECT_EQ(getNotification("ask").first, progress);
  q->Lock();
  EXPECT_EQ(q->State, "executed");
  q->Unlock();
  q->Update(dbNow + 100);  // not active: nothing
  dbNow += 20;
  progress->Update(dbNow + 100);
  EXPECT_EQ(getNotification("ask").first, progress);

  // The replaced one deleted: nothing for the subscribers; then the shown
  // one.
  q->Delete();
  EXPECT_EQ(getNotification("ask").first, progress);
  progress->Delete();
  std::vector<std::string> seen;
  for (;;) {
    auto got = (*sub)->Feed.ReceiveFor(std::chrono::seconds(10));
    ASSERT_TRUE(got.item) << "seen so far: " << seen.size();
    auto n = std::dynamic_pointer_cast<Notification>(*got.item);
    ASSERT_TRUE(n);
    const bool deleted = n->GetMeta()->IsDeleted();
    seen.push_back(n->Title + (deleted ? " deleted" : ""));
    if (deleted) break;
  }
  // The question, the progress, its new expiry, its deletion; the answered
  // question in between only where its save came before the progress. The
  // question's later save and its deletion pushed nothing.
  const std::vector<std::string> raced = {"Question", "Progress", "Progress", "Progress deleted"};
  const std::vector<std::string> late = {"Question", "Question", "Progress", "Progress",
                                         "Progress deleted"};
  EXPECT_TRUE(seen == raced || seen == late) << testing::PrintToString(seen);
  EXPECT_FALSE((*sub)->Cancel());
}

// A module resolves its failure and sets it again at once: the notification
// of the second warning stays.
TEST_F(NotificationsDatabase, ResolveThenWarningAgainAtOnceIsShown) {
  modules::Framework* fw = modules::Framework::New();
  CountedMirror mirror(fw);
  modules::Module* m = fw->Register("quick", nullptr, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  int missed = 0;
  uint64_t calls = 0;
  for (int i = 0; i < 200; ++i) {
    m->Warning("quick:w", "Title", "Message");
    m->Resolve("quick:w");
    m->Warning("quick:w", "Title", "Message");
    calls += 3;
    ASSERT_TRUE(mirror.WaitCalls(calls));
    if (!shown("quick:w")) ++missed;
    m->Resolve("quick:w");
    calls += 1;
    ASSERT_TRUE(mirror.WaitCalls(calls));
    ASSERT_FALSE(shown("quick:w")) << "round " << i;
  }
  EXPECT_EQ(missed, 0) << "of 200 rounds";
}

}  // namespace
}  // namespace foundation::notifications

namespace foundation::notifications {
namespace {

TEST_F(NotificationsDatabase, ConfigLoadingErrorsBecomeNotifications) {
  for (auto key : {"nt/alpha", "nt/beta"}) {
    ASSERT_FALSE(config::Register(std::make_shared<config::Option>(config::Option{
        .Name = std::string("Name ") + key,
        .Key = key,
        .Description = "A test option.",
        .OptType = config::OptTypeInt,
        .DefaultValue = structs::Value::Int(1),
    })));
  }
  std::string path = dir_ + "/config.json";
  {
    std::ofstream f(path);
    f << R"({"nt": {"alpha": "x", "beta": "y"}})";
  }
  config::setConfigFilePath(path);
  ASSERT_FALSE(config::loadConfig(false));
  ASSERT_EQ(config::GetLoadedConfigValidationErrors().size(), 2u);

  modules::Framework* fw = modules::Framework::New();
  fw->SetFailureUpdateNotifyFunc(&detail::mirrorModuleStatus);
  modules::Module* m = fw->Register("notifications", nullptr, nullptr, nullptr);
  detail::setModule(m);
  ASSERT_FALSE(detail::showConfigLoadingErrors());
  detail::setModule(nullptr);

  auto [all, ok] = getNotification("config:validation-errors-on-load");
  ASSERT_TRUE(ok);
  EXPECT_EQ(all->Type, Type::Error);
  ASSERT_EQ(all->AvailableActions.size(), 1u);
  EXPECT_EQ(all->AvailableActions[0]->Text, "Get Help");
  for (auto key : {"nt/alpha", "nt/beta"}) {
    auto [n, found] = getNotification(std::string("config:validation-error:") + key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(n->Title, std::string("Invalid Setting for Name ") + key);
    EXPECT_TRUE(n->Message.starts_with(std::string("Your current setting for Name ") + key +
                                       " is invalid: "))
        << n->Message;
    ASSERT_EQ(n->AvailableActions.size(), 1u);
    EXPECT_EQ(n->AvailableActions[0]->Text, "Change");
    EXPECT_EQ(n->AvailableActions[0]->Type, "open-setting");
    auto payload = structs::MarshalValueJSON(n->AvailableActions[0]->Payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, fmt::format(R"({{"Key":"{}","Profile":""}})", key));
  }
}

}  // namespace
}  // namespace foundation::notifications
