/*
 * Cuts the text of a single value out of a JSON document and decodes JSON string literals. Find
 * takes the path apart one component at a time and moves a Scanner to the matching member or
 * element, skipping the siblings in front of it. The Scanner has one cursor that these calls move
 * forward, so they must follow the order of the text. Member names containing escapes go through
 * Unquote before they are compared, and a step that fails on the way ends the search with nullopt.
 */
#include "foundation/database/accessor/jsonscan.hpp"

#include "foundation/utils/utf8.hpp"

namespace foundation::database::accessor::jsonscan {

namespace {

// Nesting deeper than this is not walked.
constexpr int kMaxDepth = 10000;

// Borrows its text, so the viewed bytes must outlive it. peek and eat move past whitespace even
// when they return false, and a failed skip leaves the cursor wherever it stopped, so scanning
// cannot resume from there.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // Skips a string starting at the current quote; the raw content (escapes
  // kept) is returned through raw.
  bool skipString(std::string_view* raw = nullptr) {
    // Whitespace is not skipped here; callers do that first.
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t start = ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        // Jumps over the escaped character too, so \" does not end the string. A backslash as the
        // last byte puts the cursor beyond the end, the loop test fails, and the string counts as
        // unterminated.
        i_ += 2;
      } else if (c == '"') {
        if (raw) *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  bool skipValue(int depth = 0) {
    // Each nesting level costs a stack frame, so the depth is bounded and deeper text counts as a
    // failure.
    if (depth > kMaxDepth) return false;
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      // Only an empty container may close here. After a comma another entry is required: in [1,]
      // the next skipValue meets the bracket, consumes nothing and fails.
      if (eat(close)) return true;
      while (true) {
        if (c == '{') {
          ws();
          if (!skipString() || !eat(':')) return false;
        }
        if (!skipValue(depth + 1)) return false;
        if (eat(',')) continue;
        return eat(close);
      }
    }
    // Numbers, true, false and null are taken as a run of permitted characters without checking
    // their form, so 1-2 passes as well as 1e5. An empty run means there is no value.
    size_t start = i_;
    while (i_ < s_.size()) {
      char d = s_[i_];
      bool literal = (d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' ||
                     d == 'E' || (d >= 'a' && d <= 'z');
      if (!literal) break;
      ++i_;
    }
    return i_ > start;
  }

  size_t pos() const { return i_; }
  void setPos(size_t p) { i_ = p; }
  std::string_view text() const { return s_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Compares a raw JSON member name (escapes kept) with a path component.
bool keyEquals(std::string_view raw, std::string_view want) {
  if (raw.find('\\') == std::string_view::npos) return raw == want;
  std::string q = "\"";
  q.append(raw);
  q.push_back('"');
  auto u = Unquote(q);
  return u && *u == want;
}

// Takes the next path component off path.
std::string nextComponent(std::string_view& path, bool& last) {
  // With path a\.b.c this returns a.b and leaves c. A trailing dot yields one more, empty
  // component, because last is set only when the scan reaches the end without meeting a separator.
  // A backslash at the very end is kept as itself.
  std::string out;
  size_t i = 0;
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      out.push_back(path[++i]);
    } else if (c == '.') {
      break;
    } else {
      out.push_back(c);
    }
  }
  last = i >= path.size();
  path = last ? std::string_view() : path.substr(i + 1);
  return out;
}

std::optional<size_t> index(const std::string& s) {
  // Eighteen digits stay below 2^64, so the sum cannot overflow a 64-bit size_t. Signs are
  // refused, leading zeros are not.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<char32_t> hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return v;
}

}  // namespace

// For {"a":[5,{"b":7}]} and a.1.b, the cursor stops after the colon of a, then skips 5 and its
// comma, then enters the object and returns 7. The result is a view into doc and is valid only as
// long as doc's bytes are.
std::optional<std::string_view> Find(std::string_view doc, std::string_view path) {
  Scanner sc(doc);
  bool last = false;
  while (true) {
    std::string part = nextComponent(path, last);
    if (sc.eat('{')) {
      bool found = false;
      if (!sc.peek('}')) {
        while (true) {
          sc.ws();
          std::string_view raw;
          if (!sc.skipString(&raw) || !sc.eat(':')) return std::nullopt;
          if (keyEquals(raw, part)) {
            found = true;
            break;
          }
          if (!sc.skipValue()) return std::nullopt;
          if (sc.eat(',')) continue;
          break;
        }
      }
      if (!found) return std::nullopt;
    } else if (sc.eat('[')) {
      auto idx = index(part);
      if (!idx) return std::nullopt;
      if (sc.peek(']')) return std::nullopt;
      for (size_t k = 0; k < *idx; ++k) {
        // Requiring a comma after each skipped element makes an index at or past the end fail:
        // index 1 in [5] finds none.
        if (!sc.skipValue() || !sc.eat(',')) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    sc.ws();
    if (last) {
      size_t start = sc.pos();
      if (!sc.skipValue()) return std::nullopt;
      return doc.substr(start, sc.pos() - start);
    }
  }
}

std::optional<std::string> Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view s = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // The closing quote of "\" is really an escaped one, which shows up here as a lone
      // backslash.
      if (i + 1 >= s.size()) return std::nullopt;
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto r = hex4(s, i);
          if (!r) return std::nullopt;
          i += 4;
          char32_t rune = *r;
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate needs its low half.
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              auto lo = hex4(s, i + 2);
              if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                rune = 0x10000 + ((rune - 0xD800) << 10) + (*lo - 0xDC00);
                i += 6;
              } else {
                rune = utils::kRuneError;
              }
            } else {
              rune = utils::kRuneError;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = utils::kRuneError;
          }
          utils::AppendRune(out, rune);
          break;
        }
        default:
          return std::nullopt;
      }
    } else if (c < 0x80) {
      // JSON requires control characters inside strings to be escaped.
      if (c < 0x20) return std::nullopt;
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      utils::DecodedRune r = utils::DecodeRune(s.substr(i));
      // The width tells a bad byte from a correctly encoded U+FFFD, which takes three bytes and is
      // copied as it stands.
      if (r.rune == utils::kRuneError && r.width == 1) {
        utils::AppendRune(out, utils::kRuneError);
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
    }
  }
  return out;
}

}  // namespace foundation::database::accessor::jsonscan
