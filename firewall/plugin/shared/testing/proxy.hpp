// The firewall's view of a plugin's traffic, for hosts in tests and demos:
// a proxy port on loopback (point https_proxy at it) that reads each
// request line, hangs up at once and hands the target ("host:port") on.
// Nothing goes any further, so no name is ever resolved.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network.pb.h"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::shared::testing {

class ProxyStandIn {
 public:
  // Called on the proxy's thread for the n-th request (from 1).
  using Handler = std::function<void(const std::string& target, int n)>;

  ~ProxyStandIn() { Stop(); }
  foundation::Error Listen();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  foundation::Error Run(Handler h);
  // Ends the thread; safe to call more than once.
  void Stop();
  // The targets seen so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void serve();

  int fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// A connection the firewall shows a plugin for the n-th request to domain:
// the name look-up (DNS) or the TCP connection to port 443 (IP).
::norvel::gatewright::plugin::proto::Connection FirewallConnection(
    int n, ::norvel::gatewright::plugin::proto::ConnectionType type, const std::string& domain);

}  // namespace firewall::plugin::shared::testing
