/*
 * Plays client and hub against each other with real signatures: requests are created or built by
 * hand, signed by a node's identity and verified against the hub object a client would know. The
 * fixture replaces the process-wide random source with a counter, which makes challenges
 * predictable yet different from one request to the next. Beside the round trip, a table covers
 * mismatches in each field on either side, and separate tests cover unreadable responses, a hub
 * without a key, a failing random source and the byte comparison.
 */
#include "privnet/cabin/verification.hpp"

#include <string>

#include <gtest/gtest.h>

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/hub/testutil_test.hpp"

namespace privnet::cabin {
namespace {

namespace dsd = foundation::formats::dsd;
namespace structs = foundation::structs;

// Both views of one hub: the identity signs and publicHub is what Verify gets. NewNode lets the
// identity point to the same hub object, so a change to it shows on both sides.
struct Node {
  Identity identity;
  std::shared_ptr<hub::Hub> publicHub;  // how a client knows it
};

// Each call takes a new identity, and the "another signer" case relies on two nodes having
// different keys.
Node NewNode() {
  auto t = hub::testutil::NewIdentity();
  Node n;
  n.identity.ID = t.id;
  n.identity.Map = "main";
  n.identity.Signet = t.signet;
  n.publicHub = std::make_shared<hub::Hub>();
  n.publicHub->ID = t.id;
  // The hub gets the signet's recipient form, which is enough for Verify to check signatures made
  // with the signet itself.
  auto pub = t.signet->AsRecipient();
  EXPECT_TRUE(pub.has_value());
  n.publicHub->PublicKey = *pub;
  n.identity.Hub = n.publicHub;
  return n;
}

// Serializes a request without CreateVerificationRequest, so that a case can carry a challenge
// that function would not make, such as one of 15 bytes.
std::vector<uint8_t> requestWith(const Verification& v) {
  auto b = dsd::Dump(structs::Serial::Of(v), dsd::JSON);
  EXPECT_TRUE(b.has_value());
  return *b;
}

class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::InitComponent();
    SetRandomSourceForTesting([](size_t n) -> Result<std::vector<uint8_t>> {
      std::vector<uint8_t> b(n);
      // The first draw of 32 bytes gives 1 to 32, the next 33 to 64. The counter wraps at 256, so
      // challenges repeat after eight such draws.
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(counter_++);
      return b;
    });
  }
  // The source outlives the fixture, so without this later tests would draw from the counter too.
  void TearDown() override { SetRandomSourceForTesting(nullptr); }
  // Static, so the lambda reaches it without a capture and the count goes on from one test to the
  // next.
  static inline uint8_t counter_ = 1;
};

TEST_F(VerificationTest, RoundTripAndRequestForm) {
  Node server = NewNode();
  auto req = CreateVerificationRequest("hub identify verification", "client-ref", "server-ref");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->pending.Challenge.size(), verificationChallengeSize);
  EXPECT_EQ(req->pending.ServerReference, "server-ref");

  // The request never carries the server reference.
  std::string text(req->request.begin(), req->request.end());
  EXPECT_EQ(text[0], 'J');
  // The key is present with an empty value: the field is written even when it is not set.
  EXPECT_NE(text.find("\"sr\":\"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("server-ref"), std::string::npos) << text;
  for (auto key : {"\"c\":", "\"p\":", "\"cr\":"}) EXPECT_NE(text.find(key), std::string::npos);

  auto resp = server.identity.SignVerificationRequest(req->request, "hub identify verification",
                                                       "client-ref", "server-ref");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)[0], 'J');
  // An Error is true when it is set, so EXPECT_FALSE here means that verification succeeded.
  EXPECT_FALSE(req->pending.Verify(*resp, *server.publicHub));

  // Empty references, as the crane's start handshake uses them.
  auto req2 = CreateVerificationRequest("hub identify verification", "", "");
  ASSERT_TRUE(req2.has_value());
  auto resp2 =
      server.identity.SignVerificationRequest(req2->request, "hub identify verification", "", "");
  ASSERT_TRUE(resp2.has_value());
  EXPECT_FALSE(req2->pending.Verify(*resp2, *server.publicHub));
  // A response belongs to its own challenge.
  Error err = req->pending.Verify(*resp2, *server.publicHub);
  ASSERT_TRUE(err);
  // The references of the second response differ from the first request's as well, so the message
  // also shows that the challenge is compared first.
  EXPECT_EQ(err.Message(), "challenge mismatch");
}

TEST_F(VerificationTest, Table) {
  Node server = NewNode();
  Node other = NewNode();
  // The same byte throughout, so challenges differ only by length or by the bit a case flips.
  auto challenge = [](size_t n) { return std::vector<uint8_t>(n, 0x5a); };

  // The sign defaults fit a request with purpose "p" and client reference "cr", so a row names
  // only what departs from that. A row with signErr ends at signing, and its pending is not used.
  struct Case {
    std::string name;
    Verification request;           // as sent
    std::string signPurpose = "p";  // the hub's expectations
    std::string signClient = "cr";
    std::string signServer = "sr";
    bool otherSigner = false;
    Verification pending;  // the client's; Challenge empty means request's
    std::string signErr;   // prefix of the hub's error
    std::string verifyErr;  // prefix of the client's error
  };
  std::vector<Case> cases = {
      {.name = "15 bytes", .request = {challenge(15), "p", "cr", ""}, .signErr = "challenge too small"},
      {.name = "16 bytes", .request = {challenge(16), "p", "cr", ""}, .pending = {{}, "p", "cr", "sr"}},
      {.name = "purpose before client reference",
       .request = {challenge(32), "x", "y", ""},
       .signErr = "purpose mismatch"},
      {.name = "client reference",
       .request = {challenge(32), "p", "y", ""},
       .signErr = "client reference mismatch"},
      {.name = "another signer",
       .request = {challenge(32), "p", "cr", ""},
       .otherSigner = true,
       .pending = {{}, "p", "cr", "sr"},
       .verifyErr = "failed to verify response: "},
      {.name = "another server reference",
       .request = {challenge(32), "p", "cr", ""},
       .pending = {{}, "p", "cr", "other"},
       .verifyErr = "server reference mismatch"},
      {.name = "challenge of another length",
       .request = {challenge(32), "p", "cr", ""},
       .pending = {challenge(31), "p", "cr", "sr"},
       .verifyErr = "challenge mismatch"},
      {.name = "same length, last byte differs",
       .request = {challenge(32), "p", "cr", ""},
       .pending = {[&] { auto c = challenge(32); c[31] ^= 1; return c; }(), "p", "cr", "sr"},
       .verifyErr = "challenge mismatch"},
      {.name = "pending purpose differs",
       .request = {challenge(32), "p", "cr", ""},
       .pending = {{}, "q", "cr", "sr"},
       .verifyErr = "purpose mismatch"},
      {.name = "pending client reference differs",
       .request = {challenge(32), "p", "cr", ""},
       .pending = {{}, "p", "cx", "sr"},
       .verifyErr = "client reference mismatch"},
      {.name = "not a request", .request = {}, .signErr = "failed to parse request: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Verification cannot express broken JSON, so this row is picked out by name and gets raw
    // bytes: the 'J' marker followed by text that does not parse.
    std::vector<uint8_t> req = c.name == "not a request" ? std::vector<uint8_t>{'J', '{', 'x'}
                                                           : requestWith(c.request);
    // The signer may change but the check below stays with the server's hub, which is what makes
    // the other node's signature wrong.
    Node& signer = c.otherSigner ? other : server;
    auto resp = signer.identity.SignVerificationRequest(req, c.signPurpose, c.signClient,
                                                        c.signServer);
    if (!c.signErr.empty()) {
      ASSERT_FALSE(resp.has_value());
      // rfind with position 0 can match only at the start, so this is a prefix test; wrapped
      // errors carry a cause after the prefix that the table leaves open.
      EXPECT_EQ(resp.error().Message().rfind(c.signErr, 0), 0u) << resp.error().Message();
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    Verification pending = c.pending;
    if (pending.Challenge.empty()) pending.Challenge = c.request.Challenge;
    Error err = pending.Verify(*resp, *server.publicHub);
    if (c.verifyErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.verifyErr, 0), 0u) << err.Message();
    }
  }
}

TEST_F(VerificationTest, ResponseErrors) {
  Node server = NewNode();
  auto req = CreateVerificationRequest("p", "cr", "sr");
  ASSERT_TRUE(req.has_value());
  auto resp = server.identity.SignVerificationRequest(req->request, "p", "cr", "sr");
  ASSERT_TRUE(resp.has_value());

  // Carries the JSON marker but no valid JSON, so it fails before any key is needed.
  std::vector<uint8_t> junk{'J', 'n', 'o'};
  Error err = req->pending.Verify(junk, *server.publicHub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to parse response: ", 0), 0u) << err.Message();

  // A hub without public key cannot confirm anything.
  hub::Hub keyless;
  keyless.ID = server.identity.ID;
  // The response is the valid one from above, so the missing key alone causes the failure, and it
  // shows when the letter is opened rather than when it is parsed.
  err = req->pending.Verify(*resp, keyless);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to verify response: ", 0), 0u) << err.Message();
}

TEST(VerificationRequest, RandomSourceFailure) {
  SetRandomSourceForTesting([](size_t) -> Result<std::vector<uint8_t>> {
    return foundation::errors::Unexpected(foundation::errors::New("no entropy"));
  });
  auto req = CreateVerificationRequest("p", "cr", "sr");
  // Restored before the assertions, since a failed ASSERT leaves the test at once and this test
  // has no fixture to clean up after it.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Message(), "failed to generate challenge: no entropy");
}

TEST(ConstantTimeEqual, Cases) {
  std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, c));
  // {1,2} is a prefix of {1,2,3}: the length check refuses it and keeps the loop from reading past
  // the shorter span.
  EXPECT_FALSE(constantTimeEqual(a, d));
  EXPECT_TRUE(constantTimeEqual({}, {}));
}

}  // namespace
}  // namespace privnet::cabin
