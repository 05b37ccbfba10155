// Byte-stream connections and listeners on sockets, as ships and piers use
// them: blocking reads, writes with a deadline, a dial that a context can
// abort, and a close that wakes a thread blocked in a read, write or accept.
//
// Closing only shuts the socket down; the descriptor itself is released when
// the last owner drops the object, so a thread still inside a system call
// never sees its descriptor reused by another connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace privnet::ships {

using foundation::Error;
using foundation::Result;
using IP = firewall::network::netutils::IP;

// A network address: "tcp" or "udp" with IP and port, or another kind
// ("unix", ...) known only by its text.
struct NetAddr {
  std::string Network;
  IP ip;
  uint16_t Port = 0;
  std::string Text;  // for kinds without IP

  static NetAddr TCP(const IP& ip, uint16_t port) { return NetAddr{"tcp", ip, port, {}}; }
  static NetAddr Other(std::string network, std::string text) {
    return NetAddr{std::move(network), IP(), 0, std::move(text)};
  }

  bool HasIP() const { return Network == "tcp" || Network == "udp" || Network == "ip"; }
  // "1.2.3.4:5", "[::1]:5", or Text.
  std::string String() const;
};

// "EOF": the peer ended the stream.
const Error& ErrEOF();
// "use of closed network connection"
const Error& ErrClosed();
// "i/o timeout": a write found no room before its deadline.
const Error& ErrTimeout();

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads once; ErrEOF at the end of the stream, never a count of 0 for a
  // non-empty buffer.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes once; may write fewer bytes than given. Waits for room at most
  // until deadline, then fails with ErrTimeout.
  virtual Result<size_t> Write(std::span<const uint8_t> data,
                               std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the connection and wakes blocked readers and writers; idempotent.
  virtual void Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
};

// A connection over a connected stream socket, which it owns.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data,
                       std::chrono::steady_clock::time_point deadline) override;
  void Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Connects to "ip:port" by TCP within timeout; ctx ending first aborts the
// dial. Errors read "dial tcp <address>: <reason>" ("i/o timeout" for the
// time-out; the context's error, attached, when it ended).
Result<std::shared_ptr<Conn>> DialTCP(const foundation::concurrency::Context& ctx, const IP& ip,
                                      uint16_t port, std::chrono::nanoseconds timeout);

// A listening TCP socket.
class TCPListener {
 public:
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Listens on port (0: any free one) on all local addresses, IPv6 and
  // IPv4 on one socket where the host has IPv6.
  static Result<std::shared_ptr<TCPListener>> Listen(uint16_t port);
  // Listens on one local address with the given backlog (tests).
  static Result<std::shared_ptr<TCPListener>> ListenOn(const IP& ip, uint16_t port, int backlog);

  // The next connection. Failures that concern only the one pending
  // connection (it was reset, the route to it went away) are skipped.
  Result<std::shared_ptr<Conn>> Accept();
  // Stops accepting and wakes a blocked Accept; idempotent.
  void Close();
  NetAddr Addr() const;

 private:
  explicit TCPListener(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace privnet::ships
