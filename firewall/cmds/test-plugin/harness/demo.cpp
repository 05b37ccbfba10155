// test-plugin-harness: runs the real test-plugin under a stand-in host once,
// answers its launch question and shows what a user would see.
//
//   test-plugin-harness [--answer start|not-now] [--plugin PATH] [--verbose]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "firewall/cmds/test-plugin/harness/harness.hpp"
#include "firewall/plugin/process/serve.hpp"
#include "foundation/flags/flags.hpp"

namespace {

namespace harness = firewall::cmds::test_plugin::harness;
namespace pb = ::norvel::gatewright::plugin::proto;
using namespace std::chrono_literals;

// The directory of the running executable, or "." if the link cannot be read, which turns the
// default plugin path into "./test-plugin".
std::string binDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

void printNotification(const pb::Notification& n) {
  fmt::print("    title:   {}\n", n.title());
  std::string message = n.message();
  if (message.find('\n') == std::string::npos) {
    fmt::print("    message: {}\n", message);
  } else {
    fmt::print("    message:\n");
    size_t start = 0;
    // Prints one indented line per message line. For "a\nb\n" start goes 0, 2, 4 and the loop ends
    // at the size, so a trailing newline adds no blank line.
    while (start < message.size()) {
      size_t nl = message.find('\n', start);
      if (nl == std::string::npos) nl = message.size();
      fmt::print("      {}\n", message.substr(start, nl - start));
      start = nl + 1;
    }
  }
  for (const auto& a : n.actions()) fmt::print("    action:  [{}] {}\n", a.id(), a.text());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  firewall::plugin::process::PrepareProcess();
  foundation::flags::FlagSet flags("test-plugin-harness");
  std::string* answer = flags.String("answer", "start", "the user's answer to the launch question");
  std::string* plugin = flags.String("plugin", binDir() + "/test-plugin", "the plugin executable");
  bool* verbose = flags.Bool("verbose", false, "show the plugin's own log lines");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = flags.Parse(args)) {
    fmt::print(stderr, "{}\n{}", err.Message(), flags.Usage());
    return 2;
  }

  // A steady clock keeps the stamps monotonic even if the system time is changed; 1234 ms is shown
  // as "[ 1.234s]".
  const auto t0 = std::chrono::steady_clock::now();
  auto stamp = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return fmt::format("[{:6.3f}s]", ms.count() / 1000.0);
  };

  harness::Options opts;
  opts.plugin = *plugin;
  opts.launcher = binDir() + "/test-plugin-launcher";
  if (*verbose) {
    // The callback holds stamp by reference. stamp is declared before host and so outlives it, an
    // order that must stay.
    opts.plugin_log = [&](std::string_view line) { fmt::print("{}   plugin log: {}\n", stamp(), line); };
  }
  harness::Harness host(opts);
  fmt::print("{} host: starting {}\n", stamp(), opts.plugin);
  if (auto err = host.Start()) {
    fmt::print("{} host: could not start the plugin: {}\n", stamp(), err.Message());
    return 1;
  }
  fmt::print("{} host: plugin started, data root {}\n", stamp(), host.DataRoot());
  fmt::print("{} host: the plugin's HTTPS requests go to a loopback stand-in proxy that hangs up\n",
             stamp());
  fmt::print("{} host: Configure(plugin \"test-plugin\")\n", stamp());

  foundation::Error configured;
  // Configure blocks until the launch question is answered, so it needs its own thread while this
  // one gives the answer. configured may be read only after the join.
  std::thread configure([&] { configured = host.Configure(); });

  size_t shown = 0, results = 0;
  // Posted returns the whole history, and shown remembers how much of it is printed: with shown at
  // 1 and three postings, only indexes 1 and 2 are printed.
  auto showNew = [&] {
    auto posted = host.Posted();
    for (; shown < posted.size(); ++shown) {
      const auto& n = posted[shown];
      if (n.event_id() == "test-plugin:launch-test") {
        fmt::print("{} plugin asks the user ({}):\n", stamp(), n.event_id());
      } else {
        fmt::print("{} plugin posts the results ({}), posting {}:\n", stamp(), n.event_id(),
                   ++results);
      }
      printNotification(n);
    }
  };

  // A timeout here is only reported. Answer below waits for the question again, with its own 30 s.
  if (!host.WaitPosted([](const auto& p) { return !p.empty(); }, 30s)) {
    fmt::print("{} host: the plugin did not ask\n", stamp());
  }
  showNew();
  fmt::print("{} user answers: {}\n", stamp(), *answer);
  if (auto err = host.Answer(*answer, 30s)) fmt::print("{} host: answering failed: {}\n", stamp(), err.Message());
  configure.join();
  fmt::print("{} host: Configure returned {}\n", stamp(),
             configured ? "the error \"" + configured.Message() + "\"" : std::string("success"));

  if (!configured && *answer == "start") {
    fmt::print("{} firewall: each request of the plugin to example.com is shown to its decider and reporter\n",
               stamp());
    // Waits for one more results posting each round. If several arrive together, showNew prints
    // them all and the following waits are already satisfied; the first timeout ends the loop.
    for (size_t want = 1; want <= 6; ++want) {
      if (!host.WaitResults(want, 30s)) break;
      showNew();
    }
    fmt::print("{} firewall: {} requests through the proxy; asked the decider {} times, reported {} "
               "connections\n",
               stamp(), host.ProxyRequests().size(), host.DecideCalls(), host.ReportCalls());
  } else {
    // No results are awaited on this path, but a short pause lets a posting that still arrives be
    // shown.
    std::this_thread::sleep_for(500ms);
    showNew();
  }

  fmt::print("{} host: Shutdown\n", stamp());
  if (auto err = host.Shutdown()) fmt::print("{} host: Shutdown failed: {}\n", stamp(), err.Message());
  fmt::print("{} host: Shutdown answered; plugin still running: {}\n", stamp(), host.Exited() ? "no" : "yes");
  // The plugin answers Shutdown while its process still runs, so the exit status has to be waited
  // for separately.
  auto status = host.WaitExitStatus(10s);
  if (status) {
    fmt::print("{} plugin exited with status {}\n", stamp(), *status);
  } else {
    fmt::print("{} plugin did not exit by itself\n", stamp());
  }
  std::fflush(stdout);
  // The demo's exit code depends only on the plugin ending by itself with status 0; a Configure
  // error or a failed test shows in the output alone.
  return status && *status == 0 ? 0 : 1;
}
