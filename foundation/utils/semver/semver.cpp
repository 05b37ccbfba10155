/*
 * Reads version texts into numeric segments, a label and metadata, writes them back in one
 * canonical form and orders them. Parse works from the left: digits and dots first, then the rest
 * is split at the first '+' into label and metadata, which checkIdents checks. Compare relies on
 * that, since an empty label part can then only mean a missing one. Metadata and the original text
 * play no role in the order.
 */
#include "foundation/utils/semver/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "foundation/utils/quote.hpp"

namespace foundation::utils::semver {
namespace {

// Version texts come from files and peers; longer ones are not versions.
constexpr size_t kMaxLength = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentChar(char c) { return isDigit(c) || isLetter(c) || c == '-'; }

Error invalid(std::string_view text, std::string_view why) {
  return errors::Errorf("malformed version: {}: {}", Quote(text), why);
}

// checkIdents reports whether s is dot-separated non-empty identifiers.
bool checkIdents(std::string_view s) {
  if (s.empty()) return false;
  size_t partLen = 0;
  for (char c : s) {
    if (c == '.') {
      if (partLen == 0) return false;
      partLen = 0;
    } else if (isIdentChar(c)) {
      ++partLen;
    } else {
      return false;
    }
  }
  // Zero here means the text ended in a dot, as in "a.".
  return partLen > 0;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// compareNumeric compares digit strings of any length by value.
int compareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, more digits means a larger number, and at equal length byte order is
  // numeric order. Nothing is converted, so values beyond uint64_t work.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int comparePart(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  bool aNum = allDigits(a);
  bool bNum = allDigits(b);
  // A missing part sits between numeric and non-numeric parts.
  if (a.empty()) return bNum ? 1 : -1;
  // Together with the line above this makes "alpha" newer than "alpha.1" but older than
  // "alpha.beta".
  if (b.empty()) return aNum ? -1 : 1;
  if (aNum && bNum) return compareNumeric(a, b);
  if (aNum != bNum) return aNum ? -1 : 1;
  return a < b ? -1 : 1;
}

// Cuts the first part off s, which shrinks in place. Once s is empty it keeps returning empty
// parts, so one label may run out before the other.
std::string_view nextPart(std::string_view& s) {
  size_t dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  return part;
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (!a.empty() || !b.empty()) {
    std::string_view pa = nextPart(a);
    std::string_view pb = nextPart(b);
    if (int c = comparePart(pa, pb); c != 0) return c;
  }
  return 0;
}

}  // namespace

Version::Version() : segments_{0, 0, 0}, original_("0.0.0") {}

Result<Version> Version::Parse(std::string_view text) {
  if (text.size() > kMaxLength) return errors::Unexpected(invalid(text.substr(0, 32), "too long"));
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (s.empty() || !isDigit(s.front()))
    return errors::Unexpected(invalid(text, "expected a number"));

  Version v;
  // Drops the three zeros of the default version, or the parsed numbers would be appended after
  // them.
  v.segments_.clear();
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint64_t n = 0;
    while (i < s.size() && isDigit(s[i])) {
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Tested before multiplying, as unsigned overflow would wrap silently. At n =
      // 1844674407370955161 a 5 still fits, while a 6 lowers the limit to 1844674407370955160 and
      // is refused.
      if (n > (UINT64_MAX - d) / 10) return errors::Unexpected(invalid(text, "number too large"));
      n = n * 10 + d;
      ++i;
    }
    if (i == start) return errors::Unexpected(invalid(text, "empty number segment"));
    v.segments_.push_back(n);
    // A dot is consumed only with a digit behind it. In "1.2." the last dot stays in rest and is
    // reported as an empty segment.
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  while (v.segments_.size() < 3) v.segments_.push_back(0);

  std::string_view rest = s.substr(i);
  // Split at '+' first, since metadata may contain '-'. A second '+' ends up in meta and fails
  // checkIdents.
  size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (plus != std::string_view::npos) {
    std::string_view meta = rest.substr(plus + 1);
    if (!checkIdents(meta)) return errors::Unexpected(invalid(text, "invalid build metadata"));
    v.metadata_ = meta;
  }
  if (!pre.empty()) {
    if (pre.front() == '-') {
      // Just one dash is the separator: "1.0.0--x" has the label "-x".
      pre.remove_prefix(1);
    } else if (!isLetter(pre.front())) {
      return errors::Unexpected(
          invalid(text, pre.front() == '.' ? "empty number segment" : "unexpected character"));
    }
    if (!checkIdents(pre)) return errors::Unexpected(invalid(text, "invalid pre-release label"));
    v.prerelease_ = pre;
  }
  v.original_ = text;
  return v;
}

std::string Version::String() const {
  std::string out = fmt::format("{}", fmt::join(segments_, "."));
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

int Version::Compare(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t k = 0; k < n; ++k) {
    uint64_t a = k < segments_.size() ? segments_[k] : 0;
    uint64_t b = k < other.segments_.size() ? other.segments_[k] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return comparePrerelease(prerelease_, other.prerelease_);
}

}  // namespace foundation::utils::semver
