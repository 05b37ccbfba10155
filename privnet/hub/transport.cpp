#include "privnet/hub/transport.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "crypto/lhash/lhash.hpp"

namespace privnet::hub {

namespace errors = foundation::errors;

namespace {

// The parts of a URL, split the way a generic URL parser does: a scheme, then
// either an opaque part (no leading slash) or an authority and a path.
struct URL {
  std::string scheme;
  std::string opaque;
  // User details are not kept; the flag exists so that ParseTransport can refuse them.
  bool hasUser = false;
  std::string host;  // with port and brackets, unescaped
  // Still escaped, but known to unescape without error.
  std::string rawPath;
  std::string rawQuery;
  // Set for a text that ends in its single "?", so that RequestURI can put the bare "?" back.
  bool forceQuery = false;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const {
    // Inside brackets the colons belong to the address: "[::1]:80" gives "::1". Otherwise the last
    // colon starts the port.
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
      auto end = h.find(']');
      return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
    }
    if (auto i = h.rfind(':'); i != h.npos) h = h.substr(0, i);
    return std::string(h);
  }
  std::string Port() const {
    // Gives the port without its colon, or empty text when there is none: "[::1]:80" gives "80"
    // and "[::1]" gives "".
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
      auto end = h.find(']');
      if (end == h.npos) return "";
      h = h.substr(end + 1);
      return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
    }
    if (auto i = h.rfind(':'); i != h.npos) return std::string(h.substr(i + 1));
    return "";
  }
  std::string RequestURI() const {
    // For "tcp:17/a?b=1" the result is "17/a?b=1", with the port still in front; ParseTransport
    // cuts it off.
    std::string r = opaque;
    if (r.empty()) {
      r = rawPath.empty() ? "/" : EscapedPath();
    } else if (r.starts_with("//")) {
      r = scheme + ":" + r;
    }
    if (forceQuery || !rawQuery.empty()) r += "?" + rawQuery;
    return r;
  }
  // The path as given when it is a valid escaped path, else the unescaped
  // path escaped again.
  std::string EscapedPath() const;
};

// Whether c must be escaped in a path (RFC 3986: unreserved characters and
// the reserved ones a path may hold stay, "?" ends the path).
bool shouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

bool validEncodedPath(std::string_view s) {
  // Accepts some characters that shouldEscapeInPath would escape, such as "(" or "*", so a path
  // holding them is kept as written. A "%" passes unchecked because the parser has already
  // unescaped the path once.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A "%" needs two hex digits behind it: "%41" becomes 4 * 16 + 1 = 65, the letter A, while
    // "%4" at the end of the text is an error that quotes what is there.
    if (i + 2 >= s.size() + 0 || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return errors::Unexpected(errors::Errorf("invalid URL escape \"{}\"", bad));
    }
    out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (validEncodedPath(rawPath)) return rawPath;
  // The raw path unescapes: the parser checked it.
  auto plain = unescape(rawPath);
  if (!plain) return rawPath;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(plain->size() * 3);
  // "/a b" becomes "/a%20b": the space is 0x20, so its two halves pick the digits 2 and 0.
  for (unsigned char c : *plain) {
    if (!shouldEscapeInPath(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  // The text includes its colon. A colon with no digits is accepted here and shows up later as a
  // missing port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == host.npos) return errors::Unexpected(errors::New("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return errors::Unexpected(errors::Errorf("invalid port \"{}\" after host", colonPort));
    }
  } else if (auto i = host.rfind(':'); i != host.npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return errors::Unexpected(errors::Errorf("invalid port \"{}\" after host", colonPort));
    }
  }
  return unescape(host);
}

Result<URL> parseURLInner(std::string_view raw) {
  URL u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::Unexpected(errors::New("net/url: invalid control character in URL"));
    }
  }
  std::string_view rest = raw;
  // Looks for a scheme: letters, then also digits, "+", "-" and ".", up to a colon. Another
  // character, or a digit or sign in first place, means there is no scheme, and the text stays
  // whole.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::Unexpected(errors::New("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != rest.npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // The short form ends here: "tcp:17" has the scheme "tcp" and the opaque part "17", with no
    // host or path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // Reached without a scheme, for example by "1a:b", where the leading digit rules one out.
    if (colon != rest.npos && (slash == rest.npos || colon < slash)) {
      return errors::Unexpected(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (auto i = authority.find('/'); i != authority.npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    std::string_view hostPart = authority;
    // Splits at the last "@", so one inside the user part does not end up in the host.
    if (auto at = authority.rfind('@'); at != authority.npos) {
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return errors::Unexpected(host.error());
    u.host = std::move(*host);
  }
  // Unescapes just to check; the path is stored as written so that EscapedPath can return it
  // unchanged.
  if (auto p = unescape(rest); !p) return errors::Unexpected(p.error());
  u.rawPath = std::string(rest);
  return u;
}

Result<URL> parseURL(std::string_view raw) {
  std::string_view main = raw;
  std::string_view frag;
  bool hasFrag = false;
  // The fragment is cut off first, so a "?", "/" or ":" inside it has no effect on the other
  // parts.
  if (auto i = raw.find('#'); i != raw.npos) {
    main = raw.substr(0, i);
    frag = raw.substr(i + 1);
    hasFrag = true;
  }
  auto u = parseURLInner(main);
  if (u && hasFrag) {
    auto f = unescape(frag);
    if (!f) {
      u = errors::Unexpected(f.error());
    } else {
      u->fragment = std::move(*f);
    }
  }
  if (!u) {
    return errors::Unexpected(errors::Wrapf(u.error(), "parse \"{}\"", raw));
  }
  return u;
}

}  // namespace

Result<Transport> ParseTransport(std::string_view definition) {
  auto u = parseURL(definition);
  if (!u) return errors::Unexpected(u.error());
  if (u->hasUser) return errors::Unexpected(errors::New("user/pass is not allowed"));

  Transport t;
  t.Protocol = u->scheme;
  t.Domain = u->Hostname();
  t.Path = u->RequestURI();
  t.Option = u->fragment;

  std::string portText = u->Port();
  // The short form has no host, so the port is the opaque text up to the first slash. For
  // "tcp:17/a" that is "17", and removing it from the front leaves the path "/a".
  if (portText.empty()) {
    portText = u->opaque.substr(0, u->opaque.find('/'));
    if (!portText.empty() && t.Path.starts_with(portText)) t.Path.erase(0, portText.size());
  }
  if (portText.empty()) return errors::Unexpected(errors::New("missing port"));
  unsigned port = 0;
  // The whole text must be a number from 1 to 65535. Checking the end pointer refuses "17x", and a
  // number too large for the type is reported through ec.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
      port > 0xFFFF) {
    return errors::Unexpected(errors::New("invalid port"));
  }
  t.Port = static_cast<uint16_t>(port);
  // A bare "/" counts as no path, so a definition with and without the closing slash gives the
  // same transport.
  if (t.Path == "/") t.Path.clear();
  if (t.Protocol.empty()) return errors::Unexpected(errors::New("missing scheme/protocol"));
  return t;
}

std::string Transport::String() const {
  // Hostname removed the brackets of an IPv6 address; they are put back so the port can be told
  // apart when the text is parsed again.
  const std::string domain =
      Domain.find(':') != std::string::npos ? "[" + Domain + "]" : Domain;
  if (!Option.empty()) {
    return fmt::format("{}://{}:{}{}#{}", Protocol, domain, Port, Path, Option);
  }
  if (!Domain.empty()) return fmt::format("{}://{}:{}{}", Protocol, domain, Port, Path);
  // Without a domain and option the short form is written, such as "tcp:17", which ParseTransport
  // reads through the opaque part.
  return fmt::format("{}:{}{}", Protocol, Port, Path);
}

Result<std::shared_ptr<Hub>> ParseBootstrapHub(std::string_view definition,
                                               std::string_view mapName) {
  auto t = ParseTransport(definition);
  if (!t) return errors::Unexpected(errors::Wrap(t.error(), "failed to parse transport"));
  // Copied, because Option is cleared further down.
  const std::string hubID = t->Option;
  if (hubID.empty()) {
    return errors::Unexpected(errors::New("missing hub ID in URL fragment"));
  }
  // Checks just that the ID decodes. No key is known at this point, so the ID cannot be compared
  // with one yet.
  if (auto id = crypto::lhash::LabeledHash::FromBase58(hubID); !id) {
    return errors::Unexpected(errors::Wrap(id.error(), "hub ID is invalid"));
  }
  auto ip = IP::Parse(t->Domain);
  if (!ip) {
    return errors::Unexpected(
        errors::New("invalid IP address (domains are not supported for bootstrapping)"));
  }
  t->Domain.clear();
  t->Option.clear();

  auto info = std::make_shared<Announcement>();
  info->ID = hubID;
  info->Transports = {t->String()};
  if (ip->Is4()) {
    info->IPv4 = ip->To4();
  } else {
    info->IPv6 = ip->To16();
  }
  auto h = std::make_shared<Hub>();
  h->ID = hubID;
  h->Map = mapName;
  // The hub starts with an empty status instead of a null one. It is returned to the caller
  // without being saved here.
  h->Status = std::make_shared<Status>();
  h->Info = std::move(info);
  return h;
}

}  // namespace privnet::hub
