/*
 * Makes UUIDs, either random or hashed from a namespace and a name, and converts them to and from
 * text. RandomUUID joins the two kinds: NewRandomUUID supplies a fresh namespace and NewSHA1UUID
 * hashes the name into it. InstanceUUID keeps one such result for the whole process, and derived
 * UUIDs use it as their namespace, so equal texts give equal UUIDs within one process.
 */
#include "foundation/utils/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace foundation::utils {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, where Parse
    // requires them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return errors::Unexpected(errors::New("invalid UUID format"));
  }
  UUID u;
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return errors::Unexpected(errors::New("invalid UUID format"));
    // The first digit is the high half: 6 and b give 6 << 4 | 11 = 0x6b.
    u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Result<UUID> NewRandomUUID() {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for the rest.
    ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Unexpected(errors::Errorf("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  // Six bits in all are overwritten here, which leaves 122 random ones. A byte 6 of 0xff becomes
  // 0x4f.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;  // version 4
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return u;
}

UUID NewSHA1UUID(const UUID& ns, std::string_view name) {
  UUID u;
  ::uuid_generate_sha1(u.bytes.data(), ns.bytes.data(), name.data(), name.size());
  return u;
}

namespace detail {

// A failing source is not reported to the caller: the fallback still yields a UUID, but of version
// 5, even where version 4 was due.
UUID RandomUUIDFrom(std::string_view name, Result<UUID> (*random)()) {
  auto r = random();
  if (r) {
    if (name.empty()) return *r;
    return NewSHA1UUID(*r, name);
  }
  UUID ns;
  auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  for (size_t i = 0; i < 8; ++i) ns.bytes[i] = static_cast<uint8_t>(nanos >> (8 * i));
  return NewSHA1UUID(ns, name);
}

}  // namespace detail

UUID RandomUUID(std::string_view name) { return detail::RandomUUIDFrom(name, NewRandomUUID); }

const UUID& InstanceUUID() {
  // A local static is initialized once even when threads race on the first call, so every caller
  // sees the same object.
  static const UUID u = RandomUUID("instance");
  return u;
}

UUID DerivedInstanceUUID(std::string_view text) { return NewSHA1UUID(InstanceUUID(), text); }

}  // namespace foundation::utils
