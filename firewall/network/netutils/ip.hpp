// IP addresses and networks.
//
// IP is an IPv4 or IPv6 address, or empty. It keeps the length it was made
// with (4 bytes for IPv4, 16 for IPv6) so that callers that care about the
// form get it back, but it always holds the 16-byte form inside: an IPv4
// address is stored as its IPv4-mapped IPv6 address (::ffff:a.b.c.d). So an
// IPv4 address and its mapped form compare equal, hash alike and print alike
// ("a.b.c.d").
//
// Text is read with inet_pton only: dotted quads with exactly four decimal
// parts and no leading zeros ("010.0.0.1" and "1.2.3" are no addresses), and
// IPv6 text without a zone. IPv6 text is written in the RFC 5952 form.
//
// IPNet is an address prefix (a network given as address and prefix length).
// An IPv4 network (written or made with a 4-byte address) contains the IPv4
// addresses in it, in either form; an IPv6 network contains IPv6 addresses
// only, so "::ffff:0:0/96" contains no IPv4 address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::network::netutils {

using foundation::Error;

inline constexpr size_t IPv4Len = 4;
inline constexpr size_t IPv6Len = 16;

class IP {
 public:
  // The empty address.
  constexpr IP() = default;

  // Parse reads an IPv4 address (4-byte form) or an IPv6 address (16-byte
  // form); nullopt for anything else.
  static std::optional<IP> Parse(std::string_view text);
  // FromBytes takes 4 or 16 bytes in network order; nullopt for other lengths.
  static std::optional<IP> FromBytes(std::span<const uint8_t> b);
  static constexpr IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IP ip;
    ip.b_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
    ip.len_ = IPv4Len;
    return ip;
  }
  static IP V6(const std::array<uint8_t, 16>& b) {
    IP ip;
    ip.b_ = b;
    ip.len_ = IPv6Len;
    return ip;
  }

  bool Empty() const { return len_ == 0; }
  // 0, 4 or 16.
  size_t Len() const { return len_; }
  // The bytes in the form the address was made with.
  std::span<const uint8_t> Bytes() const { return {b_.data() + (len_ == IPv4Len ? 12 : 0), len_}; }
  // The 16-byte form (IPv4 addresses mapped); all zero for the empty address.
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // Whether the address is an IPv4 address, in 4-byte or mapped form.
  bool Is4() const { return len_ != 0 && IsV4MappedPrefix(b_.data()); }
  // The 4-byte form of an IPv4 address; empty for other addresses.
  IP To4() const;
  // The 16-byte form; empty stays empty.
  IP To16() const;

  // Text form: dotted quad for IPv4 (also when mapped), RFC 5952 for IPv6,
  // "<nil>" for the empty address.
  std::string String() const;
  // Appends String() to out.
  void AppendTo(std::string& out) const;

  // Text coding for records and API answers: the empty address is "".
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  static foundation::structs::StructType<IP> Describe();

  // Equal addresses: both empty, or the same 16-byte form.
  friend bool operator==(const IP& a, const IP& b) {
    return (a.len_ == 0) == (b.len_ == 0) && a.b_ == b.b_;
  }
  // Empty first, then by the 16-byte form.
  friend std::strong_ordering operator<=>(const IP& a, const IP& b) {
    if (auto c = (a.len_ != 0) <=> (b.len_ != 0); c != 0) return c;
    int r = std::memcmp(a.b_.data(), b.b_.data(), 16);
    return r <=> 0;
  }
  size_t Hash() const;

  // Whether 16 bytes begin with the IPv4-mapped prefix (ten zero bytes and
  // two 0xff bytes).
  static bool IsV4MappedPrefix(const uint8_t* b16) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b16, kPrefix, 12) == 0;
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

class IPNet {
 public:
  // The empty network; contains nothing.
  IPNet() = default;

  // Make masks ip to the first `bits` bits. nullopt for an empty address or
  // bits outside 0..32 (IPv4 in 4-byte form) or 0..128 (16-byte form).
  static std::optional<IPNet> Make(const IP& ip, int bits);
  // ParseCIDR reads "address/bits" (bits in decimal without leading zeros)
  // and masks the address; nullopt when either part is malformed.
  static std::optional<IPNet> ParseCIDR(std::string_view text);

  // The network address (host bits zero).
  const IP& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool Empty() const { return addr_.Empty(); }
  bool Is4() const { return addr_.Len() == IPv4Len; }

  bool Contains(const IP& ip) const;
  // "10.0.0.0/8", "fe80::/10"; "<nil>" for the empty network.
  std::string String() const;

  friend bool operator==(const IPNet& a, const IPNet& b) {
    return a.addr_.Len() == b.addr_.Len() && a.addr_ == b.addr_ && a.bits_ == b.bits_;
  }

 private:
  IP addr_;
  int bits_ = 0;
};

}  // namespace firewall::network::netutils

template <>
struct std::hash<firewall::network::netutils::IP> {
  size_t operator()(const firewall::network::netutils::IP& ip) const noexcept { return ip.Hash(); }
};
