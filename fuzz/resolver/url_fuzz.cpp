// Resolver URLs from the settings or the system: parsed and checked.
// Nothing may crash; an accepted resolver has a type, a server address and
// at most 100 search domains, each between dots and in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firewall/resolver/resolver.hpp"

namespace resolver = firewall::resolver;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  for (const char* source : {"config", "system"}) {
    auto r = resolver::createResolver(url, source);
    if (!r || r->skip) continue;
    const auto& res = *r->resolver;
    check(!res.Info->Type.empty());
    check(!res.ServerAddress.empty());
    check(res.Search.size() <= resolver::maxSearchDomains);
    for (const auto& d : res.Search) {
      check(d.size() >= 2 && d.front() == '.' && d.back() == '.');
      for (char c : d) check(!std::isupper(static_cast<unsigned char>(c)));
    }
    (void)res.Info->ID();
    (void)res.String();
  }
  return 0;
}
