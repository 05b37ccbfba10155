// A stored record text, as the answer cache reads it back from the database
// file: parsed, printed and parsed again. Nothing may crash or leak; a text
// that parses, and every printed text, holds no control character but tab;
// a printed text that reads back is the same record and prints the same
// again (a name whose escapes make its text over 255 characters does not
// read back).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firewall/network/dnsmsg/dnsmsg.hpp"

namespace dnsmsg = firewall::network::dnsmsg;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool oneLine(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

std::string bytes(const dnsmsg::RR& r) {
  std::string out;
  for (size_t i = 0; i < r.RDataCount(); i++) out.append(r.RData(i).begin(), r.RData(i).end());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rr = dnsmsg::RR::Parse(text);
  if (!rr) return 0;
  check(oneLine(text));
  std::string printed = rr->String();
  check(oneLine(printed));
  auto back = dnsmsg::RR::Parse(printed);
  if (!back) return 0;
  check(back->Type() == rr->Type() && back->Class() == rr->Class() && back->TTL() == rr->TTL());
  check(bytes(*back) == bytes(*rr));
  check(back->String() == printed);
  return 0;
}
