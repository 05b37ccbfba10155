/*
 * Drives a reporter plugin through a real gRPC round trip inside one process. A report made on the
 * host's adapter travels to the plugin's server and into a stub, and the stub's error comes back
 * as a call status that the host sees as an error again. The tests vary the stub's answer, cancel
 * the caller while the stub is blocked, and serve no implementation at all. The last one checks
 * the refusal of net/rpc without any connection.
 */
#include "firewall/plugin/shared/reporter/reporter.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/testing/inprocess.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"

namespace firewall::plugin::shared::reporter {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

class StubReporter final : public Reporter {
 public:
  // Records the report before answering, so failing calls are counted too. In blocking mode it
  // keeps mu_ until the call's context ends, so a test must not take mu_ while such a call is
  // running.
  Error ReportConnection(const cc::Context& ctx, const pb::Connection& conn) override {
    std::lock_guard lock(mu_);
    seen.push_back(conn);
    if (block) {
      called.Close();
      ctx.Done().Wait();
      return ctx.Err();
    }
    return answer;
  }
  std::mutex mu_;
  Error answer;
  bool block = false;
  std::vector<pb::Connection> seen;
  cc::Signal called;
};

// Joins two separate Plugin objects, one serving impl and one as its client, so nothing but the
// connection links host to stub.
struct Ends {
  explicit Ends(std::shared_ptr<Reporter> impl) {
    Plugin plugin_side(std::move(impl));
    testing::ServiceCollector services;
    EXPECT_FALSE(plugin_side.GRPCServer(nullptr, services));
    server = std::make_unique<testing::InProcessServer>(std::move(services.services));
    Plugin host_side;
    auto client = host_side.GRPCClient(nullptr, server->Connect());
    EXPECT_TRUE(client);
    // The cast must name exactly this type: any_cast throws on any other, even a pointer to a
    // derived class.
    host = std::any_cast<std::shared_ptr<Reporter>>(*client);
  }
  // Declared before host, so it is destroyed after it.
  std::unique_ptr<testing::InProcessServer> server;
  std::shared_ptr<Reporter> host;
};

TEST(ReporterTest, ReportsAndErrorsReachTheHost) {
  auto impl = std::make_shared<StubReporter>();
  Ends ends(impl);
  pb::Connection conn;
  conn.set_id("c1");
  conn.set_type(pb::CONNECTION_TYPE_DNS);
  conn.mutable_entity()->set_domain("example.com.");

  struct Case {
    const char* name;
    Error plugin;
    std::string err;
    grpc::StatusCode code;
  };
  // "reporter broke" carries no StatusError and so arrives as UNKNOWN, while "later" keeps its
  // UNAVAILABLE; both texts arrive unchanged.
  const Case cases[] = {
      {"success", Error(), "", grpc::StatusCode::OK},
      {"plain error", errors::New("reporter broke"), "reporter broke", grpc::StatusCode::UNKNOWN},
      {"status error", NewStatusError(grpc::StatusCode::UNAVAILABLE, "later"), "later",
       grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(impl->mu_);
      impl->answer = c.plugin;
    }
    Error err = ends.host->ReportConnection(cc::Context::Background(), conn);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(StatusCodeOf(err), c.code);
    }
  }
  std::lock_guard lock(impl->mu_);
  ASSERT_EQ(impl->seen.size(), 3u);
  EXPECT_TRUE(MessageDifferencer::Equals(impl->seen[0], conn));
}

TEST(ReporterTest, HostGivingUpEndsThePluginsCall) {
  auto impl = std::make_shared<StubReporter>();
  // Set before the server exists, so no call can be reading it yet.
  impl->block = true;
  Ends ends(impl);
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  Error err;
  // The init-capture copies ctx, as C++17 lambdas cannot capture a structured binding; err is read
  // only after the join.
  std::thread host([&, ctx = ctx] { err = ends.host->ReportConnection(ctx, pb::Connection()); });
  // Cancelling only once the stub has been entered makes sure a running call is ended, not one
  // refused beforehand.
  ASSERT_TRUE(impl->called.WaitFor(kWait));
  cancel();
  host.join();
  // Matches through the cause: the error itself is a StatusError wrapping the context's error.
  EXPECT_TRUE(errors::Is(err, cc::ErrCanceled()));
}

TEST(ReporterTest, PluginWithoutTheServiceFailsTheReport) {
  testing::InProcessServer server(testing::UnimplementedServices());
  auto client = Plugin().GRPCClient(nullptr, server.Connect());
  ASSERT_TRUE(client);
  auto host = std::any_cast<std::shared_ptr<Reporter>>(*client);
  Error err = host->ReportConnection(cc::Context::Background(), pb::Connection());
  EXPECT_EQ(err.Message(), "method ReportConnection not implemented");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ReporterTest, NetRPCIsNotSupported) {
  Plugin p;
  EXPECT_TRUE(errors::Is(p.Server().error(), ErrNetRPCNotSupported()));
  EXPECT_TRUE(errors::Is(p.Client().error(), ErrNetRPCNotSupported()));
}

}  // namespace
}  // namespace firewall::plugin::shared::reporter
