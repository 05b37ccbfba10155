/*
 * Runs the two ends of a wire session against each other in memory and checks the bytes they
 * exchange as well as their handshake states. seal closes a letter at one end and queues its wire
 * bytes in the other end's inbox; open takes the oldest bytes out, parses and opens them, and
 * makes the answering session from the first letter it meets. Letters travel as bytes, so the ends
 * have only those and the stored key pairs in common. Tests that inspect or alter a letter call
 * Close themselves and fill the inbox by hand.
 */
#include "crypto/wire.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/session.hpp"
#include "crypto/testing/testing.hpp"

namespace container = foundation::container;
namespace errors = foundation::errors;
namespace testing_ = crypto::testing;
using crypto::Bytes;
using crypto::Envelope;
using crypto::Letter;
using crypto::Session;
using crypto::WireSession;

namespace {

Bytes toWire(const Letter& l) {
  auto c = l.ToWire();
  EXPECT_TRUE(c);
  return c->CompileData().ToVector();
}

foundation::Result<Letter> fromWire(const Bytes& b) {
  auto c = container::Container::New({container::Slice::Copy(b)});
  return crypto::LetterFromWire(c);
}

// The text names its sender and number, so a letter opened out of turn cannot pass for the
// expected one. The filler varies the length from 0 to 699 letters: number 0 gives just "a0:",
// number 1 gives "a1:" and 37 times 'b', and number 19 gives three letters, as 703 % 700 is 3.
Bytes payload(char dir, int n) {
  std::string s = fmt::format("{}{}:", dir, n);
  s.append(static_cast<size_t>(n * 37 % 700), static_cast<char>('a' + n % 26));
  return Bytes(s.begin(), s.end());
}

// One end of an in-memory stream: its session and the wire letters the
// other end sent it, in order.
struct end {
  // Null at the answering end until open has parsed a first letter.
  std::unique_ptr<Session> session;
  std::deque<Bytes> inbox;
  int sealed = 0;
  // Counts only letters that opened without an error, so it is also the number of the next payload
  // to expect.
  int opened = 0;
};

class WireSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_::RegisterTestTools();
    testing_::RegisterSuite("wire_psk", {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
                            "CIR");
    // Gives no default key size, which Refusals needs to make the first Close fail.
    testing_::RegisterSuite("wire_nokeysize", {"ECDH-X25519", "TEST-KDF", "TEST-AEAD"}, "CIR");
    testing_::RegisterSuite(
        "wire_ke", {"ECDH-X25519", "RSA-OAEP(SHA2-256)", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
        "CIR");
  }

  void SetUp() override {
    srv_ = testing_::NewKeyPair("ECDH-X25519", "srv");
    ASSERT_TRUE(srv_);
    serverStore_.Add(srv_);
    clientStore_.Add(srv_);  // handed out in its public form only
  }

  // The initiating end, sealing to "srv".
  std::unique_ptr<Session> initiator(std::string suite = "w1") {
    Envelope e;
    e.Version = 1;
    e.SuiteID = std::move(suite);
    e.Recipients.push_back(testing_::Ref("srv", "ECDH-X25519"));
    auto s = e.WireCorrespondence(&clientStore_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // When Close fails, the failure is recorded but the test goes on: the inbox and the count stay
  // as they were and the result is empty. Otherwise the caller gets its own copy of the bytes,
  // which it can compare or replay after open has emptied the inbox.
  Bytes seal(end& from, end& to, const Bytes& data) {
    auto l = from.session->Close(data);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return {};
    Bytes w = toWire(*l);
    to.inbox.push_back(w);
    ++from.sealed;
    return w;
  }

  // open takes the next wire letter of the end's inbox; the answering end
  // is made from its first letter.
  foundation::Result<Bytes> open(end& at) {
    EXPECT_FALSE(at.inbox.empty());
    // The letter leaves the inbox before it is parsed, so a refused letter is gone and the next
    // call takes the one behind it.
    Bytes w = std::move(at.inbox.front());
    at.inbox.pop_front();
    auto l = fromWire(w);
    if (!l) return errors::Unexpected(l.error());
    if (!at.session) {
      auto s = l->WireCorrespondence(&serverStore_);
      if (!s) return errors::Unexpected(s.error());
      // The session is kept even if the Open below fails. Later letters then meet the same session
      // with whatever the failed one left in it, which HostileKeyCounts relies on.
      at.session = std::move(*s);
    }
    auto data = at.session->Open(*l);
    if (data) ++at.opened;
    return data;
  }

  std::shared_ptr<crypto::Signet> srv_;
  testing_::MapStore serverStore_, clientStore_;
};

// Needs an existing session, so it can be used on the answering end only after open has made one.
uint8_t stateOf(const end& e) { return e.session->wire()->handshakeState(); }

TEST_F(WireSessions, HandshakeOnTheWire) {
  end a, b;
  a.session = initiator();
  ASSERT_TRUE(a.session);
  ASSERT_NE(a.session->wire(), nullptr);
  EXPECT_EQ(stateOf(a), crypto::wireStateInit);

  // Letter 1: version, suite, one key seal with the recipient's ID and the
  // 33-byte stored ephemeral key, a 4-byte nonce, no MAC.
  const Bytes w1 = seal(a, b, payload('a', 0));
  // Lengths precede their fields: 0x02 before "w1", 0x03 before "srv" and 0x21, which is 33,
  // before the stored key. The array ends with that key's first byte; the rest is ephemeral and
  // has no fixed value to compare.
  const Bytes head = {0x01, 0x03, 0x01, 0x02, 'w', '1', 0x01, 0x03, 's', 'r', 'v', 0x21, 0x01};
  ASSERT_GT(w1.size(), head.size());
  EXPECT_EQ(Bytes(w1.begin(), w1.begin() + static_cast<long>(head.size())), head);
  // Twelve bytes precede the stored key, so the nonce's length byte is at 45. Payload 0 has three
  // bytes, which makes dataLen 19 and the whole letter 45 + 1 + 4 + 1 + 19 + 1 = 71 bytes.
  const size_t nonceAt = 12 + 33;
  EXPECT_EQ(w1[nonceAt], 0x04);
  const size_t dataLen = payload('a', 0).size() + 16;
  ASSERT_EQ(w1.size(), nonceAt + 1 + 4 + 1 + dataLen + 1);
  EXPECT_EQ(w1[nonceAt + 5], dataLen);
  EXPECT_EQ(w1.back(), 0x00);
  EXPECT_EQ(stateOf(a), crypto::wireStateAwaitKey);

  // Letters sealed while waiting for the answer carry no keys.
  const Bytes waiting = seal(a, b, payload('a', 1));
  // The second byte is 0x00 where the first letter has 0x03, and the nonce length follows at once.
  EXPECT_EQ(Bytes(waiting.begin(), waiting.begin() + 3), (Bytes{0x01, 0x00, 0x04}));

  auto got = open(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('a', 0));
  EXPECT_EQ(stateOf(b), crypto::wireStateSendKey);
  // This end has not answered yet, so the letter has to open on the carry-over left by the first
  // one.
  got = open(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('a', 1));

  // Letter 2: one key seal without ID, no version.
  const Bytes w2 = seal(b, a, payload('b', 0));
  EXPECT_EQ(Bytes(w2.begin(), w2.begin() + 6), (Bytes{0x01, 0x02, 0x01, 0x00, 0x21, 0x01}));
  // The state moves on when the answer is sealed, not when it is delivered: the letter is still in
  // the other inbox.
  EXPECT_EQ(stateOf(b), crypto::wireStatsAwaitApply);
  // Sealed before letter 3 arrives: carry-over alone.
  const Bytes early = seal(b, a, payload('b', 1));
  EXPECT_EQ(early[1], 0x00);

  got = open(a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('b', 0));
  EXPECT_EQ(stateOf(a), crypto::wireStateSendApply);
  // The initiator has not sent letter 3 yet, so switching to SendApply must not stop it from
  // opening letters that mix in nothing new.
  got = open(a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('b', 1));

  // Letter 3: apply the keys, no keys of its own.
  const Bytes w3 = seal(a, b, payload('a', 2));
  // The 0x04 in the second place is the ApplyKeys flag; the one in the third place is the nonce
  // length.
  EXPECT_EQ(Bytes(w3.begin(), w3.begin() + 3), (Bytes{0x01, 0x04, 0x04}));
  got = open(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('a', 2));

  // Both ends keep their final states and go on.
  for (int i = 3; i < 6; ++i) {
    seal(a, b, payload('a', i));
    got = open(b);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload('a', i));
    seal(b, a, payload('b', i));
    got = open(a);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload('b', i));
  }
  EXPECT_EQ(stateOf(a), crypto::wireStateSendApply);
  EXPECT_EQ(stateOf(b), crypto::wireStatsAwaitApply);
  // msgNo counts both directions together: this end sealed six letters and opened five, the other
  // sealed five and opened six.
  EXPECT_EQ(a.session->wire()->msgNo(), 11u);
  EXPECT_EQ(b.session->wire()->msgNo(), 11u);
}

// Sealing and opening are drawn at random, so letters pile up in both inboxes during and after the
// handshake while each direction keeps its own order.
TEST_F(WireSessions, ThousandLettersEachWayInterleaved) {
  constexpr int kLetters = 1000;
  end a, b;
  a.session = initiator();
  ASSERT_TRUE(a.session);
  // The fixed seed repeats the same interleaving on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  std::vector<Bytes> fromA, fromB;  // what each end sent, by number
  int guard = 0;
  // Goes on until both ends have sealed everything and both inboxes are drained. The guard ends
  // the loop if an end gets stuck, and the counts checked after it then fail.
  while ((a.sealed < kLetters || b.sealed < kLetters || !a.inbox.empty() || !b.inbox.empty()) &&
         ++guard < 100000) {
    switch (rng() % 4) {
      case 0:
        if (a.sealed < kLetters) {
          fromA.push_back(payload('a', a.sealed));
          seal(a, b, fromA.back());
        }
        break;
      case 1:
        // The answering end has no session, and so cannot seal, before it has opened the first
        // letter.
        if (b.session && b.sealed < kLetters) {
          fromB.push_back(payload('b', b.sealed));
          seal(b, a, fromB.back());
        }
        break;
      case 2:
        if (!b.inbox.empty()) {
          // Read before open, which raises the count on success.
          const int n = b.opened;
          auto got = open(b);
          ASSERT_TRUE(got) << "b, letter " << n << ": " << got.error().Message();
          ASSERT_EQ(*got, fromA[static_cast<size_t>(n)]);
        }
        break;
      default:
        if (!a.inbox.empty()) {
          const int n = a.opened;
          auto got = open(a);
          ASSERT_TRUE(got) << "a, letter " << n << ": " << got.error().Message();
          ASSERT_EQ(*got, fromB[static_cast<size_t>(n)]);
        }
        break;
    }
  }
  EXPECT_EQ(a.opened, kLetters);
  EXPECT_EQ(b.opened, kLetters);
  EXPECT_EQ(stateOf(a), crypto::wireStateSendApply);
  EXPECT_EQ(stateOf(b), crypto::wireStatsAwaitApply);
}

// Both cases first bring the receiving end past letter 3, so the refusal comes from the carry-over
// having moved on and not from an unfinished handshake.
TEST_F(WireSessions, ReplayedAndReorderedLettersFail) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "reordered" : "replayed");
    end a, b;
    a.session = initiator();
    ASSERT_TRUE(a.session);
    seal(a, b, payload('a', 0));
    ASSERT_TRUE(open(b));
    seal(b, a, payload('b', 0));
    ASSERT_TRUE(open(a));
    const Bytes one = seal(a, b, payload('a', 1));
    ASSERT_TRUE(open(b));
    seal(a, b, payload('a', 2));
    seal(a, b, payload('a', 3));
    if (reorder) {
      // Letter 3 comes up while the receiving end's carry-over still fits letter 2.
      std::swap(b.inbox[0], b.inbox[1]);
    } else {
      // This letter was opened once already, which replaced the carry-over it was sealed with.
      b.inbox.push_front(one);
    }
    auto got = open(b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), crypto::ErrIntegrityViolation())) << got.error().Message();
  }
}

TEST_F(WireSessions, KeyEncapsulationJoinsTheHandshake) {
  auto rsa = testing_::NewKeyPair("RSA-OAEP", "rsa1");
  ASSERT_TRUE(rsa);
  serverStore_.Add(rsa);
  clientStore_.Add(rsa);
  Envelope e;
  e.Version = 1;
  e.SuiteID = "wire_ke";
  e.Recipients = {testing_::Ref("srv", ""), testing_::Ref("rsa1", "")};
  auto s = e.WireCorrespondence(&clientStore_);
  ASSERT_TRUE(s) << s.error().Message();
  end a, b;
  a.session = std::move(*s);

  // Letter 1: the exchange seal, the encapsulation seal, then this end's
  // new encapsulation key without ID.
  auto l1 = a.session->Close(payload('a', 0));
  ASSERT_TRUE(l1) << l1.error().Message();
  // Two recipients give two seals, and the one encapsulation tool adds its new public key as the
  // third.
  ASSERT_EQ(l1->Keys.size(), 3u);
  EXPECT_EQ(l1->Keys[0].ID, "srv");
  EXPECT_EQ(l1->Keys[1].ID, "rsa1");
  EXPECT_EQ(l1->Keys[2].ID, "");
  b.inbox.push_back(toWire(*l1));
  auto got = open(b);
  ASSERT_TRUE(got) << got.error().Message();

  // Letter 2: the answering ephemeral key and a new key wrapped for the
  // initiator's new encapsulation key.
  auto l2 = b.session->Close(payload('b', 0));
  ASSERT_TRUE(l2) << l2.error().Message();
  ASSERT_EQ(l2->Keys.size(), 2u);
  a.inbox.push_back(toWire(*l2));
  got = open(a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload('b', 0));
  // The first round carries ApplyKeys and switches to the agreed and wrapped keys; the later
  // rounds show that both directions keep working on them.
  for (int i = 1; i < 4; ++i) {
    seal(a, b, payload('a', i));
    got = open(b);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload('a', i));
    seal(b, a, payload('b', i));
    got = open(a);
    ASSERT_TRUE(got) << got.error().Message();
  }
}

TEST_F(WireSessions, Refusals) {
  // Suites and envelopes that cannot run a wire session.
  {
    Envelope e;
    e.Version = 1;
    e.SuiteID = "wire_psk";
    e.Recipients.push_back(testing_::Ref("srv", "ECDH-X25519"));
    e.Secrets.push_back(testing_::Key("k1", Bytes(16, 1)));
    auto s = e.WireCorrespondence(&clientStore_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "wire sessions currently do not support pre-shared keys");
  }
  {
    Envelope e;
    e.Version = 1;
    e.SuiteID = "v1";
    e.Recipients.push_back(testing_::Ref("srv", "ECDH-X25519"));
    e.Senders.push_back(testing_::NewKeyPair("Ed25519", "me"));
    auto s = e.WireCorrespondence(&clientStore_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "wire sessions currently do not support Ed25519");
  }
  {
    Envelope e;
    e.Version = 1;
    e.SuiteID = "sign_v1";
    e.Senders.push_back(testing_::NewKeyPair("Ed25519", "me"));
    // No trust store is given: the suite has to be refused for what it lacks before a recipient
    // key matters.
    auto s = e.WireCorrespondence(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "missing security requirements: Confidentiality, Integrity, RecipientAuthentication");
  }
  {
    // Here the session can be made, and the missing size shows only when the first letter is
    // closed.
    auto s = initiator("wire_nokeysize");
    ASSERT_TRUE(s);
    auto l = s->Close(payload('a', 0));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "missing default key size");
  }
}

TEST_F(WireSessions, HostileKeyCounts) {
  // A first letter with a seal without ID that no tool can take.
  {
    end a, b;
    a.session = initiator();
    auto l = a.session->Close(payload('a', 0));
    ASSERT_TRUE(l);
    // Taken before the extra seal is added, so the unaltered letter can be delivered later.
    const Bytes genuine = toWire(*l);
    l->Keys.push_back(crypto::Seal{"", "", Bytes(33, 1)});
    // Sent three times because each failed attempt could leave pairs in the session; the state
    // must be back at Init after each.
    for (int i = 0; i < 3; ++i) b.inbox.push_back(toWire(*l));
    for (int i = 0; i < 3; ++i) {
      auto got = open(b);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "failed to setup initial receiving handshake: incorrect amount of keys in letter");
      EXPECT_EQ(stateOf(b), crypto::wireStateInit);
    }
    // What the failed letters left behind does not spoil the genuine one.
    b.inbox.push_back(genuine);
    auto got = open(b);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload('a', 0));
  }
  // An answer with one seal too many.
  {
    end a, b;
    a.session = initiator();
    seal(a, b, payload('a', 0));
    ASSERT_TRUE(open(b));
    auto l = b.session->Close(payload('b', 0));
    ASSERT_TRUE(l);
    // Repeats a valid seal, so the count alone is wrong. The initiator must refuse it and keep
    // waiting for an answer.
    l->Keys.push_back(l->Keys[0]);
    a.inbox.push_back(toWire(*l));
    auto got = open(a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "incorrect amount of keys in letter");
    EXPECT_EQ(stateOf(a), crypto::wireStateAwaitKey);
  }
  // An answer whose ephemeral key is cut short.
  {
    end a, b;
    a.session = initiator();
    seal(a, b, payload('a', 0));
    ASSERT_TRUE(open(b));
    auto l = b.session->Close(payload('b', 0));
    ASSERT_TRUE(l);
    // The number of seals stays right, so the letter passes the count and fails on the key itself,
    // ten bytes instead of 33.
    l->Keys[0].Value.resize(10);
    a.inbox.push_back(toWire(*l));
    auto got = open(a);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), crypto::tools::ErrInvalidKey())) << got.error().Message();
  }
}

}  // namespace
