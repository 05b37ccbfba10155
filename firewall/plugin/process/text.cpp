/*
 * Parses signed decimals into 64 bits and writes timestamped lines to standard error; the two
 * functions share no state.
 */
#include "firewall/plugin/process/text.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "foundation/utils/quote.hpp"

namespace firewall::plugin::process {

std::optional<int64_t> ParseDecimal(std::string_view s, std::string* err) {
  std::string_view digits = s;
  // Takes off one sign, so "+-5" leaves "-5" and fails the digit check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax_ok = !digits.empty();
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) {
    if (err) *err = fmt::format("parsing {}: invalid syntax", foundation::utils::Quote(s));
    return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'. s[0] exists, since empty input was refused above.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Syntax is settled by now, so a failure means range: 9223372036854775808 fails,
  // -9223372036854775808 passes.
  if (ec != std::errc() || p != body.data() + body.size()) {
    if (err) *err = fmt::format("parsing {}: value out of range", foundation::utils::Quote(s));
    return std::nullopt;
  }
  return v;
}

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so that concurrent lines do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write advances p, and the next turn sends the rest.
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace firewall::plugin::process
