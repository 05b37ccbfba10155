// Permissions granted to the peer on a terminal: 16-bit flags.
#pragma once

#include <cstdint>

namespace privnet::terminal {

class Permission {
 public:
  constexpr Permission() = default;
  constexpr explicit Permission(uint16_t bits) : bits_(bits) {}

  constexpr uint16_t Bits() const { return bits_; }
  // True when every bit of required is set; NoPermission is always held.
  constexpr bool Has(Permission required) const {
    return (bits_ & required.bits_) == required.bits_;
  }

  friend constexpr Permission operator|(Permission a, Permission b) {
    return Permission(static_cast<uint16_t>(a.bits_ | b.bits_));
  }
  constexpr Permission& operator|=(Permission other) {
    bits_ = static_cast<uint16_t>(bits_ | other.bits_);
    return *this;
  }
  friend constexpr bool operator==(const Permission&, const Permission&) = default;

 private:
  uint16_t bits_ = 0;
};

inline constexpr Permission NoPermission{0};
inline constexpr Permission MayExpand{0x0001};
inline constexpr Permission MayConnect{0x0002};
inline constexpr Permission IsHubOwner{0x0100};
inline constexpr Permission IsHubAdvisor{0x0200};
inline constexpr Permission IsCraneController{0x8000};

// A terminal that keeps the permissions granted to its peer. Permissions
// are only ever added.
class AuthorizingTerminal {
 public:
  virtual ~AuthorizingTerminal() = default;
  // ORs the flags into the terminal's permission.
  virtual void GrantPermission(Permission grant) = 0;
  // True when the terminal holds every flag of required.
  virtual bool HasPermission(Permission required) const = 0;
};

}  // namespace privnet::terminal
