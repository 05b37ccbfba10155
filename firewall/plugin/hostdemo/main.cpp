// gatewright-host-demo: the host's real modules start the installed
// test-plugin, the user answers its launch question through the database,
// the firewall (a loopback stand-in) shows the plugin's connections to the
// kept decider and reporter, and every notification is printed as it
// changes. Nothing leaves the machine.
//
//   gatewright-host-demo [--answer start|not-now] [--plugin PATH] [--keep]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "firewall/plugin/hostdemo/host.hpp"
#include "firewall/plugin/module.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/database.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/utils/heap.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = foundation::database;
namespace host = firewall::plugin::hostdemo;
namespace notes = foundation::notifications;
using namespace std::chrono_literals;

// The directory of the running executable, read from the /proc/self/exe link, so the default
// plugin path does not depend on the working directory. If the link cannot be read, "." stands in.
std::string binDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Zero point of every stamp. The clock is steady, so setting the wall clock during the run cannot
// make the printed times jump.
const auto t0 = std::chrono::steady_clock::now();

// Time since t0 in seconds, in a field six wide with three decimals: 1234 ms gives "[ 1.234s]".
std::string stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return fmt::format("[{:6.3f}s]", ms.count() / 1000.0);
}

// Runs on the printer thread, or on the main thread when there is no subscription and so no
// printer; two calls therefore never mix their lines.
void printNotification(const db::storage::RecordPtr& r) {
  const std::string key = r->Key();
  r->Lock();
  // The flag is copied out under the lock and the lock given back before anything is printed. A
  // record without meta data counts as not deleted.
  const auto meta = r->GetMeta();
  const bool deleted = meta && meta->IsDeleted();
  r->Unlock();
  if (deleted) {
    fmt::print("{} notification {} deleted\n", stamp(), key);
    std::fflush(stdout);
    return;
  }
  auto got = notes::EnsureNotification(r);
  if (!got) {
    fmt::print("{} notification {}: {}\n", stamp(), key, got.error().Message());
    std::fflush(stdout);
    return;
  }
  auto n = *got;
  // Held until the last field is printed, so that title, message, actions and selection belong to
  // one state of the notification.
  n->Lock();
  fmt::print("{} notification {}:\n", stamp(), key);
  fmt::print("    title:   {}\n", n->Title);
  if (n->Message.find('\n') == std::string::npos) {
    fmt::print("    message: {}\n", n->Message);
  } else {
    fmt::print("    message:\n");
    // Prints line by line to indent each one. A line break at the end adds no empty line: for
    // "a\nb\n" start goes 0, 2, 4, and 4 is the size, so the loop ends after "b".
    size_t start = 0;
    while (start < n->Message.size()) {
      size_t nl = n->Message.find('\n', start);
      if (nl == std::string::npos) nl = n->Message.size();
      fmt::print("      {}\n", n->Message.substr(start, nl - start));
      start = nl + 1;
    }
  }
  for (const auto& a : n->AvailableActions) {
    if (a) fmt::print("    action:  [{}] {}\n", a->ID, a->Text);
  }
  if (!n->SelectedActionID.empty()) fmt::print("    selected: {}\n", n->SelectedActionID);
  n->Unlock();
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  foundation::flags::FlagSet flags("gatewright-host-demo");
  std::string* answer = flags.String("answer", "start", "the user's answer to the launch question");
  std::string* plugin = flags.String("plugin", binDir() + "/test-plugin", "the plugin executable");
  bool* keep = flags.Bool("keep", false, "keep the temporary data root");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = flags.Parse(args)) {
    fmt::print(stderr, "{}\n{}", err.Message(), flags.Usage());
    return 2;
  }

  // The host checks that it was built with its build information.
  foundation::info::SetInfo("gatewright-host-demo", "0.0.0", "demo only", false);

  // Before any thread starts: what the plugin inherits.
  host::Firewall firewall;
  // The port must be bound before Prepare, which writes it into the environment the plugin
  // inherits.
  if (auto err = firewall.Listen()) {
    fmt::print("{} host: {}\n", stamp(), err.Message());
    return 1;
  }
  auto dirs = host::Prepare(*plugin, firewall);
  if (!dirs) {
    fmt::print("{} host: {}\n", stamp(), dirs.error().Message());
    return 1;
  }
  // The host serves the API, whose threads would wait for each other in a
  // few shared arenas: freed memory goes back to the system now and then
  // instead (the trimmer's thread reads no environment).
  foundation::utils::TrimFreedMemoryPeriodically();
  fmt::print("{} host: installed {} into {}, plugins switched on\n", stamp(), *plugin, dirs->root);
  fmt::print("{} host: the plugin's HTTPS requests go to a loopback stand-in proxy (port {})\n",
             stamp(), firewall.Port());

  // Only warnings and errors of the host's own log: the notifications tell the story.
  foundation::log::InitComponent();
  foundation::log::SetLogLevel(foundation::log::WarningLevel);
  // Failure until shown otherwise: 0 is set when the tests finish without a failed one, or after
  // an accepted answer other than "start". A failed shutdown or a plugin process left over sets it
  // back to 1.
  int rc = 1;
  if (auto err = host::StartModules(dirs->root)) {
    fmt::print("{} host: starting the modules failed: {}\n", stamp(), err.Message());
  } else {
    // Set again after the start, so the level holds whatever the modules' start did to it.
    foundation::log::SetLogLevel(foundation::log::WarningLevel);
    if (auto err = firewall.Run()) {
      fmt::print("{} host: the stand-in firewall did not start: {}\n", stamp(), err.Message());
    }
    fmt::print("{} host: modules started; module management starts the plugin system\n", stamp());
    auto iface = db::NewInterface(db::Options{.Local = true, .Internal = true});
    // Module management starts the notifications (and the plugin) after Start returned.
    auto follow = [&] {
      return iface->Subscribe(std::make_shared<db::query::Query>(db::query::New("notifications:")));
    };
    auto sub = follow();
    // Subscribes again on each poll only while no try has succeeded, so a good subscription is
    // never replaced. If time runs out, sub holds the error of the last try.
    host::WaitUntil([&] { return sub.has_value() || (sub = follow()).has_value(); }, 30s);
    std::thread printer;
    if (!sub) fmt::print("{} host: cannot follow the notifications: {}\n", stamp(), sub.error().Message());
    if (sub) {
      // The thread ends when Receive has nothing more to give, which the Cancel further down
      // brings about.
      printer = std::thread([feed = (*sub)->Feed] {
        while (auto r = feed.Receive()) printNotification(*r.item);
      });
    }
    // The question may have been posted before the subscription.
    bool asked = host::WaitUntil([&] { return iface->Get(host::kLaunchKey).has_value(); }, 30s);
    if (!asked) {
      fmt::print("{} host: the plugin did not ask\n", stamp());
    } else {
      if (!sub) printNotification(*iface->Get(host::kLaunchKey));
      fmt::print("{} host: plugin processes running: {}\n", stamp(), host::Children().size());
      fmt::print("{} user answers: {}\n", stamp(), *answer);
      // The event ID is the part of kLaunchKey after "notifications:all/"; the two must change
      // together.
      if (auto err = host::Answer(*iface, host::kLaunchKey, "test-plugin:launch-test", *answer)) {
        fmt::print("{} host: answering failed: {}\n", stamp(), err.Message());
      } else if (*answer == "start") {
        // Finished means no test is marked running and the message has exactly three line breaks.
        // With only two it is still waited for, even if nothing in it is running. A test added to
        // or taken from the plugin's message changes this count.
        auto finished = [&] {
          std::string m = host::Message(*iface, host::kResultsKey);
          return !m.empty() && m.find(":running:") == std::string::npos &&
                 std::count(m.begin(), m.end(), '\n') == 3;
        };
        if (host::WaitUntil(finished, 30s)) {
          std::string m = host::Message(*iface, host::kResultsKey);
          // A single ":x:" in the finished message makes the exit code 1.
          rc = m.find(":x:") == std::string::npos ? 0 : 1;
        } else {
          fmt::print("{} host: the tests did not finish\n", stamp());
        }
        fmt::print("{} firewall: {} requests through the proxy; asked the decider {} times, "
                   "reported {} connections\n",
                   stamp(), firewall.Requests().size(), firewall.Decided(), firewall.Reported());
      } else {
        // No results will come to wait for; the pause lets the changes after the answer reach the
        // printer before the subscription is cancelled.
        std::this_thread::sleep_for(500ms);
        rc = 0;
      }
    }
    fmt::print("{} host: stopping the modules\n", stamp());
    // Cancel comes before the join, since the printer sits in Receive and would not return
    // otherwise.
    if (sub) (void)(*sub)->Cancel();
    if (printer.joinable()) printer.join();
    if (auto err = foundation::modules::Shutdown()) {
      fmt::print("{} host: shutdown failed: {}\n", stamp(), err.Message());
      rc = 1;
    }
    // Waits until the modules are really down: only then does the count of children below mean
    // anything, and only then may the data root go.
    foundation::modules::Default().ShutdownCompleted().Wait();
  }
  firewall.Stop();
  // Counted before the directory is removed, as the sockets are looked for inside it. Leftover
  // sockets are only printed; a leftover process also fails the run.
  auto left = host::Children();
  fmt::print("{} host: stopped; plugin processes left: {}, socket files left: {}\n", stamp(),
             left.size(), host::Sockets(dirs->top).size());
  if (!left.empty()) rc = 1;
  std::error_code ec;
  if (*keep) {
    fmt::print("{} host: data root kept at {}\n", stamp(), dirs->root);
  } else {
    // With an error code the removal cannot throw, and a failure leaves the exit code as it is.
    fs::remove_all(dirs->top, ec);
  }
  std::fflush(stdout);
  return rc;
}
