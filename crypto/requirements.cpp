/*
 * Implements a small ordered set of security attributes and the comparison of what is provided
 * with what is required. String and CheckComplianceTo follow insertion order, while the two letter
 * forms walk a fixed order, so equal members give equal letters however the set was built.
 */
#include "crypto/requirements.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace crypto {

namespace {

// Adding an attribute means extending this array too, or the letter forms will leave it out.
constexpr std::array<SecurityAttribute, 4> kOrder = {Confidentiality, Integrity,
                                                     RecipientAuthentication, SenderAuthentication};

std::string_view attributeName(SecurityAttribute a) {
  switch (a) {
    case Confidentiality:
      return "Confidentiality";
    case Integrity:
      return "Integrity";
    case RecipientAuthentication:
      return "RecipientAuthentication";
    case SenderAuthentication:
      return "SenderAuthentication";
    default:
      return "Unknown";
  }
}

char attributeLetter(SecurityAttribute a) {
  switch (a) {
    case Confidentiality:
      return 'C';
    case Integrity:
      return 'I';
    case RecipientAuthentication:
      return 'R';
    // SenderAuthentication falls in here; callers pass only values from kOrder.
    default:
      return 'S';
  }
}

}  // namespace

bool Requirements::Has(SecurityAttribute a) const {
  return std::find(all_.begin(), all_.end(), a) != all_.end();
}

Requirements& Requirements::Add(SecurityAttribute a) {
  // Skipping duplicates lets several tools add the same attribute, and lets Remove leave none
  // behind.
  if (!Has(a)) all_.push_back(a);
  return *this;
}

Requirements& Requirements::Remove(SecurityAttribute a) {
  all_.erase(std::remove(all_.begin(), all_.end(), a), all_.end());
  return *this;
}

foundation::Error Requirements::CheckComplianceTo(const Requirements& required) const {
  // Collected in the order of required. With C present and C, I, R required, the text names
  // "Integrity, RecipientAuthentication".
  Requirements missing;
  for (SecurityAttribute a : required.all_) {
    if (!Has(a)) missing.Add(a);
  }
  if (missing.Empty()) return {};
  return foundation::errors::New(
      fmt::format("missing security requirements: {}", missing.String()));
}

std::string Requirements::String() const {
  std::string out;
  for (SecurityAttribute a : all_) {
    if (!out.empty()) out += ", ";
    out += attributeName(a);
  }
  return out;
}

std::string Requirements::ShortString() const {
  std::string out;
  for (SecurityAttribute a : kOrder) {
    if (Has(a)) out.push_back(attributeLetter(a));
  }
  return out;
}

std::string Requirements::SerializeToNoSpec() const {
  std::string out;
  for (SecurityAttribute a : kOrder) {
    if (!Has(a)) out.push_back(attributeLetter(a));
  }
  return out;
}

Requirements NewRequirements() {
  Requirements r;
  r.Add(Confidentiality).Add(Integrity).Add(RecipientAuthentication).Add(SenderAuthentication);
  return r;
}

const Requirements& requiredWireSessionRequirements() {
  // Built once on first use and deliberately not deleted, so the reference stays valid even while
  // other static objects are being destroyed.
  static const auto* r = [] {
    auto* req = new Requirements;
    req->Add(Confidentiality).Add(Integrity).Add(RecipientAuthentication);
    return req;
  }();
  return *r;
}

}  // namespace crypto
