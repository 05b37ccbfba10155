// UUIDs: random (version 4) and name-based (version 5, SHA-1), and the
// process's instance UUID.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical text form: 8-4-4-4-12 lower-case hex digits.
  std::string String() const;
  // The version nibble (4 random, 5 name-based).
  int Version() const { return bytes[6] >> 4; }
  // Parse reads the canonical text form.
  static Result<UUID> Parse(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
};

// NewRandomUUID makes a version 4 UUID from the system's secure random source.
Result<UUID> NewRandomUUID();
// NewSHA1UUID makes the version 5 UUID of name in namespace ns.
UUID NewSHA1UUID(const UUID& ns, std::string_view name);

// RandomUUID returns a random UUID for an empty name, otherwise the version 5
// UUID of name in the namespace of a fresh random UUID. When no random UUID
// can be made, the namespace is the current Unix time in nanoseconds
// (little-endian, then eight zero bytes), also for an empty name.
UUID RandomUUID(std::string_view name);

// InstanceUUID identifies this running process: RandomUUID("instance"),
// made once.
const UUID& InstanceUUID();

// DerivedInstanceUUID returns the version 5 UUID of text in the namespace
// InstanceUUID().
UUID DerivedInstanceUUID(std::string_view text);

namespace detail {
// RandomUUID with the random source replaced, for tests.
UUID RandomUUIDFrom(std::string_view name, Result<UUID> (*random)());
}  // namespace detail

}  // namespace foundation::utils
