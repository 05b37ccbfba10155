/*
 * Pins the exact output of Quote with a table of inputs and checks that AppendQuote extends a
 * string instead of overwriting it. The table goes from plain and escaped ASCII through malformed
 * UTF-8 to printable and non-printable code points.
 */
#include "foundation/utils/quote.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using foundation::utils::AppendQuote;
using foundation::utils::Quote;

TEST(Quote, Table) {
  using namespace std::string_literals;
  // The input is a std::string because the "\0x"s case contains a NUL that a C string would stop
  // at. The literal after \xff is split, as the hex escape would otherwise swallow the letters
  // "def".
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\0x"s, R"("\x00x")"},
      {"\x04\x1f", R"("\x04\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each bad byte on its own, including encoded
      // surrogates, overlong forms and cut-short sequences.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe2\x98", R"("\xe2\x98")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable Unicode stays, non-printable becomes \u or \U.
      {"\u00e9t\u00e9 \u263a \U0001F600", "\"\u00e9t\u00e9 \u263a \U0001F600\""},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u0085", R"("\u0085")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u2028\ufeff", R"("\u2028\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(Quote, AppendKeepsPrefix) {
  std::string out = "key=";
  AppendQuote(out, "a b");
  EXPECT_EQ(out, R"(key="a b")");
}

}  // namespace
