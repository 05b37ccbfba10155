/*
 * Drives database controllers over bbolt files, an in-memory storage and small test doubles, and
 * checks what callers, hooks and subscribers see. A database case calls init(), registers a name
 * with reg(), then gets its controller by name or through InjectDatabase(). A put passes the
 * pre-put hooks, reaches the storage and ends up in the feeds of matching subscriptions; a Get
 * passes the pre-get and post-get hooks. Feeds are filled on the writer's thread or by the
 * notifier thread, so cases with many subscribers call WaitNotified() before they count. KeyTurns,
 * which orders the writers of one key, is also tested alone.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace foundation::database {
namespace {

using namespace std::chrono_literals;
using testutil::DatabaseTest;
using testutil::item;
using testutil::MemStorage;

// Makes a new query object on each call. Hooks are cancelled by query object, so two hooks with
// the same prefix stay distinct.
QueryPtr q(const std::string& prefix) { return std::make_shared<query::Query>(query::New(prefix)); }

// Three ways to fail, each at a later stage: the name is not in the registry, the storage was
// never handed in, and the storage type has no factory. Only the last two names are registered.
TEST_F(DatabaseTest, ControllerCreationErrors) {
  init();
  EXPECT_EQ(getController("nope").error().Message(),
            "could not start database nope: database \"nope\" not registered");
  reg("injx", "injected");
  EXPECT_EQ(getController("injx").error().Message(), "database storage is not injected");
  reg("oddtype", "no-such-type");
  EXPECT_EQ(getController("oddtype").error().Message(),
            "could not start database oddtype (type no-such-type): storage type no-such-type not "
            "registered");
}

// Injection needs a registered name, the type "injected" and no controller loaded under that name;
// each refusal below breaks one of these.
TEST_F(DatabaseTest, InjectDatabase) {
  init();
  EXPECT_EQ(InjectDatabase("nope", std::make_shared<MemStorage>()).error().Message(),
            "database \"nope\" not registered");
  reg("core", "bbolt");
  EXPECT_EQ(InjectDatabase("core", std::make_shared<MemStorage>()).error().Message(),
            "database not of type \"injected\"");
  reg("mem", "injected");
  auto c = InjectDatabase("mem", std::make_shared<MemStorage>());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(InjectDatabase("mem", std::make_shared<MemStorage>()).error().Message(),
            "database \"mem\" already loaded");
  // A lookup by name must give the very controller that the injection returned, not a second one
  // over the same storage.
  EXPECT_EQ(controller("mem"), *c);
  EXPECT_FALSE((*c)->ShadowDelete());

  // Withdrawn: a new injection makes a fresh controller without hooks.
  ASSERT_TRUE(RegisterHook(q("mem:"), std::make_shared<HookBase>()).has_value());
  (*c)->Withdraw();
  auto c2 = InjectDatabase("mem", std::make_shared<MemStorage>());
  ASSERT_TRUE(c2.has_value());
  // c still holds the old controller, so its address cannot have been reused: different pointers
  // do mean different objects.
  EXPECT_NE(*c2, *c);
}

// Eight threads ask for the same unloaded database at once. One of them has to create the storage
// while the others wait for its controller.
TEST_F(DatabaseTest, ConcurrentFirstUsesCreateOneStorage) {
  init();
  // Static, so that the lambda can use it without a capture and the counter outlives the test body
  // along with the registered factory.
  static std::atomic<int> factoryCalls{0};
  (void)storage::Register(
      "counting", [](const std::string&, const std::string&) -> Result<storage::InterfacePtr> {
        factoryCalls++;
        // Holds the first creation open for 20ms, which gives the other threads time to arrive
        // while it is still running.
        std::this_thread::sleep_for(20ms);
        auto m = std::make_shared<MemStorage>();
        return storage::InterfacePtr(m);
      });
  // A static keeps its value when the test is repeated in one process, so the count starts over
  // here.
  factoryCalls = 0;
  reg("counted", "counting");
  std::vector<std::thread> ts;
  std::vector<ControllerPtr> got(8);
  for (int i = 0; i < 8; i++) {
    // got has its full size already, and each thread writes only its own element, so no lock is
    // needed. A failure becomes null.
    ts.emplace_back([&, i] { got[i] = getController("counted").value_or(nullptr); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(factoryCalls.load(), 1);
  for (auto& c : got) EXPECT_EQ(c, got[0]);
  // Needed besides the loop above: eight failed calls would all be null and so compare equal.
  EXPECT_NE(got[0], nullptr);
}

// Starting a bbolt database whose file is locked elsewhere must give up with a timeout after its
// attempts, and must work once the lock is gone.
TEST_F(DatabaseTest, HeldFileLockFailsStart) {
  init();
  reg("locked", "bbolt");
  std::filesystem::create_directories(dir_ + "/databases/locked/bbolt");
  // A database file made earlier (an empty one would be damage).
  auto made = storage::bbolt::Open("locked", dir_ + "/databases/locked/bbolt",
                                   storage::bbolt::DefaultOptions());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The storage has to let go of the file first, or the flock below would wait for it.
  ASSERT_TRUE((*made)->Shutdown().IsNil());
  // flock locks belong to the open file description, so this second open conflicts with the
  // storage's own even within one process.
  int fd = ::open((dir_ + "/databases/locked/bbolt/db.bbolt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto c = getController("locked");
  // The lower bound is 6 * 50ms = 300ms; an earlier return would mean that attempts were skipped.
  // No upper bound is set, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // 6 attempts of 50ms
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(
      c.error().Message().starts_with("could not start database locked (type bbolt): "
                                      "timeout: "))
      << c.error().Message();
  ::close(fd);
  EXPECT_NE(controller("locked"), nullptr);
}

// The life of a record in a real storage file: put, read back, deleted through its meta, and
// expired. The subscription watches alongside.
TEST_F(DatabaseTest, GetPutAndDeleteWithoutShadowDelete) {
  init();
  reg("core", "bbolt");
  auto c = controller("core");
  auto sub = std::make_shared<Subscription>(q("core:"), true, true);
  c->addSubscription(sub);
  ASSERT_TRUE(put(c, item("core:a", 1)).IsNil());
  auto got = c->Get("a");
  ASSERT_TRUE(got.has_value());
  // bbolt gives back a wrapped record rather than the item that was put; reading its fields takes
  // an Unwrap.
  EXPECT_TRUE((*got)->IsWrapped());
  EXPECT_EQ((*got)->Key(), "core:a");
  EXPECT_TRUE(c->GetMeta("a").has_value());
  EXPECT_EQ(c->Get("missing").error(), ErrNotFound());
  EXPECT_EQ(c->GetMeta("missing").error(), ErrNotFound());

  // There is no separate delete call: putting a record whose meta is marked deleted removes the
  // entry. This item carries only the key and the mark.
  auto del = item("core:a");
  del->GetMeta()->Delete();
  ASSERT_TRUE(put(c, del).IsNil());
  EXPECT_EQ(c->Get("a").error(), ErrNotFound());
  // Subscribers get the deleted record too.
  ASSERT_EQ(sub->Feed.Len(), 2u);
  (void)sub->Feed.TryReceive();
  // The feed holds the first put and then the delete. The line above took the first, so this one
  // is the delete.
  auto last = sub->Feed.TryReceive();
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE((*last.item)->GetMeta()->IsDeleted());

  // An expired record is not found.
  auto exp = item("core:exp");
  exp->GetMeta()->Expires = 1;
  // Storing an already expired record succeeds; its expiry shows when it is read, for Get and
  // GetMeta alike.
  ASSERT_TRUE(put(c, exp).IsNil());
  EXPECT_EQ(c->Get("exp").error(), ErrNotFound());
  EXPECT_EQ(c->GetMeta("exp").error(), ErrNotFound());
}

// Writes every call into a log shared by several hooks, so that one list shows the order across
// them. The log is borrowed and has no lock: it must outlive the hooked operations, which have to
// come from one thread.
class RecordingHook : public HookBase {
 public:
  RecordingHook(std::string name, std::vector<std::string>* log) : name_(name), log_(log) {}
  bool UsesPreGet() override { return true; }
  bool UsesPostGet() override { return true; }
  bool UsesPrePut() override { return true; }
  Error PreGet(std::string_view key) override {
    log_->push_back(name_ + " preget " + std::string(key));
    // The key arrives without the database name, as in Get("forbidden"). An error here ends the
    // Get, and the caller receives that error.
    return key == "forbidden" ? errors::New("no") : Error{};
  }
  Result<RecordPtr> PostGet(RecordPtr r) override {
    log_->push_back(name_ + " postget " + r->DatabaseKey());
    // When set, this record takes the place of the one that was read; null passes the read one on.
    if (replace) return replace;
    return r;
  }
  Result<RecordPtr> PrePut(RecordPtr r) override {
    log_->push_back(name_ + " preput " + r->DatabaseKey());
    // Refusing here keeps the record out of the storage, which the test checks by asking the
    // storage directly.
    if (r->DatabaseKey() == "refused") return errors::Unexpected(errors::New("refused"));
    return r;
  }
  RecordPtr replace;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Hooks run in the order of their registration, in the post phase too, and only where their query
// matches the key.
TEST_F(DatabaseTest, HooksRunInOrderAndAbort) {
  init();
  auto mem = std::make_shared<MemStorage>();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", mem);
  std::vector<std::string> log;
  auto h1 = std::make_shared<RecordingHook>("h1", &log);
  auto h2 = std::make_shared<RecordingHook>("h2", &log);
  auto h3 = std::make_shared<RecordingHook>("h3", &log);
  auto r1 = RegisterHook(q("mem:"), h1);
  ASSERT_TRUE(r1.has_value());
  ASSERT_TRUE(RegisterHook(q("mem:a"), h2).has_value());
  ASSERT_TRUE(RegisterHook(q("mem:zzz"), h3).has_value());  // never matches

  ASSERT_TRUE(put(c, item("mem:a")).IsNil());
  ASSERT_TRUE(c->Get("a").has_value());
  // "mem:a" matches the prefixes "mem:" and "mem:a" but not "mem:zzz", so h1 and h2 each appear
  // once per phase and h3 is absent.
  EXPECT_EQ(log, (std::vector<std::string>{"h1 preput a", "h2 preput a", "h1 preget a",
                                           "h2 preget a", "h1 postget a", "h2 postget a"}));
  log.clear();
  EXPECT_EQ(c->Get("forbidden").error().Message(), "no");
  EXPECT_EQ(put(c, item("mem:refused")).Message(), "refused");
  // Asks the storage itself, past the controller and its hooks, to prove that nothing was written.
  EXPECT_TRUE(errors::Is(mem->Get("refused").error(), storage::ErrNotFound()));

  // A post-get hook that returns another record; validity applies to it.
  auto other = item("mem:other", 42);
  h2->replace = other;
  auto got = c->Get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, other);
  // Marks only the replacement as deleted. The stored "a" is still valid, so the not-found below
  // shows that the check runs on what the hooks returned.
  other->GetMeta()->Delete();
  EXPECT_EQ(c->Get("a").error(), ErrNotFound());
  h2->replace = nullptr;

  // Cancel removes only the hook with that query object; twice is fine.
  ASSERT_TRUE((*r1)->Cancel().IsNil());
  ASSERT_TRUE((*r1)->Cancel().IsNil());
  log.clear();
  ASSERT_TRUE(c->Get("a").has_value());
  // h2 still runs after h1 is gone, although "mem:" also covers its prefix.
  EXPECT_EQ(log, (std::vector<std::string>{"h2 preget a", "h2 postget a"}));

  // A hook query may not carry a Where condition; registration itself refuses it.
  EXPECT_FALSE(RegisterHook(std::make_shared<query::Query>(query::New("mem:").Where(
                                query::Where("N", query::Is, std::string("yes")))),
                            h1)
                   .has_value());
}

// A hook that answers neither a record nor an error fails the operation.
class EmptyHook : public HookBase {
 public:
  bool UsesPostGet() override { return true; }
  bool UsesPrePut() override { return true; }
  // This is a result with a value, and the value is a null pointer. Code that checks only
  // has_value() would go on to use null.
  Result<RecordPtr> PostGet(RecordPtr) override { return RecordPtr(); }
  Result<RecordPtr> PrePut(RecordPtr) override { return RecordPtr(); }
};

TEST_F(DatabaseTest, HookWithoutRecordIsAnError) {
  init();
  auto mem = std::make_shared<MemStorage>();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", mem);
  // Stored before the hook exists, so that the Get below has a record to read and can fail only
  // because of the hook.
  ASSERT_TRUE(put(c, item("mem:a")).IsNil());
  auto h = RegisterHook(q("mem:"), std::make_shared<EmptyHook>());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(put(c, item("mem:b")).Message(), "hook returned no record");
  // The failed pre-put must stop the write as well, not only report an error.
  EXPECT_TRUE(errors::Is(mem->Get("b").error(), storage::ErrNotFound()));
  auto got = c->Get("a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "hook returned no record");
  ASSERT_TRUE((*h)->Cancel().IsNil());
}

// The second argument of a Subscription lets crown jewels through, the third lets secrets through.
// A change that a subscriber may not see is left out of its feed without an error to the writer.
TEST_F(DatabaseTest, SubscriptionPermissions) {
  init();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", std::make_shared<MemStorage>());
  auto internalSub = std::make_shared<Subscription>(q("mem:"), false, true);
  auto localSub = std::make_shared<Subscription>(q("mem:"), true, false);
  // Has both permissions but a narrower prefix, so of the three changes only "mem:x1" reaches it.
  auto narrow = std::make_shared<Subscription>(q("mem:x"), true, true);
  c->addSubscription(internalSub);
  c->addSubscription(localSub);
  c->addSubscription(narrow);
  auto secret = item("mem:s");
  secret->GetMeta()->MakeSecret();
  auto jewel = item("mem:j");
  jewel->GetMeta()->MakeCrownJewel();
  ASSERT_TRUE(put(c, secret).IsNil());
  ASSERT_TRUE(put(c, jewel).IsNil());
  // Pushed without being stored: a push alone is enough to reach subscribers, and it goes through
  // the same query and permission checks.
  c->PushUpdate(item("mem:x1"));
  EXPECT_EQ((*internalSub->Feed.TryReceive().item)->Key(), "mem:s");
  EXPECT_EQ((*internalSub->Feed.TryReceive().item)->Key(), "mem:x1");
  EXPECT_EQ((*localSub->Feed.TryReceive().item)->Key(), "mem:j");
  EXPECT_EQ((*localSub->Feed.TryReceive().item)->Key(), "mem:x1");
  EXPECT_EQ((*narrow->Feed.TryReceive().item)->Key(), "mem:x1");
  EXPECT_EQ(narrow->Feed.Len(), 0u);
}

// Two subscribers of the same changes, one that is emptied regularly and one that is never read.
// The full feed must cost neither the writer time nor the other subscriber changes.
TEST_F(DatabaseTest, SlowSubscriberLosesChangesWithoutDelayingWriters) {
  init();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", std::make_shared<MemStorage>());
  auto slow = std::make_shared<Subscription>(q("mem:"), true, true);
  auto fast = std::make_shared<Subscription>(q("mem:"), true, true);
  c->addSubscription(slow);
  c->addSubscription(fast);
  auto start = std::chrono::steady_clock::now();
  int fastGot = 0;
  for (int i = 0; i < 1500; i++) {
    ASSERT_TRUE(put(c, item("mem:k" + std::to_string(i))).IsNil());
    // Empties the fast feed at i = 499, 999 and 1499. It never holds more than 500 changes, well
    // below the 1000 at which the slow one stops.
    if (i % 500 == 499) {
      while (fast->Feed.TryReceive().ok()) fastGot++;
    }
  }
  // The last 500 writes meet a full feed. Waiting just 10ms on each of them would already use up
  // the 5s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(fastGot, 1500);
  // A full feed keeps its oldest entries and drops the new ones: k0 to k999 stay, k1000 to k1499
  // are lost.
  EXPECT_EQ(slow->Feed.Len(), 1000u);
  EXPECT_EQ((*slow->Feed.TryReceive().item)->Key(), "mem:k0");

  // Cancelling closes the feed once; the second call finds nothing.
  ASSERT_TRUE(slow->Cancel().IsNil());
  EXPECT_TRUE(slow->Feed.IsClosed());
  ASSERT_TRUE(slow->Cancel().IsNil());
  ASSERT_TRUE(put(c, item("mem:after")).IsNil());
  // One change was taken above, so 1000 - 1 = 999 are left. Closing keeps what was queued, and the
  // later put adds nothing.
  EXPECT_EQ(slow->Feed.Len(), 999u);
}

// With more subscribers than a writer serves itself, the notifier thread
// hands the changes over: every subscriber gets every change that fits its
// feed, in the order of the writes; one that does not read loses what does
// not fit while the others go on getting them. Several writers, each with
// its own keys, so that each writer's changes keep their order.
TEST_F(DatabaseTest, ManySubscribersGetEveryChangeInOrderFromTheNotifier) {
  init();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", std::make_shared<MemStorage>());
  // Three times the number that a writer serves itself, so delivery goes through the notifier
  // thread.
  constexpr int kReaders = 3 * static_cast<int>(Notifier::kInlineMax);
  // As many writes as a feed holds: none is lost, however slow a reader.
  constexpr int kWriters = 4, kWrites = Subscription::kFeedCapacity / kWriters, kMore = 10;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < kReaders; i++) {
    subs.push_back(std::make_shared<Subscription>(q("mem:"), true, true));
    c->addSubscription(subs.back());
  }
  // Nobody reads this feed, so its length shows exactly how many changes were accepted.
  auto stalled = std::make_shared<Subscription>(q("mem:"), true, true);
  c->addSubscription(stalled);

  // Each reader checks that each writer's sequence arrives in order.
  std::vector<std::thread> readers;
  std::vector<std::atomic<int>> got(kReaders);
  std::vector<bool> inOrder(kReaders, true);
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      // One slot per writer, plus one for the extra writes at the end, which use the writer number
      // kWriters. Starting at -1 makes 0 the first expected number.
      std::vector<int64_t> last(kWriters + 1, -1);
      // Blocks while the feed is empty and open. The loop ends once the feed is closed and
      // drained, so the Cancel calls below are what let the readers be joined.
      while (auto r = subs[i]->Feed.Receive()) {
        auto& it = static_cast<testutil::Item&>(**r.item);
        it.Lock();
        // Takes apart the number built by write(). With 250 writes per writer, N = 503 gives
        // writer 503 / 250 = 2 and its change 503 % 250 = 3.
        int w = static_cast<int>(it.N / kWrites), n = static_cast<int>(it.N % kWrites);
        it.Unlock();
        if (n != last[w] + 1) inOrder[i] = false;
        last[w] = n;
        got[i]++;
      }
    });
  }
  // Packs writer and sequence number into N as w * kWrites + n. n has to stay below kWrites, or it
  // would read as a change of the next writer; kMore keeps to that as well.
  auto write = [&](int w, int n) {
    // Fresh records: each change is its own object.
    return put(c, item(fmt::format("mem:w{}/{}", w, n), int64_t{w} * kWrites + n));
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWrites; n++) EXPECT_TRUE(write(w, n).IsNil());
    });
  }
  for (auto& t : writers) t.join();
  // Joining the writers proves only that the changes were announced. This waits until the notifier
  // has put them into the feeds.
  c->WaitNotified();
  EXPECT_EQ(stalled->Feed.Len(), Subscription::kFeedCapacity);
  for (auto& g : got) {
    // Delivered does not mean read: the readers run on their own threads. Waiting until they have
    // caught up also leaves room in their feeds for the extra writes.
    ASSERT_TRUE(utils::testing::eventually([&] { return g.load() == kWriters * kWrites; }));
  }
  // The stalled feed is full: these changes are lost for it alone.
  for (int n = 0; n < kMore; n++) ASSERT_TRUE(write(kWriters, n).IsNil());
  c->WaitNotified();
  EXPECT_EQ(stalled->Feed.Len(), Subscription::kFeedCapacity);
  for (auto& sub : subs) ASSERT_TRUE(sub->Cancel().IsNil());
  // The counts are checked only after this, since a reader may still be draining its closed feed
  // after the Cancel.
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; i++) {
    EXPECT_EQ(got[i], kWriters * kWrites + kMore) << i;
    EXPECT_TRUE(inOrder[i]) << i;
  }
}

// Without a thread for the notifier the writers deliver themselves, in
// order; once a thread can be had again, it takes over.
TEST_F(DatabaseTest, WithoutANotifierThreadWritersDeliverThemselves) {
  init();
  reg("mem", "injected");
  auto c = *InjectDatabase("mem", std::make_shared<MemStorage>());
  std::vector<std::shared_ptr<Subscription>> subs;
  // Two more than a writer serves itself, so these changes would normally go to the notifier
  // thread.
  for (size_t i = 0; i < Notifier::kInlineMax + 2; i++) {
    subs.push_back(std::make_shared<Subscription>(q("mem:"), true, true));
    c->addSubscription(subs.back());
  }
  // From here on, starting the notifier thread fails, and the puts must still succeed.
  concurrency::SetFailThreadCreationForTesting(true);
  for (int n = 0; n < 10; n++) ASSERT_TRUE(put(c, item("mem:a", n)).IsNil());
  concurrency::SetFailThreadCreationForTesting(false);
  // Delivered on the writer's thread: in the feeds when the write returns.
  for (auto& sub : subs) EXPECT_EQ(sub->Feed.Len(), 10u);
  for (int n = 10; n < 20; n++) ASSERT_TRUE(put(c, item("mem:a", n)).IsNil());
  // With threads available again, delivery may happen after the put has returned, so the feeds are
  // counted only after this wait.
  c->WaitNotified();
  for (auto& sub : subs) {
    ASSERT_EQ(sub->Feed.Len(), 20u);
    for (int n = 0; n < 20; n++) {
      RecordPtr r = *sub->Feed.TryReceive().item;
      // The values run from 0 to 19 without a gap or a swap across the change from writer to
      // notifier delivery.
      EXPECT_EQ(static_cast<testutil::Item&>(*r).N, n);
    }
  }
  // After the shutdown began, what was announced is still delivered.
  ASSERT_TRUE(put(c, item("mem:b", 1)).IsNil());
  ASSERT_TRUE(c->Shutdown().IsNil());
  c->WaitNotified();
  // The loop above emptied each feed, so the one change left is the put made just before the
  // shutdown.
  for (auto& sub : subs) EXPECT_EQ(sub->Feed.Len(), 1u);
}

// One key's writers take turns in the order they came; other keys pass
// freely; no entry outlives its writers.
TEST(KeyTurns, OneWriterPerKeyAndNothingLeftAfter) {
  KeyTurns turns;
  {
    // The inner scope matters: turns still held at its end are given back there, which the count
    // of 0 after it relies on.
    auto a = turns.Take("a");
    // Another key is not held up by a.
    auto b = turns.Take("b");
    EXPECT_EQ(turns.Keys(), 2u);
    std::atomic<bool> got{false};
    std::thread t([&] {
      auto again = turns.Take("a");
      got = true;
    });
    // Gives the thread time to pass wrongly. If it has not even started yet, got is false as well,
    // so a slow machine cannot fail this check.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(got.load());
    // Must come before the join: the thread waits for this turn, and joining first would hang.
    a.End();
    t.join();
    EXPECT_TRUE(got.load());
    // The thread's turn ended with its lambda, so the entry for "a" is gone and only "b" is left.
    EXPECT_EQ(turns.Keys(), 1u);
  }
  EXPECT_EQ(turns.Keys(), 0u);

  constexpr int kThreads = 8, kRounds = 2000;
  // All keys are inserted up front, so the threads never change the map itself. The counters are
  // plain ints on purpose: holding the key's turn is what guards them.
  std::map<std::string, int> inside{{"x", 0}, {"y", 0}, {"z", 0}};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < kRounds; n++) {
        // Spreads the threads over the keys: every third round all use x, otherwise thread and
        // round decide. Thread 0 in round 1 takes z, thread 1 in round 1 takes y.
        std::string key = n % 3 == 0 ? "x" : (i + n) % 2 == 0 ? "y" : "z";
        auto turn = turns.Take(key);
        // The count can exceed 1 only if a second writer of the same key is inside at the same
        // time.
        if (++inside[key] != 1) overlaps++;
        --inside[key];
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns.Keys(), 0u);
}

// Widens the gap between a store and the controller's push. It spins
// rather than yields: on a machine whose cores are all busy, each yield
// gives the core away for a whole time slice.
class SlowToReturnMem : public MemStorage {
 public:
  Result<RecordPtr> Put(const RecordPtr& r) override {
    auto res = MemStorage::Put(r);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    return res;
  }
};

// Two writers of one key at once, round after round: the last change each
// subscriber got is what the storage holds.
TEST_F(DatabaseTest, PushesOfOneKeyFollowTheOrderOfItsStores) {
  init();
  reg("core", "bbolt");
  reg("mem", "injected");
  // The same check runs over a storage that returns wrapped records and over one with a widened
  // gap after each store.
  struct Case {
    std::string db;
    ControllerPtr c;
    int rounds;
  };
  std::vector<Case> cases{
      {"core", controller("core"), 100},
      {"mem", *InjectDatabase("mem", std::make_shared<SlowToReturnMem>()), 1000},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.db);
    const std::string key = tc.db + ":k";
    // More subscribers than a writer serves itself: the notifier thread
    // takes part too.
    std::vector<std::shared_ptr<Subscription>> subs;
    for (size_t i = 0; i < Notifier::kInlineMax + 1; i++) {
      subs.push_back(std::make_shared<Subscription>(q(key), true, true));
      tc.c->addSubscription(subs.back());
    }
    // Three parties: the two writers and the test thread. Each round passes the barrier twice,
    // once to start both writes together and once when both are done.
    std::barrier sync(3);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < tc.rounds; n++) {
          sync.arrive_and_wait();
          // Each value is unique: round 3 writes 6 from writer 0 and 7 from writer 1, so the
          // stored value tells which write came last.
          EXPECT_TRUE(put(tc.c, item(key, int64_t{n} * 2 + w)).IsNil());
          sync.arrive_and_wait();
        }
      });
    }
    int wrong = 0;
    for (int n = 0; n < tc.rounds; n++) {
      sync.arrive_and_wait();
      // After this second wait both writers stand at the start of the next round, so storage and
      // feeds hold still while they are compared. The loop must run as many rounds as the writers
      // do.
      sync.arrive_and_wait();
      tc.c->WaitNotified();
      auto stored = tc.c->Get("k");
      ASSERT_TRUE(stored.has_value());
      testutil::Item it;
      // The in-memory storage hands back the item itself, bbolt a wrapped record that has to be
      // unpacked first.
      if (auto* direct = dynamic_cast<testutil::Item*>(stored->get())) {
        it.N = direct->N;
      } else {
        ASSERT_TRUE(record::Unwrap(**stored, it).IsNil());
      }
      for (auto& sub : subs) {
        // Both writes must have arrived. The feed is emptied every round, so it never fills up and
        // the second entry is this round's last change.
        ASSERT_EQ(sub->Feed.Len(), 2u);
        (void)sub->Feed.TryReceive();
        auto last = *sub->Feed.TryReceive().item;
        if (static_cast<testutil::Item&>(*last).N != it.N) wrong++;
      }
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(wrong, 0);
  }
}

// A storage that announces its own changes is not pushed again by the
// controller.
TEST_F(DatabaseTest, AStorageThatAnnouncesItselfIsNotPushedAgain) {
  // Deriving from storage::Announcer tells the controller to leave the pushes to the storage,
  // which does them in its own Put.
  struct Announcing : MemStorage, storage::Announcer {
    // The controller exists only after the injection, so this is filled in afterwards. No Put may
    // come before that, as it would go through a null pointer.
    std::atomic<Controller*> c{nullptr};
    Result<RecordPtr> Put(const RecordPtr& r) override {
      auto res = MemStorage::Put(r);
      if (res) c.load()->PushUpdate(*res);
      return res;
    }
  };
  init();
  reg("mem", "injected");
  auto mem = std::make_shared<Announcing>();
  auto c = *InjectDatabase("mem", mem);
  mem->c = c.get();
  auto sub = std::make_shared<Subscription>(q("mem:"), true, true);
  c->addSubscription(sub);
  ASSERT_TRUE(put(c, item("mem:a", 1)).IsNil());
  // Without shadow delete the entry is removed and not stored again, so this storage announces
  // nothing. The controller does not step in: the feed ends with one change, the first put.
  auto del = item("mem:a");
  del->GetMeta()->Delete();
  ASSERT_TRUE(put(c, del).IsNil());
  c->WaitNotified();
  ASSERT_EQ(sub->Feed.Len(), 1u);
  EXPECT_EQ(static_cast<testutil::Item&>(**sub->Feed.TryReceive().item).N, 1);
}

TEST_F(DatabaseTest, RefusedAndUnsupportedOperations) {
  init();
  reg("mem", "injected");
  auto mem = std::make_shared<MemStorage>();
  mem->readOnly = true;
  auto c = *InjectDatabase("mem", mem);
  EXPECT_EQ(put(c, item("mem:a")), ErrReadOnly());
  // A refused batch still comes back as a usable object: its result is already waiting, and
  // sending a record fails at once.
  auto b = c->PutMany();
  EXPECT_EQ(*b.Result.Receive().item, ErrReadOnly());
  EXPECT_FALSE(b.Records.Send(item("mem:a")).IsNil());  // never blocks
  // Changing the flag after the injection takes effect at once: the answer below is no longer
  // "read only" but that this storage has no batches.
  mem->readOnly = false;
  EXPECT_EQ(*c->PutMany().Result.Receive().item, ErrNotImplemented());
  auto query = query::New("mem:");
  auto [n, err] = c->Purge(Context::Background(), query, true, true);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, ErrNotImplemented());
  // Maintenance succeeds on this storage, where batch and purge answer that they are not
  // implemented.
  EXPECT_TRUE(c->Maintain(Context::Background()).IsNil());
  // Query is checked against the storage's own sentinel, unlike batch and purge above.
  EXPECT_TRUE(errors::Is(c->Query(query, true, true).error(), storage::ErrNotImplemented()));
}

TEST_F(DatabaseTest, ShuttingDown) {
  init();
  reg("core", "bbolt");
  reg("mem", "injected");
  auto c = controller("core");
  auto m = *InjectDatabase("mem", std::make_shared<MemStorage>());
  ASSERT_TRUE(put(c, item("core:a")).IsNil());
  // Stops the whole database system, not one controller. The controllers held here stay valid
  // objects, and each operation on them must now answer with the shutdown error.
  ASSERT_TRUE(Shutdown().IsNil());
  auto query = query::New("core:");
  EXPECT_EQ(c->Get("a").error(), ErrShuttingDown());
  EXPECT_EQ(c->GetMeta("a").error(), ErrShuttingDown());
  EXPECT_EQ(put(c, item("core:b")), ErrShuttingDown());
  EXPECT_EQ(*c->PutMany().Result.Receive().item, ErrShuttingDown());
  EXPECT_EQ(c->Query(query, true, true).error(), ErrShuttingDown());
  EXPECT_EQ(c->Purge(Context::Background(), query, true, true).second, ErrShuttingDown());
  EXPECT_EQ(c->Maintain(Context::Background()), ErrShuttingDown());
  EXPECT_EQ(c->MaintainThorough(Context::Background()), ErrShuttingDown());
  EXPECT_EQ(c->MaintainRecordStates(Context::Background(), {}), ErrShuttingDown());
  // "mem" is already loaded, yet the answer is the shutdown error, so that check comes first.
  EXPECT_EQ(InjectDatabase("mem", std::make_shared<MemStorage>()).error(), ErrShuttingDown());
  // Registering a name still works during the shutdown; only starting its controller is refused.
  reg("later", "bbolt");
  EXPECT_EQ(getController("later").error(), ErrShuttingDown());
  auto sub = std::make_shared<Subscription>(q("mem:"), true, true);
  m->addSubscription(sub);
  m->PushUpdate(item("mem:x"));
  // A subscription added after the shutdown gets nothing, even from a direct push.
  EXPECT_EQ(sub->Feed.Len(), 0u);
}

TEST_F(DatabaseTest, BatchAndPurgeThroughController) {
  init();
  // The third argument turns shadow delete on: deleted records stay in the storage with a mark
  // instead of being removed.
  reg("core", "bbolt", true);
  auto c = controller("core");
  auto b = c->PutMany();
  for (int i = 0; i < 150; i++)
    ASSERT_TRUE(b.Records.Send(item("core:p" + std::to_string(i))).IsNil());
  // Closing the records tells the batch that it is complete; only then can the result below
  // arrive.
  b.Records.Close();
  EXPECT_TRUE(b.Result.Receive().item->IsNil());
  auto query = query::New("core:p");
  auto [n, err] = c->Purge(Context::Background(), query, true, true);
  EXPECT_TRUE(err.IsNil());
  // Every record from p0 to p149 matches the prefix "core:p" and is counted once.
  EXPECT_EQ(n, 150);
  // Shadow delete: marked, so not found, and a query sees none.
  EXPECT_EQ(c->Get("p1").error(), ErrNotFound());
  auto it = c->Query(query, true, true);
  ASSERT_TRUE(it.has_value());
  // The query itself succeeds; its stream ends without delivering a record.
  EXPECT_FALSE((*it)->Next.Receive().ok());
}

}  // namespace
}  // namespace foundation::database
