/*
 * Runs the notification client and server adapters against each other over an in-process gRPC
 * server. A call goes from the client through the server adapter into a host implementation, and
 * the action identifiers the host sends travel back into the channel the client handed out. The
 * fixture uses a fake host that can answer, refuse and record deletions; the later tests swap in a
 * scripted host, a host without the service, or one on gRPC's synchronous API. Several tests end
 * by waiting for background activities to go idle, so a relay left running shows as a failure.
 */
#include "firewall/plugin/shared/notification/notification.hpp"

#include <chrono>
#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "notification.grpc.pb.h"

namespace firewall::plugin::shared::notification {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

// Upper bound for the blocking waits, so that a lost event fails a test instead of hanging it.
constexpr auto kWait = 10s;

// Both actions carry just an id and a text, with no open_url or other action type set. That makes
// them plain answers, whose ids can come back through the channel.
pb::Notification LaunchQuestion() {
  pb::Notification n;
  n.set_event_id("test-plugin:launch-test");
  n.set_title("Launch Plugin Tests?");
  n.set_message("The test plugin is installed, ready to launch tests?");
  auto* start = n.add_actions();
  start->set_id("start");
  start->set_text("Launch Tests");
  auto* later = n.add_actions();
  later->set_id("not-now");
  later->set_text("Not Now");
  return n;
}

// Joins a client to a server around impl. The member order matters: client is built from
// server.Connect(), so server has to be declared first, and destruction in reverse order drops the
// client before the server.
struct Wire {
  explicit Wire(std::shared_ptr<Service> impl)
      : server({NewGRPCServer(std::move(impl), "test-plugin")}),
        client(NewGRPCClient(server.Connect())) {}
  testing::InProcessServer server;
  std::shared_ptr<Service> client;
};

class NotificationTest : public ::testing::Test {
 protected:
  // Declared ahead of wire, whose initializer hands this same object to the server adapter; tests
  // drive the host side through it.
  std::shared_ptr<testing::FakeNotificationService> host =
      std::make_shared<testing::FakeNotificationService>();
  Wire wire{host};
  cc::Context bg = cc::Context::Background();

  // Waits for exactly n posted notifications. The comparison is an equality, so a host that
  // already holds more than n makes this run into the timeout and return false.
  bool posted(size_t n) {
    return host->WaitFor([&] { return host->Posted().size() == n; }, kWait);
  }
};

TEST_F(NotificationTest, AnswerArrivesThenTheChannelCloses) {
  auto answers = wire.client->CreateNotification(bg, LaunchQuestion());
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_TRUE(posted(1));
  EXPECT_TRUE(MessageDifferencer::Equals(host->Posted()[0], LaunchQuestion()));

  // A falsy result is success here: the answer was taken, and the lines below expect it to arrive.
  ASSERT_FALSE(host->Answer("test-plugin:launch-test", "start"));
  auto got = answers->ReceiveFor(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.item, "start");
  // The test closes nothing itself, so the end must come from the host side after its one answer
  // and cross the stream to the plugin.
  EXPECT_TRUE(answers->ReceiveFor(kWait).closed);
}

TEST_F(NotificationTest, NotificationWithoutPlainAnswersClosesAtOnce) {
  pb::Notification n;
  n.set_event_id("test-plugin:tests-launched");
  n.set_message("results");
  // The only action opens a URL and has no id, so there is no identifier the user's choice could
  // send back.
  n.add_actions()->set_open_url("https://127.0.0.1/");
  auto answers = wire.client->CreateNotification(bg, n);
  ASSERT_TRUE(answers) << answers.error().Message();
  auto got = answers->ReceiveFor(kWait);
  // Both halves are checked because an empty item alone could also be a receive that timed out;
  // closed tells that the stream really ended.
  EXPECT_FALSE(got.item);
  EXPECT_TRUE(got.closed);
}

TEST_F(NotificationTest, PluginCancelEndsBothSides) {
  auto [ctx, cancel] = cc::WithCancel(bg);
  auto answers = wire.client->CreateNotification(ctx, LaunchQuestion());
  ASSERT_TRUE(answers) << answers.error().Message();
  // Makes sure the host has the notification before the cancel; otherwise the call could end
  // before there is anything to delete.
  ASSERT_TRUE(posted(1));
  cancel();
  auto got = answers->ReceiveFor(kWait);
  EXPECT_FALSE(got.item);
  EXPECT_TRUE(got.closed);
  // The host's context ended: the notification is deleted, and the host
  // side stream ended although the host never closed its channel.
  EXPECT_TRUE(host->WaitFor([&] { return host->Deleted().size() == 1; }, kWait));
  // WaitActivitiesIdle takes a point in time, not a duration, hence now plus kWait.
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

TEST_F(NotificationTest, ARefusedNotificationFailsWithTheHostsError) {
  host->Fail(errors::New("notifications are off"));
  auto answers = wire.client->CreateNotification(bg, LaunchQuestion());
  ASSERT_FALSE(answers);
  // The host's text arrives unchanged, with no status code or prefix added on the way.
  EXPECT_EQ(answers.error().Message(), "notifications are off");
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

TEST_F(NotificationTest, EndedContextFailsAtOnce) {
  auto [ctx, cancel] = cc::WithCancel(bg);
  cancel();
  auto answers = wire.client->CreateNotification(ctx, LaunchQuestion());
  ASSERT_FALSE(answers);
  // The plugin sees the context's own error, matched with errors::Is, and the host has not been
  // asked at all.
  EXPECT_TRUE(errors::Is(answers.error(), cc::ErrCanceled()));
  EXPECT_TRUE(host->Posted().empty());
}

TEST(NotificationAdapterTest, HostWithoutTheServiceOrGoneFailsTheOpening) {
  testing::InProcessServer server(testing::UnimplementedServices());
  auto client = NewGRPCClient(server.Connect());
  auto answers = client->CreateNotification(cc::Context::Background(), LaunchQuestion());
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().Message(), "method CreateNotification not implemented");
  // A back-channel whose host is gone.
  server.Shutdown();
  // The timeout bounds the call should the client keep trying to reach the stopped server; the
  // expected result is still UNAVAILABLE, not an expired deadline.
  auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), kWait);
  answers = client->CreateNotification(ctx, LaunchQuestion());
  ASSERT_FALSE(answers);
  EXPECT_EQ(StatusCodeOf(answers.error()), grpc::StatusCode::UNAVAILABLE) << answers.error().Message();
  cancel();
}

// A host service whose answers channel the test controls.
class ScriptedNotifications final : public Service {
 public:
  // Stores the context before closing called, so a test that has waited on called can read
  // host_ctx. The channel returned is the one the test keeps sending on through the member.
  foundation::Result<cc::Channel<std::string>> CreateNotification(
      const cc::Context& ctx, const pb::Notification&) override {
    host_ctx = ctx;
    called.Close();
    return answers;
  }
  // Room for ten answers lets a test send without waiting for a relay to receive.
  cc::Channel<std::string> answers{10};
  cc::Signal called;
  cc::Context host_ctx;
};

TEST(NotificationAdapterTest, ForwardsEveryAnswerUntilClosed) {
  auto impl = std::make_shared<ScriptedNotifications>();
  Wire wire(impl);
  auto answers = wire.client->CreateNotification(cc::Context::Background(), LaunchQuestion());
  ASSERT_TRUE(answers) << answers.error().Message();
  // Two answers on one stream show that the adapters do not stop after the first choice. Both fit
  // in the buffer of ten, so neither send depends on the relay's progress.
  ASSERT_FALSE(impl->answers.Send("start"));
  ASSERT_FALSE(impl->answers.Send("again"));
  // Closing right after the sends checks the order: answers still in the buffer must be delivered
  // before the plugin sees the close.
  impl->answers.Close();
  for (const char* want : {"start", "again"}) {
    auto got = answers->ReceiveFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got.item, want);
  }
  EXPECT_TRUE(answers->ReceiveFor(kWait).closed);
}

TEST(NotificationAdapterTest, ConsumerThatStopsReadingIsReleasedByItsContext) {
  auto impl = std::make_shared<ScriptedNotifications>();
  Wire wire(impl);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  auto answers = wire.client->CreateNotification(ctx, LaunchQuestion());
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_FALSE(impl->answers.Send("start"));
  // Without this wait host_ctx could still be unset when it is read below.
  ASSERT_TRUE(impl->called.WaitFor(kWait));
  // Nobody reads; ending the context frees the relay and the host side.
  cancel();
  EXPECT_TRUE(impl->host_ctx.Done().WaitFor(kWait));
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
  // The answer nobody read is dropped: after the cancel the receive finds a closed channel and no
  // item.
  auto got = answers->ReceiveFor(kWait);
  EXPECT_FALSE(got.item);
  EXPECT_TRUE(got.closed);
}

TEST(NotificationAdapterTest, HostShutdownClosesThePluginChannel) {
  auto impl = std::make_shared<ScriptedNotifications>();
  auto wire = std::make_unique<Wire>(impl);
  auto answers = wire->client->CreateNotification(cc::Context::Background(), LaunchQuestion());
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_TRUE(impl->called.WaitFor(kWait));
  // The scripted host has not closed its channel, so the shutdown itself must end the call's
  // context and, through it, the stream.
  wire->server.Shutdown();
  EXPECT_TRUE(impl->host_ctx.Done().WaitFor(kWait));
  EXPECT_TRUE(answers->ReceiveFor(kWait).closed);
}

// A host on gRPC's synchronous API that sends no headers of its own: the
// stream's first frame carries its first answer, or its end (a stream ended
// without any answer goes out as one frame of trailers, as servers on other
// stacks send it too).
class SyncNotificationHost final : public pb::NotificationService::Service {
 public:
  SyncNotificationHost(std::vector<std::string> answers, grpc::Status end)
      : answers_(std::move(answers)), end_(std::move(end)) {}
  // Plays the script: one message per answer, then the final status. With no answers the client's
  // first news of the call is that status.
  grpc::Status CreateNotification(grpc::ServerContext*, const pb::CreateNotificationRequest*,
                                  grpc::ServerWriter<pb::CreateNotificationResponse>* w) override {
    for (const auto& a : answers_) {
      pb::CreateNotificationResponse resp;
      resp.set_selected_action_id(a);
      w->Write(resp);
    }
    return end_;
  }

 private:
  const std::vector<std::string> answers_;
  const grpc::Status end_;
};

// Pins when opening a stream counts as refused: it ended with an error before any answer. An OK
// end without answers gives a channel that closes, and an error after "start" still delivers
// "start".
TEST(NotificationAdapterTest, OnlyTheFinalStatusOfAStreamEndedAtOnceTellsARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    grpc::Status end;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"ended with OK, no answer", {}, grpc::Status::OK, nullptr},
      {"one answer, then OK", {"start"}, grpc::Status::OK, nullptr},
      {"refused",
       {},
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "notifications are off"),
       "notifications are off"},
      {"refused without a text",
       {},
       grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, ""),
       "rpc error: code = FailedPrecondition"},
      {"an answer, then an error", {"start"}, grpc::Status(grpc::StatusCode::INTERNAL, "x"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InProcessServer server({std::make_shared<SyncNotificationHost>(c.answers, c.end)});
    auto client = NewGRPCClient(server.Connect());
    auto answers = client->CreateNotification(cc::Context::Background(), LaunchQuestion());
    if (c.refusal != nullptr) {
      ASSERT_FALSE(answers);
      // A status without text still needs a readable message, so the empty FAILED_PRECONDITION
      // case expects "rpc error: code = FailedPrecondition". The status code is kept in both
      // refusal cases.
      EXPECT_EQ(answers.error().Message(), c.refusal);
      EXPECT_EQ(StatusCodeOf(answers.error()), c.end.error_code());
      continue;
    }
    ASSERT_TRUE(answers) << answers.error().Message();
    for (const auto& want : c.answers) {
      auto got = answers->ReceiveFor(kWait);
      ASSERT_TRUE(got.item);
      EXPECT_EQ(*got.item, want);
    }
    // For the INTERNAL case too, the reader sees a plain close; the late error does not surface
    // through the channel.
    auto end = answers->ReceiveFor(kWait);
    EXPECT_FALSE(end.item);
    EXPECT_TRUE(end.closed);
  }
  EXPECT_TRUE(cc::WaitActivitiesIdle(cc::Clock::now() + kWait));
}

}  // namespace
}  // namespace firewall::plugin::shared::notification
