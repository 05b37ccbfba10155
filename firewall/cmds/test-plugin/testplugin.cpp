/*
 * Tests the host from inside the plugin. Register hooks LaunchHook into the framework's init, and
 * a "start" answer there spawns a thread that runs RunTests. Each test puts a handler into the
 * shared decider or reporter, starts a request on another thread and waits on a one-slot channel
 * that the handler fills when the host calls in. Outcomes collect in results_ under results_lock_,
 * and the whole list is posted again before and after each test.
 */
#include "firewall/cmds/test-plugin/testplugin.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "firewall/cmds/test-plugin/https.hpp"
#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/process/text.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::cmds::test_plugin {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using plugin::shared::decider::Decision;

namespace {

void defaultFatal(const std::string& message) {
  plugin::process::LogLine(message);
  plugin::process::ExitProcess(1);
}

// The comparison is exact: "example.com" and "EXAMPLE.com." both fail against "example.com.". An
// empty list matches nothing, so a handler set without domains is not called.
bool matches(const std::vector<std::string>& domains, const std::string& domain) {
  for (const auto& d : domains) {
    if (d == domain) return true;
  }
  return false;
}

// Removes a handler however the test ends.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
// Lets a test write Finally remove{lambda} without naming the closure type.
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

void TestDeciderPlugin::SetHandler(DecideHandleFunc handler, std::vector<std::string> domains) {
  std::lock_guard lock(l_);
  handler_ = std::move(handler);
  filter_domains_ = std::move(domains);
}

Decision TestDeciderPlugin::DecideOnConnection(const cc::Context&, const pb::Connection& conn) {
  // Held through the handler call, so calls run one at a time. A handler must not call SetHandler
  // on the same object, as std::mutex is not recursive.
  std::lock_guard lock(l_);
  if (!handler_) return {pb::VERDICT_UNDECIDED, "", {}};
  // A connection without an entity reads as the empty domain here, so it stays undecided unless
  // the filter lists "".
  if (!matches(filter_domains_, conn.entity().domain())) return {pb::VERDICT_UNDECIDED, "", {}};
  auto [verdict, err] = handler_(conn);
  return {verdict, "", err};
}

void TestReporterPlugin::SetHandler(ReportHandlerFunc handler, std::vector<std::string> domains) {
  std::lock_guard lock(l_);
  reporter_ = std::move(handler);
  domain_filter_ = std::move(domains);
}

Error TestReporterPlugin::ReportConnection(const cc::Context&, const pb::Connection& conn) {
  std::lock_guard lock(l_);
  // The handler returns nothing, so the host gets success whether or not it ran.
  if (reporter_ && matches(domain_filter_, conn.entity().domain())) reporter_(conn);
  return {};
}

pb::Notification LaunchNotification() {
  pb::Notification n;
  n.set_event_id(std::string(kLaunchEventID));
  n.set_title("Launch Plugin Tests?");
  n.set_message("The test plugin is installed, ready to launch tests?");
  // The action id is what comes back as the answer; LaunchHook compares it with "start".
  for (auto [id, text] : {std::pair{"start", "Launch Tests"}, std::pair{"not-now", "Not Now"}}) {
    auto* action = n.add_actions();
    action->set_id(id);
    action->set_text(text);
  }
  return n;
}

TestPlugin::TestPlugin(plugin::framework::Plugin& framework, Options opts)
    : framework_(framework), opts_([&] {
        // prepare is filled in together with request, so a caller that brings its own request and
        // no prepare gets no preparation step.
        if (!opts.request) {
          opts.request = HTTPSGet;
          opts.prepare = InitHTTPS;
        }
        if (!opts.fatal) opts.fatal = defaultFatal;
        return std::move(opts);
      }()) {}

void TestPlugin::Register() {
  // Both succeed on a fresh framework plugin.
  (void)framework_.RegisterDecider(decider);
  (void)framework_.RegisterReporter(reporter);
  // The hook keeps a raw this, so this object must live as long as the framework can run
  // Configure.
  framework_.OnInit([this](const cc::Context& ctx) { return LaunchHook(ctx); });
}

Error TestPlugin::LaunchHook(const cc::Context& ctx) {
  auto notify = framework_.Notification();
  if (!notify) return errors::New("no notification service");
  auto answers = notify->CreateNotification(ctx, LaunchNotification());
  if (!answers) return answers.error();
  // Blocks Configure until the user answers or ctx ends.
  auto answer = answers->Receive(ctx);
  if (!answer) return errors::New("user did not respond to notification");
  // With another answer, such as "not-now", Configure succeeds, no test runs and tests_done_ stays
  // open.
  if (*answer.item == "start") {
    Error err = cc::TrySpawn([this] {
      RunTests();
      // Closed after the last posting, so whoever waits on TestsDone finds the final results.
      tests_done_.Close();
    });
    if (err) return errors::Wrap(err, "cannot run the tests");
  }
  return {};
}

void TestPlugin::RunTests() {
  // Loading the request library is no part of how fast the host calls us.
  if (opts_.prepare) opts_.prepare();
  runTest("Reporter is called for connections", &TestPlugin::TestReporterIsCalled);
  runTest("Decider is called for connections", &TestPlugin::TestDeciderIsCalled);
  runTest("Blocking deciders should be ignored", &TestPlugin::TestBlockingDecider);
}

void TestPlugin::runTest(const std::string& name, Error (TestPlugin::*test)()) {
  auto result = std::make_shared<CheckResult>();
  result->name = name;
  {
    std::lock_guard lock(results_lock_);
    // Added before the test runs, so the first posting already shows it as running. Three tests
    // with two postings each make six postings.
    results_.push_back(result);
  }
  createTestRunNotification();
  Error err = (this->*test)();
  {
    // Released again before the second posting, because createTestRunNotification takes the same
    // lock itself.
    std::lock_guard lock(results_lock_);
    if (err) {
      result->err = err;
    } else {
      result->passed = true;
    }
  }
  createTestRunNotification();
}

// The caller holds results_lock_. An entry with neither an error nor passed set is still running.
// With the first test passed and the second under way the text has two lines, one starting
// ":heavy_check_mark: " and one starting ":running: ".
std::string TestPlugin::resultsTextLocked() const {
  std::string text;
  for (const auto& r : results_) {
    if (r->err) {
      text += ":x: " + r->name + ": " + r->err.Message();
    } else if (r->passed) {
      text += ":heavy_check_mark: " + r->name;
    } else {
      text += ":running: " + r->name;
    }
    text += "  \n";
  }
  return text;
}

std::string TestPlugin::ResultsText() {
  std::lock_guard lock(results_lock_);
  return resultsTextLocked();
}

void TestPlugin::createTestRunNotification() {
  std::lock_guard lock(results_lock_);  // postings never overlap
  pb::Notification n;
  n.set_event_id(std::string(kResultsEventID));
  n.set_title("Plugin Tests in Progess");
  n.set_message(resultsTextLocked());
  // Kept apart from post_ctx: done() cancels that one, while ctx must still tell whether the
  // plugin itself was shut down.
  const cc::Context ctx = framework_.Context();
  auto notify = framework_.Notification();
  if (!notify) {
    opts_.fatal("failed to create notification: no notification service");
    return;
  }
  // Each posting is a call of its own, taken by the host once the call is
  // open (the host has shown the notification): the next one then cannot
  // overtake it. The answer channel is not read, so the call is ended here
  // rather than left to the host.
  auto [post_ctx, done] = cc::WithCancel(ctx);
  auto posted = notify->CreateNotification(post_ctx, n);
  done();
  if (!posted) {
    // After Shutdown cancelled the plugin's context a failed posting is the
    // normal end of the run, not a fault.
    if (!ctx.Err()) opts_.fatal("failed to create notification: " + posted.error().Message());
    return;
  }
}

Error TestPlugin::startRequest() {
  // The thread gets its own copy of the request function and may outlast the test that started it.
  return errors::Wrap(
      cc::TrySpawn([request = opts_.request] { request(std::string(kTestURL)); }),
      "cannot start the test request");
}

Error TestPlugin::TestReporterIsCalled() {
  cc::Channel<bool> called(1);
  // Copies of the channel share one slot. TrySend does not block, so further reports cannot stall
  // the host's call while l_ is held.
  reporter->SetHandler([called](const pb::Connection&) { called.TrySend(true); },
                       {std::string(kTestDomain)});
  Finally remove{[this] { reporter->SetHandler(nullptr); }};
  // The handler is in place before the request starts, so the connection cannot slip past it.
  if (Error err = startRequest()) return err;
  if (!called.ReceiveFor(opts_.wait)) return errors::New("reporter not called for connection");
  return {};
}

Error TestPlugin::TestDeciderIsCalled() {
  cc::Channel<bool> called(1);
  decider->SetHandler(
      [called](const pb::Connection&) {
        called.TrySend(true);
        return std::pair{pb::VERDICT_ACCEPT, Error{}};
      },
      {std::string(kTestDomain)});
  Finally remove{[this] { decider->SetHandler(nullptr); }};
  if (Error err = startRequest()) return err;
  if (!called.ReceiveFor(opts_.wait)) return errors::New("decider not called for connection");
  return {};
}

// The decider asks for a drop and the reporter shows what the host made of it: a reported DROP
// fails the test, while another verdict passes.
Error TestPlugin::TestBlockingDecider() {
  decider->SetHandler([](const pb::Connection&) { return std::pair{pb::VERDICT_DROP, Error{}}; },
                      {std::string(kTestDomain)});
  cc::Channel<pb::Verdict> verdicts(1);
  reporter->SetHandler(
      [verdicts](const pb::Connection& conn) {
        // Only IP connections count. A DNS report for the same domain would otherwise take the
        // single slot, so a host that reports only DNS ends in "test timeout".
        if (conn.type() == pb::CONNECTION_TYPE_IP) verdicts.TrySend(conn.verdict());
      },
      {std::string(kTestDomain)});
  Finally remove{[this] {
    reporter->SetHandler(nullptr);
    decider->SetHandler(nullptr);
  }};
  if (Error err = startRequest()) return err;
  auto got = verdicts.ReceiveFor(opts_.wait);
  if (!got) return errors::New("test timeout");
  if (*got.item == pb::VERDICT_DROP) return errors::New("blocking decider should have been ingored");
  return {};
}

}  // namespace firewall::cmds::test_plugin
