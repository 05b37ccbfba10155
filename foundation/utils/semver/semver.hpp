// Semantic versions, parsed leniently.
//
// Accepted text: an optional leading "v", one or more numeric segments
// separated by ".", an optional pre-release label (after "-", or directly when
// it begins with a letter) and optional build metadata after "+". Labels and
// metadata are dot-separated non-empty identifiers of [0-9A-Za-z-].
//
// Canonical text (String): the segments as decimal numbers joined by ".",
// padded with zeros up to three, then "-" and the label, then "+" and the
// metadata: "v1.2" -> "1.2.0", "0" -> "0.0.0", "1.2.3beta" -> "1.2.3-beta".
//
// Order (Compare):
//  1. segments compare as numbers; missing segments count as 0 (1.2 == 1.2.0);
//  2. with equal segments, no label is newer than any label; labels compare
//     part by part ("."): numeric parts by value, a numeric part is older than
//     a non-numeric one, non-numeric parts by byte order; a part missing from
//     the shorter label is older than a numeric part and newer than a
//     non-numeric one;
//  3. build metadata takes no part, so versions differing only in it are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::utils::semver {

class Version {
 public:
  // The version 0.0.0.
  Version();

  // Parse reads a version text. An error names what was wrong with it.
  static Result<Version> Parse(std::string_view text);

  // Segments has at least three entries.
  const std::vector<uint64_t>& Segments() const { return segments_; }
  uint64_t Major() const { return segments_[0]; }
  uint64_t Minor() const { return segments_[1]; }
  uint64_t Patch() const { return segments_[2]; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }
  // Original is the text the version was parsed from.
  const std::string& Original() const { return original_; }

  // String gives the canonical text.
  std::string String() const;

  // Compare answers -1, 0 or 1 when this version is older than, equal to or
  // newer than other.
  int Compare(const Version& other) const;

  friend bool operator==(const Version& a, const Version& b) { return a.Compare(b) == 0; }
  friend std::weak_ordering operator<=>(const Version& a, const Version& b) {
    int c = a.Compare(b);
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }

 private:
  std::vector<uint64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
  std::string original_;
};

// Parse is Version::Parse.
inline Result<Version> Parse(std::string_view text) { return Version::Parse(text); }

}  // namespace foundation::utils::semver
