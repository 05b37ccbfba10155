// Slow: a password letter runs "SCRYPT-20" (about 1 GiB and a few seconds)
// once to seal and once to open.
#include <gtest/gtest.h>

#include "crypto/session.hpp"
#include "crypto/testing/testing.hpp"

namespace testing_ = crypto::testing;
using crypto::Bytes;

TEST(SessionsSlow, PasswordLetterRoundTrips) {
  crypto::InitComponent();
  const std::string password = "correct-Horse_battery.Staple 42!";
  // Opening asks for the password through the hook; closing has it.
  crypto::SetPasswordCallbacks(nullptr, [&](crypto::Signet& s) {
    s.Key.assign(password.begin(), password.end());
    return foundation::Error();
  });
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "pw_v1";
  auto pw = testing_::Ref("mail", "pw");
  pw->Key.assign(password.begin(), password.end());
  e.Secrets.push_back(pw);
  auto s = e.Correspondence(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  const Bytes data = {'s', 'e', 'c', 'r', 'e', 't'};
  auto l = (*s)->Close(data);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->Keys.size(), 1u);
  EXPECT_EQ(l->Keys[0].Scheme, "pw");
  EXPECT_EQ(l->Keys[0].ID, "mail");
  EXPECT_TRUE(l->Keys[0].Value.empty());
  auto opened = l->Open(std::nullopt, nullptr);
  crypto::SetPasswordCallbacks(nullptr, nullptr);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, data);
}
