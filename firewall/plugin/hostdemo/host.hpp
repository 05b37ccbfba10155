// A host made of the real modules for the real test-plugin: the end-to-end
// test and the demo share it.
//
// The plugin's HTTPS requests go through https_proxy to a loopback port of
// the host (Firewall), which reads the proxy request, hangs up and then
// handles the connection as the firewall would: it asks the kept decider
// and tells the kept reporter. Nothing leaves the machine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firewall/plugin/shared/testing/proxy.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::hostdemo {

inline const std::string kLaunchKey = "notifications:all/test-plugin:launch-test";
inline const std::string kResultsKey = "notifications:all/test-plugin:tests-launched";

// The process's children, from /proc.
std::vector<pid_t> Children();

// The TCP ports this process listens on, from the kernel's table.
std::set<int> ListeningPorts();

// Socket files under dir.
std::vector<std::string> Sockets(const std::string& dir);

// WaitUntil polls pred every 10 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::nanoseconds timeout);

// The firewall: a proxy port on loopback that turns every CONNECT to the
// test domain into calls of the kept decider and reporter.
class Firewall {
 public:
  foundation::Error Listen() { return proxy_.Listen(); }
  int Port() const { return proxy_.Port(); }
  foundation::Error Run();
  void Stop() { proxy_.Stop(); }
  int Decided() const { return decided_; }
  int Reported() const { return reported_; }
  std::vector<std::string> Requests() const { return proxy_.Requests(); }

 private:
  void seeConnection(int n);

  std::atomic<int> decided_{0}, reported_{0};
  plugin::shared::testing::ProxyStandIn proxy_;
};

// Dirs of a prepared host.
struct Dirs {
  std::string top;   // temporary directory holding the rest
  std::string root;  // data root
  std::string tmp;   // TMPDIR of the plugin
};

// Prepare makes a temporary data root, points the plugin's proxy and
// temporary directory at the host, installs the plugin with its own
// "install" command and switches plugins on. Call it before any thread
// starts: it changes the environment the plugin inherits.
foundation::Result<Dirs> Prepare(const std::string& testPlugin, const Firewall& firewall);

// StartModules registers the host's modules (with a stand-in "core"),
// initialises the data root and starts them.
foundation::Error StartModules(const std::string& root);

// Message reads the message of the notification at key ("" when none).
std::string Message(foundation::database::Interface& db, const std::string& key);

// Answer selects actionID of the notification at key, as a user interface does.
foundation::Error Answer(foundation::database::Interface& db, const std::string& key,
                         const std::string& eventID, const std::string& actionID);

}  // namespace firewall::plugin::hostdemo
