/*
 * Covers the text form, the name-based hash against a known answer, and the random, fallback and
 * instance UUIDs. Random values cannot be compared with fixed ones, so those tests look at the
 * version and variant bits, at differences between calls, or at equality with the same value
 * computed another way.
 */
#include "foundation/utils/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace utils = foundation::utils;
using foundation::Result;

namespace {

TEST(UUID, TextFormRoundTrip) {
  auto u = utils::UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Upper-case digits are read, but String writes lower case.
  EXPECT_EQ(utils::UUID::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")->String(),
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Among these are a text one digit short, a wrong separator at offset 8 and a last character
  // that is no hex digit.
  for (const char* bad :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_FALSE(utils::UUID::Parse(bad)) << bad;
  }
}

TEST(UUID, Version5KnownAnswer) {
  // The DNS namespace and "python.org" (RFC 4122 name-based example).
  auto dns = utils::UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  auto u = utils::NewSHA1UUID(*dns, "python.org");
  EXPECT_EQ(u.String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(u.Version(), 5);
}

TEST(UUID, RandomUUID) {
  auto r = utils::RandomUUID("");
  EXPECT_EQ(r.Version(), 4);
  // The mask keeps the top two bits of byte 8, which must be 10 for the RFC 4122 variant.
  EXPECT_EQ(r.bytes[8] & 0xc0, 0x80);

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The name stays the same, so only a fresh namespace on each call can make the results differ.
    auto named = utils::RandomUUID("same name");
    EXPECT_EQ(named.Version(), 5);
    seen.insert(named.String());
  }
  EXPECT_EQ(seen.size(), 50u);  // different on every call
}

TEST(UUID, RandomFailureFallsBackToTimeNamespace) {
  // It captures nothing, so it converts to the plain function pointer that RandomUUIDFrom takes.
  auto failing = []() -> Result<utils::UUID> {
    return foundation::errors::Unexpected(foundation::errors::New("no entropy"));
  };
  auto a = utils::detail::RandomUUIDFrom("", failing);
  EXPECT_EQ(a.Version(), 5);  // also for an empty name
  auto b = utils::detail::RandomUUIDFrom("x", failing);
  EXPECT_EQ(b.Version(), 5);
}

TEST(UUID, InstanceAndDerived) {
  const auto& inst = utils::InstanceUUID();
  EXPECT_EQ(inst.Version(), 5);
  // Compares addresses, not values: the UUID must be one stored object.
  EXPECT_EQ(&inst, &utils::InstanceUUID());
  auto d1 = utils::DerivedInstanceUUID("message");
  EXPECT_EQ(d1, utils::DerivedInstanceUUID("message"));
  EXPECT_NE(d1, utils::DerivedInstanceUUID("other"));
  EXPECT_EQ(d1, utils::NewSHA1UUID(inst, "message"));
}

}  // namespace
