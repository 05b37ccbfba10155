// Test helpers: hex texts and containers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/container/container.hpp"

namespace privnet::terminal::testing {

// "04 0a 61"
inline std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // The separator goes before every byte except the first, so the text has no trailing space and
    // an empty span gives "".
    if (i) out += ' ';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Any temporary made here lives until the full return expression ends, after the bytes are already
// copied into the string.
inline std::string Hex(foundation::container::Container c) { return Hex(c.CompileData().span()); }

// Parses "04 0a 61" (spaces optional).
inline std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char ch : hex) {
    if (ch == ' ') continue;
    digits += ch;
    // Pairs form across skipped spaces, so "0 40a" also yields 04 0a.
    if (digits.size() == 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// All parsed bytes go into one slice; spaces in the text do not split it.
inline foundation::container::Container C(std::string_view hex) {
  return foundation::container::Container::New({foundation::container::Slice(Bytes(hex))});
}

}  // namespace privnet::terminal::testing
