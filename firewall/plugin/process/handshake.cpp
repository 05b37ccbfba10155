/*
 * Turns the plugin handshake into text and back: environment entries go to the child, and one line
 * of '|'-separated fields comes back. EnvironmentFor builds the entries. On the plugin's end,
 * CookieMatches tests the cookie and NegotiateVersion picks the application version that
 * FormatHandshakeLine then writes. ParseHandshakeLine checks that line against what the host
 * offered. No state is kept between calls, and a negotiated version may still be one the host
 * refuses, so the parser's check decides.
 */
#include "firewall/plugin/process/handshake.hpp"

#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "firewall/plugin/process/text.hpp"
#include "foundation/utils/base64.hpp"
#include "foundation/utils/quote.hpp"

namespace firewall::plugin::process {

namespace errors = foundation::errors;

namespace {

// Returns a view into the caller's buffer, so the result lives no longer than s does. Input of
// nothing but whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Go-style rendering of an integer list: "[1 2]".
std::string ListText(std::span<const uint32_t> v) { return fmt::format("[{}]", fmt::join(v, " ")); }
std::string ListText(std::span<const std::string> v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

}  // namespace

// An unset variable (null) never matches; the null test must come first because a string_view
// cannot be built from a null pointer.
bool CookieMatches(const HandshakeConfig& hs, const char* env_value) {
  return env_value != nullptr && std::string_view(env_value) == hs.cookie_value;
}

// Returns the highest version both sides know, or the lowest of own when they share none. own must
// not be empty, since the fallback reads its last element.
uint32_t NegotiateVersion(std::string_view host_versions, std::span<const uint32_t> own,
                          const std::function<void(std::string_view)>& warn) {
  std::vector<uint32_t> host;
  // An unset or empty variable offers nothing; it is not an invalid entry.
  if (!host_versions.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = host_versions.find(',', start);
      std::string_view entry = host_versions.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto v = ParseDecimal(entry, nullptr);
      // A bad entry is skipped and the rest still count: "2,abc" offers just 2, with one warning
      // if warn is set. The range test keeps the cast below from wrapping.
      if (!v || *v < 0 || *v > UINT32_MAX) {
        if (warn)
          warn(fmt::format("server sent invalid plugin version {}",
                           foundation::utils::Quote(entry)));
      } else {
        host.push_back(static_cast<uint32_t>(*v));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Sorting through reverse iterators gives descending order. With own {1,3,2} and host "2,1,9"
  // the loop tries 3, then returns 2; with host "9" it finds nothing and 1 is returned.
  std::vector<uint32_t> mine(own.begin(), own.end());
  std::sort(mine.rbegin(), mine.rend());
  for (uint32_t v : mine) {
    if (std::find(host.begin(), host.end(), v) != host.end()) return v;
  }
  return mine.back();
}

// Fields are not escaped, so none before the certificate may contain '|'. An empty certificate
// still leaves its separator, as in "|unix|/tmp/p|grpc|" at the end of the line.
std::string FormatHandshakeLine(uint32_t app_version, std::string_view network,
                                std::string_view address, std::string_view protocol,
                                std::string_view server_cert_b64) {
  return fmt::format("{}|{}|{}|{}|{}|{}\n", kCoreProtocolVersion, app_version, network, address,
                     protocol, server_cert_b64);
}

namespace {

// What an error echoes of the plugin's line: the line is the plugin's, and a
// long one must not become a long error text in the host's log.
constexpr size_t kEchoMax = 200;
// Cuts by bytes, not characters: 250 bytes become the first 200 followed by "... (250 bytes)".
std::string Echo(std::string_view s) {
  if (s.size() <= kEchoMax) return std::string(s);
  return fmt::format("{}... ({} bytes)", s.substr(0, kEchoMax), s.size());
}

}  // namespace

// Fields are checked from left to right and the first failure is returned, so a line with both
// versions wrong reports the core version.
foundation::Result<HandshakeLine> ParseHandshakeLine(
    std::string_view raw, std::span<const uint32_t> host_versions,
    std::span<const std::string> allowed_protocols) {
  std::string_view line = TrimSpace(raw);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits off at most five fields; the remainder becomes the last one, further bars included.
  // "a|b" gives two parts and is refused below, while a line ending in "grpc|" gives an empty
  // sixth.
  while (parts.size() < 5) {
    size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) break;
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(line.substr(start));

  if (parts.size() < 4) {
    return errors::Unexpected(
        errors::Errorf("Unrecognized remote plugin message: {}\n\n"
                       "This usually means that the plugin is either invalid or simply\n"
                       "needs to be recompiled to support the latest protocol.",
                       Echo(line)));
  }

  HandshakeLine out;
  std::string perr;
  auto core = ParseDecimal(parts[0], &perr);
  if (!core) {
    return errors::Unexpected(
        errors::Errorf("Error parsing core protocol version: {}", Echo(perr)));
  }
  if (*core != kCoreProtocolVersion) {
    return errors::Unexpected(errors::Errorf(
        "Incompatible core API version with plugin. Plugin version: {}, Core version: {}\n\n"
        "To fix this, the plugin usually only needs to be recompiled.\n"
        "Please report this to the plugin author.",
        Echo(parts[0]), kCoreProtocolVersion));
  }
  out.core_version = static_cast<int>(*core);

  auto app = ParseDecimal(parts[1], &perr);
  if (!app) {
    return errors::Unexpected(errors::Errorf("Error parsing protocol version {}: {}",
                                             Echo(foundation::utils::Quote(parts[1])),
                                             Echo(perr)));
  }
  // The range is tested before the cast; otherwise 4294967297 would wrap to 1 and pass as an
  // offered version.
  bool offered = *app >= 0 && *app <= UINT32_MAX &&
                 std::find(host_versions.begin(), host_versions.end(),
                           static_cast<uint32_t>(*app)) != host_versions.end();
  if (!offered) {
    return errors::Unexpected(errors::Errorf(
        "Incompatible API version with plugin. Plugin version: {}, Client versions: {}", *app,
        ListText(host_versions)));
  }
  out.app_version = static_cast<uint32_t>(*app);

  if (parts[2] != "tcp" && parts[2] != "unix") {
    return errors::Unexpected(errors::Errorf("Unknown address type: {}", Echo(parts[2])));
  }
  out.network = parts[2];
  out.address = parts[3];

  // A line of four fields means the default protocol, which must still be in allowed_protocols. A
  // fifth field that is present but empty is not defaulted.
  out.protocol = parts.size() >= 5 ? std::string(parts[4]) : std::string(kProtocolNetRPC);
  if (std::find(allowed_protocols.begin(), allowed_protocols.end(), out.protocol) ==
      allowed_protocols.end()) {
    return errors::Unexpected(errors::Errorf("Unsupported plugin protocol {}. Supported: {}",
                                             Echo(foundation::utils::Quote(out.protocol)),
                                             ListText(allowed_protocols)));
  }

  // A shorter sixth field is ignored and server_cert_der stays empty.
  if (parts.size() >= 6 && parts[5].size() > 50) {
    auto der =
        foundation::utils::Base64Decode(parts[5], foundation::utils::Base64Encoding::kRawStd);
    if (!der) {
      return errors::Unexpected(errors::Wrap(der.error(), "error parsing server cert"));
    }
    // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the data; trailing
    // bytes after a valid certificate are refused. The parsed object serves only this check, and
    // the DER bytes are what is kept.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    bool whole =
        cert != nullptr && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    X509_free(cert);
    if (!whole) {
      return errors::Unexpected(
          errors::New("error parsing server cert: malformed DER certificate"));
    }
    out.server_cert_der = std::move(*der);
  }
  return out;
}

// The versions are joined in the form NegotiateVersion splits: {1, 2} becomes "1,2", and an empty
// list gives an empty value, which offers nothing.
std::vector<std::string> EnvironmentFor(const HandshakeConfig& hs,
                                        std::span<const uint32_t> host_versions) {
  return {
      fmt::format("{}={}", hs.cookie_key, hs.cookie_value),
      fmt::format("{}={}", kEnvMinPort, kMinPort),
      fmt::format("{}={}", kEnvMaxPort, kMaxPort),
      fmt::format("{}={}", kEnvProtocolVersions, fmt::join(host_versions, ",")),
  };
}

}  // namespace firewall::plugin::process
