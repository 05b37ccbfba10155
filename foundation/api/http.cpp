/*
 * Implements header, query and cookie handling plus the in-memory request and response used when
 * no connection is involved. Header fields live in one ordered list that lookups scan without
 * regard to case, while query and cookie values are parsed again from the raw text on each call.
 * NewInProcessRequest validates its arguments and fills a request for a handler, and
 * ResponseRecorder keeps the answer: the first status freezes the headers, and body bytes are
 * appended. Encoding and decoding each go through one shared routine with a flag for path or query
 * rules.
 */
#include "foundation/api/http.hpp"

#include <algorithm>
#include <strings.h>

#include <fmt/format.h>

namespace foundation::api {

namespace {

// Lengths are compared first because the views need not be zero-terminated; with equal sizes
// strncasecmp stays within both.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign needs two hex digits after it: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%4"
// or "%zz" fails the whole string. The result may hold any byte, including zero from "%00".
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s, bool path) {
  std::string out;
  for (char c : s) {
    if (unreserved(c) || (path && (c == '/' || c == ':' || c == '@' || c == '!' || c == '$' ||
                                   c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                                   c == '+' || c == ',' || c == ';' || c == '='))) {
      out.push_back(c);
    } else {
      // The cast keeps bytes above 0x7f positive where char is signed, so 0xE9 becomes "%E9" and
      // not a negative number.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(unreserved(c) || std::string_view("!#$%&'*+^`|").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequal(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequal(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return iequal(f.first, name); });
}

// Deleting first leaves exactly one field of that name, and moves it to the end of the list even
// if it existed before.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequal(f.first, name); });
}

// Parses the whole query each time, so call Query() once when several parameters are needed. An
// absent key and an empty value look the same here.
std::string HTTPRequest::QueryValue(std::string_view key) const {
  auto q = Query();
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

std::map<std::string, std::vector<std::string>> HTTPRequest::Query() const {
  return ParseQuery(RawQuery);
}

// For the line a=1; b="x y" and the name b, the first part is skipped, the blank before b is
// trimmed and the quotes are removed, giving x y. Cookie names compare with regard to case, unlike
// header names, and the value is not percent-decoded.
std::optional<std::string> HTTPRequest::Cookie(std::string_view name) const {
  for (const auto& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<HTTPRequest>> NewInProcessRequest(std::string_view method,
                                                         std::string_view target, std::string body) {
  if (!isToken(method)) return errors::Unexpected(errors::Errorf("invalid method {:?}", method));
  if (target.empty() || target.front() != '/') {
    return errors::Unexpected(errors::Errorf("invalid request URI {:?}", target));
  }
  // Refuses control characters, blanks and DEL. The cast makes bytes above 0x7f compare as large
  // values, so they pass.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return errors::Unexpected(errors::Errorf("invalid request URI {:?}", target));
    }
  }
  auto r = std::make_unique<HTTPRequest>();
  r->Method = std::string(method);
  r->Target = std::string(target);
  std::string_view t = target;
  size_t q = t.find('?');
  // Splitting before decoding keeps an encoded question mark, "%3F", in the path. Without a
  // question mark q is npos and substr takes the whole target.
  auto path = PathUnescape(t.substr(0, q));
  if (!path) return errors::Unexpected(errors::Errorf("invalid request URI {:?}", target));
  r->Path = *path;
  if (q != std::string_view::npos) r->RawQuery = std::string(t.substr(q + 1));
  r->Host = "127.0.0.1";
  r->Header.Set("Host", r->Host);
  r->RemoteAddr = "websocket-bridge";
  // The size has to be taken before the body is moved into the request below.
  r->Header.Set("Content-Length", std::to_string(body.size()));
  r->Body = std::move(body);
  r->inProcess_ = true;
  return r;
}

Error HTTPRequest::ReadBody() {
  if (bodyReader_) {
    // Emptying the member before the call makes the reader run at most once; later calls get the
    // stored error.
    auto read = std::exchange(bodyReader_, nullptr);
    bodyErr_ = read(*this);
  }
  return bodyErr_;
}

Result<std::unique_ptr<HijackedConn>> ResponseWriter::Hijack() {
  return errors::Unexpected(errors::New("response does not implement http.Hijacker"));
}

// The handler can still change header_ afterwards, but HeaderMap keeps the copy taken here.
void ResponseRecorder::WriteHeader(int status) {
  if (WroteHeader) return;
  WroteHeader = true;
  Code = status;
  HeaderMap = header_;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (!WroteHeader) WriteHeader(200);
  Body.append(data);
  return {};
}

// The headers are set before WriteHeader, since later changes would not be sent.
void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

// Name "s", Value "1", Path "/" and MaxAge 60 give "s=1; Path=/; Max-Age=60".
std::string SetCookie::String() const {
  std::string s = Name + "=" + Value;
  if (!Path.empty()) s += "; Path=" + Path;
  if (MaxAge < 0) s += "; Max-Age=0";
  if (MaxAge > 0) s += fmt::format("; Max-Age={}", MaxAge);
  if (HttpOnly) s += "; HttpOnly";
  if (SameSiteStrict) s += "; SameSite=Strict";
  return s;
}

// Each cookie needs its own Set-Cookie field; Set instead of Add would drop the earlier ones.
void AddCookie(ResponseWriter& w, const SetCookie& c) { w.Header().Add("Set-Cookie", c.String()); }

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, true); }
// A blank becomes "%20" and a literal plus "%2B", so QueryUnescape restores both.
std::string QueryEscape(std::string_view s) { return escape(s, false); }

// "a=1&b&a=2" gives a the values 1 and 2 in that order, and b one empty value. Only the first
// equals sign splits a pair, so "a=b=c" gives a the value "b=c".
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

}  // namespace foundation::api
