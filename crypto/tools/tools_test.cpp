/*
 * Exercises the tool registry, the default behaviour of ToolLogicBase, the burning and random
 * helpers, and the use of one tool instance by several threads. The suite's setup fills the
 * process-wide registry once, and the tests then look tools up by name or wrap them through
 * NewInstance. Tests of the defaults build a Tool and ToolInfo on the stack, so they leave the
 * registry alone. Expected values are written out as literals, so a change to a registered
 * description has to be repeated here.
 */
#include "crypto/tools/tools.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

namespace tools = crypto::tools;
namespace hashtools = crypto::hashtools;
namespace errors = foundation::errors;
using tools::Bytes;
using tools::testing::NewInstance;
using tools::testing::TestHelper;
using tools::testing::TestSignet;

namespace {

// Fixture without per-test state: what the tests share is the registry, which lives as long as the
// process.
class Tools : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Lookups by name depend on it, including those
  // made through NewInstance.
  static void SetUpTestSuite() { tools::all::InitComponent(); }
};

// The order is by byte value, not alphabetical regardless of case: "ECDH-X25519" comes before
// "Ed25519" because 'C' (0x43) is less than 'd' (0x64). A new tool has to be added at its
// byte-order position, and the count below raised.
TEST_F(Tools, RegistryHoldsTwentyOneToolsSortedByName) {
  std::vector<std::string> names;
  for (const tools::Tool* t : tools::AsList()) names.push_back(t->Info->Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "AES128-CTR",      "AES128-GCM",        "AES192-CTR", "AES192-GCM", "AES256-CTR",
                "AES256-GCM",      "CHACHA20-POLY1305", "ECDH-P224",  "ECDH-P256",  "ECDH-P384",
                "ECDH-P521",       "ECDH-X25519",       "Ed25519",    "HKDF",       "HMAC",
                "PBKDF2-SHA2-256", "POLY1305",          "RSA-OAEP",   "RSA-PSS",    "SALSA20",
                "SCRYPT-20"}));
  // Register replaces an entry of the same name, so the list must keep its size and not grow to
  // 42.
  tools::all::InitComponent();  // a second initialisation registers nothing twice
  EXPECT_EQ(tools::AsList().size(), 21u);
}

// Pins each registered field that suites depend on. KeySize and NonceSize are in bytes while the
// level is in bits, so AES128 has 16 and 128. The level does not always follow from the key size:
// CHACHA20-POLY1305 takes 32 bytes and is rated 128.
TEST_F(Tools, RegisteredDescriptions) {
  using namespace tools;
  const std::string aes = "aka Rijndael, FIPS 197";
  struct {
    std::string name;
    uint8_t purpose;
    std::vector<uint8_t> options;
    int keySize, nonceSize, level;
    std::string comment;
  } const cases[] = {
      {"AES128-CTR", PurposeCipher, {OptionHasState}, 16, 16, 128, aes},
      {"AES192-CTR", PurposeCipher, {OptionHasState}, 24, 16, 192, aes},
      {"AES256-CTR", PurposeCipher, {OptionHasState}, 32, 16, 256, aes},
      {"AES128-GCM", PurposeIntegratedCipher, {OptionHasState}, 16, 12, 128, aes},
      {"AES192-GCM", PurposeIntegratedCipher, {OptionHasState}, 24, 12, 192, aes},
      {"AES256-GCM", PurposeIntegratedCipher, {OptionHasState}, 32, 12, 256, aes},
      {"CHACHA20-POLY1305", PurposeIntegratedCipher, {OptionHasState}, 32, 12, 128, "RFC 7539"},
      {"SALSA20", PurposeCipher, {OptionHasState}, 32, 8, 256, ""},
      {"POLY1305", PurposeMAC, {OptionHasState}, 32, 0, 128, "RFC 7539"},
      {"HMAC",
       PurposeMAC,
       {OptionNeedsDedicatedHasher, OptionHasState},
       0,
       0,
       0,
       "RFC 2104, FIPS 198"},
      {"ECDH-P224", PurposeKeyExchange, {}, 0, 0, 112, "FIPS 186"},
      {"ECDH-P256", PurposeKeyExchange, {}, 0, 0, 128, "FIPS 186"},
      {"ECDH-P384", PurposeKeyExchange, {}, 0, 0, 192, "FIPS 186"},
      {"ECDH-P521", PurposeKeyExchange, {}, 0, 0, 256, "FIPS 186"},
      {"ECDH-X25519", PurposeKeyExchange, {}, 0, 0, 128, ""},
      {"HKDF", PurposeKeyDerivation, {OptionNeedsDedicatedHasher}, 0, 0, 0, "RFC 5869"},
      {"PBKDF2-SHA2-256",
       PurposePassDerivation,
       {OptionNeedsDefaultKeySize},
       0,
       0,
       0,
       "PKCS #5 v2.1, RFC 8018"},
      {"SCRYPT-20", PurposePassDerivation, {OptionNeedsDefaultKeySize}, 0, 0, 0, ""},
      {"Ed25519", PurposeSigning, {OptionNeedsManagedHasher}, 0, 0, 128, ""},
      {"RSA-OAEP",
       PurposeKeyEncapsulation,
       {OptionNeedsDedicatedHasher, OptionNeedsSecurityLevel},
       0,
       0,
       0,
       ""},
      {"RSA-PSS",
       PurposeSigning,
       {OptionNeedsManagedHasher, OptionNeedsSecurityLevel},
       0,
       0,
       0,
       "RFC 8017"},
  };
  for (const auto& c : cases) {
    auto t = tools::Get(c.name);
    // ASSERT rather than EXPECT, because the result is dereferenced on the next line; a missing
    // tool ends the test here.
    ASSERT_TRUE(t) << c.name;
    const tools::ToolInfo& info = *(*t)->Info;
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.Purpose, c.purpose) << c.name;
    EXPECT_EQ(info.Options, c.options) << c.name;
    EXPECT_EQ(info.KeySize, c.keySize) << c.name;
    EXPECT_EQ(info.NonceSize, c.nonceSize) << c.name;
    EXPECT_EQ(info.SecurityLevel, c.level) << c.name;
    EXPECT_EQ(info.Comment, c.comment) << c.name;
    // Filling StaticLogic is left to the crypto library's root initialisation, which this suite
    // does not run, so registration alone must leave it empty.
    EXPECT_FALSE((*t)->StaticLogic) << c.name;
    // Every factory call gives a new, separate instance.
    auto a = (*t)->Factory();
    // Both instances are alive when compared, so differing pointers prove separate objects and not
    // a reused address.
    auto b = (*t)->Factory();
    EXPECT_TRUE(a && b && a != b) << c.name;
  }
}

TEST_F(Tools, GetIsExact) {
  EXPECT_TRUE(tools::Get("HMAC"));
  // Near misses: lower case and a trailing space must not be folded or trimmed into "HMAC".
  for (const char* name : {"hmac", "HMAC ", "X", ""}) {
    auto t = tools::Get(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error().Message(), std::string("Tool ") + name + " does not exist");
    EXPECT_TRUE(errors::Is(t.error(), tools::ErrNotFound()));
    // Errors are compared by identity, so the not-found error of the hash tools must not match the
    // one of this registry.
    EXPECT_FALSE(errors::Is(t.error(), hashtools::ErrNotFound()));
  }
}

TEST_F(Tools, ErrorTexts) {
  EXPECT_EQ(tools::ErrNotFound().Message(), "does not exist");
  EXPECT_EQ(tools::ErrInvalidKey().Message(), "invalid key");
  EXPECT_EQ(tools::ErrNotImplemented().Message(), "not implemented");
  EXPECT_EQ(tools::ErrProtected().Message(), "key is protected");
}

TEST_F(Tools, FormatPurposeAndOptions) {
  // Indexed by purpose value. The defined purposes are 1 to 8, so entries 0 and 9 check the values
  // just outside both ends.
  const char* purposes[] = {
      "UNKNOWN", "KeyDerivation",    "PassDerivation", "KeyExchange", "KeyEncapsulation",
      "Signing", "IntegratedCipher", "Cipher",         "MAC",         "UNKNOWN"};
  for (uint8_t p = 0; p < std::size(purposes); ++p) {
    tools::ToolInfo info;
    info.Purpose = p;
    EXPECT_EQ(info.FormatPurpose(), purposes[p]);
  }
  // The text follows the order of the list, with nothing sorted or dropped: the trailing 0 in the
  // last case gives a trailing "UNKNOWN".
  struct {
    std::vector<uint8_t> options;
    std::string text;
  } const cases[] = {
      {{3, 6}, "NeedsDedicatedHasher, HasState"},
      {{}, ""},
      {{9}, "UNKNOWN"},
      {{1, 2, 3, 4, 5, 6, 0},
       "Streaming, NeedsManagedHasher, NeedsDedicatedHasher, NeedsSecurityLevel, "
       "NeedsDefaultKeySize, HasState, UNKNOWN"},
  };
  for (const auto& c : cases) {
    tools::ToolInfo info;
    info.Options = c.options;
    EXPECT_EQ(info.FormatOptions(), c.text);
  }
  tools::ToolInfo info;
  info.Options = {3, 6};
  EXPECT_TRUE(info.HasOption(6));
  EXPECT_FALSE(info.HasOption(2));
}

// With writes into its argument and returns that same object, hence the address comparison. Since
// 0 and empty text count as unset, a change cannot override a template's value with 0: KeySize is
// left at 0 here and becomes 16.
TEST_F(Tools, WithFillsOnlyEmptyFields) {
  const tools::ToolInfo tmpl{
      "T", tools::PurposeCipher, {tools::OptionHasState}, 16, 16, 128, "comment", "author"};
  tools::ToolInfo change;
  change.Name = "AES-X";
  change.SecurityLevel = 256;
  tools::ToolInfo& out = tmpl.With(change);
  EXPECT_EQ(&out, &change);
  EXPECT_EQ(change.Name, "AES-X");
  EXPECT_EQ(change.SecurityLevel, 256);
  EXPECT_EQ(change.Purpose, tools::PurposeCipher);
  EXPECT_EQ(change.Options, std::vector<uint8_t>{tools::OptionHasState});
  EXPECT_EQ(change.KeySize, 16);
  EXPECT_EQ(change.NonceSize, 16);
  EXPECT_EQ(change.Comment, "comment");
  EXPECT_EQ(change.Author, "author");
}

// A tool type that overrides nothing.
class bare : public tools::ToolLogicBase {};

// Calls the operations on a type with no overrides. A tool author relies on this: whatever is not
// overridden fails with ErrNotImplemented, except Setup and Reset, which succeed so that stateless
// tools need not define them.
TEST_F(Tools, BaseAnswersNotImplemented) {
  const tools::ToolInfo bareInfo{"bare", tools::PurposeMAC, {}, 0, 0, 0, "", ""};
  const tools::ToolInfo* info = &bareInfo;
  // The factory is what b.Factory() has to reach through the tool given to Init; the cast below
  // checks that it yields the concrete type.
  tools::Tool tool{info, nullptr, [] { return std::make_unique<bare>(); }};
  auto helper = std::make_shared<TestHelper>(info);
  bare b;
  // The null hash-sum function leaves the instance without a managed hasher, which ManagedHashSum
  // reports further down.
  b.Init(&tool, helper, nullptr, nullptr);
  EXPECT_EQ(b.Definition(), &tool);
  EXPECT_EQ(&b.Info(), info);
  EXPECT_EQ(b.Helper(), helper.get());
  EXPECT_EQ(b.HashTool(), nullptr);
  EXPECT_TRUE(dynamic_cast<bare*>(b.Factory().get()));

  TestSignet s;
  const Bytes d{1, 2, 3};
  const auto& ni = tools::ErrNotImplemented();
  EXPECT_EQ(b.AuthenticatedDecrypt(d, d).error(), ni);
  EXPECT_EQ(b.AuthenticatedEncrypt(d, d).error(), ni);
  EXPECT_EQ(b.BurnKey(s), ni);
  EXPECT_EQ(b.Decrypt(d).error(), ni);
  EXPECT_EQ(b.DeriveKey(16).error(), ni);
  EXPECT_EQ(b.DeriveKeyFromPassword(d, d).error(), ni);
  Bytes buf(4);
  EXPECT_EQ(b.DeriveKeyWriteTo(buf), ni);
  EXPECT_EQ(b.EncapsulateKey(d, s).error(), ni);
  EXPECT_EQ(b.Encrypt(d).error(), ni);
  EXPECT_EQ(b.GenerateKey(s), ni);
  const tools::ByteView material[] = {d};
  EXPECT_EQ(b.InitKeyDerivation(d, material), ni);
  EXPECT_EQ(b.LoadKey(s), ni);
  EXPECT_EQ(b.MAC(d, d).error(), ni);
  EXPECT_EQ(b.MakeSharedKey(s, s).error(), ni);
  EXPECT_EQ(b.Sign(d, d, s).error(), ni);
  EXPECT_EQ(b.StoreKey(s), ni);
  EXPECT_EQ(b.UnwrapKey(d, s).error(), ni);
  EXPECT_EQ(b.Verify(d, d, d, s), ni);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success here.
  EXPECT_FALSE(b.Setup());
  EXPECT_FALSE(b.Reset());

  auto sum = b.ManagedHashSum();
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Message(), "managed hash not configured");

  bare withSum;
  // A second instance on the same tool and helper, differing in its hash-sum function; the
  // function's bytes must come back unchanged.
  withSum.Init(&tool, helper, nullptr, [] { return tools::Result<Bytes>(Bytes{7, 7}); });
  EXPECT_EQ(*withSum.ManagedHashSum(), (Bytes{7, 7}));
}

// Level 0 means that the tool has no level of its own, so it must not take part in the minimum: 0
// with a 256 hash gives 256, not 0. Otherwise the weaker side wins, as 256 with a 128 hash gives
// 128. Without a hash the tool's level stands.
TEST_F(Tools, SecurityLevelRule) {
  hashtools::HashTool h256{"H256", hashtools::Algorithm::kSHA512, 64, 128, 256, "", ""};
  hashtools::HashTool h128{"H128", hashtools::Algorithm::kSHA256, 32, 64, 128, "", ""};
  struct {
    int toolLevel;
    const hashtools::HashTool* hash;
    int want;
  } const cases[] = {
      {0, &h256, 256}, {256, &h128, 128}, {128, &h256, 128}, {0, nullptr, 0}, {192, nullptr, 192},
  };
  for (const auto& c : cases) {
    tools::ToolInfo info{"lvl", tools::PurposeMAC, {}, 0, 0, c.toolLevel, "", ""};
    tools::Tool tool{&info, nullptr, nullptr};
    bare b;
    // No helper and no factory are given, so the rule has to work from the tool's description and
    // the hash alone.
    b.Init(&tool, nullptr, c.hash, nullptr);
    TestSignet s;
    EXPECT_EQ(*b.SecurityLevel(nullptr), c.want);
    EXPECT_EQ(*b.SecurityLevel(&s), c.want);  // the signet is not looked at
  }
}

// Checks the same default on registered tools: a plain cipher has no MAC, a GCM tool offers the
// authenticated operations but not Encrypt, and a key exchange cannot sign.
TEST_F(Tools, ToolsWithoutAnOperationAnswerNotImplemented) {
  EXPECT_EQ(NewInstance("AES128-CTR")->MAC({}, {}).error(), tools::ErrNotImplemented());
  EXPECT_EQ(NewInstance("AES128-GCM")->Encrypt({}).error(), tools::ErrNotImplemented());
  TestSignet s;
  EXPECT_EQ(NewInstance("ECDH-P256")->Sign({}, {}, s).error(), tools::ErrNotImplemented());
  // Stateless tools set up and reset without doing anything.
  auto ed = NewInstance("Ed25519", "BLAKE2b-256");
  EXPECT_FALSE(ed->Setup());
  EXPECT_FALSE(ed->Reset());
}

TEST_F(Tools, BurnFillsWithFF) {
  Bytes b{1, 2, 3, 4};
  tools::Burn(b);
  EXPECT_EQ(b, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // An empty span must be accepted without touching memory.
  tools::Burn({});
}

// Delivers at most `chunk` bytes per read, then a scripted ending.
class scriptedRandom : public tools::RandomReader {
 public:
  // `end` decides what follows once `total` bytes are delivered: an empty Error makes further
  // reads return 0 bytes with no error, a set one makes them fail with it.
  scriptedRandom(size_t chunk, size_t total, tools::Error end)
      : chunk_(chunk), left_(total), end_(end) {}
  tools::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) {
      if (end_) return errors::Unexpected(end_);
      return 0;
    }
    // The smallest of the three limits applies. With chunk 3 and total 4, a 10-byte request yields
    // 3 bytes, the next one yields 1, and the one after that gets the scripted ending.
    const size_t n = std::min({chunk_, left_, buf.size()});
    std::fill_n(buf.begin(), n, 0xAB);
    left_ -= n;
    return n;
  }

 private:
  size_t chunk_, left_;
  tools::Error end_;
};

// Covers the ways a fill can end. The first reader needs four reads for 10 bytes (3, 3, 3, 1), and
// the 0xAB check shows that they are placed one after another without gaps.
TEST_F(Tools, ReadFull) {
  Bytes buf(10);
  scriptedRandom shortReads(3, 100, {});
  EXPECT_FALSE(tools::ReadFull(shortReads, buf));
  EXPECT_EQ(buf, Bytes(10, 0xAB));

  // Runs out after 4 of 10 bytes with no error, which must become a failure instead of an endless
  // loop.
  scriptedRandom dry(3, 4, {});
  EXPECT_EQ(tools::ReadFull(dry, buf), tools::ErrInsufficientRandom());

  // The reader's own error must arrive as the same object, not wrapped.
  const auto broke = errors::New("broke");
  scriptedRandom failing(3, 4, broke);
  EXPECT_EQ(tools::ReadFull(failing, buf), broke);

  // Far above the 32-byte limit of the per-thread block. Single zero bytes are expected in random
  // data, so the check only rules out a buffer that is still entirely zero.
  Bytes big(100000);
  EXPECT_FALSE(tools::ReadFull(tools::SystemRandom(), big));
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));
}

// Small reads come from a per-thread block: no two reads may repeat bytes,
// on one thread or several, across refills, or on both sides of a fork.
TEST_F(Tools, SystemRandomSmallReadsNeverRepeat) {
  // Uses EXPECT because ASSERT needs a function returning void, and this lambda returns the bytes.
  auto draw = [](size_t n) {
    Bytes b(n);
    EXPECT_FALSE(tools::ReadFull(tools::SystemRandom(), b));
    return b;
  };
  std::set<Bytes> seen;
  // Every third draw is 32 bytes, the largest size still served from the block; the others range
  // from 8 to 12, so i = 1 draws 9 and i = 5 draws 8.
  for (int i = 0; i < 300; ++i) {  // several blocks, with odd sizes across their ends
    EXPECT_TRUE(seen.insert(draw(static_cast<size_t>(i % 3 == 0 ? 32 : 8 + i % 5))).second);
  }

  // Sized before the threads start, so the references they hold stay valid. Each thread fills its
  // own vector, and `seen` is touched only after the joins, so no lock is needed.
  std::vector<std::vector<Bytes>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread) {
    threads.emplace_back([&out, &draw] {
      for (int i = 0; i < 200; ++i) out.push_back(draw(16));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : perThread) {
    for (const Bytes& b : out) EXPECT_TRUE(seen.insert(b).second);
  }

  // The child inherits this thread's partly used block; it must not hand
  // out what the parent hands out next.
  (void)draw(4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it does not run the rest of the tests or the exit
  // handlers inherited from the parent. It reports failure by exit status, since a gtest
  // expectation would be recorded only in its own copy of the process.
  if (child == 0) {
    Bytes b(16);
    const bool ok = !tools::ReadFull(tools::SystemRandom(), b);
    _exit(ok && write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  // With the parent's write end closed, the read below sees end of file if the child dies early,
  // instead of blocking for ever.
  close(fds[1]);
  // Drawn after the fork, so parent and child both continue from the same inherited generator
  // state.
  const Bytes mine = draw(16);
  Bytes theirs(16);
  EXPECT_EQ(read(fds[0], theirs.data(), theirs.size()), 16);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

// The static logic of a tool serves many signets at once, each used by one
// thread.
TEST_F(Tools, OneInstanceServesSignetsOnSeveralThreads) {
  // Stands in for a managed hasher with a fixed 32-byte sum, which is why the signing calls below
  // can pass empty data.
  auto sum = [] { return tools::Result<Bytes>(Bytes(32, 1)); };
  auto rsa = NewInstance("RSA-PSS", "SHA2-256", sum);
  rsa.helper->maxSecurityLevel = 112;
  TestSignet rsaKey;
  ASSERT_FALSE(rsa->GenerateKey(rsaKey));
  // Generated keys exist only as loaded objects. StoreKey serialises them, so that each thread can
  // load its own signet from rsaStored.key while the costly RSA generation runs once.
  TestSignet rsaStored;
  rsaStored.publicKey = rsaKey.publicKey;
  rsaStored.privateKey = rsaKey.privateKey;
  ASSERT_FALSE(rsa->StoreKey(rsaStored));

  const char* const exchange[] = {"ECDH-P256", "ECDH-X25519"};
  std::vector<tools::testing::Instance> shared;
  for (const char* name : exchange) shared.push_back(NewInstance(name));
  auto ed = NewInstance("Ed25519", "BLAKE2b-256", sum);

  std::vector<std::thread> threads;
  // One counter per thread: distinct elements can be written concurrently without a lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        for (auto& in : shared) {
          TestSignet a, b;
          if (in->GenerateKey(a) || in->GenerateKey(b)) ++failures[t];
          // Both sides must arrive at the same secret: a's private key with b's public key, and
          // the reverse.
          auto ab = in->MakeSharedKey(a, b);
          auto ba = in->MakeSharedKey(b, a);
          if (!ab || !ba || *ab != *ba) ++failures[t];
          // Round trip through the serialised form: store from a signet that has only loaded keys,
          // load into a new one, then burn that one.
          TestSignet s;
          s.publicKey = a.publicKey;
          s.privateKey = a.privateKey;
          if (in->StoreKey(s)) ++failures[t];
          TestSignet back(s.key, false);
          if (in->LoadKey(back) || in->BurnKey(back)) ++failures[t];
        }
        TestSignet e;
        if (ed->GenerateKey(e)) ++failures[t];
        auto sig = ed->Sign({}, {}, e);
        if (!sig || ed->Verify({}, {}, *sig, e)) ++failures[t];
        TestSignet r(rsaStored.key, false);
        if (rsa->LoadKey(r)) ++failures[t];
        auto rsig = rsa->Sign({}, {}, r);
        if (!rsig || rsa->Verify({}, {}, *rsig, r)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
