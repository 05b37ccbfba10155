/*
 * Turns one line of text into at most one entry in the caller's sets. The first field is cut out
 * at white space, then tried as country code, AS number, IP address and finally domain. The first
 * form that fits decides: an AS number that is too large is refused, not retried as a domain.
 */
#include "firewall/intel/customlists/lines.hpp"

#include <optional>

#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/netutils/netutils.hpp"

namespace firewall::intel::customlists {

namespace netutils = firewall::network::netutils;

namespace {

// White space: the ASCII blanks and the Unicode spaces.
// Returns the length of the space at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xc2) return 0;
  // Reads past the end give 0, so a space sequence cut off by the end of the text never matches.
  auto at = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // NEL, NBSP
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view firstField(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t n = spaceAt(line, i);
    if (n == 0) break;
    i += n;
  }
  // Stepping by single bytes is enough here: UTF-8 continuation bytes (0x80 to 0xbf) lie below
  // 0xc2 and are never taken for a space.
  size_t start = i;
  while (i < line.size() && spaceAt(line, i) == 0) i++;
  return line.substr(start, i - start);
}

bool isCountryCode(std::string_view f) {
  return f.size() == 2 && f[0] >= 'A' && f[0] <= 'Z' && f[1] >= 'A' && f[1] <= 'Z';
}

bool isAutonomousSystem(std::string_view f) {
  if (f.size() < 3 || f[0] != 'A' || f[1] != 'S') return false;
  for (char c : f.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits to a number of at most 32 bits.
std::optional<uint32_t> parseASN(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    // The 64-bit sum cannot overflow, as v is at most 4294967295 before each step; "4294967296" is
    // refused at its last digit.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool parseLine(std::string_view line, FilterLists& lists) {
  std::string_view field = firstField(line);
  if (field.empty() || field.front() == '#') return true;

  if (isCountryCode(field)) {
    lists.countryCodes.emplace(field);
    return true;
  }
  if (isAutonomousSystem(field)) {
    auto asn = parseASN(field.substr(2));
    if (!asn) return false;
    lists.autonomousSystems.insert(*asn);
    return true;
  }
  if (auto ip = netutils::IP::Parse(field)) {
    if (*ip == netutils::IP::V4(0, 0, 0, 0) || *ip == netutils::IP::V6({})) return false;
    lists.ipAddresses.insert(ip->String());
    return true;
  }
  std::string domain(field);
  // The field is not empty here, so back() is valid; "example.com" is checked and stored as
  // "example.com.".
  if (domain.back() != '.') domain.push_back('.');
  if (!netutils::IsValidFqdn(domain)) return false;
  lists.domains.insert(std::move(domain));
  return true;
}

}  // namespace firewall::intel::customlists
