// Reverse lookups, trusted only when the name leads back to the address.
#include <cstdlib>
#include <memory>
#include <string>

#include "firewall/resolver/resolve.hpp"
#include "foundation/log/log.hpp"

// Last: the ldns headers define words that the standard headers use.
#include <ldns/ldns.h>

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace log = foundation::log;

Result<std::string> reverseName(std::string_view ip) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::string text(ip);
  ldns_rdf* addr = nullptr;
  ldns_status st = v6 ? ldns_str2rdf_aaaa(&addr, text.c_str()) : ldns_str2rdf_a(&addr, text.c_str());
  if (st != LDNS_STATUS_OK || addr == nullptr) {
    if (addr != nullptr) ldns_rdf_deep_free(addr);
    return errors::Unexpected(errors::New(ldns_get_errorstr_by_id(st)));
  }
  // The reversed name is a new object, so both it and the address need freeing.
  std::unique_ptr<ldns_rdf, void (*)(ldns_rdf*)> a(addr, ldns_rdf_deep_free);
  std::unique_ptr<ldns_rdf, void (*)(ldns_rdf*)> rev(ldns_rdf_address_reverse(a.get()),
                                                     ldns_rdf_deep_free);
  if (!rev) return errors::Unexpected(errors::New("no reverse name"));
  char* s = ldns_rdf2str(rev.get());
  if (s == nullptr) return errors::Unexpected(errors::New("no reverse name"));
  std::string out(s);
  // ldns allocates the text with malloc, hence free and not delete.
  std::free(s);
  return out;
}

// Asks for the PTR name, then resolves that name and accepts it only if the given address is among
// the results. Unparsable input yields ErrInvalid, a missing name ErrNotFound, and a name that
// leads elsewhere ErrBlocked.
Result<std::string> ResolveIPAndValidate(const Context& ctx, std::string_view ip,
                                         uint8_t securityLevel) {
  auto rev = reverseName(ip);
  if (!rev) {
    log::Tracer(ctx).Tracef("resolver: failed to get reverse address of {}: {}", ip,
                            rev.error().Message());
    return errors::Unexpected(ErrInvalid());
  }

  Query q;
  q.FQDN = *rev;
  q.QType = dnsmsg::TypePTR;
  q.SecurityLevel = securityLevel;
  auto ptr = Resolve(ctx, &q);
  if (ptr.err || !ptr.rr) {
    return errors::Unexpected(errors::Wrapf(ptr.err ? ptr.err : ErrNotFound(),
                                            "failed to resolve {}{}", q.FQDN,
                                            TypeString(q.QType)));
  }
  std::string candidate;
  // Only the first PTR record counts. Other types, such as a CNAME on the way, are passed over. If
  // its data can't be read, the candidate stays empty and the result is "not found".
  for (const auto& rr : ptr.rr->Answer) {
    if (rr.Type() != dnsmsg::TypePTR) continue;
    if (rr.RDataCount() > 0) {
      if (auto n = dnsmsg::Name::FromWire(rr.RData(0))) candidate = n->String();
    }
    break;
  }
  if (candidate.empty()) {
    return errors::Unexpected(errors::WithMessage(
        ErrNotFound(),
        fmt::format("{}: {}{}", ErrNotFound().Message(), q.FQDN, TypeString(q.QType))));
  }

  Query fwd;
  fwd.FQDN = candidate;
  // The forward question uses the family of the given address, as the other one could not match.
  fwd.QType = ip.find(':') == std::string_view::npos ? dnsmsg::TypeA : dnsmsg::TypeAAAA;
  fwd.SecurityLevel = securityLevel;
  auto back = Resolve(ctx, &fwd);
  if (back.err || !back.rr) {
    return errors::Unexpected(errors::Wrapf(back.err ? back.err : ErrNotFound(),
                                            "failed to resolve {}{}", fwd.FQDN,
                                            TypeString(fwd.QType)));
  }
  // One match is enough, so a name with several addresses validates for each of them.
  for (const auto& rr : back.rr->Answer) {
    if ((rr.Type() != dnsmsg::TypeA && rr.Type() != dnsmsg::TypeAAAA) || rr.RDataCount() == 0) {
      continue;
    }
    // By text on purpose: an address asked in another spelling is not ours.
    if (auto addr = netutils::IP::FromBytes(rr.RData(0)); addr && addr->String() == ip) {
      return candidate;
    }
  }
  return errors::Unexpected(ErrBlocked());
}

}  // namespace firewall::resolver
