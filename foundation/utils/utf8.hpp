// UTF-8 decoding with replacement.
//
// DecodeRune reads the first code point of s. An invalid sequence (bad lead
// or continuation byte, overlong form, surrogate, above U+10FFFF, cut short)
// decodes as {kRuneError, 1}, so a caller steps over one bad byte at a time;
// an empty input gives {kRuneError, 0}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace foundation::utils {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid byte, 0 for empty input
};

DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append
// U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Reports whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// IsPrint reports whether r is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Other spaces are not.
bool IsPrint(char32_t r);

}  // namespace foundation::utils
