// Slow: each derivation of "SCRYPT-20" takes about 1 GiB and seconds.
#include <gtest/gtest.h>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
using tools::Bytes;
using tools::testing::NewInstance;
using tools::testing::ToHex;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ScryptSlow, Rfc7914) {
  tools::all::InitComponent();
  // RFC 7914 section 12, the vector with N = 2^20, r = 8, p = 1.
  auto in = NewInstance("SCRYPT-20");
  in.helper->defaultKeySize = 64;
  auto key = in->DeriveKeyFromPassword(text("pleaseletmein"), text("SodiumChloride"));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(ToHex(*key),
            "2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa478e56fd8f4ba5d09ffa1c"
            "6d927c40f4c337304049e8a952fbcbf45c6fa77a41a4");
}

}  // namespace
