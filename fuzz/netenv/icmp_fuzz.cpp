// The ICMP reply decoder (built from its source alone, without the rest of
// the network environment): any message the interception layer hands over,
// however short or odd, is decoded without reading past its end, and
// whatever it accepts is one of the three replies with the identifiers
// found where they belong.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firewall/netenv/icmp.hpp"

namespace netenv = firewall::netenv;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint16_t be16(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto layer = netenv::parseICMPv4(in);
  check(layer.has_value() == (size >= 8));
  if (!layer) return 0;
  check(layer->Payload.size() == size - 8);

  auto r = netenv::decodeICMPReply(*layer);
  if (!r) return 0;
  check(r->type == layer->Type);
  switch (r->type) {
    case netenv::kICMPEchoReply:
      check(r->id == be16(data + 4) && r->seq == be16(data + 6));
      break;
    case netenv::kICMPDestinationUnreachable:
    case netenv::kICMPTimeExceeded:
      check(size == 8 + 28);
      check(data[8] == 0x45 && data[8 + 9] == 1);
      check(r->id == be16(data + 8 + 24) && r->seq == be16(data + 8 + 26));
      break;
    default:
      check(false);
  }

  // An echo request built from what was decoded reads back the same.
  auto echo = netenv::buildEchoRequest(r->id, r->seq);
  check(netenv::icmpChecksum(echo) == 0);
  auto back = netenv::parseICMPv4(echo);
  check(back && back->ID == r->id && back->Seq == r->seq);
  return 0;
}
