/*
 * Checks the conversion of plugin notifications and the life of posted ones, seen through
 * getNotification. Questions, whose actions have no type, exercise the path that waits for an
 * answer; an action with a URL exercises the path that ends at once. Tests that post use a fresh
 * ID and delete whatever is meant to stay, so they do not disturb one another. A change that must
 * come is polled for, while one that must not come is checked after a short pause.
 */
#include "firewall/plugin/shared/notification/host.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"

namespace firewall::plugin::shared::notification {
namespace {

namespace cc = foundation::concurrency;
namespace notes = foundation::notifications;
using foundation::structs::Value;
using namespace std::chrono_literals;

// Counts up with each call, giving test-plugin:question-0, then test-plugin:question-1, so no two
// tests in a process share an entry.
std::string UniqueID() {
  static std::atomic<int> n{0};
  return "test-plugin:question-" + std::to_string(n.fetch_add(1));
}

// The two actions get an ID and a text but no kind, which makes them answer buttons and keeps the
// server's channel open until one is chosen.
pb::Notification Question(const std::string& id) {
  pb::Notification n;
  n.set_event_id(id);
  n.set_title("Launch Plugin Tests?");
  n.set_message("Ready?");
  for (auto [action, text] :
       {std::pair{"start", "Launch Tests"}, std::pair{"not-now", "Not Now"}}) {
    auto* a = n.add_actions();
    a->set_id(action);
    a->set_text(text);
  }
  return n;
}

// Waits until the registry's answer for id is what want says.
bool WaitListed(const std::string& id, bool want) {
  // The steady clock is not moved by changes to the system time, so the limit holds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (notes::getNotification(id).second == want) return true;
    std::this_thread::sleep_for(1ms);
  }
  // False means that time ran out, not that id is unlisted: with want false, it says the
  // notification was still listed after ten seconds.
  return false;
}

TEST(NotificationFromProtoTest, Fields) {
  EXPECT_EQ(NotificationFromProto(nullptr), nullptr);

  pb::Notification p;
  p.set_event_id("e");
  p.set_guid("g");
  p.set_title("t");
  p.set_category("c");
  p.set_message("m");
  p.set_show_on_system(true);
  p.set_expires(1700000000);
  auto n = NotificationFromProto(&p);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->EventID, "e");
  EXPECT_EQ(n->GUID, "g");
  EXPECT_EQ(n->Title, "t");
  EXPECT_EQ(n->Category, "c");
  EXPECT_EQ(n->Message, "m");
  EXPECT_TRUE(n->ShowOnSystem);
  EXPECT_EQ(n->Expires, 1700000000);
  // A preset choice would make the notification count as answered, and the end of its stream would
  // no longer remove it.
  EXPECT_TRUE(n->SelectedActionID.empty());

  struct TypeCase {
    int in;
    notes::Type want;
  };
  // Plain integers are cast to the enum so that numbers without a name can be tried: 7 must fall
  // back to Info, just as 0 gives it.
  for (auto c : {TypeCase{0, notes::Type::Info}, TypeCase{1, notes::Type::Warning},
                 TypeCase{2, notes::Type::Prompt}, TypeCase{3, notes::Type::Error},
                 TypeCase{7, notes::Type::Info}}) {
    p.set_type(static_cast<pb::NotificationType>(c.in));
    EXPECT_EQ(NotificationFromProto(&p)->Type, c.want) << c.in;
  }
  struct StateCase {
    int in;
    std::string want;
  };
  // 9 stands for an unknown state and must give the empty string, like 0.
  for (const auto& c : {StateCase{0, ""}, StateCase{1, "active"}, StateCase{2, "responded"},
                        StateCase{3, "executed"}, StateCase{9, ""}}) {
    p.set_state(static_cast<pb::NotificationState>(c.in));
    EXPECT_EQ(NotificationFromProto(&p)->State, c.want) << c.in;
  }
}

TEST(NotificationFromProtoTest, Actions) {
  struct Case {
    std::string name;
    // Sets the kind on an action that already has its ID and text.
    std::function<void(pb::NotificationAction&)> set;
    std::string type;
    Value payload;
  };
  // The first case sets nothing, so it expects an empty type and an empty value, the mark of an
  // answer button.
  std::vector<Case> cases = {
      {"none", [](pb::NotificationAction&) {}, "", Value()},
      {"open url", [](pb::NotificationAction& a) { a.set_open_url("https://127.0.0.1/x"); },
       "open-url", notes::OpenURLPayload("https://127.0.0.1/x")},
      {"open page", [](pb::NotificationAction& a) { a.set_open_page("settings"); }, "open-page",
       Value("settings")},
      {"open setting",
       [](pb::NotificationAction& a) {
         a.mutable_open_setting()->set_key("k");
         a.mutable_open_setting()->set_profile("p");
       },
       "open-setting", notes::OpenSettingPayload({.Key = "k", .Profile = "p"})},
      {"open profile", [](pb::NotificationAction& a) { a.set_open_profile("prof"); },
       "open-profile", Value("prof")},
      {"inject event", [](pb::NotificationAction& a) { a.set_inject_event_id("ev"); },
       "inject-event", Value("ev")},
      {"webhook display",
       [](pb::NotificationAction& a) {
         auto* w = a.mutable_webhook();
         w->set_method("POST");
         w->set_url("http://127.0.0.1/h");
         w->set_payload("{}");
         w->set_result_action(pb::WEBHOOK_RESULT_ACTION_DISPLAY);
       },
       "call-webhook",
       notes::WebhookPayload({.Method = "POST",
                              .URL = "http://127.0.0.1/h",
                              .Payload = Value("{}"),
                              .ResultAction = "display"})},
      {"webhook result 5",
       [](pb::NotificationAction& a) {
         // Touching the webhook message is enough to select that kind. Its unset fields arrive as
         // empty strings, and the unnamed result action 5 becomes "ignore".
         a.mutable_webhook()->set_result_action(static_cast<pb::WebhookResultAction>(5));
       },
       "call-webhook",
       notes::WebhookPayload(
           {.Method = "", .URL = "", .Payload = Value(""), .ResultAction = "ignore"})},
  };
  pb::Notification p;
  for (const auto& c : cases) {
    auto* a = p.add_actions();
    a->set_id(c.name);
    a->set_text("text " + c.name);
    c.set(*a);
  }
  auto n = NotificationFromProto(&p);
  // Fatal on a mismatch, because the loop below uses one index for both lists and relies on the
  // order being kept.
  ASSERT_EQ(n->AvailableActions.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& a = *n->AvailableActions[i];
    EXPECT_EQ(a.ID, cases[i].name);
    EXPECT_EQ(a.Text, "text " + cases[i].name);
    EXPECT_EQ(a.Type, cases[i].type);
    EXPECT_TRUE(a.Payload == cases[i].payload);
  }
}

class HostNotificationTest : public ::testing::Test {
 protected:
  HostNotificationServer server{"test-plugin"};
  // Never cancelled itself; tests that need a stream to end derive a cancellable context from it.
  cc::Context bg = cc::Context::Background();
};

TEST_F(HostNotificationTest, TheChosenActionGoesBackAndTheNotificationStays) {
  const std::string id = UniqueID();
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto answers = server.CreateNotification(ctx, Question(id));
  ASSERT_TRUE(answers);
  auto [n, ok] = notes::getNotification(id);
  ASSERT_TRUE(ok);
  n->Lock();
  EXPECT_EQ(n->State, "active");  // filled in by saving
  EXPECT_FALSE(n->GUID.empty());
  n->Unlock();

  // Runs the installed action function, which sends the ID and then closes the channel. That is
  // why one item is followed by an end marked as closed.
  n->selectAndExecuteAction("start");
  auto got = answers->ReceiveFor(10s);
  ASSERT_TRUE(got.item);
  EXPECT_EQ(*got.item, "start");
  auto end = answers->ReceiveFor(10s);
  EXPECT_FALSE(end.item);
  EXPECT_TRUE(end.closed);

  // The stream ends after the answer; the notification stays.
  cancel();
  // Gives the watcher time to run. It must find the choice and leave the notification alone.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(notes::getNotification(id).second);
  // The notification is meant to stay, so the test has to remove it.
  n->Delete();
}

TEST_F(HostNotificationTest, AnUnansweredNotificationGoesWithItsStream) {
  const std::string id = UniqueID();
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto answers = server.CreateNotification(ctx, Question(id));
  ASSERT_TRUE(answers);
  ASSERT_TRUE(notes::getNotification(id).second);
  cancel();
  // The watcher finds no choice and deletes the notification, possibly on another thread, hence
  // the polling.
  EXPECT_TRUE(WaitListed(id, false));
}

TEST_F(HostNotificationTest, AStreamThatHasEndedAlreadyLeavesNothingShown) {
  const std::string id = UniqueID();
  auto [ctx, cancel] = cc::WithCancel(bg);
  // Cancelled before posting. The server saves first and sets its watcher afterwards, so the
  // watcher finds a saved notification that it can take back.
  cancel();
  auto answers = server.CreateNotification(ctx, Question(id));
  ASSERT_TRUE(answers);
  EXPECT_TRUE(WaitListed(id, false));
  // And it stays gone.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(notes::getNotification(id).second);
}

TEST_F(HostNotificationTest, AnEmptyNotificationIsNotShownAndKeepsItsStream) {
  const std::string id = UniqueID();
  pb::Notification p = Question(id);
  // With neither title nor message, saving is expected not to list the notification, so its key
  // stays unset.
  p.clear_title();
  p.clear_message();
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto answers = server.CreateNotification(ctx, p);
  ASSERT_TRUE(answers);
  // The channel depends on the untyped actions, not on whether anything was shown, so it stays
  // open.
  EXPECT_FALSE(answers->IsClosed());
  EXPECT_FALSE(notes::getNotification(id).second);
  cancel();
  std::this_thread::sleep_for(50ms);
  // With no key set the watcher skips the deletion, and nothing may appear afterwards.
  EXPECT_FALSE(notes::getNotification(id).second);
}

TEST_F(HostNotificationTest, WithoutAnswerActionsTheStreamEndsAtOnce) {
  const std::string id = UniqueID();
  pb::Notification p;
  p.set_event_id(id);
  p.set_title("Read more");
  auto* a = p.add_actions();
  a->set_id("open");
  a->set_text("Open");
  // The URL gives the action a type, so the server has no answer to wait for.
  a->set_open_url("https://127.0.0.1/more");
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto answers = server.CreateNotification(ctx, p);
  ASSERT_TRUE(answers);
  EXPECT_TRUE(answers->IsClosed());
  cancel();
  std::this_thread::sleep_for(50ms);
  // Still listed after the cancel, because this path sets no watcher.
  auto [n, ok] = notes::getNotification(id);
  ASSERT_TRUE(ok);
  n->Lock();
  ASSERT_EQ(n->AvailableActions.size(), 1u);
  EXPECT_EQ(n->AvailableActions[0]->Type, "open-url");
  n->Unlock();
  n->Delete();
}

TEST_F(HostNotificationTest, ThePluginReceivesTheAnswerOverTheWire) {
  const std::string id = UniqueID();
  // Puts the real host server behind the gRPC server, so the answer passes through the server's
  // channel, the stream and the client's channel.
  testing::InProcessServer wire(
      {NewGRPCServer(std::make_shared<HostNotificationServer>("test-plugin"), "test-plugin")});
  auto client = NewGRPCClient(wire.Connect());
  auto answers = client->CreateNotification(bg, Question(id));
  ASSERT_TRUE(answers);
  ASSERT_TRUE(WaitListed(id, true));
  // Chosen on the host's side directly, as a user's click would be; the client only sees what
  // comes over the stream.
  notes::getNotification(id).first->selectAndExecuteAction("start");
  auto got = answers->ReceiveFor(10s);
  ASSERT_TRUE(got.item);
  EXPECT_EQ(*got.item, "start");
  // After the answer the server ends the stream with OK, and the client closes its channel in
  // turn.
  EXPECT_FALSE(answers->ReceiveFor(10s).item);
  // The end of the stream also ends the server's context, but the choice is already recorded, so
  // the notification stays.
  EXPECT_TRUE(notes::getNotification(id).second);
  notes::getNotification(id).first->Delete();
}

}  // namespace
}  // namespace firewall::plugin::shared::notification
