/*
 * Sorts addresses into scopes by their leading bytes, checks domain names and builds address
 * records. Both GetIPScope overloads lead to classify16 or classifyV4, and IPv4-mapped addresses
 * go back to the IPv4 rules, so one address gets one scope whatever its form. IsValidFqdn does its
 * length and closing-dot checks first, then picks a pattern by suffix. IPsToRRs parses the owner
 * name once and shares it among the records.
 */
#include "firewall/network/netutils/netutils.hpp"

#include <re2/re2.h>

namespace firewall::network::netutils {

namespace errors = foundation::errors;

namespace {

IPScope classifyV4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  if (b0 == 0) return IPScope::Invalid;
  if (b0 == 127) return IPScope::HostLocal;
  if (b0 == 169 && b1 == 254) return IPScope::LinkLocal;
  if (b0 == 10) return IPScope::SiteLocal;
  // The mask keeps the top two bits: 127 & 0xc0 is 64 and matches, 128 & 0xc0 is 128 and does not.
  if (b0 == 100 && (b1 & 0xc0) == 64) return IPScope::SiteLocal;  // 100.64.0.0/10
  if (b0 == 172 && (b1 & 0xf0) == 16) return IPScope::SiteLocal;  // 172.16.0.0/12
  if (b0 == 192 && b1 == 0 && b2 == 2) return IPScope::Invalid;   // TEST-NET-1
  if (b0 == 192 && b1 == 168) return IPScope::SiteLocal;
  if (b0 == 198 && b1 == 51 && b2 == 100) return IPScope::Invalid;  // TEST-NET-2
  if (b0 == 203 && b1 == 0 && b2 == 113) return IPScope::Invalid;   // TEST-NET-3
  if (b0 == 224) return IPScope::LocalMulticast;
  if (b0 == 233 && b1 == 252 && b2 == 0) return IPScope::Invalid;  // MCAST-TEST-NET
  // 224 has already returned, so this takes first bytes up to 223.
  if (b0 < 225) return IPScope::Global;
  if (b0 <= 238) return IPScope::GlobalMulticast;
  if (b0 == 239) return IPScope::LocalMulticast;
  if (b0 == 255 && b1 == 255 && b2 == 255 && b3 == 255) return IPScope::LocalMulticast;
  return IPScope::Invalid;
}

// Reads 16 bytes from b, so callers must have made sure of the length.
IPScope classify16(const uint8_t* b) {
  if (IP::IsV4MappedPrefix(b)) return classifyV4(b[12], b[13], b[14], b[15]);
  bool zeroHead = true;
  // Stops before the last byte, which then tells :: from ::1. ::2 matches neither and ends as
  // Global.
  for (int i = 0; i < 15; i++) {
    if (b[i] != 0) {
      zeroHead = false;
      break;
    }
  }
  if (zeroHead && b[15] == 0) return IPScope::Invalid;
  if (zeroHead && b[15] == 1) return IPScope::HostLocal;
  if ((b[0] & 0xfe) == 0xfc) return IPScope::SiteLocal;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return IPScope::LinkLocal;  // fe80::/10
  if (b[0] == 0xff) {
    // Flags and scope together: any flag bit makes it global.
    return b[1] <= 0x05 ? IPScope::LocalMulticast : IPScope::GlobalMulticast;
  }
  return IPScope::Global;
}

constexpr size_t kMaxFqdnLen = 256;
constexpr size_t kMaxLabelLen = 63;
constexpr std::string_view kLocalSuffix = ".local.";

// Built on the first call and not freed, so the reference stays good until the process ends.
const RE2& localPattern() {
  // Matched over UTF-8 characters: 0x07 ("\a") to "~" and some Latin letters.
  static const RE2* re = new RE2(
      R"(^[ !#$%&()*+,\-\./0-9:;=?@A-Z[\\\]^_\a-z{|}~ŠŒŽšœžŸ¡¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞßàáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿ]*$)");
  return *re;
}

// The optional "xn--" comes on top of the counted characters, so the pattern alone accepts a label
// of 67 bytes. labelsFit closes that gap.
const RE2& fqdnPattern() {
  static const RE2* re =
      new RE2(R"(^((xn--)?[a-z0-9_-]{1,63}\.)*(xn--)?[a-z0-9_-]{2,63}\.$)", RE2::Latin1);
  return *re;
}

// Checks length alone; empty labels are left to the pattern. For "com." the dot is at 3, start
// becomes 4, the size, and the loop ends without a label after the closing dot.
bool labelsFit(std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot - start > kMaxLabelLen) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

IPScope GetIPScope(std::span<const uint8_t> ip) {
  if (ip.size() == IPv4Len) return classifyV4(ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != IPv6Len) return IPScope::Invalid;
  return classify16(ip.data());
}

IPScope GetIPScope(const IP& ip) {
  if (ip.Empty()) return IPScope::Invalid;
  return classify16(ip.Bytes16().data());
}

bool IsValidFqdn(std::string_view fqdn) {
  if (fqdn == ".") return true;
  if (fqdn.size() > kMaxFqdnLen) return false;
  if (fqdn.empty() || fqdn.back() != '.') return false;
  size_t backslashes = 0;
  // Counts the backslashes right before the closing dot. An odd number means the dot is escaped
  // and belongs to the label, so the name has no closing dot.
  for (size_t i = fqdn.size() - 1; i > 0 && fqdn[i - 1] == '\\'; i--) backslashes++;
  if (backslashes % 2 == 1) return false;

  // The match is case-sensitive and needs the leading dot, so "local." and "printer.LOCAL." go to
  // the stricter pattern. Names taken here skip the label length check.
  if (fqdn.size() >= kLocalSuffix.size() && fqdn.ends_with(kLocalSuffix)) {
    return RE2::FullMatch(fqdn, localPattern());
  }
  return RE2::FullMatch(fqdn, fqdnPattern()) && labelsFit(fqdn);
}

Result<std::vector<dnsmsg::RR>> IPsToRRs(std::string_view domain, std::span<const IP> ips) {
  std::vector<dnsmsg::RR> rrs;
  rrs.reserve(ips.size());
  // Returns before the domain is parsed, so an empty list succeeds even with a malformed name.
  if (ips.empty()) return rrs;
  // The name is taken as one structure, so nothing in it can reach the
  // record's other fields.
  auto owner = dnsmsg::Name::Parse(domain);
  for (const IP& ip : ips) {
    // A bad name is reported from inside the loop because the message names the address, here the
    // first one.
    if (!owner) {
      return errors::Unexpected(
          errors::Wrapf(owner.error(), "failed to create record for {}", ip.String()));
    }
    // One empty address fails the whole call, and the records made so far are dropped.
    if (ip.Empty()) {
      return errors::Unexpected(
          errors::Errorf("failed to create record for {}: dns: empty address", ip.String()));
    }
    constexpr uint32_t kTTL = 17;
    if (ip.Is4()) {
      rrs.push_back(
          dnsmsg::RR::NewA(*owner, kTTL, std::span<const uint8_t, 4>(ip.Bytes16().data() + 12, 4)));
    } else {
      rrs.push_back(dnsmsg::RR::NewAAAA(*owner, kTTL, ip.Bytes16()));
    }
  }
  return rrs;
}

}  // namespace firewall::network::netutils
