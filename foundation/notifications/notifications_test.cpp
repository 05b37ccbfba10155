/*
 * Exercises the life of a notification in process: posting, defaults, registration, updates,
 * answers, expiry and deletion. Tests post through the typed helpers or Notify, then compare the
 * returned object with what getNotification finds under its event ID. The registry, the system
 * notification switch and the clock are shared by the whole process, so the fixture resets them
 * around each test. Time moves only when a test advances fakeNow, while the tests with receivers
 * also depend on real threads and real timeouts.
 */
#include "foundation/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/uuid.hpp"

namespace foundation::notifications {
namespace {

namespace record = database::record;

// Unix time in seconds. Tests step it by hand, so the ten-second quiet period of Update passes
// without waiting.
std::atomic<int64_t> fakeNow{1'700'000'000};
int64_t FakeNow() { return fakeNow.load(); }

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::resetForTesting();
    detail::setUseSystemNotifications(nullptr);
    fakeNow = 1'700'000'000;
    record::SetNowForTesting(&FakeNow);
  }
  // Undoes the clock and the switch as well as the registry, so no callable set by a test outlives
  // it and reaches later tests in the same process.
  void TearDown() override {
    record::SetNowForTesting(nullptr);
    detail::setUseSystemNotifications(nullptr);
    detail::resetForTesting();
  }
};

TEST_F(NotificationsTest, TypedHelpersFillDefaults) {
  struct Case {
    const char* name;
    // A call through a function pointer cannot use default arguments, so the loop passes the empty
    // action list explicitly.
    NotificationPtr (*fn)(std::string, std::string, std::string, std::vector<Action>);
    Type type;
    bool show;
    bool useSystem;
  };
  // Info stays off the system even with the switch on, while Warning and Error follow the switch.
  const Case cases[] = {
      {"info", &NotifyInfo, Type::Info, false, true},
      {"warn", &NotifyWarn, Type::Warning, true, true},
      {"error", &NotifyError, Type::Error, true, true},
      {"warn-system-off", &NotifyWarn, Type::Warning, false, false},
      {"error-system-off", &NotifyError, Type::Error, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so that the stored lambda owns its value instead of referring to the loop's case.
    bool use = c.useSystem;
    detail::setUseSystemNotifications([use] { return use; });
    auto n = c.fn(std::string("t:") + c.name, "Title", "Msg", {});
    EXPECT_EQ(n->Type, c.type);
    EXPECT_EQ(n->ShowOnSystem, c.show);
    EXPECT_EQ(n->Key(), std::string("notifications:all/t:") + c.name);
    EXPECT_EQ(n->State, "active");
    EXPECT_TRUE(utils::UUID::Parse(n->GUID).has_value());
    // An empty action list is replaced by one default action, so a notification can still be
    // acknowledged.
    ASSERT_EQ(n->AvailableActions.size(), 1u);
    EXPECT_EQ(n->AvailableActions[0]->ID, "ack");
    EXPECT_EQ(n->AvailableActions[0]->Text, "OK");
    EXPECT_EQ(n->AvailableActions[0]->Type, "");
    auto [got, ok] = getNotification(n->EventID);
    EXPECT_TRUE(ok);
    // Compares pointers: the registry holds the very object the helper returned, not a copy of it.
    EXPECT_EQ(got, n);
  }
}

TEST_F(NotificationsTest, GivenActionsAreCopiedInOrder) {
  auto n = NotifyInfo("a", "T", "M",
                      {Action{"one", "One", "", {}},
                       Action{"two", "Two", std::string(ActionTypeOpenURL),
                              OpenURLPayload("https://127.0.0.1/help")}});
  // Two and not three: the default "ack" is not added when actions are given. ASSERT stops the
  // test before the indexing below could run past the end.
  ASSERT_EQ(n->AvailableActions.size(), 2u);
  EXPECT_EQ(n->AvailableActions[0]->ID, "one");
  EXPECT_EQ(n->AvailableActions[1]->ID, "two");
  EXPECT_EQ(n->AvailableActions[1]->Type, "open-url");
}

TEST_F(NotificationsTest, JSONForm) {
  Notification n;
  n.EventID = "ev";
  n.GUID = "g";
  n.Type = Type::Error;
  n.Title = "T";
  n.Message = "M";
  n.Expires = 5;
  n.State = "active";
  n.AvailableActions.push_back(std::make_shared<Action>(
      Action{"", "Change", std::string(ActionTypeOpenSetting),
             OpenSettingPayload({.Key = "core/useSystemNotifications", .Profile = ""})}));
  n.AvailableActions.push_back(std::make_shared<Action>(
      Action{"chk", "Check", std::string(ActionTypeWebhook),
             WebhookPayload({.Method = "POST", .URL = "updates/check", .Payload = {},
                             .ResultAction = "display"})}));
  auto text = structs::MarshalJSON(n);
  ASSERT_TRUE(text.has_value());
  // Compared as text, so field order and empty values count too: an unset EventData and an empty
  // webhook Payload both become null, Type::Error is written as 3, and the webhook's keys come out
  // as Method, Payload, ResultAction, URL, although the initializer names URL second.
  EXPECT_EQ(*text,
            R"({"EventID":"ev","GUID":"g","Type":3,"Title":"T","Category":"","Message":"M",)"
            R"("ShowOnSystem":false,"EventData":null,"Expires":5,"State":"active",)"
            R"("AvailableActions":[{"ID":"","Text":"Change","Type":"open-setting",)"
            R"("Payload":{"Key":"core/useSystemNotifications","Profile":""}},)"
            R"({"ID":"chk","Text":"Check","Type":"call-webhook","Payload":{"Method":"POST",)"
            R"("Payload":null,"ResultAction":"display","URL":"updates/check"}}],)"
            R"("SelectedActionID":""})");

  Notification back;
  // UnmarshalJSON returns an error that converts to true on failure, so false means the text was
  // read back.
  ASSERT_FALSE(structs::UnmarshalJSON(*text, back));
  EXPECT_EQ(back.Type, Type::Error);
  ASSERT_EQ(back.AvailableActions.size(), 2u);
}


TEST_F(NotificationsTest, SaveRules) {
  // Same message without event ID: same deterministic ID, the second replaces the first.
  auto a = NotifyInfo("", "T", "same message");
  // Only the title differs, which shows that the derived ID depends on the message alone.
  auto b = NotifyInfo("", "T2", "same message");
  EXPECT_EQ(a->EventID, "unknown:" + utils::DerivedInstanceUUID("same message").String());
  EXPECT_EQ(a->EventID, b->EventID);
  EXPECT_EQ(getNotification(a->EventID).first, b);
  EXPECT_EQ(getNotsCopy().size(), 1u);

  // Title alone or message alone is enough; neither is not saved.
  EXPECT_TRUE(getNotification(NotifyInfo("t-only", "T", "")->EventID).second);
  EXPECT_TRUE(getNotification(NotifyInfo("m-only", "", "M")->EventID).second);
  auto none = NotifyInfo("none", "", "");
  // Looked up by the literal ID: an unsaved notification is still returned to the caller, but has
  // neither a registry entry nor a key.
  EXPECT_FALSE(getNotification("none").second);
  EXPECT_FALSE(none->KeyIsSet());

  // A record that has a key keeps it and its ShowOnSystem.
  detail::setUseSystemNotifications([] { return false; });
  auto n = std::make_shared<Notification>();
  n->EventID = "keyed";
  n->Title = "T";
  // Contradicts the switch turned off above, so the value can survive only if Notify leaves it
  // alone.
  n->ShowOnSystem = true;
  ASSERT_FALSE(n->SetKey("notifications:all/other"));
  Notify(n);
  EXPECT_EQ(n->Key(), "notifications:all/other");
  EXPECT_TRUE(n->ShowOnSystem);
  // The registry goes by EventID: "keyed" is found although the database key ends in "other".
  EXPECT_EQ(getNotification("keyed").first, n);
}

TEST_F(NotificationsTest, UpdateOnlyWhenActiveAndQuiet) {
  auto n = NotifyInfo("u", "T", "M");
  n->Update(100);
  EXPECT_EQ(n->Expires, 0) << "changed less than 10 seconds ago";
  // Exactly ten seconds is enough: the post was at 1,700,000,000 and this update comes at
  // 1,700,000,010. It also moves Modified, which starts a new quiet period.
  fakeNow += 10;
  n->Update(100);
  EXPECT_EQ(n->Expires, 100);
  EXPECT_EQ(n->GetMeta()->Modified, fakeNow.load());

  fakeNow += 10;
  n->selectAndExecuteAction("ack");  // nobody takes it: "responded"
  ASSERT_EQ(n->State, "responded");
  // Gets the quiet period out of the way again, so only the "responded" state can be why Expires
  // stays at 100.
  fakeNow += 10;
  n->Update(200);
  EXPECT_EQ(n->Expires, 100);
}

TEST_F(NotificationsTest, ExpiryTest) {
  struct Case {
    int64_t expires;
    bool expired;
  };
  const int64_t now = fakeNow;
  // Expiry needs a positive time strictly before now: zero and negative values mean no expiry, and
  // a notification whose Expires equals now is still valid.
  for (Case c : {Case{0, false}, Case{-5, false}, Case{now, false}, Case{now - 1, true},
                 Case{now + 1, false}}) {
    Notification n;
    n.Expires = c.expires;
    EXPECT_EQ(n.isExpired(), c.expired) << c.expires;
  }
}

TEST_F(NotificationsTest, SelectionWithoutTakerStaysResponded) {
  auto n = NotifyInfo("s", "T", "M");
  n->selectAndExecuteAction("ack");
  EXPECT_EQ(n->State, "responded");
  EXPECT_EQ(n->SelectedActionID, "ack");
  n->selectAndExecuteAction("other");  // later selections are ignored
  EXPECT_EQ(n->SelectedActionID, "ack");
}

TEST_F(NotificationsTest, ActionWithoutAThreadStaysResponded) {
  auto n = NotifyInfo("t", "T", "M");
  std::atomic<int> calls{0};
  n->SetActionFunction([&calls](const concurrency::Context&, Notification&) -> Error {
    calls++;
    return {};
  });
  // This switch is not tied to the notification, so it is turned off right after the one call that
  // should fail.
  concurrency::SetFailThreadCreationForTesting(true);
  n->selectAndExecuteAction("yes");
  concurrency::SetFailThreadCreationForTesting(false);
  EXPECT_EQ(n->State, "responded");
  // Without a thread the function is skipped, not run on the caller's thread instead.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(NotificationsTest, SelectionReachesFunctionAndAllReceivers) {
  auto n = NotifyInfo("r", "T", "M");
  concurrency::Signal called;
  std::atomic<int> calls{0};
  // The signal is captured by value: the test may end while Close returns.
  n->SetActionFunction([&, called](const concurrency::Context&, Notification& got) -> Error {
    EXPECT_EQ(&got, n.get());
    // Counted before Close, so whoever wakes from the signal finds the call already counted.
    calls++;
    called.Close();
    return {};
  });
  auto ch = n->Response();
  std::string got1, got2;
  // The long timeout only bounds a failing run; "none" then marks a receiver that got nothing. The
  // strings are read after the joins, so they need no lock.
  std::thread r1([&] { got1 = ch.ReceiveFor(std::chrono::seconds(60)).item.value_or("none"); });
  std::thread r2([&] { got2 = ch.ReceiveFor(std::chrono::seconds(60)).item.value_or("none"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let both wait
  n->selectAndExecuteAction("yes");
  r1.join();
  r2.join();
  EXPECT_EQ(got1, "yes");
  EXPECT_EQ(got2, "yes");
  // The function may still be running when the receivers are done, so the count is checked only
  // after this wait.
  EXPECT_TRUE(called.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(n->State, "executed");
}

TEST_F(NotificationsTest, GreedyReceiverCannotKeepOfferingGoing) {
  auto n = NotifyInfo("g", "T", "M");
  auto ch = n->Response();
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::thread greedy([&] {
    while (!stop) {
      // The short timeout lets the loop notice stop soon after the offers end. Until then it comes
      // straight back for more, as if a new receiver kept arriving.
      if (ch.ReceiveFor(std::chrono::milliseconds(10)).item.has_value()) received++;
    }
  });
  auto start = std::chrono::steady_clock::now();
  n->selectAndExecuteAction("x");
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  greedy.join();
  // An exact count: each offer up to the limit was taken, and the limit, not a lack of receivers,
  // ended the offering.
  EXPECT_EQ(received.load(), detail::kMaxOffers);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(n->State, "executed");
}

TEST_F(NotificationsTest, DeleteClosesExpiryAndUnregisters) {
  auto n = NotifyWarn("d", "T", "M");
  // Taken before Delete, because a call to Expired afterwards returns a fresh, open channel that
  // would not show the deletion.
  auto expired = n->Expired();
  EXPECT_FALSE(expired.IsClosed());
  n->Delete();
  EXPECT_TRUE(expired.IsClosed());
  EXPECT_TRUE(n->GetMeta()->IsDeleted());
  EXPECT_FALSE(getNotification("d").second);
  EXPECT_FALSE(n->Expired().IsClosed()) << "a new channel after deletion";

  // Deleting an old notification does not remove its replacement.
  auto old = NotifyInfo("same", "T", "M");
  auto repl = NotifyInfo("same", "T", "M2");
  old->Delete();
  // Delete must match the object and not just the event ID, since both notifications share "same"
  // and repl now owns the entry.
  EXPECT_EQ(getNotification("same").first, repl);
}

}  // namespace
}  // namespace foundation::notifications
