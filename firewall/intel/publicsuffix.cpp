/*
 * Finds the public suffix of a name with libpsl and expands the name into the names to look up.
 * Suffix returns a view into the caller's text; splitDomain cuts that tail off, splits the rest
 * into labels and builds one name per label.
 */
#include "firewall/intel/publicsuffix.hpp"

#include <libpsl.h>

#include "foundation/log/log.hpp"

namespace firewall::intel {

namespace errors = foundation::errors;
namespace log = foundation::log;

foundation::Result<std::shared_ptr<const PublicSuffixList>> PublicSuffixList::Load(
    const std::string& path) {
  psl_ctx_t* ctx = psl_load_file(path.c_str());
  if (ctx == nullptr) {
    return errors::Unexpected(errors::Errorf("failed to load public suffix list {}", path));
  }
  // Passing true hands ctx to the new object, whose destructor frees it.
  return std::shared_ptr<const PublicSuffixList>(new PublicSuffixList(ctx, true));
}

const PublicSuffixList& PublicSuffixList::Default() {
  // Kept, and reachable, for the life of the process.
  static const std::shared_ptr<const PublicSuffixList>* list = [] {
    // A function-local static is initialized once even when threads race to the first call, so the
    // file is read a single time.
    auto loaded = Load(std::string(defaultPublicSuffixFile));
    if (loaded) return new std::shared_ptr<const PublicSuffixList>(std::move(*loaded));
    log::Warningf("intel: {}, using the built-in list", loaded.error().Message());
    // The built-in list belongs to libpsl and must not be freed, hence false.
    return new std::shared_ptr<const PublicSuffixList>(
        new PublicSuffixList(psl_builtin(), false));
  }();
  return **list;
}

PublicSuffixList::~PublicSuffixList() {
  if (owned_) psl_free(const_cast<psl_ctx_t*>(ctx_));
}

std::string_view PublicSuffixList::Suffix(std::string_view name) const {
  std::string s(name);
  // libpsl reads C strings: a name with a NUL in it gets the default rule.
  const bool usable = ctx_ != nullptr && name.find('\0') == std::string_view::npos;
  const char* suffix = usable ? psl_unregistrable_domain(ctx_, s.c_str()) : nullptr;
  // The returned pointer lies inside s, and s has the same bytes as name, so its offset fits both.
  // For "a.b.co.uk" the offset is 4, which gives "co.uk" as a view that outlives s.
  if (suffix != nullptr) return name.substr(static_cast<size_t>(suffix - s.c_str()));
  // No list: the last label is the suffix (the list's own default rule).
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::vector<std::string> splitDomain(std::string_view domain, const PublicSuffixList& list) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string_view suffix = list.Suffix(domain);
  if (suffix == domain || suffix.empty()) return {std::string(domain)};

  std::string_view rest = domain.substr(0, domain.size() - suffix.size());
  std::vector<std::string_view> labels;
  size_t start = 0;
  // rest keeps the dot before the suffix: "a.b." for "a.b.co.uk". The final pass finds an empty
  // label at its end, which the dot > start test drops along with those from doubled dots.
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    if (dot > start) labels.push_back(rest.substr(start, dot - start));
    start = dot + 1;
  }

  std::vector<std::string> out;
  out.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string d;
    // Joins the labels from i onward: a and b with "co.uk" give "a.b.co.uk." and then "b.co.uk.".
    for (size_t j = i; j < labels.size(); ++j) {
      d.append(labels[j]);
      d.push_back('.');
    }
    d.append(suffix);
    d.push_back('.');
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> splitDomain(std::string_view domain) {
  return splitDomain(domain, PublicSuffixList::Default());
}

}  // namespace firewall::intel
