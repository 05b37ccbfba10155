// %q-style quoting.
//
// Quote returns s as a double-quoted literal: `"` and `\` get a backslash,
// \a \b \f \n \r \t \v are written as such, other bytes below 0x20 and 0x7F
// as \xHH, bytes that are not valid UTF-8 as \xHH each, non-printable code
// points as \uHHHH or \UHHHHHHHH (lower-case hex), printable ones (see
// IsPrint) unchanged.
//   Quote("a\tb") == "\"a\\tb\"", Quote("\xff") == "\"\\xff\"",
//   Quote("\u00a0") == "\"\\u00a0\"", Quote("é") == "\"é\"".
#pragma once

#include <string>
#include <string_view>

namespace foundation::utils {

std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);

}  // namespace foundation::utils
