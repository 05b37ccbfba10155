// ICMP for the location traceroute: building echo requests, decoding the
// replies the interception layer hands over, the raw socket the probes
// leave through, and the listener queue that receives the replies.
//
// The replies are not read from the raw socket: the firewall's interception
// layer sees every packet anyway and feeds those concerning the listener's
// target into its queue (SubmitPacketToICMPListener). One listener is active
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/packet/packet.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::netenv {

using foundation::Error;
using foundation::Result;
namespace netutils = firewall::network::netutils;
namespace packet = firewall::network::packet;

// ICMPv4 message types used here.
inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPDestinationUnreachable = 3;
inline constexpr uint8_t kICMPEchoRequest = 8;
inline constexpr uint8_t kICMPTimeExceeded = 11;

// An echo request (type 8, code 0) with its checksum and no data.
std::vector<uint8_t> buildEchoRequest(uint16_t id, uint16_t seq);

// The Internet checksum (RFC 1071) over b.
uint16_t icmpChecksum(std::span<const uint8_t> b);

// Splits a whole ICMPv4 message into its layer; nullopt when it is shorter
// than the 8-byte header.
std::optional<packet::ICMPv4Layer> parseICMPv4(std::span<const uint8_t> msg);

// What a reply says about an echo we sent.
struct ICMPReply {
  uint8_t type = 0;  // kICMPEchoReply, kICMPDestinationUnreachable or kICMPTimeExceeded
  uint16_t id = 0;   // of the echo replied to or embedded
  uint16_t seq = 0;
};

// Decodes a reply to one of our echoes: an echo reply, or a destination
// unreachable or time exceeded whose data is exactly the 20-byte IPv4
// header (version 4, no options, protocol ICMP) and the first 8 bytes of
// the echo that caused it. Anything else, short or odd, gives nullopt.
std::optional<ICMPReply> decodeICMPReply(const packet::ICMPv4Layer& layer);

// An error of a system call that keeps its errno.
class SyscallError : public foundation::errors::Detail {
 public:
  SyscallError(std::string op, int errnum) : op_(std::move(op)), errnum_(errnum) {}
  std::string Message() const override;
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  int errnum_;
};
// Whether err or one of its causes is a system call error with that errno.
bool IsErrno(const Error& err, int errnum);

// The socket the probes leave through; closed when destroyed.
class ICMPConn {
 public:
  virtual ~ICMPConn() = default;
  // The TTL of outgoing packets.
  virtual Error SetTTL(int ttl) = 0;
  // Sends one ICMP message to dst.
  virtual Error WriteTo(std::span<const uint8_t> msg, const netutils::IP& dst) = 0;
};
using ICMPConnOpener = std::function<Result<std::unique_ptr<ICMPConn>>()>;

// A raw IPv4 ICMP socket on all local addresses (needs CAP_NET_RAW).
Result<std::unique_ptr<ICMPConn>> openRawICMPConn();

using PacketPtr = std::shared_ptr<packet::Packet>;
using PacketQueue = foundation::concurrency::Channel<PacketPtr>;

// Room of a listener's queue.
inline constexpr size_t kICMPListenerQueueSize = 100;

// An active listener: its queue and the handle that ends it. done runs
// once, whoever calls it and however often; the destructor calls it.
class ICMPListener {
 public:
  ICMPListener(const ICMPListener&) = delete;
  ICMPListener& operator=(const ICMPListener&) = delete;
  ~ICMPListener() { done(); }

  const PacketQueue& packets() const { return packets_; }
  // Disables listening, clears the target, closes the queue and lets the
  // next listener in.
  void done();

 private:
  friend std::unique_ptr<ICMPListener> ListenToICMP(const netutils::IP& target);
  explicit ICMPListener(PacketQueue q) : packets_(std::move(q)) {}
  PacketQueue packets_;
  std::once_flag once_;
};

// Waits until no other listener is active, then starts listening for ICMP
// packets concerning target.
std::unique_ptr<ICMPListener> ListenToICMP(const netutils::IP& target);

// Called by the interception layer for each incoming ICMP packet that
// concerns the listener's target (an echo reply from it or an error about a
// packet sent to it). Never blocks: the packet is queued only while a
// listener is active and its queue has room. Returns whether it was queued.
bool SubmitPacketToICMPListener(PacketPtr p);
// The active listener's target; empty while nobody listens.
netutils::IP ICMPListenerTarget();

}  // namespace firewall::netenv
