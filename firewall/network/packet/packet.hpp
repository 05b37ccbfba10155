// Intercepted packets: IP versions and protocol numbers with their names,
// packet verdicts, the facts of one packet (Info) and the interface through
// which the firewall's interception layer hands packets over (Packet). The
// interception layer itself lives outside this program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::network::packet {

using foundation::Error;
using netutils::IP;
using netutils::IPNet;

enum class IPVersion : uint8_t { IPv4 = 4, IPv6 = 6 };

// 4, 16, or 0 for other values.
int ByteSize(IPVersion v);
// "IPv4", "IPv6", else "<unknown ip version, %d>".
std::string String(IPVersion v);

// An IP protocol number; any value from 0 to 255 may occur.
enum class IPProtocol : uint8_t {
  ICMP = 1,
  IGMP = 2,
  TCP = 6,
  UDP = 17,
  ICMPv6 = 58,
  AnyHostInternalProtocol61 = 61,
  UDPLite = 136,
  RAW = 255,
};

// The protocol's name, else "<unknown protocol, %d>".
std::string String(IPProtocol p);

// Verdict on one packet; not the verdict numbers of connections.
enum class Verdict : uint8_t {
  DROP = 0,
  BLOCK = 1,
  ACCEPT = 2,
  STOLEN = 3,
  QUEUE = 4,
  REPEAT = 5,
  STOP = 6,
};

// The facts of one packet.
struct Info {
  bool Inbound = false;   // sent by the remote end to this device
  bool InTunnel = false;  // set by the interception layer, read by nobody here
  IPVersion Version = IPVersion::IPv4;
  IPProtocol Protocol = IPProtocol::TCP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IP Src;
  IP Dst;

  const IP& LocalIP() const { return Inbound ? Dst : Src; }
  const IP& RemoteIP() const { return Inbound ? Src : Dst; }
  uint16_t LocalPort() const { return Inbound ? DstPort : SrcPort; }
  uint16_t RemotePort() const { return Inbound ? SrcPort : DstPort; }
};

// "could not load packet payload"
const Error& ErrFailedToLoadPayload();

// Layer types of the packet decoder, one per transport it knows; protocols
// it does not know share LayerTypeZero.
enum class LayerType : uint8_t {
  Zero = 0,
  ICMPv4,
  IGMP,
  TCP,
  UDP,
  ICMPv6,
  UDPLite,
};

// The decoder's layer type for a protocol number.
LayerType LayerTypeForIPProtocol(uint8_t protocol);
// The protocol number for a layer type: the table is filled once for the
// numbers 0 to 255 in rising order, a later number replacing an earlier one
// of the same layer type (so LayerType::Zero gives 255).
IPProtocol IPProtocolFromLayerType(LayerType t);

// The ICMPv4 layer of a decoded packet.
struct ICMPv4Layer {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t Checksum = 0;
  uint16_t ID = 0;               // echo identifier (second word of the header)
  uint16_t Seq = 0;              // echo sequence number
  std::vector<uint8_t> Payload;  // the data after the 8-byte header
};

// A packet as decoded by the interception layer.
struct Layers {
  std::optional<ICMPv4Layer> ICMPv4;
};

// An intercepted packet, implemented by the interception layer.
class Packet {
 public:
  virtual ~Packet() = default;

  // Verdicts, handed to the interception layer.
  virtual Error Accept() = 0;
  virtual Error Block() = 0;
  virtual foundation::concurrency::Context Ctx() const = 0;
  virtual Error Drop() = 0;
  virtual bool FastTrackedByIntegration() const = 0;
  virtual std::string FmtPacket() const = 0;
  virtual std::string FmtProtocol() const = 0;
  virtual std::string FmtRemoteAddress() const = 0;
  virtual std::string FmtRemoteIP() const = 0;
  virtual std::string FmtRemotePort() const = 0;
  virtual std::string GetConnectionID() const = 0;
  virtual bool HasPorts() const = 0;
  virtual packet::Info* Info() = 0;
  virtual bool IsInbound() const = 0;
  virtual bool IsOutbound() const = 0;
  // The decoded packet, or nullptr when it was not decoded.
  virtual const packet::Layers* Layers() const = 0;
  virtual Error LoadPacketData() = 0;
  virtual bool MatchesAddress(bool remote, IPProtocol protocol, const IPNet& network,
                              uint16_t port) const = 0;
  virtual bool MatchesIP(bool remote, const IPNet& network) const = 0;
  virtual std::span<const uint8_t> Payload() const = 0;
  virtual Error PermanentAccept() = 0;
  virtual Error PermanentBlock() = 0;
  virtual Error PermanentDrop() = 0;
  virtual std::span<const uint8_t> Raw() const = 0;
  virtual Error RerouteToNameserver() = 0;
  virtual Error RerouteToTunnel() = 0;
  virtual void SetCtx(foundation::concurrency::Context ctx) = 0;
  virtual void SetInbound() = 0;
  virtual void SetOutbound() = 0;
  virtual void SetPacketInfo(packet::Info info) = 0;
  virtual std::string String() const = 0;
};

}  // namespace firewall::network::packet
