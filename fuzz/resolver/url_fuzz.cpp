// Resolver URLs from the settings or the system: parsed and checked; and the
// same text split at commas as a system's search list, whose bad entries are
// left out. Nothing may crash; an accepted resolver has a type, a server
// address and at most 100 search domains, each between dots and in lower
// case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "firewall/resolver/resolver.hpp"
#include "foundation/log/log.hpp"

namespace resolver = firewall::resolver;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void checkSearch(const resolver::Resolver& res) {
  check(res.Search.size() <= resolver::maxSearchDomains);
  for (const auto& d : res.Search) {
    check(d.size() >= 2 && d.front() == '.' && d.back() == '.');
    for (char c : d) check(!std::isupper(static_cast<unsigned char>(c)));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A bad search entry of the system's is a warning each; keep them quiet.
  static const bool quiet = [] {
    foundation::log::SetLogLevel(foundation::log::CriticalLevel);
    return true;
  }();
  (void)quiet;
  std::string url(reinterpret_cast<const char*>(data), size);
  for (const char* source : {"config", "system"}) {
    auto r = resolver::createResolver(url, source);
    if (!r || r->skip) continue;
    const auto& res = *r->resolver;
    check(!res.Info->Type.empty());
    check(!res.ServerAddress.empty());
    checkSearch(res);
    (void)res.Info->ID();
    (void)res.String();
  }
  std::vector<std::string> search;
  for (size_t start = 0;;) {
    size_t comma = url.find(',', start);
    search.push_back(url.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  resolver::Resolver system;
  check(!resolver::configureSearchDomains(system, search, false));
  checkSearch(system);
  return 0;
}
