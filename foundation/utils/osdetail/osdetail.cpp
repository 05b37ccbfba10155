/*
 * Turns an executable's file name into a readable name using text rules alone.
 * GenerateBinaryNameFromPath cuts the name into segments with findAll, drops a known suffix, joins
 * neighbouring short segments, then strips leading delimiters and capitalises. The compiled
 * expressions are shared by all calls and built on first use, or earlier through InitComponent.
 */
#include "foundation/utils/osdetail/osdetail.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace foundation::utils::osdetail {
namespace {

struct Expressions {
  // Latin-1 mode: every byte is one character, as invalid UTF-8 would be to
  // a rune-based matcher; valid multi-byte characters are never split since
  // all their bytes count as delimiters.
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  // Delimiters belong to the segment that follows them: "gnome-shell" gives "gnome" and "-shell".
  // Every piece is optional, so the pattern also matches the empty string.
  RE2 segmentsSplitter{"[^A-Za-z0-9]*[A-Z]?[a-z0-9]*", options()};
  RE2 nameOnly{"^[A-Za-z0-9]+$", options()};
  RE2 delimitersAtStart{"^[^A-Za-z0-9]+", options()};
  RE2 delimitersOnly{"^[^A-Za-z0-9]+$", options()};
};

const Expressions& expressions() {
  // Built once, never destroyed.
  static const Expressions* e = [] {
    auto* x = new Expressions();
    for (const RE2* re :
         {&x->segmentsSplitter, &x->nameOnly, &x->delimitersAtStart, &x->delimitersOnly}) {
      if (!re->ok()) {
        std::fprintf(stderr, "osdetail: failed to compile %s: %s\n", re->pattern().c_str(),
                     re->error().c_str());
        std::abort();
      }
    }
    return x;
  }();
  return *e;
}

// The entries keep their dot because a segment carries its leading delimiter. They are lower case,
// as the segment is lowered before the comparison.
constexpr std::array<std::string_view, 10> kExecutableSuffixes = {
    ".action", ".app", ".appimage", ".bat", ".cmd", ".exe", ".msi", ".out", ".ps1", ".run"};

// All successive non-overlapping matches, leftmost first; an empty match
// right after the previous match is skipped.
std::vector<std::string_view> findAll(const RE2& re, std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  // Position s.size() is still tried, so an empty name yields one empty segment. After "ab" the
  // empty match at 2 equals prevEnd and is skipped.
  while (pos <= s.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, &m, 1)) {
      break;
    }
    size_t start = static_cast<size_t>(m.data() - s.data());
    size_t end = start + m.size();
    bool accept = true;
    if (m.empty()) {
      if (start == prevEnd) accept = false;
      // Without the extra step an empty match would be found at the same place forever.
      pos = end + 1;
    } else {
      pos = end;
    }
    prevEnd = end;
    if (accept) out.emplace_back(m.data(), m.size());
  }
  return out;
}

std::string_view stripDelimiters(const Expressions& ex, std::string_view s) {
  re2::StringPiece m;
  if (ex.delimitersAtStart.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(),
                                 RE2::ANCHOR_START, &m, 1)) {
    s.remove_prefix(m.size());
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The function-local static is built on first call, so it is ready even for code that runs during
// static initialisation.
const Error& ErrNotSupported() {
  static const Error e = errors::Sentinel("not supported");
  return e;
}

const Error& ErrNotFound() {
  static const Error e = errors::Sentinel("not found");
  return e;
}

const Error& ErrEmptyOutput() {
  static const Error e = errors::Sentinel("command succeeded with empty output");
  return e;
}

void InitComponent() { (void)expressions(); }

std::string GenerateBinaryNameFromPath(std::string_view path) {
  const Expressions& ex = expressions();

  auto slash = path.rfind('/');
  std::string_view fileName = slash == std::string_view::npos ? path : path.substr(slash + 1);

  std::vector<std::string_view> segments = findAll(ex.segmentsSplitter, fileName);

  // A suffix is dropped only when another segment remains; ".exe" alone becomes "Exe".
  if (segments.size() >= 2) {
    std::string last = lower(segments.back());
    for (std::string_view suffix : kExecutableSuffixes) {
      if (last == suffix) {
        segments.pop_back();
        break;
      }
    }
  }

  // Merge segments that are too short to stand alone.
  std::vector<std::string> parts;
  std::string fragment;
  for (std::string_view seg : segments) {
    // Length is counted without leading delimiters, but the whole segment is kept. "gimp-2.10"
    // gives "gimp", "-2" and ".10"; the last two count 1 and 2, merge to "-2.10" and end up as
    // "2.10".
    if (stripDelimiters(ex, seg).size() < 3) {
      fragment += seg;
      continue;
    }
    // Pending short segments go out first to keep the order of the name.
    if (!fragment.empty()) {
      parts.push_back(std::move(fragment));
      fragment.clear();
    }
    parts.emplace_back(seg);
  }
  if (!fragment.empty()) parts.push_back(std::move(fragment));

  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part(stripDelimiters(ex, parts[i]));
    // nameOnly needs at least one character, so part[0] is read only when it exists. A part with
    // an inner delimiter, such as "ab-cd", stays as it is.
    if (RE2::FullMatch(part, ex.nameOnly) && part[0] >= 'a' && part[0] <= 'z') {
      part[0] = static_cast<char>(part[0] - 'a' + 'A');
    }
    if (i > 0) out += ' ';
    out += part;
  }
  return out;
}

std::string RemoveQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

Result<std::string> GetBinaryNameFromSystem(std::string_view) {
  return errors::Unexpected(ErrNotSupported());
}

}  // namespace foundation::utils::osdetail
