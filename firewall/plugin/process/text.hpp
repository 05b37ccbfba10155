// Small text helpers of the plugin process facility.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace firewall::plugin::process {

// ParseDecimal parses an optionally signed decimal integer that fits 64 bits;
// on failure err names the input and the reason.
std::optional<int64_t> ParseDecimal(std::string_view s, std::string* err);

// LogLine writes one line through the plain process logger (standard error,
// prefixed with date and time).
void LogLine(std::string_view text);

}  // namespace firewall::plugin::process
