// A host for the real test-plugin executable, for end-to-end tests and the
// demo. It starts the plugin through the host end of the plugin process
// facility in a temporary data root, serves it test doubles of the host's
// configuration and notification services, and plays the firewall.
//
// The plugin's HTTPS traffic goes through https_proxy (no no_proxy) to a
// loopback port of the harness, which reads the proxy request ("CONNECT
// example.com:443"), hangs up at once and then handles the connection as
// the firewall would: asks the plugin's decider and reports the connection
// with its verdict. No request and no DNS look-up leaves the machine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/shared/base/base.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "firewall/plugin/shared/testing/host_services.hpp"
#include "firewall/plugin/shared/testing/proxy.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::cmds::test_plugin::harness {

namespace pb = ::norvel::gatewright::plugin::proto;

// How the firewall treats connections to the test domain.
enum class Firewall {
  kBehaves,       // asks the decider, ignores its drop, reports the connection accepted
  kNeverReports,  // asks the decider, never calls the reporter
  kReportsDrop,   // reports the connection with the decider's verdict, drop included
};

struct Options {
  std::string plugin;    // the test-plugin executable
  std::string launcher;  // test-plugin-launcher, which reports the plugin's exit status
  Firewall firewall = Firewall::kBehaves;
  // The host ends the launch question's answer stream without an answer.
  bool end_launch_answers = false;
  std::vector<std::string> env;  // extra KEY=VALUE for the plugin
  // Lines the plugin writes to standard error.
  std::function<void(std::string_view)> plugin_log;
  // Leave the plugin's relayed output to the facility's default (the host's
  // log) instead of plugin_log.
  bool output_to_host_log = false;
};

class Harness {
 public:
  explicit Harness(Options opts);
  // Stops the firewall, kills the plugin if it still runs, removes the data root.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Start creates the data root and the closed proxy port, starts the
  // plugin and dispenses its base, decider and reporter.
  foundation::Error Start();

  // Configure calls the plugin's Configure as the host does; it returns once
  // the launch question was answered (see Answer) or its stream ended.
  foundation::Error Configure();
  // Answer selects action_id on the launch question once it is posted.
  foundation::Error Answer(const std::string& action_id, std::chrono::nanoseconds timeout);
  // Shutdown calls the plugin's Shutdown.
  foundation::Error Shutdown();

  // The messages of the results notification, one per posting.
  std::vector<std::string> Results() const;
  // Waits until n results postings arrived.
  bool WaitResults(std::size_t n, std::chrono::nanoseconds timeout) const;
  // Every notification the plugin posted, in order.
  std::vector<pb::Notification> Posted() const;
  // Waits until pred holds, checked after every posting.
  bool WaitPosted(const std::function<bool(const std::vector<pb::Notification>&)>& pred,
                  std::chrono::nanoseconds timeout) const;

  // The plugin's exit status once it ended by itself (nullopt while it
  // runs, or when it ended otherwise); waits up to timeout.
  std::optional<int> WaitExitStatus(std::chrono::nanoseconds timeout);
  bool Exited() const;

  // The targets of the proxy requests the plugin made, in order.
  std::vector<std::string> ProxyRequests() const;
  // Calls the firewall made so far.
  int DecideCalls() const { return decide_calls_; }
  int ReportCalls() const { return report_calls_; }

  const std::string& DataRoot() const { return root_; }
  // The process id of the launcher the plugin runs under; -1 before Start.
  pid_t LauncherPid() const;

 private:
  class Notifications;
  void seeConnection(int n);
  void stopFirewall();

  const Options opts_;
  std::string root_;
  plugin::shared::testing::ProxyStandIn proxy_;  // the firewall's view of the traffic
  std::unique_ptr<plugin::process::Client> client_;
  std::shared_ptr<plugin::shared::base::Base> base_;
  std::shared_ptr<plugin::shared::decider::Decider> decider_;
  std::shared_ptr<plugin::shared::reporter::Reporter> reporter_;
  // Held while the firewall handles a connection; results postings wait
  // for it, so a connection never straddles two of the plugin's tests.
  std::shared_ptr<std::mutex> conn_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<plugin::shared::testing::FakeConfigService> config_;
  std::shared_ptr<plugin::shared::testing::FakeNotificationService> fake_notes_;
  std::shared_ptr<Notifications> notes_;

  std::atomic<int> decide_calls_{0}, report_calls_{0};

  mutable std::mutex mu_;
  std::optional<int> exit_status_;  // guarded by mu_
  foundation::concurrency::Signal exit_reported_;
};

// RunLauncher is the launcher's main: runs argv[1] with the rest as its
// arguments, dies with it, and on its end writes "plugin exit status: N"
// (or "plugin killed by signal N") to standard error and exits alike.
int RunLauncher(int argc, char** argv);

}  // namespace firewall::cmds::test_plugin::harness
