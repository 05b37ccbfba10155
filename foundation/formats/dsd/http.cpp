/*
 * Carries serialized values over HTTP by mapping formats to media types and back. Outgoing, the
 * format picks a MIME string, ParseMediaType strips its parameters, and the result goes into
 * Accept and, when there is a body, Content-Type. Incoming, the Content-Type value runs through
 * the same parser and then selects the format for LoadAsFormat. The parser works on string views
 * that the consume helpers shorten from the front as they read.
 */
#include <set>

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/dsd/internal.hpp"

namespace foundation::formats::dsd {
namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  // The cast gives the same range test whether char is signed or not. Spaces, control characters
  // and bytes from 0x7f up are refused.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits the leading token off s.
std::string_view consumeToken(std::string_view& s) {
  // The token may be empty, and s is then unchanged; callers test for that.
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; false when neither stands at the front.
bool consumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view tok = consumeToken(s);
    value = std::string(tok);
    return !tok.empty();
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      value = std::move(out);
      return true;
    }
    // A backslash escapes only a special character: \" yields a quote, while in "C:\dev" the
    // backslash is kept as it stands.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

Error mimeError(std::string_view text) { return errors::New(std::string(text)); }

}  // namespace

Result<std::string> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string mediaType = lower(trim(v.substr(0, semi)));

  std::string_view rest = mediaType;
  if (consumeToken(rest).empty()) return errors::Unexpected(mimeError("mime: no media type"));
  if (!rest.empty()) {
    if (rest[0] != '/') {
      return errors::Unexpected(mimeError("mime: expected slash after first token"));
    }
    rest.remove_prefix(1);
    if (consumeToken(rest).empty()) {
      return errors::Unexpected(mimeError("mime: expected token after slash"));
    }
    if (!rest.empty()) {
      return errors::Unexpected(mimeError("mime: unexpected content after media subtype"));
    }
  }

  if (semi == std::string_view::npos) return mediaType;
  std::string_view params = v.substr(semi);
  std::set<std::string> seen;
  for (;;) {
    params = trimLeft(params);
    if (params.empty()) break;
    // Parsing runs on a copy, so after a failure params still holds the whole unparsed rest for
    // the check below. It moves on only once a complete parameter has been read.
    std::string_view p = params;
    bool ok = false;
    if (p[0] == ';') {
      p = trimLeft(p.substr(1));
      std::string key = lower(consumeToken(p));
      p = trimLeft(p);
      std::string value;
      if (!key.empty() && !p.empty() && p[0] == '=') {
        p = trimLeft(p.substr(1));
        if (consumeValue(p, value)) {
          // Keys are lowercased first, so "A=1; a=2" counts as a duplicate. Values are checked for
          // syntax and then dropped.
          if (!seen.insert(key).second) {
            return errors::Unexpected(mimeError("mime: duplicate parameter name"));
          }
          ok = true;
          params = p;
        }
      }
    }
    if (!ok) {
      // For "text/html; a=1;" the second pass sees ";" with no key and ends the loop. With ";;"
      // the rest is longer, so it is an error.
      if (trim(params) == ";") break;  // a trailing semicolon is fine
      return errors::Unexpected(mimeError("mime: invalid media parameter"));
    }
  }
  return mediaType;
}

const std::map<Format, std::string>& FormatToMimeType() {
  // Built on first use and never deleted, so the reference stays valid even while static objects
  // are being destroyed.
  static const auto* m = new std::map<Format, std::string>{
      {JSON, "application/json; charset=utf-8"},
      {CBOR, "application/cbor"},
      {MsgPack, "application/msgpack"},
  };
  return *m;
}

const std::map<std::string, Format>& MimeTypeToFormat() {
  static const auto* m = new std::map<std::string, Format>{
      {"application/json", JSON},
      {"application/cbor", CBOR},
      {"application/msgpack", MsgPack},
  };
  return *m;
}

Result<std::string> RequestHTTPResponseFormat(HTTPRequest& req, Format format) {
  auto it = FormatToMimeType().find(format);
  if (it == FormatToMimeType().end()) return errors::Unexpected(ErrIncompatibleFormat());
  // Drops the parameters, so JSON is announced as plain "application/json".
  auto mt = ParseMediaType(it->second);
  if (!mt) return errors::Unexpected(errors::Wrap(mt.error(), "dsd: failed to parse content type"));
  req.SetHeader("Accept", *mt);
  return mt;
}

// The format is checked before the request is touched. If serializing fails later, Accept is
// already set but Content-Type and body are not.
Error DumpToHTTPRequest(HTTPRequest& req, const Serializable& value, Format format) {
  auto mt = RequestHTTPResponseFormat(req, format);
  if (!mt) return mt.error();
  auto body = detail::DumpWithoutIdentifier(value, format);
  if (!body) return errors::Wrap(body.error(), "dsd: failed to serialize");
  req.SetHeader("Content-Type", *mt);
  req.SetBody(std::move(*body));
  return Error();
}

// The body is read before the content type is judged, so a read error wins over a missing or
// unknown type. Until a format is known the result carries AUTO; afterwards it carries that format
// together with whatever error LoadAsFormat gives.
LoadResult LoadFromHTTPResponse(HTTPResponse& resp, Serializable& target) {
  std::string contentType = resp.Header("Content-Type");
  auto body = resp.ReadBody();
  if (!body) return {AUTO, errors::Wrap(body.error(), "dsd: failed to read http body")};
  if (contentType.empty()) return {AUTO, ErrMissingContentType()};
  auto mt = ParseMediaType(contentType);
  if (!mt) return {AUTO, errors::Wrap(mt.error(), "dsd: failed to parse content type")};
  auto it = MimeTypeToFormat().find(*mt);
  if (it == MimeTypeToFormat().end()) return {AUTO, ErrIncompatibleFormat()};
  return {it->second, LoadAsFormat(*body, it->second, target)};
}

}  // namespace foundation::formats::dsd
