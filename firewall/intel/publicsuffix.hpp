// Public suffixes of domain names, from a public suffix list file.
//
// The process-wide list is Debian's (package publicsuffix), private section
// included, so that names under hosting suffixes such as "github.io" split
// below them. When that file cannot be read, libpsl's built-in list serves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

typedef struct psl_ctx_st psl_ctx_t;

namespace firewall::intel {

inline constexpr std::string_view defaultPublicSuffixFile =
    "/usr/share/publicsuffix/public_suffix_list.dat";

class PublicSuffixList {
 public:
  // Reads a list in the public suffix list format.
  static foundation::Result<std::shared_ptr<const PublicSuffixList>> Load(const std::string& path);
  // The process-wide list (see above); loaded on first use.
  static const PublicSuffixList& Default();

  ~PublicSuffixList();
  PublicSuffixList(const PublicSuffixList&) = delete;
  PublicSuffixList& operator=(const PublicSuffixList&) = delete;

  // The longest public suffix of name (no leading or trailing dots), as a
  // tail of name. A name whose last label no rule knows has that label as
  // its suffix.
  std::string_view Suffix(std::string_view name) const;

 private:
  PublicSuffixList(const psl_ctx_t* ctx, bool owned) : ctx_(ctx), owned_(owned) {}
  const psl_ctx_t* ctx_;
  bool owned_;
};

// splitDomain gives the names to look up for domain and its parents, longest
// first, each with a final dot: "a.b.c.co.uk." gives "a.b.c.co.uk.",
// "b.c.co.uk." and "c.co.uk."; the public suffix alone is never among them.
// A name that is its own public suffix gives just itself, without the
// final dot.
std::vector<std::string> splitDomain(std::string_view domain, const PublicSuffixList& list);
std::vector<std::string> splitDomain(std::string_view domain);

}  // namespace firewall::intel
