/*
 * Checks the crypto package through its public functions and the helper that tools receive. The
 * early tests cover plain values: requirement sets, suites, start settings and password levels.
 * The later ones replace the process-wide random reader, with a scope guard putting the platform
 * source back, and then run the initialisation and inspect the static tool instances. Settings,
 * suites, tools and the reader are shared by the whole test process, so a change left behind by
 * one test would be seen by the next.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "crypto/helper.hpp"
#include "crypto/requirements.hpp"
#include "crypto/suites.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace errors = foundation::errors;
using foundation::Error;
namespace tools = crypto::tools;

namespace {

// Delivers at most `max` bytes per read, without an error.
class ShortRandom : public tools::RandomReader {
 public:
  explicit ShortRandom(size_t max) : max_(max) {}
  // Reports a short count as success, so the caller's own length check is what has to notice the
  // missing bytes.
  foundation::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), max_);
    for (size_t i = 0; i < n; ++i) buf[i] = 0x42;
    return n;
  }

 private:
  size_t max_;
};

// Installs a random reader for the lifetime of the guard.
class RandomGuard {
 public:
  explicit RandomGuard(tools::RandomReader* r) { crypto::SetRandomReader(r); }
  // Goes back to the platform source, not to a reader installed earlier, so guards must not be
  // nested. It also runs when a failed ASSERT leaves the test early.
  ~RandomGuard() { crypto::SetRandomReader(nullptr); }
};

TEST(Requirements, AddRemoveAndTexts) {
  using namespace crypto;
  Requirements r;
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.ShortString(), "");
  // This form names the attributes that are absent, so an empty set yields all four letters and a
  // full set yields none.
  EXPECT_EQ(r.SerializeToNoSpec(), "CIRS");

  r.Add(RecipientAuthentication).Add(Confidentiality).Add(RecipientAuthentication);
  // The repeated Add leaves a single entry in its first position; Attributes and String follow the
  // order of insertion.
  EXPECT_EQ(r.Attributes(),
            (std::vector<SecurityAttribute>{RecipientAuthentication, Confidentiality}));
  EXPECT_EQ(r.String(), "RecipientAuthentication, Confidentiality");
  EXPECT_EQ(r.ShortString(), "CR");  // always in C, I, R, S order
  EXPECT_EQ(r.SerializeToNoSpec(), "IS");
  EXPECT_TRUE(r.Has(Confidentiality));
  EXPECT_FALSE(r.Has(Integrity));

  r.Remove(Integrity);  // absent: unchanged
  EXPECT_EQ(r.String(), "RecipientAuthentication, Confidentiality");
  r.Remove(RecipientAuthentication);
  EXPECT_EQ(r.String(), "Confidentiality");

  const Requirements all = NewRequirements();
  EXPECT_EQ(all.String(),
            "Confidentiality, Integrity, RecipientAuthentication, SenderAuthentication");
  EXPECT_EQ(all.ShortString(), "CIRS");
  EXPECT_EQ(all.SerializeToNoSpec(), "");
  // Only S is absent, so a wire session requires confidentiality, integrity and recipient
  // authentication.
  EXPECT_EQ(requiredWireSessionRequirements().SerializeToNoSpec(), "S");
}

TEST(Requirements, Compliance) {
  using namespace crypto;
  const Suite* rcpt = GetSuite(SuiteRcptOnlyV1);
  ASSERT_NE(rcpt, nullptr);
  Error err = rcpt->Provides.CheckComplianceTo(NewRequirements());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "missing security requirements: SenderAuthentication");
  EXPECT_FALSE(rcpt->Provides.CheckComplianceTo(requiredWireSessionRequirements()));

  // The missing ones are named in the order of the required set.
  Requirements onlyS;
  onlyS.Add(SenderAuthentication);
  Requirements wanted;
  wanted.Add(Integrity).Add(SenderAuthentication).Add(Confidentiality);
  EXPECT_EQ(onlyS.CheckComplianceTo(wanted).Message(),
            "missing security requirements: Integrity, Confidentiality");
  // An empty required set is met by whatever is provided.
  EXPECT_FALSE(onlyS.CheckComplianceTo(Requirements()));
}

TEST(Suites, TheSixSuitesInOrder) {
  using namespace crypto;
  struct Case {
    std::string_view id;
    std::vector<std::string> tools;
    std::string provides;
  } const cases[] = {
      {SuiteKeyV1, {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, "CIRS"},
      {SuitePasswordV1, {"SCRYPT-20", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, "CIRS"},
      {SuiteRcptOnlyV1, {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, "CIR"},
      {SuiteSignV1, {"Ed25519(BLAKE2b-256)"}, "S"},
      {SuiteCompleteV1,
       {"ECDH-X25519", "Ed25519(BLAKE2b-256)", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS"},
      {SuiteWireV1, {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"}, "CIR"},
  };
  // Stops the test before the loop could index past the end. Suites beyond the first six are
  // tolerated, but the order of those six is fixed.
  ASSERT_GE(Suites().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const Suite* s = Suites()[i];
    EXPECT_EQ(s->ID, cases[i].id);
    EXPECT_EQ(s->Tools, cases[i].tools) << s->ID;
    EXPECT_EQ(s->Provides.ShortString(), cases[i].provides) << s->ID;
    EXPECT_EQ(s->SecurityLevel, 128);
    EXPECT_EQ(s->Status, SuiteStatusRecommended);
    // Compares pointers: lookup by identifier must return the same object that the list holds.
    EXPECT_EQ(GetSuite(s->ID), s);
  }
  EXPECT_EQ(SuiteWire, "w1");
  EXPECT_EQ(SuiteSign, "sign_v1");
  EXPECT_EQ(GetSuite("nope"), nullptr);

  // A second registration under a known identifier keeps the first suite.
  registerSuite(Suite{"w1", {"HMAC(SHA2-256)"}, Requirements(), 1, SuiteStatusDeprecated});
  // Three tools are left from the first registration; the rejected suite had one.
  EXPECT_EQ(GetSuite("w1")->Tools.size(), 3u);
}

TEST(Settings, StartValues) {
  // Reads the live process-wide object, so this holds only while no earlier test has changed a
  // setting.
  const crypto::Settings& s = crypto::settings();
  EXPECT_EQ(s.defaultSecurityLevel, 128);
  EXPECT_EQ(s.minimumSecurityLevel, 0);
  EXPECT_EQ(s.defaultSymmetricKeySize, 16);
  EXPECT_EQ(s.minimumSymmetricKeySize, 0);
  EXPECT_EQ(s.wireReKeyAfterMsgs, 100000u);
  EXPECT_EQ(s.passwordExtraPoolSize, 32);
}

// The long password cycles through 95 characters, so the first 15 occur four times and the others
// three. It passes both weakness checks: 16 < 300 for the most frequent character, and 300 < 380
// for the distinct count. Its level is 300 * 6.57 - 1 = 1969.96, cut to 1969; the largest work
// factor adds 63 and gives 2032.
TEST(PasswordSecurityLevel, Table) {
  // 300 bytes drawing on every printable character: far beyond what a
  // double can hold as a power, so only the logarithmic form gets it right.
  std::string all;
  while (all.size() < 300) all.push_back(static_cast<char>(0x20 + all.size() % 95));

  struct Case {
    std::string password;
    int64_t iterations;
    int level;
  } const cases[] = {
      {"", 1, -1},
      {"abcd", 1, -1},                      // four bytes: each character is a quarter
      {"Ab1.", 1, -1},                      // likewise across four sets
      {"aaaabbbbccccddddeeee", 1, -1},      // too few distinct characters for its length
      {"abcdefgha", 1, 41},                 // 'a' twice is less than a quarter of nine
      {"aaab", 1, -1},                      // one character makes up three quarters
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 1, -1},  // nothing of the five sets
      {"abcdefgh", 1, 36},                  // 8 * log2(26) - 1 = 36.6
      {"Tr0ub4dor&3", 1, 70},               // pool 90: 11 * 6.49 - 1 = 70.4
      {"Tr0ub4dor&3", 20000, 84},           // + log2(20000) = 14.3
      {"Tr0ub4dor&3", 1048576, 90},         // + 20
      {"Tr0ub4dor&3", 0, 70},               // no work factor counts as one
      {"Tr0ub4dor&3", -5, 70},
      {"abcdefgh\xc3\xa4", 1, 57},  // pool 26 + 32 extra: 10 * 5.86 - 1
      {all, 1, 1969},               // 300 * log2(95) - 1
      {all, INT64_MAX, 2032},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::CalculatePasswordSecurityLevel(c.password, c.iterations), c.level)
        << "password of " << c.password.size() << " bytes, iterations " << c.iterations;
  }
}

TEST(RandomSource, ReplacementAndShortReads) {
  // The platform source by default.
  EXPECT_EQ(&crypto::Random(), &tools::SystemRandom());
  auto b = crypto::RandomBytes(32);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 32u);

  {
    ShortRandom shortReader(7);
    // Declared after the reader, so it is destroyed first and the reader is uninstalled before its
    // lifetime ends.
    RandomGuard g(&shortReader);
    EXPECT_EQ(&crypto::Random(), &shortReader);
    // One byte more than the reader delivers: 7 of 8 must fail, while the request for exactly 7
    // below succeeds.
    auto got = crypto::RandomBytes(8);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), crypto::ErrInsufficientRandom());
    // Both accessors must give the same value, since callers compare errors by identity and not by
    // text.
    EXPECT_EQ(got.error(), tools::ErrInsufficientRandom());
    EXPECT_EQ(got.error().Message(), "not enough random data available from source");
    EXPECT_TRUE(crypto::RandomBytes(7).has_value());
  }
  {
    tools::testing::FailingRandom failing;
    RandomGuard g(&failing);
    auto got = crypto::RandomBytes(1);
    ASSERT_FALSE(got.has_value());
    // The source's own error must come through, not be turned into the insufficient-random one.
    EXPECT_EQ(got.error(), tools::testing::FailingRandom::Err());
  }
  // Both guards have ended, so the platform source must be back in place.
  EXPECT_EQ(&crypto::Random(), &tools::SystemRandom());
}

TEST(Errors, Texts) {
  struct Case {
    // A reference is enough, because the accessors return objects with static lifetime.
    const foundation::Error& err;
    const char* text;
  } const cases[] = {
      {crypto::ErrIntegrityViolation(), "integrity violation"},
      {crypto::ErrConfidentialityViolation(), "confidentiality violation"},
      {crypto::ErrAuthenticityViolation(), "authenticity violation"},
      {crypto::ErrInsufficientRandom(), "not enough random data available from source"},
      {crypto::errNoSession(), "helper is used outside of session"},
      {crypto::errNoKDF(), "session has no key derivation tool"},
      {crypto::ErrIncompatibleFileFormatVersion(), "incompatible file format version"},
      {crypto::ErrIncompatibleWireFormatVersion(), "incompatible wire format version"},
      {crypto::ErrSignetNotFound(), "could not find signet"},
      {crypto::ErrEnvelopeNotFound(), "could not find envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(Init, EveryToolGetsAStaticInstanceWithASessionlessHelper) {
  crypto::InitComponent();
  crypto::InitComponent();  // idempotent
  // An exact count, so registering or dropping a tool means changing this number as well.
  ASSERT_EQ(tools::AsList().size(), 21u);
  for (tools::Tool* t : tools::AsList()) {
    ASSERT_TRUE(t->StaticLogic) << t->Info->Name;
    tools::ToolLogic& logic = *t->StaticLogic;
    // The instance must point back to the very tool it was registered under, not to an equal copy.
    EXPECT_EQ(logic.Definition(), t);
    // Static instances are set up without a hash tool, so asking for a managed hash sum has to
    // fail with an error.
    EXPECT_EQ(logic.HashTool(), nullptr);
    EXPECT_EQ(logic.ManagedHashSum().error().Message(), "managed hash not configured");
    // The cast checks the concrete type behind the tools' interface and gives access to Info,
    // which is compared by pointer.
    auto* helper = dynamic_cast<crypto::Helper*>(logic.Helper());
    ASSERT_NE(helper, nullptr) << t->Info->Name;
    EXPECT_EQ(helper->Info(), t->Info);
  }

  tools::HelperInt* h = tools::AsList().front()->StaticLogic->Helper();
  EXPECT_EQ(h->DefaultSymmetricKeySize(), 16);
  EXPECT_EQ(h->MaxSecurityLevel(), 128);
  EXPECT_EQ(h->SecurityLevel(), 128);
  // Session keys and nonces need a session, which a static instance's helper does not have. The
  // size and level queries above still answer with the default values.
  EXPECT_EQ(h->NewSessionKey().error(), crypto::errNoSession());
  EXPECT_EQ(h->NewSessionNonce().error(), crypto::errNoSession());
  uint8_t buf[4] = {};
  EXPECT_EQ(h->FillNewSessionKey(buf), crypto::errNoSession());

  std::vector<uint8_t> a = {1, 2, 3}, b = {4};
  // Burn works on views of the vectors: every byte becomes 0xFF and the lengths stay as they were.
  h->Burn({a, b});
  EXPECT_EQ(a, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b, (std::vector<uint8_t>{0xFF}));

  ShortRandom shortReader(2);
  RandomGuard g(&shortReader);
  // The helper was created before this reader was installed, so it must look the source up at the
  // time of the call instead of keeping an earlier one.
  EXPECT_EQ(&h->Random(), &shortReader);
  EXPECT_EQ(h->RandomBytes(3).error(), crypto::ErrInsufficientRandom());
}

}  // namespace
