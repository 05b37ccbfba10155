// The lines of a custom filter list: one entry per line, the first field
// counts; a domain, an IP address, an AS number ("AS1234") or a country
// code ("DE"). Kept apart from the module so that it builds on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace firewall::intel::customlists {

// Longest line of the file, without its line break.
inline constexpr size_t MaxLineLength = 64 * 1024;

// Text sets looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The four sets of one load.
struct FilterLists {
  TextSet countryCodes;
  TextSet ipAddresses;  // canonical text form
  TextSet domains;      // with the final dot
  std::unordered_set<uint32_t> autonomousSystems;

  size_t Size() const {
    return countryCodes.size() + ipAddresses.size() + domains.size() + autonomousSystems.size();
  }
};

// Adds the entry of the line's first field to lists. False when the line is
// invalid; empty lines and comments are valid and add nothing.
bool parseLine(std::string_view line, FilterLists& lists);

}  // namespace firewall::intel::customlists
