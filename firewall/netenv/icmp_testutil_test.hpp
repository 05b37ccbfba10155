// Test helpers of the location tests: synthetic ICMP packets as the
// interception layer would hand them over, and a stand-in for the raw
// socket that records the probes instead of sending them.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firewall/netenv/icmp.hpp"

namespace firewall::netenv::testing {

// An intercepted packet with fixed facts and layers.
class FakePacket : public packet::Packet {
 public:
  FakePacket(packet::Info info, std::optional<packet::Layers> layers)
      : info_(std::move(info)), layers_(std::move(layers)) {}

  Error Accept() override { return {}; }
  Error Block() override { return {}; }
  foundation::concurrency::Context Ctx() const override {
    return foundation::concurrency::Context::Background();
  }
  Error Drop() override { return {}; }
  bool FastTrackedByIntegration() const override { return false; }
  std::string FmtPacket() const override { return "fake"; }
  std::string FmtProtocol() const override { return "ICMP"; }
  std::string FmtRemoteAddress() const override { return info_.RemoteIP().String(); }
  std::string FmtRemoteIP() const override { return info_.RemoteIP().String(); }
  std::string FmtRemotePort() const override { return ""; }
  std::string GetConnectionID() const override { return ""; }
  bool HasPorts() const override { return false; }
  packet::Info* Info() override { return &info_; }
  bool IsInbound() const override { return info_.Inbound; }
  bool IsOutbound() const override { return !info_.Inbound; }
  const packet::Layers* Layers() const override { return layers_ ? &*layers_ : nullptr; }
  Error LoadPacketData() override { return {}; }
  bool MatchesAddress(bool, packet::IPProtocol, const netutils::IPNet&, uint16_t) const override {
    return false;
  }
  bool MatchesIP(bool, const netutils::IPNet&) const override { return false; }
  std::span<const uint8_t> Payload() const override { return {}; }
  Error PermanentAccept() override { return {}; }
  Error PermanentBlock() override { return {}; }
  Error PermanentDrop() override { return {}; }
  std::span<const uint8_t> Raw() const override { return {}; }
  Error RerouteToNameserver() override { return {}; }
  Error RerouteToTunnel() override { return {}; }
  void SetCtx(foundation::concurrency::Context) override {}
  void SetInbound() override { info_.Inbound = true; }
  void SetOutbound() override { info_.Inbound = false; }
  void SetPacketInfo(packet::Info info) override { info_ = std::move(info); }
  std::string String() const override { return "fake"; }

 private:
  packet::Info info_;
  std::optional<packet::Layers> layers_;
};

inline netutils::IP ip(std::string_view s) { return *netutils::IP::Parse(s); }

// The 28 bytes an ICMP error quotes: an IPv4 header (no options, protocol
// ICMP, towards dst) and our echo request.
inline std::vector<uint8_t> quotedEcho(uint16_t id, uint16_t seq,
                                       std::string_view dst = "1.1.1.1") {
  std::vector<uint8_t> d = {0x45, 0, 0, 28, 0, 0, 0, 0, 1, 1, 0, 0, 192, 168, 1, 10};
  const netutils::IP d4 = ip(dst).To4();
  auto b = d4.Bytes();
  d.insert(d.end(), b.begin(), b.end());
  auto echo = buildEchoRequest(id, seq);
  d.insert(d.end(), echo.begin(), echo.end());
  return d;
}

// A whole ICMP message: the header of type and code, rest of header word,
// then data.
inline std::vector<uint8_t> icmpMessage(uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
                                        const std::vector<uint8_t>& data) {
  std::vector<uint8_t> m = {
      type, code, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  m.insert(m.end(), data.begin(), data.end());
  uint16_t sum = icmpChecksum(m);
  m[2] = uint8_t(sum >> 8);
  m[3] = uint8_t(sum);
  return m;
}

// An incoming (or outgoing) packet from sender carrying that ICMP message;
// without a message it has no ICMPv4 layer.
inline PacketPtr icmpPacket(std::string_view sender, const std::optional<std::vector<uint8_t>>& msg,
                            bool inbound = true) {
  packet::Info info;
  info.Inbound = inbound;
  info.Protocol = packet::IPProtocol::ICMP;
  info.Src = inbound ? ip(sender) : ip("192.168.1.10");
  info.Dst = inbound ? ip("192.168.1.10") : ip(sender);
  packet::Layers layers;
  if (msg) layers.ICMPv4 = parseICMPv4(*msg);
  return std::make_shared<FakePacket>(info, layers);
}

inline PacketPtr timeExceeded(std::string_view sender, uint16_t id, uint16_t seq) {
  return icmpPacket(sender, icmpMessage(kICMPTimeExceeded, 0, 0, 0, quotedEcho(id, seq)));
}
inline PacketPtr unreachable(std::string_view sender, uint16_t id, uint16_t seq) {
  return icmpPacket(sender, icmpMessage(kICMPDestinationUnreachable, 1, 0, 0, quotedEcho(id, seq)));
}
inline PacketPtr echoReply(std::string_view sender, uint16_t id, uint16_t seq) {
  return icmpPacket(sender, icmpMessage(kICMPEchoReply, 0, id, seq, {}));
}

// One probe as the stand-in socket saw it.
struct Probe {
  int ttl;
  uint16_t id;
  uint16_t seq;
  std::string dst;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// The stand-in for the raw socket: records each probe and lets the test
// answer it (by submitting packets to the listener) or fail it.
struct FakeICMP {
  std::mutex mu;
  std::vector<Probe> probes;  // guarded by mu
  int opened = 0;             // guarded by mu
  int closed = 0;             // guarded by mu
  // Called for every probe; its error is the send's.
  std::function<Error(const Probe&)> onSend;
  Error openErr;
  Error ttlErr;

  std::vector<Probe> Probes() {
    std::lock_guard l(mu);
    return probes;
  }

  ICMPConnOpener Opener() {
    return [this]() -> Result<std::unique_ptr<ICMPConn>> {
      if (openErr) return foundation::errors::Unexpected(openErr);
      std::lock_guard l(mu);
      opened++;
      return std::unique_ptr<ICMPConn>(new Conn(this));
    };
  }

 private:
  struct Conn : ICMPConn {
    explicit Conn(FakeICMP* f) : f(f) {}
    ~Conn() override {
      std::lock_guard l(f->mu);
      f->closed++;
    }
    Error SetTTL(int t) override {
      if (f->ttlErr) return f->ttlErr;
      ttl = t;
      return {};
    }
    Error WriteTo(std::span<const uint8_t> msg, const netutils::IP& dst) override {
      auto layer = parseICMPv4(msg);
      if (!layer || layer->Type != kICMPEchoRequest || icmpChecksum(msg) != 0) {
        return foundation::errors::New("fake icmp: not an echo request");
      }
      Probe p{ttl, layer->ID, layer->Seq, dst.String()};
      {
        std::lock_guard l(f->mu);
        f->probes.push_back(p);
      }
      return f->onSend ? f->onSend(p) : Error();
    }
    FakeICMP* f;
    int ttl = 0;
  };
};

inline Error errnoError(const char* op, int e) {
  return Error(std::make_shared<const SyscallError>(op, e));
}

}  // namespace firewall::netenv::testing
