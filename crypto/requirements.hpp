// Security attributes and the ordered set of them that suites provide and
// callers require.
//
// Attributes: Confidentiality 0 (C), Integrity 1 (I),
// RecipientAuthentication 2 (R), SenderAuthentication 3 (S). A set keeps
// the order of insertion and holds each attribute at most once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace crypto {

using SecurityAttribute = uint8_t;

inline constexpr SecurityAttribute Confidentiality = 0;
inline constexpr SecurityAttribute Integrity = 1;
inline constexpr SecurityAttribute RecipientAuthentication = 2;
inline constexpr SecurityAttribute SenderAuthentication = 3;

class Requirements {
 public:
  // The empty set.
  Requirements() = default;

  bool Empty() const { return all_.empty(); }
  bool Has(SecurityAttribute a) const;
  // Add appends a unless present; Remove drops it, keeping the others' order.
  Requirements& Add(SecurityAttribute a);
  Requirements& Remove(SecurityAttribute a);

  // CheckComplianceTo, called on what is provided, fails with "missing
  // security requirements: <String of the missing ones>" unless every
  // attribute of required is present.
  foundation::Error CheckComplianceTo(const Requirements& required) const;

  // The attribute names in set order, joined by ", ".
  std::string String() const;
  // The letters of the present attributes, always in the order C, I, R, S.
  std::string ShortString() const;
  // The letters of the absent attributes, in the order C, I, R, S.
  std::string SerializeToNoSpec() const;

  const std::vector<SecurityAttribute>& Attributes() const { return all_; }

  friend bool operator==(const Requirements&, const Requirements&) = default;

 private:
  std::vector<SecurityAttribute> all_;
};

// NewRequirements returns the set C, I, R, S.
Requirements NewRequirements();

// What a wire session demands of its suite: C, I, R.
const Requirements& requiredWireSessionRequirements();

}  // namespace crypto
