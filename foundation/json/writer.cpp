/*
 * Builds JSON text by appending to one string, with a stack that holds a frame for each open
 * container. Each value first passes beforeValue and each member name beforeKey; they check the
 * position and write the comma and line break, and only then is the token appended. Once an error
 * is recorded these checks refuse, so chained calls fall through without effect. Raw text is
 * scanned token by token through the same checks, after a snapshot that lets a refused value be
 * undone. Finish hands over the text and empties the writer.
 */
#include "foundation/json/writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "foundation/utils/base64.hpp"
#include "foundation/utils/quote.hpp"
#include "foundation/utils/utf8.hpp"

namespace foundation::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written unchanged inside a string.
constexpr bool isSafeASCII(unsigned char c) {
  // There is no upper bound here, so callers first rule out bytes from 0x80 up. DEL (0x7F) counts
  // as unchanged.
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Escapes one code point at or above 0x80 that begins s; returns its length.
std::size_t appendNonASCII(std::string& out, std::string_view s) {
  utils::DecodedRune d = utils::DecodeRune(s);
  // The width tells a bad byte from a real U+FFFD in the input: that one decodes to the same rune
  // from three bytes and is copied as it stands.
  if (d.rune == utils::kRuneError && d.width == 1) {
    out += "\\ufffd";
  } else if (d.rune == U'\u2028') {
    out += "\\u2028";
  } else if (d.rune == U'\u2029') {
    out += "\\u2029";
  } else {
    out.append(s.substr(0, d.width));
  }
  return d.width;
}

// Go's syntax-error rendering of a byte: in single quotes, escaped like %q.
std::string quoteChar(unsigned char c) {
  // Between single quotes it is ' that needs the backslash and " that does not, the reverse of
  // what Quote produces, so both are spelled out.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // The byte is taken as a code point, not as UTF-8: 0xFF becomes U+00FF and shows as that letter.
  // Quote's outer double quotes are then cut off and replaced by single ones.
  std::string rune;
  utils::AppendRune(rune, c);
  std::string q = utils::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isSafeASCII(c)) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      appendEscapedASCII(out, c);
      start = ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    i += appendNonASCII(out, s.substr(i));
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendFloat(std::string& out, double v, int bits) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // to_chars has room and r.ec needs no check.
  char buf[64];
  double abs = std::fabs(v);
  bool exp = false;
  // Zero is below 1e-6 as well, and without this test would come out as 0e+00.
  if (abs != 0) {
    if (bits == 32) {
      // Both sides must be floats: 0.000001f widened to double lies just below 1e-6 and would
      // wrongly get the exponent form.
      auto f = static_cast<float>(abs);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  // Shortest digits first; the plain layout is built from them, because a
  // fixed-format to_chars prints every digit of large whole numbers
  // ("123456789012345683968" where the shortest form is 1.2345678901234568e20).
  constexpr auto kSci = std::chars_format::scientific;
  // The digits must be made at the value's own width: 0.1f gives 1e-01 as a float, but as a double
  // it needs 0.10000000149011612.
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), kSci)
                               : std::to_chars(buf, buf + sizeof(buf), v, kSci);
  std::size_t n = r.ptr - buf;
  if (exp) {
    // Exponents come with at least two digits; shorten "e-07" to "e-7".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out.append(buf, n);
    return;
  }
  std::string_view sci(buf, n);
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  char digits[32];
  std::size_t nd = 0;
  for (std::size_t i = 0; i < e_at; i++) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int point = exponent + 1;  // digits before the decimal point
  // Three layouts, by where the point falls among the nd digits. 1.2345e-06 has point -5: "0.",
  // five zeros, 12345. 1.2345678901234568e+20 has 17 digits and point 21, so four zeros follow.
  // 2.5 has point 1, inside its two digits. Zero has one digit and point 1, giving "0", with any
  // minus sign already written.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(point - nd, '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, nd - point);
  }
}

void Writer::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

Writer& Writer::SetError(Error e) {
  fail(std::move(e));
  return *this;
}

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth; i++) out_ += indent_;
}

// Changes state, so it must run exactly once per value, before the value's text. On false an error
// is recorded and the caller must write nothing.
bool Writer::beforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (top_written_) {
      fail(errors::New("json: a second top-level value"));
      return false;
    }
    // Set before any text exists; for a container, Complete still waits until its frame has left
    // the stack.
    top_written_ = true;
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.awaiting_value) {
      fail(errors::New("json: object member without a key"));
      return false;
    }
    // beforeKey has already written the comma and line break for this member, so the value adds
    // none.
    f.awaiting_value = false;
    return true;
  }
  if (f.has_items) out_.push_back(',');
  if (!indent_.empty()) newline(stack_.size());
  f.has_items = true;
  return true;
}

bool Writer::beforeKey() {
  if (err_) return false;
  if (stack_.empty() || !stack_.back().object) {
    fail(errors::New("json: key outside an object"));
    return false;
  }
  Frame& f = stack_.back();
  if (f.awaiting_value) {
    fail(errors::New("json: key follows a key without a value"));
    return false;
  }
  if (f.has_items) out_.push_back(',');
  if (!indent_.empty()) newline(stack_.size());
  f.has_items = true;
  f.awaiting_value = true;
  return true;
}

bool Writer::beginContainer(bool object) {
  // Has to come before the push, because it works on the enclosing frame: the comma belongs to the
  // parent, not inside the new container.
  if (!beforeValue()) return false;
  out_.push_back(object ? '{' : '[');
  stack_.push_back(Frame{object});
  return true;
}

bool Writer::endContainer(bool object) {
  if (err_) return false;
  if (stack_.empty() || stack_.back().object != object) {
    fail(errors::New(object ? "json: EndObject without a matching BeginObject"
                            : "json: EndArray without a matching BeginArray"));
    return false;
  }
  // A copy, since has_items is still needed after the pop.
  Frame f = stack_.back();
  if (f.awaiting_value) {
    fail(errors::New("json: object ends after a key without a value"));
    return false;
  }
  stack_.pop_back();
  // An empty container gets no line break and stays {} or []. The frame is popped first so that
  // the closing bracket lines up with the parent's level.
  if (f.has_items && !indent_.empty()) newline(stack_.size());
  out_.push_back(object ? '}' : ']');
  return true;
}

Writer& Writer::BeginObject() {
  beginContainer(true);
  return *this;
}

Writer& Writer::EndObject() {
  endContainer(true);
  return *this;
}

Writer& Writer::BeginArray() {
  beginContainer(false);
  return *this;
}

Writer& Writer::EndArray() {
  endContainer(false);
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (!beforeKey()) return *this;
  AppendString(out_, name);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (beforeValue()) AppendString(out_, s);
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (beforeValue()) out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  if (beforeValue()) out_ += "null";
  return *this;
}

Writer& Writer::Int64(int64_t v) {
  if (!beforeValue()) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint64(uint64_t v) {
  if (!beforeValue()) return *this;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float64(double v) {
  if (err_) return *this;
  // Tested before beforeValue, so a refused number leaves no comma or indentation behind.
  if (!std::isfinite(v)) {
    fail(errors::Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf"));
    return *this;
  }
  if (beforeValue()) AppendFloat(out_, v, 64);
  return *this;
}

Writer& Writer::Float32(float v) {
  if (err_) return *this;
  if (!std::isfinite(v)) {
    fail(errors::Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf"));
    return *this;
  }
  if (beforeValue()) AppendFloat(out_, v, 32);
  return *this;
}

Writer& Writer::Bytes(std::string_view data) {
  if (!beforeValue()) return *this;
  out_.push_back('"');
  utils::AppendBase64(out_, data);
  out_.push_back('"');
  return *this;
}

Writer& Writer::Bytes(std::span<const uint8_t> data) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Writer& Writer::Raw(std::string_view json) {
  if (err_) return *this;
  // Keep the document as it was when the raw value is refused.
  std::size_t out_size = out_.size();
  // rawValue writes straight into the document and may fail halfway. out_ only grows, so its old
  // length is enough to undo that, but the stack is copied whole because beforeValue also changes
  // flags in the enclosing frame.
  std::vector<Frame> stack = stack_;
  bool top_written = top_written_;
  if (!rawValue(json)) {
    Error e = err_;
    out_.resize(out_size);
    stack_ = std::move(stack);
    top_written_ = top_written;
    err_ = e;
  }
  return *this;
}

// Scans one JSON value from in[*pos..] and writes it through the writer's own
// structure calls, so that separators and indentation follow the document.
// Syntax errors read like encoding/json's, with the offset appended.
bool Writer::rawValue(std::string_view in) {
  std::size_t pos = 0;
  std::size_t base_depth = stack_.size();
  // Reports the byte at pos, so each scanner must leave pos on the offending byte. At the end of
  // input `what` is not used.
  auto syntax = [&](std::string_view what) {
    if (pos >= in.size()) {
      fail(errors::New("json: unexpected end of JSON input"));
    } else {
      fail(errors::Errorf("json: invalid character {} {} at offset {}",
                          quoteChar(static_cast<unsigned char>(in[pos])), what, pos));
    }
    return false;
  };
  auto skipSpace = [&] {
    while (pos < in.size() && isSpace(in[pos])) pos++;
  };
  // Copies the string token at in[pos] into out_, escaped by our rules.
  auto stringToken = [&]() -> bool {
    out_.push_back('"');
    pos++;
    std::size_t start = pos;
    while (true) {
      if (pos >= in.size()) return syntax("");
      auto c = static_cast<unsigned char>(in[pos]);
      if (c == '"') {
        out_.append(in.data() + start, pos - start);
        out_.push_back('"');
        pos++;
        return true;
      }
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        out_.append(in.data() + start, pos - start);
        pos++;
        if (pos >= in.size()) return syntax("");
        char e = in[pos];
        if (e != 'u') {
          if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
              e != 't') {
            return syntax("in string escape code");
          }
          out_.push_back('\\');
          out_.push_back(e);
          start = ++pos;
          continue;
        }
        // \uXXXX; a surrogate without its partner becomes \ufffd.
        auto hex4 = [&](std::size_t at, int* v) -> bool {
          *v = 0;
          for (std::size_t k = 0; k < 4; k++) {
            pos = at + k;
            if (pos >= in.size()) return syntax("");
            int h = hexValue(in[pos]);
            if (h < 0) return syntax("in \\u hexadecimal character escape");
            *v = *v * 16 + h;
          }
          pos = at + 4;
          return true;
        };
        int v;
        // Points at the backslash, so a kept escape is copied with its hex digits in their
        // original case.
        std::size_t esc = pos - 1;
        if (!hex4(pos + 1, &v)) return false;
        if (v >= 0xD800 && v < 0xDC00 && pos + 1 < in.size() && in[pos] == '\\' &&
            in[pos + 1] == 'u') {
          std::size_t save = pos;
          int lo;
          if (!hex4(pos + 2, &lo)) return false;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out_.append(in.data() + esc, pos - esc);
          } else {
            out_ += "\\ufffd";
            pos = save;
          }
        } else if (v >= 0xD800 && v <= 0xDFFF) {
          out_ += "\\ufffd";
        } else {
          out_.append(in.data() + esc, pos - esc);
        }
        start = pos;
        continue;
      }
      if (c < 0x80) {
        if (c == '<' || c == '>' || c == '&') {
          out_.append(in.data() + start, pos - start);
          appendEscapedASCII(out_, c);
          start = ++pos;
        } else {
          pos++;
        }
        continue;
      }
      out_.append(in.data() + start, pos - start);
      pos += appendNonASCII(out_, in.substr(pos));
      start = pos;
    }
  };
  auto numberToken = [&]() -> bool {
    std::size_t start = pos;
    if (in[pos] == '-') {
      pos++;
      if (pos >= in.size() || !isDigit(in[pos])) return syntax("in numeric literal");
    }
    // A leading zero ends the integer part. In 01 the 1 is left over and is reported by whatever
    // checks the text after the value.
    if (in[pos] == '0') {
      pos++;
    } else {
      while (pos < in.size() && isDigit(in[pos])) pos++;
    }
    if (pos < in.size() && in[pos] == '.') {
      pos++;
      if (pos >= in.size() || !isDigit(in[pos]))
        return syntax("after decimal point in numeric literal");
      while (pos < in.size() && isDigit(in[pos])) pos++;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      pos++;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) pos++;
      if (pos >= in.size() || !isDigit(in[pos])) return syntax("in exponent of numeric literal");
      while (pos < in.size() && isDigit(in[pos])) pos++;
    }
    out_.append(in.data() + start, pos - start);
    return true;
  };
  auto literalToken = [&](std::string_view word) -> bool {
    for (std::size_t k = 0; k < word.size(); k++, pos++) {
      if (pos >= in.size() || in[pos] != word[k]) {
        return syntax(fmt::format("in literal {} (expecting {})", word, quoteChar(word[k])));
      }
    }
    out_.append(word);
    return true;
  };

  // The scan keeps its nesting in stack_ instead of recursing, so deep input uses heap and not
  // call stack.
  enum class Next { kValue, kKey, kAfterValue };
  Next next = Next::kValue;
  skipSpace();
  while (true) {
    if (next == Next::kValue) {
      skipSpace();
      if (pos >= in.size()) return syntax("");
      char c = in[pos];
      if (c == '{' || c == '[') {
        // Counted from where the raw value starts, not from the document's top: 10000 open
        // brackets pass and the next one is refused.
        if (stack_.size() - base_depth >= kMaxDepth) {
          fail(errors::Errorf("json: exceeded max depth at offset {}", pos));
          return false;
        }
        bool object = c == '{';
        if (!beginContainer(object)) return false;
        pos++;
        skipSpace();
        // An empty container is closed here, right after its opening bracket. After a comma the
        // scan expects a value or key, which is how [1,] is refused.
        if (pos < in.size() && in[pos] == (object ? '}' : ']')) {
          pos++;
          endContainer(object);
          next = Next::kAfterValue;
        } else {
          next = object ? Next::kKey : Next::kValue;
        }
        continue;
      }
      if (!beforeValue()) return false;
      bool ok;
      if (c == '"') {
        ok = stringToken();
      } else if (c == '-' || isDigit(c)) {
        ok = numberToken();
      } else if (c == 't') {
        ok = literalToken("true");
      } else if (c == 'f') {
        ok = literalToken("false");
      } else if (c == 'n') {
        ok = literalToken("null");
      } else {
        return syntax("looking for beginning of value");
      }
      if (!ok) return false;
      next = Next::kAfterValue;
    } else if (next == Next::kKey) {
      skipSpace();
      if (pos >= in.size() || in[pos] != '"')
        return syntax("looking for beginning of object key string");
      if (!beforeKey()) return false;
      if (!stringToken()) return false;
      skipSpace();
      if (pos >= in.size() || in[pos] != ':') return syntax("after object key");
      pos++;
      out_.push_back(':');
      if (!indent_.empty()) out_.push_back(' ');
      next = Next::kValue;
    } else {
      skipSpace();
      // Back at the starting depth the raw value is complete. This must come before stack_.back(),
      // as the stack may be empty here.
      if (stack_.size() == base_depth) break;
      bool object = stack_.back().object;
      if (pos >= in.size()) return syntax("");
      char c = in[pos];
      if (c == ',') {
        pos++;
        next = object ? Next::kKey : Next::kValue;
      } else if (c == (object ? '}' : ']')) {
        pos++;
        endContainer(object);
      } else {
        return syntax(object ? "after object key:value pair" : "after array element");
      }
    }
  }
  if (pos < in.size()) return syntax("after top-level value");
  return !err_;
}

Result<std::string> Writer::Finish() {
  // Copied before Reset clears it. A recorded error takes precedence over "incomplete document".
  Error e = err_;
  if (!e && !Complete()) e = errors::New("json: incomplete document");
  if (e) {
    Reset();
    return Unexpected(e);
  }
  // A moved-from string has unspecified content; the clear in Reset makes the writer usable again.
  std::string out = std::move(out_);
  Reset();
  return out;
}

void Writer::Reset() {
  out_.clear();
  stack_.clear();
  top_written_ = false;
  err_ = Error();
}

}  // namespace foundation::json
