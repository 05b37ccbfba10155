// A scanner that finds one value in a JSON text by a dotted path without
// building a tree, for the getters of JSONBytesAccessor (internal).
//
// Paths: member names separated by dots, a backslash makes the next
// character literal; a decimal number selects an array element. The first
// member of a name wins. The scanner checks only what it walks through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation::database::accessor::jsonscan {

// The text of the value at path in doc, or nullopt when the path does not
// resolve (or the text on the way is not JSON).
std::optional<std::string_view> Find(std::string_view doc, std::string_view path);

// The unescaped content of a JSON string value (text starting with '"');
// invalid UTF-8 and lone surrogates become U+FFFD.
std::optional<std::string> Unquote(std::string_view value);

}  // namespace foundation::database::accessor::jsonscan
