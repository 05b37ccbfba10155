/*
 * Runs a plugin executable under a launcher process and plays both its host and the firewall
 * around it. Start must succeed first: it opens the proxy port, launches the plugin with that
 * proxy in its environment and obtains the plugin's interfaces before proxy traffic is served.
 * From then on a proxied request to the test host leads to seeConnection, which calls back into
 * the plugin, while the plugin's notifications land in a fake that the waiting and answering
 * methods read. The launcher's exit line travels back through the output callback to
 * WaitExitStatus.
 */
#include "firewall/cmds/test-plugin/harness/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "firewall/cmds/test-plugin/testplugin.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "foundation/concurrency/channel.hpp"

namespace firewall::cmds::test_plugin::harness {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace shared = plugin::shared;
using foundation::Error;

// RunLauncher writes this text in the launcher process and the output callback in Start parses it,
// so both programs must be built with the same value.
constexpr std::string_view kExitPrefix = "plugin exit status: ";

// The host's notification service: the test double, except that it can end
// the launch question's answer stream without an answer.
class Harness::Notifications final : public shared::notification::Service {
 public:
  Notifications(std::shared_ptr<shared::testing::FakeNotificationService> fake, bool end_launch,
                std::shared_ptr<std::mutex> conn_mu)
      : fake_(std::move(fake)), end_launch_(end_launch), conn_mu_(std::move(conn_mu)) {}

  foundation::Result<cc::Channel<std::string>> CreateNotification(
      const cc::Context& ctx, const pb::Notification& n) override {
    std::unique_lock<std::mutex> conn;
    // Held until return, so a results posting is recorded only once seeConnection has finished
    // both of its connections. For other events conn stays empty and nothing blocks.
    if (n.event_id() == kResultsEventID) conn = std::unique_lock(*conn_mu_);
    auto answers = fake_->CreateNotification(ctx, n);
    // The fake has recorded the question by now, so Posted shows it even when the caller gets an
    // already closed stream instead of the real one.
    if (!answers || !end_launch_ || n.event_id() != kLaunchEventID) return answers;
    cc::Channel<std::string> ended(1);
    ended.Close();
    return ended;
  }

 private:
  const std::shared_ptr<shared::testing::FakeNotificationService> fake_;
  const bool end_launch_;
  const std::shared_ptr<std::mutex> conn_mu_;
};

// Members are initialised in declaration order, so opts_, conn_mu_ and fake_notes_ must stay
// declared ahead of notes_, which is built from them.
Harness::Harness(Options opts)
    : opts_(std::move(opts)),
      config_(std::make_shared<shared::testing::FakeConfigService>()),
      fake_notes_(std::make_shared<shared::testing::FakeNotificationService>()),
      notes_(std::make_shared<Notifications>(fake_notes_, opts_.end_launch_answers, conn_mu_)) {}

Harness::~Harness() {
  // The firewall goes first, because its callback uses decider_ and reporter_, which talk to the
  // plugin about to be killed.
  stopFirewall();
  if (client_) client_->Kill();
  // Reset by hand: the output callback uses mu_, exit_status_ and exit_reported_, which are
  // declared after client_ and would otherwise be destroyed before it.
  client_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

Error Harness::Start() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/test-plugin-hostXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return errors::Errorf("mkdtemp: {}", std::strerror(errno));
  root_ = tmpl;

  // The proxy port on loopback: the firewall's view of the plugin's traffic.
  if (Error err = proxy_.Listen()) return err;
  // The port must be open before the launch, since its URL goes into the plugin's environment.
  const std::string proxy = proxy_.URL();

  plugin::process::ClientConfig cfg;
  cfg.handshake = shared::Handshake;
  cfg.plugins[std::string(shared::kPluginTypeBase)] = std::make_shared<shared::base::Plugin>();
  cfg.plugins[std::string(shared::kPluginTypeDecider)] = std::make_shared<shared::decider::Plugin>();
  cfg.plugins[std::string(shared::kPluginTypeReporter)] =
      std::make_shared<shared::reporter::Plugin>();
  cfg.cmd = opts_.launcher;
  cfg.args = {opts_.plugin};
  // Both spellings are set because libcurl accepts either, and the exemption variables are blanked
  // so that no inherited value lets a request bypass the proxy.
  cfg.env = {"TMPDIR=" + root_, "https_proxy=" + proxy, "HTTPS_PROXY=" + proxy, "no_proxy=",
             "NO_PROXY=", "ALL_PROXY=", "all_proxy="};
  cfg.env.insert(cfg.env.end(), opts_.env.begin(), opts_.env.end());
  cfg.start_timeout = std::chrono::seconds(30);
  auto log = opts_.plugin_log;
  cfg.output = [this, log](std::string_view line) {
    if (line.starts_with(kExitPrefix)) {
      // Stays -1 if no number follows the prefix; "plugin exit status: 0" gives 0.
      int code = -1;
      std::string_view num = line.substr(kExitPrefix.size());
      std::from_chars(num.data(), num.data() + num.size(), code);
      {
        std::lock_guard lock(mu_);
        exit_status_ = code;
      }
      // Closed only after the status is stored, so a woken WaitExitStatus finds it.
      exit_reported_.Close();
      return;
    }
    if (log) log(line);
  };
  if (!opts_.output_to_host_log) cfg.sync_stderr = [log](std::string_view text) {
    if (!log) return;
    // Relayed in chunks: one line at a time.
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty()) log(line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  };
  cfg.log = [log](std::string_view line) {
    if (log) log(line);
  };
  client_ = std::make_unique<plugin::process::Client>(std::move(cfg));
  if (Error err = client_->Start()) return err;

  auto base = client_->Dispense(std::string(shared::kPluginTypeBase));
  if (!base) return base.error();
  base_ = std::any_cast<std::shared_ptr<shared::base::Base>>(*base);
  auto decider = client_->Dispense(std::string(shared::kPluginTypeDecider));
  if (!decider) return decider.error();
  decider_ = std::any_cast<std::shared_ptr<shared::decider::Decider>>(*decider);
  auto reporter = client_->Dispense(std::string(shared::kPluginTypeReporter));
  if (!reporter) return reporter.error();
  reporter_ = std::any_cast<std::shared_ptr<shared::reporter::Reporter>>(*reporter);
  // Serving starts last because seeConnection dereferences decider_ and reporter_. Requests to
  // other targets cause no calls into the plugin.
  return proxy_.Run([this](const std::string& target, int n) {
    if (target == "example.com:443") seeConnection(n);
  });
}

Error Harness::Configure() {
  auto req = std::make_shared<pb::ConfigureRequest>();
  req->set_base_directory(root_);
  req->set_plugin_name("test-plugin");
  return base_->Configure(cc::Context(), req, config_, notes_);
}

Error Harness::Answer(const std::string& action_id, std::chrono::nanoseconds timeout) {
  // The predicate looks through the whole history, so a question posted before this call counts
  // too.
  bool asked = WaitPosted(
      [](const std::vector<pb::Notification>& posted) {
        for (const auto& n : posted) {
          if (n.event_id() == kLaunchEventID) return true;
        }
        return false;
      },
      timeout);
  if (!asked) return errors::New("the plugin did not ask");
  return fake_notes_->Answer(std::string(kLaunchEventID), action_id);
}

Error Harness::Shutdown() { return base_->Shutdown(cc::Context()); }

std::vector<pb::Notification> Harness::Posted() const { return fake_notes_->Posted(); }

bool Harness::WaitPosted(const std::function<bool(const std::vector<pb::Notification>&)>& pred,
                         std::chrono::nanoseconds timeout) const {
  return fake_notes_->WaitFor([&] { return pred(fake_notes_->Posted()); }, timeout);
}

std::vector<std::string> Harness::Results() const {
  std::vector<std::string> out;
  for (const auto& n : fake_notes_->Posted()) {
    if (n.event_id() == kResultsEventID) out.push_back(n.message());
  }
  return out;
}

bool Harness::WaitResults(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WaitPosted(
      [n](const std::vector<pb::Notification>& posted) {
        std::size_t got = 0;
        // Each comparison adds 0 or 1: a launch question and two results give 2, which satisfies
        // any n up to 2.
        for (const auto& p : posted) got += p.event_id() == kResultsEventID;
        return got >= n;
      },
      timeout);
}

std::optional<int> Harness::WaitExitStatus(std::chrono::nanoseconds timeout) {
  // A plugin killed by a signal produces a different launcher line, so the signal stays open and
  // the result is nullopt after the full timeout.
  if (!exit_reported_.WaitFor(timeout)) return std::nullopt;
  std::lock_guard lock(mu_);
  return exit_status_;
}

bool Harness::Exited() const { return client_ && client_->Exited(); }

std::vector<std::string> Harness::ProxyRequests() const { return proxy_.Requests(); }

void Harness::seeConnection(int n) {
  std::lock_guard conn(*conn_mu_);
  const cc::Context bg;
  // One proxy request stands for a DNS and an IP connection, so it adds 2 to decide_calls_, and 2
  // to report_calls_ unless the firewall never reports.
  for (auto type : {pb::CONNECTION_TYPE_DNS, pb::CONNECTION_TYPE_IP}) {
    pb::Connection conn =
        shared::testing::FirewallConnection(n, type, std::string(kTestDomain));
    auto d = decider_->DecideOnConnection(bg, conn);
    ++decide_calls_;
    if (opts_.firewall == Firewall::kNeverReports) continue;
    // A host ignores a plugin decider that wants the connection dropped.
    bool dropped = opts_.firewall == Firewall::kReportsDrop && d.verdict == pb::VERDICT_DROP;
    conn.set_verdict(dropped ? pb::VERDICT_DROP : pb::VERDICT_ACCEPT);
    (void)reporter_->ReportConnection(bg, conn);
    ++report_calls_;
  }
}

void Harness::stopFirewall() { proxy_.Stop(); }

int RunLauncher(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: test-plugin-launcher PLUGIN [ARG...]\n", stderr);
    return 2;
  }
  // Taken before the fork so that the child can recognise its original parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // The plugin dies with its launcher, whoever kills the launcher.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If the launcher was
    // gone before, the child has a new parent and must end itself.
    if (::getppid() != parent) ::_exit(1);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  // A signal handler can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) {
    std::fprintf(stderr, "%.*s%d\n", static_cast<int>(kExitPrefix.size()), kExitPrefix.data(),
                 WEXITSTATUS(status));
    return WEXITSTATUS(status);
  }
  std::fprintf(stderr, "plugin killed by signal %d\n", WTERMSIG(status));
  // Follows the shell convention: signal 9 gives 137.
  return 128 + WTERMSIG(status);
}

pid_t Harness::LauncherPid() const { return client_ ? client_->Pid() : -1; }

}  // namespace firewall::cmds::test_plugin::harness
