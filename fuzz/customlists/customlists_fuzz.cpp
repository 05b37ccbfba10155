// The custom filter list's line parser: every line of the input is parsed
// into one set of lists. Whatever it accepts must be stored in the form the
// lookups expect, and a rejected line must add nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firewall/intel/customlists/lines.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/netutils/netutils.hpp"

namespace customlists = firewall::intel::customlists;
namespace netutils = firewall::network::netutils;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  customlists::FilterLists lists;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    const size_t before = lists.Size();
    customlists::FilterLists alone;
    const bool valid = customlists::parseLine(line, lists);
    // The verdict depends on the line alone.
    check(customlists::parseLine(line, alone) == valid);
    check(alone.Size() <= 1);
    if (!valid) check(lists.Size() == before && alone.Size() == 0);
    check(lists.Size() <= before + 1);
  }

  for (const auto& c : lists.countryCodes) {
    check(c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z');
  }
  for (const auto& d : lists.domains) {
    check(!d.empty() && d.back() == '.' && netutils::IsValidFqdn(d));
  }
  for (const auto& a : lists.ipAddresses) {
    auto ip = netutils::IP::Parse(a);
    check(ip.has_value() && ip->String() == a);
    check(!(*ip == netutils::IP::V4(0, 0, 0, 0)) && !(*ip == netutils::IP::V6({})));
  }
  return 0;
}
