/*
 * Converts IPv4 and IPv6 addresses and prefixes between text, bytes and values, and tests whether
 * a prefix holds an address. Formatting, masking and hashing work on one 16-byte layout with IPv4
 * in the last four bytes, while the stored length records which form was given. ParseCIDR passes
 * its address part through IP::Parse and hands the result to Make, which clears the host bits that
 * Contains later ignores. Malformed input yields nullopt, or an Error from UnmarshalText.
 */
#include "firewall/network/netutils/ip.hpp"

#include <arpa/inet.h>

#include "foundation/structs/structs.hpp"

namespace firewall::network::netutils {

namespace errors = foundation::errors;

namespace {

// Longest text inet_pton can accept: a full IPv6 address with an embedded
// IPv4 part ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
constexpr size_t kMaxIPText = 45;

// Digits come out lowest first and are then written in reverse: 128 is buffered as 8, 2, 1. The
// buffer limits v to 999; callers pass bytes or prefix lengths up to 128.
void appendDecimal(std::string& out, unsigned v) {
  char buf[3];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void appendHex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but always writes the last digit, so 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

// RFC 5952: lower-case hex without leading zeros; the longest run of two or
// more zero groups (the first of equal runs) becomes "::".
void appendV6(std::string& out, const uint8_t* b) {
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first of equal runs; a single zero group stays "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out.append("::");
      i += bestLen - 1;
      continue;
    }
    // "::" already supplies the colon for the group after the run. For 2001:db8::1 the run starts
    // at 2 with length 5, so group 7 gets no extra colon.
    if (i != 0 && i != bestStart + bestLen) out.push_back(':');
    appendHex16(out, g[i]);
  }
}

bool maskEqual(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, full) != 0) return false;
  int rest = bits % 8;
  // Returning here also avoids reading a[full] past the end when bits covers the whole address.
  if (rest == 0) return true;
  uint8_t m = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & m) == (b[full] & m);
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // The size limit leaves room in buf for the terminating NUL that inet_pton needs and a
  // string_view may lack.
  if (text.empty() || text.size() > kMaxIPText) return std::nullopt;
  char buf[kMaxIPText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // inet_pton stops at a NUL, so text with one inside is no address.
  if (std::strlen(buf) != text.size()) return std::nullopt;
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.b_.data() + 12) != 1) return std::nullopt;
    ip.b_[10] = ip.b_[11] = 0xff;
    ip.len_ = IPv4Len;
  } else {
    if (inet_pton(AF_INET6, buf, ip.b_.data()) != 1) return std::nullopt;
    ip.len_ = IPv6Len;
  }
  return ip;
}

std::optional<IP> IP::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == IPv4Len) return V4(b[0], b[1], b[2], b[3]);
  if (b.size() == IPv6Len) {
    IP ip;
    std::memcpy(ip.b_.data(), b.data(), IPv6Len);
    ip.len_ = IPv6Len;
    return ip;
  }
  return std::nullopt;
}

IP IP::To4() const {
  if (!Is4()) return IP();
  IP ip = *this;
  ip.len_ = IPv4Len;
  return ip;
}

IP IP::To16() const {
  if (Empty()) return IP();
  IP ip = *this;
  ip.len_ = IPv6Len;
  return ip;
}

void IP::AppendTo(std::string& out) const {
  if (Empty()) {
    out.append("<nil>");
  } else if (Is4()) {
    appendV4(out, b_.data() + 12);
  } else {
    appendV6(out, b_.data());
  }
}

std::string IP::String() const {
  std::string s;
  s.reserve(Is4() ? 15 : 39);
  AppendTo(s);
  return s;
}

std::string IP::MarshalText() const { return Empty() ? std::string() : String(); }

Error IP::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = IP();
    return {};
  }
  // Parsing into a separate value leaves the current address unchanged on failure.
  auto ip = Parse(text);
  if (!ip) return errors::Errorf("invalid IP address: {}", text);
  *this = *ip;
  return {};
}

foundation::structs::StructType<IP> IP::Describe() {
  return foundation::structs::Text<IP>("net.IP");
}

// The length is left out for non-empty addresses, because the 4-byte and mapped forms compare
// equal and must hash alike. The words are loaded in host byte order, so values can differ between
// machines.
size_t IP::Hash() const {
  if (Empty()) return 0x9e3779b97f4a7c15ull;
  uint64_t hi, lo;
  std::memcpy(&hi, b_.data(), 8);
  std::memcpy(&lo, b_.data() + 8, 8);
  uint64_t h = hi * 0x9e3779b97f4a7c15ull ^ (lo + 0x632be59bd9b4e019ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

std::optional<IPNet> IPNet::Make(const IP& ip, int bits) {
  if (ip.Empty() || bits < 0) return std::nullopt;
  int maxBits = ip.Len() == IPv4Len ? 32 : 128;
  if (bits > maxBits) return std::nullopt;
  // Mask in the 16-byte form; an IPv4 prefix starts after the 96-bit
  // mapped prefix, which it keeps.
  int bits16 = ip.Len() == IPv4Len ? bits + 96 : bits;
  std::array<uint8_t, 16> b = ip.Bytes16();
  for (int i = 0; i < 16; i++) {
    int keep = bits16 - i * 8;
    if (keep >= 8) continue;
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  IPNet n;
  // Rebuilding in the original form matters because IPNet::Is4 goes by length, not by the mapped
  // prefix.
  n.addr_ = ip.Len() == IPv4Len ? IP::V4(b[12], b[13], b[14], b[15]) : IP::V6(b);
  n.bits_ = bits;
  return n;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // At most three digits keeps bits below 1000, so the sum cannot overflow; Make does the range
  // check.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  return Make(*ip, bits);
}

bool IPNet::Contains(const IP& ip) const {
  if (Empty() || ip.Empty()) return false;
  if (Is4()) {
    if (!ip.Is4()) return false;
    return maskEqual(addr_.Bytes16().data() + 12, ip.Bytes16().data() + 12, bits_);
  }
  // Rejects mapped addresses too, so even ::/0 contains no IPv4 address.
  if (ip.Is4()) return false;
  return maskEqual(addr_.Bytes16().data(), ip.Bytes16().data(), bits_);
}

std::string IPNet::String() const {
  if (Empty()) return "<nil>";
  std::string s = addr_.String();
  s.push_back('/');
  appendDecimal(s, static_cast<unsigned>(bits_));
  return s;
}

}  // namespace firewall::network::netutils
