// Rule lists come from users and from peers: any bytes, one entry a line.
// Parsing must not crash, must count every entry as a rule or an error, and
// a rule's shown form must parse back to the same shown form (but for an
// empty scope set). Every rule is matched once against an entity that needs
// no location lookup and is on a few filter lists; the reason's record form
// writes out, and a copy of the reason writes out the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/structs/json.hpp"

namespace endpoints = firewall::profile::endpoints;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= in.size() && lines.size() < 64) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }

  auto [eps, err] = endpoints::ParseEndpoints(lines);
  if (eps.size() > lines.size()) std::abort();
  if ((eps.size() < lines.size()) != static_cast<bool>(err)) std::abort();

  for (const auto& ep : eps) {
    std::string shown = ep->String();
    if (!shown.starts_with("+ ") && !shown.starts_with("- ")) std::abort();
    // A scope rule whose words cancelled out shows an empty value ("+ lan,lan
    // 1" shows as "+  ICMP"), which reads back as another rule.
    if (auto* s = dynamic_cast<const endpoints::EndpointScope*>(ep.get()); s && s->scopes == 0) {
      continue;
    }
    auto [again, againErr] = endpoints::ParseEndpoints(std::vector<std::string>{shown});
    if (!againErr && (again.size() != 1 || again[0]->String() != shown)) std::abort();
  }

  // A private address: country and AS number rules never look it up.
  firewall::intel::Entity e;
  e.Domain = "www.example.com.";
  e.CNAME = {"cdn.example.net."};
  e.EnableCNAMECheck(endpoints::Context::Background(), true);
  e.SetIP(*firewall::network::netutils::IP::Parse("10.1.2.3"));
  e.Protocol = 6;
  e.SetDstPort(443);
  e.ListOccurences["www.example.com."] = {"a", "x"};
  e.ListOccurences["cdn.example.net."] = {"b", "y"};
  auto [res, why] = eps.Match(endpoints::Context::Background(), e);
  if ((res == endpoints::EPResult::NoMatch) != (why == nullptr)) std::abort();
  if (why) {
    (void)why->String();
    auto record = foundation::structs::MarshalJSON(why->RecordValue());
    if (!record) std::abort();
    if (auto* r = dynamic_cast<const endpoints::reason*>(why.get())) {
      const endpoints::reason copy(*r);
      why.reset();
      auto again = foundation::structs::MarshalJSON(copy.RecordValue());
      if (!again || *again != *record) std::abort();
    }
  }
  return 0;
}
