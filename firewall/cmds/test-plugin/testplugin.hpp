// The test plugin: checks that its host calls plugin reporters and deciders
// and ignores a plugin decider that wants a connection dropped.
//
// Configure asks the user through a notification whether to launch the
// tests. After "start" three tests run one after the other on their own
// thread; each installs a handler for the test domain, makes an HTTPS
// request to it so that the host sees a connection, and waits for the host
// to call the plugin. Progress and results are posted as one notification,
// again after every change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/plugin/framework/framework.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"
#include "network.pb.h"

namespace firewall::cmds::test_plugin {

namespace pb = ::norvel::gatewright::plugin::proto;

// The test domain, fully qualified, as the host names connections.
inline constexpr std::string_view kTestDomain = "example.com.";
// The tests' request: the domain's HTTPS root.
inline constexpr std::string_view kTestURL = "https://example.com";

inline constexpr std::string_view kLaunchEventID = "test-plugin:launch-test";
inline constexpr std::string_view kResultsEventID = "test-plugin:tests-launched";

// A decider handler: a verdict and an error or success.
using DecideHandleFunc = std::function<std::pair<pb::Verdict, foundation::Error>(const pb::Connection&)>;
using ReportHandlerFunc = std::function<void(const pb::Connection&)>;

// TestDeciderPlugin calls the running test's handler for connections to its
// domains and answers VERDICT_UNDECIDED to everything else.
class TestDeciderPlugin final : public plugin::shared::decider::Decider {
 public:
  // Replaces the handler and its domains; an empty handler removes it. Waits
  // for a handler call that is running.
  void SetHandler(DecideHandleFunc handler, std::vector<std::string> domains = {});
  plugin::shared::decider::Decision DecideOnConnection(const foundation::concurrency::Context& ctx,
                                                       const pb::Connection& conn) override;

 private:
  std::mutex l_;                          // held during a handler call
  DecideHandleFunc handler_;              // guarded by l_
  std::vector<std::string> filter_domains_;  // guarded by l_
};

// TestReporterPlugin calls the running test's handler for connections to
// its domains and ignores everything else.
class TestReporterPlugin final : public plugin::shared::reporter::Reporter {
 public:
  void SetHandler(ReportHandlerFunc handler, std::vector<std::string> domains = {});
  foundation::Error ReportConnection(const foundation::concurrency::Context& ctx,
                                     const pb::Connection& conn) override;

 private:
  std::mutex l_;                          // held during a handler call
  ReportHandlerFunc reporter_;            // guarded by l_
  std::vector<std::string> domain_filter_;  // guarded by l_
};

struct Options {
  // How long each test waits for the host to call the plugin.
  std::chrono::nanoseconds wait = std::chrono::seconds(1);
  // Makes the HTTPS request; its answer and errors are ignored. Default: HTTPSGet.
  std::function<void(const std::string& url)> request;
  // Readies what request needs, before the first test's wait begins.
  // Default (with the default request): InitHTTPS.
  std::function<void()> prepare;
  // Ends the process on the fatal path. Default: log the line, exit status 1.
  std::function<void(const std::string& message)> fatal;
};

// TestPlugin is the program: its decider, reporter, launch hook and tests.
class TestPlugin {
 public:
  TestPlugin(plugin::framework::Plugin& framework, Options opts);

  // Registers the decider, the reporter and the launch hook on the framework.
  void Register();

  // The launch hook, run inside the host's Configure.
  foundation::Error LaunchHook(const foundation::concurrency::Context& ctx);
  // Runs the three tests in order, posting the results after every change.
  void RunTests();

  foundation::Error TestReporterIsCalled();
  foundation::Error TestDeciderIsCalled();
  foundation::Error TestBlockingDecider();

  // The results notification's message for the results so far.
  std::string ResultsText();
  // Closed when a test run that the launch hook started has ended.
  foundation::concurrency::Signal TestsDone() const { return tests_done_; }

  const std::shared_ptr<TestDeciderPlugin> decider = std::make_shared<TestDeciderPlugin>();
  const std::shared_ptr<TestReporterPlugin> reporter = std::make_shared<TestReporterPlugin>();

 private:
  struct CheckResult {
    std::string name;
    bool passed = false;
    foundation::Error err;
  };

  void runTest(const std::string& name, foundation::Error (TestPlugin::*test)());
  void createTestRunNotification();
  std::string resultsTextLocked() const;
  foundation::Error startRequest();

  plugin::framework::Plugin& framework_;
  const Options opts_;
  std::mutex results_lock_;  // held for a whole posting
  std::vector<std::shared_ptr<CheckResult>> results_;  // guarded by results_lock_
  foundation::concurrency::Signal tests_done_;
};

// The launch question as posted.
pb::Notification LaunchNotification();

}  // namespace firewall::cmds::test_plugin
