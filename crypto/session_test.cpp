/*
 * Drives sessions from envelope to opened letter and pins down the results. A test fills an
 * envelope with signets or with references that a MapStore resolves, has Correspondence or Check
 * assemble a session, then seals, opens or verifies letters. Known answers fix the letter's bytes
 * under a counting random source, and one signature is handed to PyNaCl. The refusal and assembly
 * tests compare whole error messages, which also shows which check ran first when several could
 * fail. An Error counts as true when it holds a failure, so EXPECT_FALSE on one means success.
 */
#include "crypto/session.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/testing/testing.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace errors = foundation::errors;
namespace testing_ = crypto::testing;
using crypto::Bytes;
using crypto::Envelope;
using crypto::Letter;
using crypto::Requirements;
using crypto::Session;
using crypto::Signet;
using crypto::tools::testing::FromHex;
using crypto::tools::testing::ToHex;
using foundation::Error;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives n bytes that count up from the start value and wrap past 255: seq(16) is 00 to 0f, and
// seq(70000, 3) reaches ff after 253 bytes and goes on with 00. Keys and data made this way are
// the same on each run.
Bytes seq(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Requirements reqs(std::string_view letters) {
  Requirements r;
  for (char c : letters) {
    r.Add(c == 'C'   ? crypto::Confidentiality
          : c == 'I' ? crypto::Integrity
          : c == 'R' ? crypto::RecipientAuthentication
                     : crypto::SenderAuthentication);
  }
  return r;
}

Envelope envelope(std::string suite) {
  Envelope e;
  e.Version = 1;
  e.SuiteID = std::move(suite);
  return e;
}

// The RFC 8032 test 1 key as a stored Ed25519 key.
std::shared_ptr<Signet> rfc8032Test1(std::string id) {
  auto s = testing_::Ref(std::move(id), "Ed25519");
  // After the leading 01 byte come the 32-byte private seed and the 32-byte public key. The public
  // half is the same value that the PyNaCl check below gets on its command line, so the two must
  // change together.
  s->Key = FromHex(
      "01"
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  return s;
}

class Sessions : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture, so the test tools and the suite "test_mac"
  // are there for all of them. That suite puts a MAC behind an integrated cipher, which lets tests
  // tell the two integrity checks apart.
  static void SetUpTestSuite() {
    testing_::RegisterTestTools();
    testing_::RegisterSuite("test_mac",
                            {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305", "HMAC(SHA2-256)"}, "CIRS");
  }
};

// Known answers

TEST_F(Sessions, KeyLetterKnownAnswer) {
  crypto::tools::testing::CountingRandom random(1);  // the nonce 01 02 03 04
  // Replaces the random source for as long as this object lives. It is declared after the source
  // it points to, so it is destroyed first and never refers to a dead one.
  testing_::ScopedRandom scoped(&random);
  Envelope e = envelope("key_v1");
  // The envelope carries the key itself, not just a reference, which is why Correspondence can do
  // without a store here.
  e.Secrets.push_back(testing_::Key("psk1", seq(16)));
  auto s = e.Correspondence(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  // The only signet has 16 bytes, which is 128 bits, and the highest level is 128 as well: 128 /
  // 32 gives a nonce of 4 bytes.
  EXPECT_EQ((*s)->NonceSize(), 4u);
  EXPECT_EQ((*s)->DefaultSymmetricKeySize, 32);
  EXPECT_EQ((*s)->SecurityLevel, 128);

  const Bytes hello = bytesOf("hello");
  auto l = (*s)->Close(hello);
  ASSERT_TRUE(l) << l.error().Message();
  auto j = l->ToJSON();
  ASSERT_TRUE(j);
  // Any change to the key derivation, the order in which keys are drawn, the associated data or
  // the JSON field names shows up here. The Data text has 28 base64 characters, so 21 bytes: 5 of
  // "hello" and a 16-byte tag. The key seal names the secret by scheme and ID and holds no value.
  EXPECT_EQ(
      std::string(j->begin(), j->end()),
      R"({"Version":1,"SuiteID":"key_v1","Nonce":"AQIDBA==","Keys":[{"Scheme":"key","ID":"psk1"}],"Data":"V2YWxW0DEriVQhutPVEVWZFCA/+e"})");

  // Opening starts from nothing but the letter and a store with an equal key; the sealing session
  // has no part in it.
  testing_::MapStore store;
  store.Add(testing_::Key("psk1", seq(16)));
  auto opened = l->Open(std::nullopt, &store);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, hello);
}

TEST_F(Sessions, SignLetterKnownAnswerCheckedByPyNaCl) {
  crypto::tools::testing::CountingRandom random(1);
  testing_::ScopedRandom scoped(&random);
  Envelope e = envelope("sign_v1");
  e.Senders.push_back(rfc8032Test1("hub1"));
  auto s = e.Correspondence(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  auto l = (*s)->Close(bytesOf("hello"));
  ASSERT_TRUE(l) << l.error().Message();
  // A suite that only signs still draws a nonce, and it leaves the data readable in the letter.
  EXPECT_EQ(l->Nonce, FromHex("01020304"));
  EXPECT_EQ(l->Data, bytesOf("hello"));
  ASSERT_EQ(l->Signatures.size(), 1u);
  EXPECT_EQ(l->Signatures[0].Scheme, "Ed25519");
  EXPECT_EQ(l->Signatures[0].ID, "hub1");

  // What is signed: BLAKE2b-256 of the data, then the signing data.
  Bytes signed_ = l->Data;
  // The order matters: the hash runs over the data first and the signing data after it. The
  // signing data is compiled from the finished letter, so this repeats what a verifier has to
  // compute.
  const Bytes sd = l->compileAssociatedSigningData({});
  signed_.insert(signed_.end(), sd.begin(), sd.end());
  auto h = (*crypto::hashtools::Get("BLAKE2b-256"))->New();
  h->Write(signed_);
  const std::string digest = ToHex(h->Sum());
  // Pins the hashed input separately from the signature. A changed layout of the signing data
  // would still pass a round trip, because both ends would change alike, but it fails here.
  EXPECT_EQ(digest, "e49d9436561c8cbef750003f3114989e9dbcb16b95812acdad0245b8e24850f2");

  // Has another Ed25519 implementation judge the signature, with the digest as the message. It
  // needs /usr/bin/python3 with PyNaCl installed. The three arguments are plain hex and so need no
  // shell quoting, and 2>&1 brings a Python traceback into the output that a failed check prints.
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import sys, nacl.signing; "
      "nacl.signing.VerifyKey(bytes.fromhex(sys.argv[1])).verify(bytes.fromhex(sys.argv[2]), "
      "bytes.fromhex(sys.argv[3])); print(\"ok\")' {} {} {} 2>&1",
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", digest,
      ToHex(l->Signatures[0].Value));
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The loop above has read to the end of the output, so pclose just waits for the process and
  // returns its status. A rejected signature raises in Python and gives a nonzero status, as does
  // a missing interpreter or module.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "ok\n");

  testing_::MapStore store;
  store.Add(rfc8032Test1("hub1"));
  EXPECT_FALSE(l->Verify(reqs("S"), &store));
  // The requirements must be narrowed to "S": this letter offers only sender authentication, and
  // std::nullopt would ask for all four properties, as LetterRefusals shows.
  auto opened = l->Open(reqs("S"), &store);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, bytesOf("hello"));
}

// Round trips

struct roundTrip {
  std::string suite;
  // What the opener demands of the letter, in the letters that reqs() reads. It has to match what
  // the suite provides, or opening is refused.
  std::string requirements;
  int recipients = 0;   // ECDH-X25519
  bool sender = false;  // Ed25519
  // Whether the letter is sealed with a shared "key" secret, held by the store as "k1".
  bool key = false;
};

// Each case builds its signets, puts the full keys into the store and only references into the
// envelope, so sealing and opening both have to load them from there.
TEST_F(Sessions, EverySuiteRoundTrips) {
  const roundTrip cases[] = {
      {"key_v1", "CIRS", 0, false, true},   {"rcpt_v1", "CIR", 2, false, false},
      {"sign_v1", "S", 0, true, false},     {"v1", "CIRS", 2, true, false},
      {"test_mac", "CIRS", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    testing_::MapStore store;
    Envelope e = envelope(c.suite);
    if (c.key) {
      store.Add(testing_::Key("k1", seq(32, 9)));
      e.Secrets.push_back(testing_::Ref("k1", "key"));
    }
    for (int i = 0; i < c.recipients; ++i) {
      auto r = testing_::NewKeyPair("ECDH-X25519", fmt::format("r{}", i));
      ASSERT_TRUE(r);
      store.Add(r);
      // The scheme is left empty on purpose: a recipient has to be found by its ID alone, whereas
      // the sender below is named with its scheme.
      e.Recipients.push_back(testing_::Ref(r->ID, ""));
    }
    if (c.sender) {
      auto s = testing_::NewKeyPair("Ed25519", "s1");
      store.Add(s);
      e.Senders.push_back(testing_::Ref("s1", "Ed25519"));
    }
    auto s = e.Correspondence(&store);
    ASSERT_TRUE(s) << s.error().Message();
    // One session seals all four letters, so state left behind by one letter would spoil the next.
    // The sizes cover empty data, a single byte and data well beyond 64 KiB.
    for (size_t size : {0u, 1u, 100u, 70000u}) {
      const Bytes data = seq(size, 3);
      // The const argument selects the copying form of Close; the comparison afterwards would
      // catch a cipher that worked in the caller's buffer.
      const Bytes before = data;
      auto l = (*s)->Close(data);
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ(data, before);
      // There is one key seal for the shared secret and one for each recipient: "v1" with two
      // recipients gives 2, "test_mac" with its key gives 1 and "sign_v1" gives 0.
      EXPECT_EQ(l->Keys.size(), static_cast<size_t>(c.recipients + (c.key ? 1 : 0)));
      // Through the JSON form, as letters travel when they are signed.
      auto j = l->ToDSD(foundation::formats::dsd::JSON);
      ASSERT_TRUE(j);
      auto back = crypto::LetterFromDSD(*j);
      ASSERT_TRUE(back) << back.error().Message();
      auto opened = back->Open(reqs(c.requirements), &store);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, data);
      if (c.sender) {
        EXPECT_FALSE(back->Verify(reqs("S"), &store));
      }
    }
  }
}

// Follows one buffer by its address through sealing and opening, to prove that the forms taking an
// rvalue do not copy the data.
TEST_F(Sessions, HandedOverBuffers) {
  Envelope e = envelope("test_mac");
  e.Secrets.push_back(testing_::Key("k1", seq(32)));
  auto s = e.Correspondence(nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  const Bytes original = seq(3000, 1);
  Bytes buf;
  // Without spare capacity, appending the 16-byte tag to 3000 bytes could move the data to new
  // storage and the address check would fail. The assignment that follows fits the reserved 3064
  // bytes and keeps the storage.
  buf.reserve(original.size() + 64);  // room for the tag
  buf = original;
  const uint8_t* storage = buf.data();
  auto l = (*s)->Close(std::move(buf));
  ASSERT_TRUE(l) << l.error().Message();
  // Sealed where it lay: the cipher appended its tag in place.
  EXPECT_EQ(l->Data.data(), storage);
  // Has to be taken before the letter is moved into Open, which may leave its Data empty or spent.
  // The copy supplies the opening envelope and later the spoilt letter.
  Letter copy = *l;
  testing_::MapStore store;
  store.Add(testing_::Key("k1", seq(32)));
  auto oe = copy.Envelope(std::nullopt);
  ASSERT_TRUE(oe);
  auto opener = oe->Correspondence(&store);
  ASSERT_TRUE(opener) << opener.error().Message();
  auto opened = (*opener)->Open(std::move(*l));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, original);
  // The plaintext still starts at the address of the caller's first buffer, so opening decrypted
  // in place and passed the same storage on.
  EXPECT_EQ(opened->data(), storage);
  // A spoilt letter handed over fails the same way.
  copy.Data[0] ^= 1;
  // Uses the opener that has just opened a good letter, so this also covers a second letter on the
  // same session.
  opened = (*opener)->Open(std::move(copy));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "integrity violation: MAC verification failed");
}

// Opening and verifying failures

TEST_F(Sessions, MacIsCheckedBeforeDecryption) {
  testing_::MapStore store;
  store.Add(testing_::Key("k1", seq(32)));
  Envelope e = envelope("test_mac");
  e.Secrets.push_back(testing_::Ref("k1", "key"));
  auto s = e.Correspondence(&store);
  ASSERT_TRUE(s) << s.error().Message();
  auto l = (*s)->Close(bytesOf("attack at dawn"));
  ASSERT_TRUE(l);
  // The text has 14 bytes and CHACHA20-POLY1305 adds a tag of 16. The MAC is kept in its own field
  // and does not lengthen Data.
  EXPECT_EQ(l->Data.size(), 14u + 16u);
  EXPECT_EQ(l->Mac.size(), 32u);  // HMAC-SHA2-256 over the sealed data

  // Both the MAC and the cipher's own tag cover this byte, so either could reject it; the wording
  // of the error tells which one did.
  Letter flipped = *l;
  flipped.Data[3] ^= 0x01;
  auto opened = flipped.Open(std::nullopt, &store);
  ASSERT_FALSE(opened);
  // The integrated cipher would have named itself had it run first.
  EXPECT_EQ(opened.error().Message(), "integrity violation: MAC verification failed");
  EXPECT_TRUE(errors::Is(opened.error(), crypto::ErrIntegrityViolation()));

  // A MAC of 31 correct bytes must fail like a wrong one. A comparison limited to the shorter
  // length would accept it.
  Letter shortMac = *l;
  shortMac.Mac.pop_back();
  opened = shortMac.Open(std::nullopt, &store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "integrity violation: MAC verification failed");

  // Without a MAC the integrated cipher finds the change.
  Envelope k = envelope("key_v1");
  k.Secrets.push_back(testing_::Ref("k1", "key"));
  auto ks = k.Correspondence(&store);
  ASSERT_TRUE(ks);
  auto kl = (*ks)->Close(bytesOf("attack at dawn"));
  ASSERT_TRUE(kl);
  kl->Data[0] ^= 0x80;
  opened = kl->Open(std::nullopt, &store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "integrity violation: [CHACHA20-POLY1305] message authentication failed");
  // Callers can recognise tampering by this wrapped error, whichever tool found it and whatever
  // its message says.
  EXPECT_TRUE(errors::Is(opened.error(), crypto::ErrIntegrityViolation()));

  // The header is bound too.
  auto good = (*ks)->Close(bytesOf("x"));
  ASSERT_TRUE(good);
  // The nonce goes into the key derivation, so one flipped bit already leads to other keys and the
  // tag no longer matches. Only the failure is checked, not its message.
  good->Nonce[0] ^= 1;
  EXPECT_FALSE(good->Open(std::nullopt, &store));
}

// Seals one good letter with "rcpt_v1" and one with "sign_v1", then offers altered copies to
// sessions that have accepted the originals.
TEST_F(Sessions, LetterRefusals) {
  testing_::MapStore store;
  auto r0 = testing_::NewKeyPair("ECDH-X25519", "r0");
  auto r1 = testing_::NewKeyPair("ECDH-X25519", "r1");
  store.Add(r0);
  store.Add(r1);
  store.Add(rfc8032Test1("hub1"));

  Envelope rcpt = envelope("rcpt_v1");
  rcpt.Recipients = {testing_::Ref("r0", ""), testing_::Ref("r1", "")};
  auto rs = rcpt.Correspondence(&store);
  ASSERT_TRUE(rs) << rs.error().Message();
  auto rl = (*rs)->Close(bytesOf("hi"));
  ASSERT_TRUE(rl);
  // An opening session made for the letter as sent.
  auto oe = rl->Envelope(reqs("CIR"));
  ASSERT_TRUE(oe);
  auto opener = oe->Correspondence(&store);
  ASSERT_TRUE(opener) << opener.error().Message();
  // The unaltered letter must open first. Otherwise a case below could be refused because of its
  // setup and not because of the change it makes.
  ASSERT_TRUE((*opener)->Open(*rl));

  Envelope sign = envelope("sign_v1");
  sign.Senders = {testing_::Ref("hub1", "Ed25519")};
  auto ss = sign.Correspondence(&store);
  ASSERT_TRUE(ss);
  auto sl = (*ss)->Close(bytesOf("signed"));
  ASSERT_TRUE(sl);
  auto se = sl->Envelope(reqs("S"));
  ASSERT_TRUE(se);
  auto verifier = se->initCorrespondence(&store, true);
  ASSERT_TRUE(verifier) << verifier.error().Message();
  ASSERT_FALSE((*verifier)->Verify(*sl));

  struct Case {
    const char* name;
    // Borrowed from opener or verifier, which are declared earlier and outlive the list of cases.
    Session* session;
    Letter letter;
    // Selects the call under test: Verify when true, otherwise Open.
    bool verify;
    std::string want;
  };
  std::vector<Case> cases;
  // Copies the good letter before changing it, so each case differs from the original in one
  // respect only. The parameter change is generic because each lambda passed in has a type of its
  // own.
  auto add = [&](const char* name, Session* s, const Letter& base, auto change, bool verify,
                 std::string want) {
    Letter l = base;
    change(l);
    cases.push_back({name, s, std::move(l), verify, std::move(want)});
  };
  // Only version 1 is accepted. Values on both sides of it are tried, and Verify makes the same
  // check as Open.
  add(
      "version 0", opener->get(), *rl, [](Letter& l) { l.Version = 0; }, false,
      "unsupported letter version: 0");
  add(
      "version 2", opener->get(), *rl, [](Letter& l) { l.Version = 2; }, false,
      "unsupported letter version: 2");
  add(
      "verify version 2", verifier->get(), *sl, [](Letter& l) { l.Version = 2; }, true,
      "unsupported letter version: 2");
  // The session expects exactly one seal for each of its two recipients. One seal and three seals
  // are refused with the same message, although that speaks only of missing keys.
  add(
      "too few keys", opener->get(), *rl, [](Letter& l) { l.Keys.pop_back(); }, false,
      "missing Keys in letter");
  add(
      "too many keys", opener->get(), *rl, [](Letter& l) { l.Keys.push_back(l.Keys[0]); }, false,
      "missing Keys in letter");
  // The number of signatures has to equal the number of senders, so even a duplicate of a valid
  // signature is refused, by Verify and by Open alike.
  add(
      "extra signature", verifier->get(), *sl,
      [](Letter& l) { l.Signatures.push_back(l.Signatures[0]); }, true,
      "mismatch regarding available signatures and senders");
  add(
      "extra signature, opening", verifier->get(), *sl,
      [](Letter& l) { l.Signatures.push_back(l.Signatures[0]); }, false,
      "mismatch regarding available signatures and senders");
  // The session has a sender, so a letter without signatures is a mismatch. "no signatures to
  // verify", further down, is the answer when neither the session nor the letter has any.
  add(
      "no signature", verifier->get(), *sl, [](Letter& l) { l.Signatures.clear(); }, true,
      "mismatch regarding available signatures and senders");
  add(
      "changed data", verifier->get(), *sl, [](Letter& l) { l.Data[0] ^= 1; }, true,
      "failed to verify signature (Ed25519) with ID hub1: signature invalid");
  // The data is untouched here, so the failure shows that the signature covers the nonce as well.
  add(
      "changed nonce", verifier->get(), *sl, [](Letter& l) { l.Nonce[0] ^= 1; }, false,
      "failed to verify signature (Ed25519) with ID hub1: signature invalid");
  add(
      "nothing to verify", opener->get(), *rl, [](Letter&) {}, true, "no signatures to verify");
  // Seals stand in the order of the recipients, so Keys[1] belongs to r1. An X25519 public key has
  // 32 bytes, and the 5 that remain cannot be loaded as one.
  add(
      "bad ephemeral key", opener->get(), *rl, [](Letter& l) { l.Keys[1].Value.resize(5); }, false,
      "failed to load ephermal signet for key exchange: invalid key");
  // Cases share two sessions and run in sequence, so a refused letter must not leave a session
  // unable to judge the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the call succeeds, so a letter that is wrongly accepted fails the assertion
    // below.
    Error err;
    if (c.verify) {
      err = c.session->Verify(c.letter);
    } else if (auto opened = c.session->Open(c.letter); !opened) {
      err = opened.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }

  // A sign_v1 letter asked for confidentiality fails before any lookup.
  const int before = store.lookups;
  auto opened = sl->Open(std::nullopt, &store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "missing security requirements: Confidentiality, Integrity, RecipientAuthentication");
  EXPECT_EQ(store.lookups, before);
}

// Assembly

struct assemblyCase {
  std::string name;
  std::vector<std::string> tools;
  // The properties the suite claims, in letters. Assembly holds the tools and signets against
  // them: case 4 claims "CIRS" without a signing tool and is refused for the missing
  // SenderAuthentication.
  std::string provides;
  std::vector<std::shared_ptr<Signet>> secrets, senders, recipients;
  // A minimum level that the envelope itself demands, in bits; 0 demands nothing.
  int envelopeLevel = 0;
  std::string want;  // empty: assembles
};

// Registers a suite for each case, builds an envelope around it and lets Check assemble a session,
// whose message must match exactly.
TEST_F(Sessions, AssemblyChecks) {
  // These are functions so that each case gets signets of its own and nothing is carried from one
  // assembly to another. The 16 bytes are 128 bits, exactly the default minimum; the "short key"
  // case has 15 bytes, 120 bits, and falls below it.
  auto key16 = [] { return testing_::Key("k1", seq(16)); };
  auto emptyPw = [] { return testing_::Ref("p1", "pw"); };
  auto rcpt = [] { return testing_::NewKeyPair("ECDH-X25519", "r1"); };
  auto sender = [] { return testing_::NewKeyPair("Ed25519", "s1"); };
  // Numbers in the names give the order of the final checks. Case 11 is case 1 without
  // TEST-NEEDS-LEVEL, and only then does the level of 0 surface. In "same entry twice" the unknown
  // tool between the duplicates goes unreported, so duplicates are found before tools are looked
  // up. Entries are compared whole: HMAC with two different hashes assembles, while two HKDF
  // entries are not duplicates but compete for the single key derivation slot.
  const std::vector<assemblyCase> cases = {
      // The final checks, in their order.
      {"1 level needed",
       {"TEST-PASS", "TEST-KDF", "TEST-AEAD", "TEST-NEEDS-LEVEL"},
       "CI",
       {emptyPw()},
       {},
       {},
       0,
       "this toolset requires the security level to be set manually"},
      {"2 key size needed",
       {"TEST-PASS", "TEST-KDF", "TEST-AEAD", "TEST-NEEDS-KEYSIZE"},
       "CI",
       {emptyPw()},
       {},
       {},
       0,
       "this toolset requires the default key size to be set manually"},
      {"3 no requirements",
       {"HKDF(BLAKE2b-256)"},
       "S",
       {},
       {},
       {},
       0,
       "envelope excludes all security requirements, no meaningful operation possible"},
      {"4 missing provision",
       {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {},
       {},
       {rcpt()},
       0,
       "missing security requirements: SenderAuthentication"},
      {"5 recipient without confidentiality",
       {"Ed25519(BLAKE2b-256)"},
       "S",
       {key16()},
       {sender()},
       {},
       0,
       "having recipient authentication without confidentiality does not make sense"},
      {"6 confidentiality without integrity",
       {"HKDF(BLAKE2b-256)", "SALSA20"},
       "C",
       {key16()},
       {},
       {},
       0,
       "having confidentiality without integrity does not make sense"},
      {"7 no kdf",
       {"CHACHA20-POLY1305"},
       "CI",
       {key16()},
       {},
       {},
       0,
       "missing a key derivation tool"},
      {"8 kdf not needed",
       {"HKDF(BLAKE2b-256)", "Ed25519(BLAKE2b-256)"},
       "S",
       {},
       {sender()},
       {},
       0,
       "key derivation tool specified, but not needed"},
      {"9 no key source",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CI",
       {},
       {},
       {},
       0,
       "missing key source, please add a tool that provides a key or add a key signet directly"},
      {"10 unused signet",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {key16(), emptyPw()},
       {},
       {},
       0,
       "detected signet or recipient in envelope that is not used by any tool"},
      {"10 unused recipient",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {key16()},
       {},
       {rcpt()},
       0,
       "detected signet or recipient in envelope that is not used by any tool"},
      {"11 session level",
       {"TEST-PASS", "TEST-KDF", "TEST-AEAD"},
       "CI",
       {emptyPw()},
       {},
       {},
       0,
       "current session with a security level of 0 is weaker than the default minimum security "
       "level of 128"},
      // Entries and slots.
      {"same entry twice",
       {"HMAC(SHA2-256)", "NOPE", "HMAC(SHA2-256)"},
       "I",
       {},
       {},
       {},
       0,
       "cannot use tool HMAC(SHA2-256) twice, each tool may be only specified once"},
      {"unknown tool",
       {"NOPE(SHA2-256)"},
       "I",
       {},
       {},
       {},
       0,
       "the specified tool NOPE could not be found"},
      {"two kdfs",
       {"HKDF(BLAKE2b-256)", "HKDF(SHA2-256)"},
       "CI",
       {},
       {},
       {},
       0,
       "cannot use HKDF, you may only specify one key derivation tool and HKDF was already "
       "specified"},
      {"two pass derivations",
       {"SCRYPT-20", "PBKDF2-SHA2-256"},
       "CI",
       {},
       {},
       {},
       0,
       "cannot use PBKDF2-SHA2-256, you may only specify one password derivation tool and "
       "SCRYPT-20 was already specified"},
      {"unknown hash tool",
       {"HMAC(SHA9)"},
       "I",
       {},
       {},
       {},
       0,
       "the specified hashtool for HMAC(SHA9) could not be found"},
      {"no hash tool",
       {"HMAC"},
       "I",
       {},
       {},
       {},
       0,
       "the specified hashtool for HMAC() could not be found"},
      {"unknown managed hash tool",
       {"Ed25519(SHA9)"},
       "S",
       {},
       {},
       {},
       0,
       "the specified hashtool for Ed25519(SHA9) could not be found"},
      {"managed hasher on a cipher",
       {"TEST-MANAGED-CIPHER(SHA2-256)"},
       "C",
       {},
       {},
       {},
       0,
       "only MAC and Signing tools may use managed hashers"},
      {"broken tool",
       {"TEST-BROKEN"},
       "C",
       {},
       {},
       {},
       0,
       "tool TEST-BROKEN is considered broken and should not be used anymore"},
      {"tool without signet",
       {"ECDH-X25519", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIR",
       {},
       {},
       {},
       0,
       "tool ECDH-X25519 requires at least one signet"},
      // Levels.
      {"short key",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {testing_::Key("k1", seq(15))},
       {},
       {},
       0,
       "supplied key signet \"k1\" with a security level of 120 is weaker than the default "
       "minimum security level of 128"},
      {"envelope level above the suite's",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {key16()},
       {},
       {},
       256,
       "suite \"lvl\" with a security level of 128 is weaker than the envelope's minimum "
       "security level of 256"},
      {"weak password",
       {"SCRYPT-20", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {[] {
         // Eight equal characters are refused as a password. An empty one, as in the last case,
         // passes assembly, since the password may still be asked for when it is needed.
         auto p = testing_::Ref("p1", "pw");
         p->Key = bytesOf("aaaaaaaa");
         return p;
       }()},
       {},
       {},
       0,
       "supplied password signet \"p1\" is exceptionally weak and should not be used"},
      // Assemblies that work.
      {"two HMACs",
       {"HKDF(BLAKE2b-256)", "CHACHA20-POLY1305", "HMAC(SHA2-256)", "HMAC(SHA3-256)"},
       "CIRS",
       {key16()},
       {},
       {},
       0,
       ""},
      {"empty password counts",
       {"SCRYPT-20", "HKDF(BLAKE2b-256)", "CHACHA20-POLY1305"},
       "CIRS",
       {emptyPw()},
       {},
       {},
       0,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a suite ID of its own because each registers a different tool list. The
    // level case gets the fixed ID "lvl" since its expected message quotes the ID, and it does not
    // advance the counter.
    const std::string id = c.name.starts_with("envelope level") ? "lvl" : fmt::format("asm{}", n++);
    testing_::RegisterSuite(id, c.tools, c.provides);
    Envelope e = envelope(id);
    e.Name = c.name;
    e.Secrets = c.secrets;
    e.Senders = c.senders;
    e.Recipients = c.recipients;
    e.SecurityLevel = c.envelopeLevel;
    // No store is given, so whatever key material a case needs has to be in its signets already.
    Error err = e.Check(nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST_F(Sessions, SlotsLevelsAndHelpers) {
  testing_::MapStore store;
  auto r = testing_::NewKeyPair("ECDH-X25519", "r1");
  store.Add(r);
  Envelope e = envelope("w1");
  e.Recipients.push_back(testing_::Ref("r1", "ECDH-X25519"));
  auto s = e.Correspondence(&store);
  ASSERT_TRUE(s) << s.error().Message();
  // The two forms list the same set in different orders: the short one puts C first, the long one
  // RecipientAuthentication.
  EXPECT_EQ((*s)->toolRequirements().ShortString(), "CIR");
  EXPECT_EQ((*s)->toolRequirements().String(),
            "RecipientAuthentication, Confidentiality, Integrity");
  EXPECT_EQ((*s)->DefaultSymmetricKeySize, 32);
  EXPECT_EQ((*s)->maxSecurityLevel(), 128);
  EXPECT_EQ((*s)->wire(), nullptr);
  (*s)->Server();  // no wire session: nothing happens
  EXPECT_EQ((*s)->wire(), nullptr);
  // The caller's envelope is the session's recipe, not its storage.
  EXPECT_EQ((*s)->envelope().Recipients[0]->ID, "r1");

  // A stronger key raises the highest level and with it the nonce.
  Envelope k = envelope("key_v1");
  k.Secrets.push_back(testing_::Key("k1", seq(32)));
  auto ks = k.Correspondence(nullptr);
  ASSERT_TRUE(ks);
  // The 32-byte key counts as 256 bits and lifts only the highest level; the session's own level
  // remains the lowest one, 128. The nonce follows the highest: 256 / 32 = 8 bytes.
  EXPECT_EQ((*ks)->SecurityLevel, 128);
  EXPECT_EQ((*ks)->maxSecurityLevel(), 256);
  EXPECT_EQ((*ks)->NonceSize(), 8u);
  auto kl = (*ks)->Close(bytesOf("x"));
  ASSERT_TRUE(kl);
  EXPECT_EQ(kl->Nonce.size(), 8u);

  // Minimum settings raise the session's values.
  crypto::settings().minimumSymmetricKeySize = 48;
  crypto::settings().minimumSecurityLevel = 100;
  auto raised = k.Correspondence(nullptr);
  // The settings are shared by the whole process, so they are put back before the first assertion:
  // a failing ASSERT leaves the test at once and would otherwise pass them on to later tests.
  crypto::settings().minimumSymmetricKeySize = 0;
  crypto::settings().minimumSecurityLevel = 0;
  ASSERT_TRUE(raised) << raised.error().Message();
  // A minimum only ever raises a value: the key size goes from 32 to 48, while the level of 128 is
  // already above 100 and stays.
  EXPECT_EQ((*raised)->DefaultSymmetricKeySize, 48);
  EXPECT_EQ((*raised)->SecurityLevel, 128);

  crypto::settings().minimumSecurityLevel = 200;
  // The key is strong enough with 256 bits, but the suite's level of 128 is below 200, so the
  // message names the suite and not the signet.
  Error err = k.Check(nullptr);
  crypto::settings().minimumSecurityLevel = 0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "suite \"key_v1\" with a security level of 128 is weaker than the desired security "
            "level of 200");

  // Helpers outside a key derivation.
  crypto::Helper lone(nullptr);
  // Without a session there is no key derivation to draw from, and the helper reports that as an
  // error instead of failing on the null pointer.
  EXPECT_TRUE(errors::Is(lone.NewSessionKey().error(), crypto::errNoSession()));
  Envelope sign = envelope("sign_v1");
  sign.Senders.push_back(rfc8032Test1("hub1"));
  auto ss = sign.Correspondence(nullptr);
  ASSERT_TRUE(ss);
  // This helper has a session, but "sign_v1" names no key derivation tool, so keys and nonces give
  // a different error. Questions about levels and sizes are still answered.
  crypto::Helper noKDF(nullptr, ss->get());
  EXPECT_TRUE(errors::Is(noKDF.NewSessionNonce().error(), crypto::errNoKDF()));
  Bytes buf(4);
  EXPECT_TRUE(errors::Is(noKDF.FillNewSessionKey(buf), crypto::errNoKDF()));
  EXPECT_EQ(noKDF.MaxSecurityLevel(), 128);
  EXPECT_EQ(noKDF.DefaultSymmetricKeySize(), 16);  // the suite names no key size
}

// Stands outside the fixture, so it cannot count on the fixture's setup and initialises the
// component itself.
TEST(ManagedHasher, SumsWithoutReset) {
  crypto::InitComponent();
  crypto::managedHasher h;
  // A hasher made by default has no hash state, and Sum has to report that before touching it.
  EXPECT_EQ(h.Sum().error().Message(), "managed hasher is broken");
  h.tool = *crypto::hashtools::Get("SHA2-256");
  h.hash = h.tool->New();
  h.hash->Write(bytesOf("ab"));
  const Bytes first = *h.Sum();
  EXPECT_EQ(*h.Sum(), first);
  h.hash->Write(bytesOf("c"));
  // This is the well-known SHA2-256 digest of "abc". It comes out only if both calls of Sum left
  // "ab" in the running state; after a reset the result would be the digest of "c" alone.
  EXPECT_EQ(ToHex(*h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
