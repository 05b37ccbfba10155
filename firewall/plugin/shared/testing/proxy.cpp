/*
 * Plays an HTTP proxy that notes what clients ask for and hangs up without answering. Listen picks
 * the port, so it comes before URL and Run; Run starts a thread that accepts one connection after
 * another until Stop. The recorded requests are shared with the test under a mutex. A separate
 * helper builds sample connection messages.
 */
#include "firewall/plugin/shared/testing/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::shared::testing {

namespace pb = ::norvel::gatewright::plugin::proto;

foundation::Error ProxyStandIn::Listen() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one, and getsockname writes it back
  // into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return foundation::errors::Errorf("proxy port: {}", std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  return {};
}

std::string ProxyStandIn::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

foundation::Error ProxyStandIn::Run(Handler h) {
  // Set before the thread starts, so serve can read it without a lock.
  handler_ = std::move(h);
  return foundation::concurrency::StartThread(&thread_, [this] { serve(); });
}

void ProxyStandIn::Stop() {
  // Shutting the socket down wakes the blocked accept4, which ends serve. The descriptor is closed
  // after the join, so its number cannot be reused while the thread still needs it. A second call
  // does nothing.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> ProxyStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ProxyStandIn::serve() {
  for (int n = 1;; ++n) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Read the request line, then hang up: nothing goes any further.
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[512];
    // Ends at the first line break, at 4096 bytes or more, at end of input, or when a single read
    // waits over two seconds. A client that sends nothing is recorded as an empty string.
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;
      head.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    std::string target = head.substr(0, head.find("\r\n"));
    // "CONNECT a.test:443 HTTP/1.1" has its second space at 18, so 10 characters from position 8
    // give "a.test:443". Other request lines are kept whole.
    if (target.starts_with("CONNECT ")) target = target.substr(8, target.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(target);
    }
    // Runs on the accept thread without mu_, so it may call Requests() and already finds this
    // target there. It must not call Stop, which joins this very thread.
    if (handler_) handler_(target, n);
  }
}

// The type is part of the id, so equal n with different types gives different ids. With n = 3 the
// local port is 40003; an IP connection gets protocol 6 (TCP) and port 443, other types 17 (UDP)
// and port 53.
pb::Connection FirewallConnection(int n, pb::ConnectionType type, const std::string& domain) {
  pb::Connection conn;
  conn.set_id(fmt::format("conn-{}-{}", n, static_cast<int>(type)));
  conn.set_type(type);
  conn.set_ip_version(pb::IP_VERSION_4);
  conn.set_ip_protocol(type == pb::CONNECTION_TYPE_IP ? 6 : 17);
  conn.set_local_ip("127.0.0.1");
  conn.set_local_port(40000 + n);
  auto* entity = conn.mutable_entity();
  entity->set_domain(domain);
  entity->set_ip("192.0.2.10");
  entity->set_port(type == pb::CONNECTION_TYPE_IP ? 443 : 53);
  entity->set_protocol(conn.ip_protocol());
  return conn;
}

}  // namespace firewall::plugin::shared::testing
