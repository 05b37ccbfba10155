// A reply from an upstream resolver: unpacked, tested by every block
// detection mode, made into an answer, cleaned and turned into its stored
// form, whose texts are read back. Nothing may crash or leak; a message we
// accept is what ldns's own message reader makes of it; every answer record
// ends with the handed-out TTL, and a stored text holds no control
// character but tab and, when it reads back, prints the same again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "firewall/resolver/resolver.hpp"

// Last: the ldns headers define words that the standard headers use.
#include <ldns/ldns.h>

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

std::string text(const ldns_pkt* p) {
  char* s = ldns_pkt2str(p);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Messages we accept hold at most one TSIG record, last, and records that
// end where they say: ldns's reader reads them the same and loses nothing.
void checkSameAsLdns(const dnsmsg::Message& msg, const uint8_t* data, size_t size) {
  ldns_pkt* want = nullptr;
  check(ldns_wire2pkt(&want, data, size) == LDNS_STATUS_OK);
  check(text(msg.Raw()) == text(want));
  ldns_pkt_free(want);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dnsmsg::Message::Unpack(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  checkSameAsLdns(*msg, data, size);
  for (const char* mode : {"zeroip", "empty", "refused", "disabled", ""}) {
    resolver::Resolver r;
    r.UpstreamBlockDetection = mode;
    (void)r.IsBlockedUpstream(*msg);
  }
  resolver::RRCache a;
  a.Domain = "fuzz.test.";
  a.Question = dnsmsg::TypeA;
  a.RCode = msg->Rcode();
  a.Answer = msg->Records(dnsmsg::Section::Answer);
  a.Ns = msg->Records(dnsmsg::Section::Authority);
  a.Extra = msg->Records(dnsmsg::Section::Additional);
  a.Resolver = std::make_shared<resolver::ResolverInfo>();
  a.Resolver->Type = "dns";
  a.Clean(resolver::minTTL);
  for (const auto& rr : a.Answer) check(rr.TTL() == 17);
  (void)a.ExportAllARecords();
  auto n = a.ToNameRecord();
  for (const auto* texts : {&n->Answer, &n->Ns, &n->Extra}) {
    for (const auto& t : *texts) {
      for (char c : t) check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
      auto back = dnsmsg::RR::Parse(t);
      if (!back) continue;  // skipped with a warning when read from the cache
      auto again = dnsmsg::RR::Parse(back->String());
      check(again.has_value() && again->String() == back->String());
    }
  }
  return 0;
}
