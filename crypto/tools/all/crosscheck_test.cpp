// Feeds random inputs to our tools and to implementations that are not
// ours, started here: Python with PyNaCl, and the openssl command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/all/all.hpp"
#include "crypto/tools/testing/testing.hpp"

// Passed to posix_spawn so that the child programs inherit this process's environment.
extern char** environ;

namespace tools = crypto::tools;
namespace hashtools = crypto::hashtools;
namespace errors = foundation::errors;
namespace fs = std::filesystem;
using foundation::Error;
using json = nlohmann::json;
using tools::Bytes;
using tools::ByteView;
using tools::testing::FromHex;
using tools::testing::Instance;
using tools::testing::NewInstance;
using tools::testing::TestSignet;
using tools::testing::ToHex;

namespace {

// Full paths, because posix_spawn does not search PATH.
const char* const kPython = "/usr/bin/python3";
const char* const kOpenSSL = "/usr/bin/openssl";

// A status of -1 means that the program did not start or was ended by a signal; real exit codes
// lie in 0 to 255 and cannot be mistaken for it.
struct procResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch in the
// comparison that uses it.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stream closes on return, so a program started afterwards sees the whole file.
void writeFile(const fs::path& p, ByteView data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readBytes(const fs::path& p) {
  std::string s = readFile(p);
  return Bytes(s.begin(), s.end());
}

Bytes random(size_t n) {
  Bytes b(n);
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_FALSE(tools::ReadFull(tools::SystemRandom(), b));
  return b;
}

// Returns a size from 0 to max, both included. The bytes 0x01 and 0x2C make 300, which for max 40
// gives 300 % 41 = 13. Two bytes reach 65535, so a larger max would never be met; the slight bias
// of the remainder does not matter for test sizes.
size_t randomSize(size_t max) {
  Bytes b = random(2);
  return (static_cast<size_t>(b[0]) << 8 | b[1]) % (max + 1);
}

// Serves fixed bytes as the random source.
class fixedRandom : public tools::RandomReader {
 public:
  explicit fixedRandom(Bytes b) : b_(std::move(b)) {}
  tools::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Never reads past the end: a 32-byte seed satisfies one 32-byte read, and the next read
    // returns 0 instead of starting over.
    const size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<long>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// feed makes the helper hand out exactly these bytes as keys and nonces.
void feed(Instance& in, Bytes stream) {
  // The position lives on the heap because the lambda is not mutable and so could not advance a
  // plain captured counter; copies of the callable also share the one position.
  auto pos = std::make_shared<size_t>(0);
  in.helper->keyStream = [stream = std::move(stream), pos](std::span<uint8_t> out) -> Error {
    // Checked before copying, so a refused request consumes nothing. With a 32-byte key and a
    // 12-byte nonce the stream has 44 bytes, and a request for even one more fails the test
    // instead of handing out made-up bytes.
    if (*pos + out.size() > stream.size()) return errors::New("key stream used up");
    std::copy_n(stream.begin() + static_cast<long>(*pos), out.size(), out.begin());
    *pos += out.size();
    return Error();
  };
}

// Gives each test a temporary directory of its own for exchanging files with the other programs,
// and registers the tools once before the first test.
class CrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tools::all::InitComponent(); }

  void SetUp() override {
    for (const char* p : {kPython, kOpenSSL}) {
      // A fatal failure in SetUp skips the test body, but TearDown still runs; dir_ is then empty
      // and nothing is removed.
      ASSERT_EQ(access(p, X_OK), 0) << p << " is missing (scripts/bootstrap installs it)";
    }
    // mkdtemp replaces the six X in place, so it needs a writable string, which afterwards holds
    // the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "crosscheck-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup cannot hide the test's own
    // result.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // run starts the program without a shell and collects its output.
  procResult run(const std::vector<std::string>& args) {
    procResult r;
    int out[2];
    // Both ends close on exec. The copy that adddup2 places on descriptor 1 does not carry that
    // flag, so the child keeps just this one as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    const fs::path errFile = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Errors go to a file and not to a second pipe: the loop below reads standard output alone,
    // and a child that filled an unread pipe would block for good.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call; posix_spawn takes
    // non-const pointers but does not change the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end, otherwise read never reports the end of the output
    // and the loop below hangs.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      return r;
    }
    // The pipe is drained before waitpid: a child with more output than the pipe can hold would
    // block in its write and never exit.
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(errFile);
    return r;
  }

  // openssl runs the openssl command line and expects success.
  void openssl(std::vector<std::string> args) {
    // The fatal assertion below ends just this helper; the calling test goes on to its next step.
    args.insert(args.begin(), kOpenSSL);
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.err;
  }

  // The returned path converts to a string by itself, so it can stand directly in the argument
  // lists for openssl.
  fs::path file(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

TEST_F(CrossCheck, PyNaCl) {
  constexpr int kCases = 8;
  // All inputs go into one JSON file so that Python starts just once. The answers come back under
  // the same four names and are matched to the inputs by index.
  json cases = {{"ed25519", json::array()},
                {"x25519", json::array()},
                {"chacha", json::array()},
                {"blake2b", json::array()}};
  for (int i = 0; i < kCases; ++i) {
    // The Ed25519 message has 32 bytes because it takes the place of a BLAKE2b-256 sum below.
    cases["ed25519"].push_back({{"seed", ToHex(random(32))}, {"msg", ToHex(random(32))}});
    cases["x25519"].push_back({{"a", ToHex(random(32))}, {"b", ToHex(random(32))}});
    cases["chacha"].push_back({{"key", ToHex(random(32))},
                               {"nonce", ToHex(random(12))},
                               {"ad", ToHex(random(randomSize(40)))},
                               {"msg", ToHex(random(randomSize(300)))}});
    // Each round appends two entries, size 32 before size 48; the check below finds them again by
    // this order.
    for (int size : {32, 48}) {
      cases["blake2b"].push_back({{"size", size}, {"data", ToHex(random(randomSize(500)))}});
    }
  }
  const fs::path in = file("cases.json");
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // Python opens it.
  std::ofstream(in) << cases.dump();
  auto r = run({kPython, CROSSCHECK_PY, in.string()});
  // Checked before parsing, since json::parse throws on the output of a script that failed.
  ASSERT_EQ(r.status, 0) << r.err;
  const json got = json::parse(r.out);

  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(i);
    {  // Ed25519: keys from the same seed, the same signature of the sum.
      const auto& c = cases["ed25519"][i];
      const Bytes msg = FromHex(c["msg"].get<std::string>());
      // The callback supplies the sum to be signed, so Sign and Verify work on msg itself and need
      // no message argument.
      Instance ed =
          NewInstance("Ed25519", "BLAKE2b-256", [msg] { return tools::Result<Bytes>(msg); });
      fixedRandom seed(FromHex(c["seed"].get<std::string>()));
      // The helper gets a plain pointer, so the seed reader has to live until GenerateKey is done.
      ed.helper->random = &seed;
      TestSignet s;
      ASSERT_FALSE(ed->GenerateKey(s));
      // With no private key set, StoreKey writes the public form; subspan(1) below skips the
      // version byte in front of the raw key.
      TestSignet pub;
      pub.publicKey = s.publicKey;
      ASSERT_FALSE(ed->StoreKey(pub));
      EXPECT_EQ(ToHex(ByteView(pub.key).subspan(1)), got["ed25519"][i]["pub"]);
      // Ed25519 signatures are deterministic, so the two implementations must agree byte for byte
      // and not merely accept each other's result.
      auto sig = ed->Sign({}, {}, s);
      ASSERT_TRUE(sig);
      EXPECT_EQ(ToHex(*sig), got["ed25519"][i]["sig"]);
      EXPECT_FALSE(ed->Verify({}, {}, FromHex(got["ed25519"][i]["sig"].get<std::string>()), pub));
    }
    {  // X25519: public keys and the shared key.
      const auto& c = cases["x25519"][i];
      Instance x = NewInstance("ECDH-X25519");
      fixedRandom ra(FromHex(c["a"].get<std::string>())), rb(FromHex(c["b"].get<std::string>()));
      TestSignet a, b;
      x.helper->random = &ra;
      ASSERT_FALSE(x->GenerateKey(a));
      // Switching the source between the two calls gives the second pair its own secret from the
      // same tool instance.
      x.helper->random = &rb;
      ASSERT_FALSE(x->GenerateKey(b));
      TestSignet pa, pb;
      pa.publicKey = a.publicKey;
      pb.publicKey = b.publicKey;
      ASSERT_FALSE(x->StoreKey(pa));
      ASSERT_FALSE(x->StoreKey(pb));
      EXPECT_EQ(ToHex(ByteView(pa.key).subspan(1)), got["x25519"][i]["pubA"]);
      EXPECT_EQ(ToHex(ByteView(pb.key).subspan(1)), got["x25519"][i]["pubB"]);
      EXPECT_EQ(ToHex(*x->MakeSharedKey(a, pb)), got["x25519"][i]["shared"]);
    }
    {  // ChaCha20-Poly1305: the same sealed bytes, and ours opens theirs.
      const auto& c = cases["chacha"][i];
      Instance aead = NewInstance("CHACHA20-POLY1305");
      Bytes kn = FromHex(c["key"].get<std::string>());
      const Bytes nonce = FromHex(c["nonce"].get<std::string>());
      // The key stream is read in order during Setup: first the 32 key bytes, then the 12 nonce
      // bytes. Swapping them would give the tool a different key and a different nonce.
      kn.insert(kn.end(), nonce.begin(), nonce.end());
      feed(aead, kn);
      ASSERT_FALSE(aead->Setup());
      const Bytes ad = FromHex(c["ad"].get<std::string>());
      const Bytes msg = FromHex(c["msg"].get<std::string>());
      // Sealing and opening both use the key and nonce from the one Setup call, so no second
      // stream is fed in between.
      EXPECT_EQ(ToHex(*aead->AuthenticatedEncrypt(msg, ad)), got["chacha"][i]["sealed"]);
      EXPECT_EQ(
          *aead->AuthenticatedDecrypt(FromHex(got["chacha"][i]["sealed"].get<std::string>()), ad),
          msg);
    }
    // Entry 2 * i + j undoes the order of filling: round 3 has its 32-byte digest at index 6 and
    // its 48-byte digest at index 7.
    for (int j = 0; j < 2; ++j) {  // BLAKE2b with 32- and 48-byte output
      const auto& c = cases["blake2b"][2 * i + j];
      const char* name = c["size"] == 32 ? "BLAKE2b-256" : "BLAKE2b-384";
      auto h = (*hashtools::Get(name))->New();
      h->Write(FromHex(c["data"].get<std::string>()));
      EXPECT_EQ(ToHex(h->Sum()), got["blake2b"][2 * i + j]["digest"]) << name;
    }
  }
}

TEST_F(CrossCheck, OpenSSLAesCtr) {
  struct {
    const char *tool, *cipher;
    size_t keySize;
  } const cases[] = {{"AES128-CTR", "-aes-128-ctr", 16},
                     {"AES192-CTR", "-aes-192-ctr", 24},
                     {"AES256-CTR", "-aes-256-ctr", 32}};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const Bytes key = random(c.keySize);
      Bytes iv = random(16);
      // An IV of 3A FF ... FF encrypts the first block; the next counter is 3B 00 ... 00, a carry
      // through fifteen bytes. It comes into play once the text is longer than one 16-byte block.
      if (i == 0) std::fill(iv.begin() + 1, iv.end(), 0xFF);  // the counter carries far
      // From 1 to 1001 bytes: never empty, and mostly not a multiple of the block size, so a
      // partial last block is covered too.
      const Bytes plain = random(1 + randomSize(1000));
      writeFile(file("plain"), plain);
      openssl({"enc", c.cipher, "-K", ToHex(key), "-iv", ToHex(iv), "-in", file("plain"), "-out",
               file("cipher")});
      Instance in = NewInstance(c.tool);
      Bytes kn = key;
      // The tool takes the whole 16-byte counter block as its nonce, just as openssl does with
      // -iv.
      kn.insert(kn.end(), iv.begin(), iv.end());
      feed(in, kn);
      ASSERT_FALSE(in->Setup());
      EXPECT_EQ(ToHex(*in->Encrypt(plain)), ToHex(readBytes(file("cipher")))) << c.tool;
    }
  }
}

TEST_F(CrossCheck, OpenSSLKeyDerivation) {
  for (int i = 0; i < 3; ++i) {
    // HKDF over SHA2-256, with our nonce as salt and empty info.
    const Bytes ikm = random(1 + randomSize(64)), salt = random(1 + randomSize(32));
    // From 1 to 201 bytes. HKDF puts out 32 bytes per SHA-256 step, so 201 bytes take seven steps
    // with the last one cut to 9 bytes.
    const size_t length = 1 + randomSize(200);
    openssl({"kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA2-256", "-kdfopt",
             "hexkey:" + ToHex(ikm), "-kdfopt", "hexsalt:" + ToHex(salt), "-binary", "-out",
             file("hkdf"), "HKDF"});
    Instance hkdf = NewInstance("HKDF", "SHA2-256");
    const ByteView material[] = {ikm};
    ASSERT_FALSE(hkdf->InitKeyDerivation(salt, material));
    EXPECT_EQ(ToHex(*hkdf->DeriveKey(length)), ToHex(readBytes(file("hkdf"))));

    // PBKDF2-HMAC-SHA-256 with 20000 iterations.
    const Bytes password = random(randomSize(40)), pbSalt = random(4 + randomSize(16));
    openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA2-256", "-kdfopt",
             "hexpass:" + ToHex(password), "-kdfopt", "hexsalt:" + ToHex(pbSalt), "-kdfopt",
             "iter:20000", "-binary", "-out", file("pbkdf2"), "PBKDF2"});
    Instance pbkdf2 = NewInstance("PBKDF2-SHA2-256");
    // DeriveKeyFromPassword has no length argument; this size has to equal the -keylen given to
    // openssl. The iteration count is not passed either, so the 20000 above must be the tool's own
    // count.
    pbkdf2.helper->defaultKeySize = 32;
    EXPECT_EQ(ToHex(*pbkdf2->DeriveKeyFromPassword(password, pbSalt)),
              ToHex(readBytes(file("pbkdf2"))));
  }
}

TEST_F(CrossCheck, OpenSSLSha3) {
  for (auto [tool, flag] :
       {std::pair{"SHA3-224", "-sha3-224"}, std::pair{"SHA3-256", "-sha3-256"},
        std::pair{"SHA3-384", "-sha3-384"}, std::pair{"SHA3-512", "-sha3-512"}}) {
    // Up to 2000 bytes, which is many times the largest block among these four, 144 bytes for
    // SHA3-224; a size of 0 checks the empty message.
    const Bytes data = random(randomSize(2000));
    writeFile(file("data"), data);
    openssl({"dgst", flag, "-binary", "-out", file("digest"), file("data")});
    auto h = (*hashtools::Get(tool))->New();
    h->Write(data);
    EXPECT_EQ(ToHex(h->Sum()), ToHex(readBytes(file("digest")))) << tool;
  }
}

TEST_F(CrossCheck, OpenSSLRsaWithOurPkcs1Keys) {
  // Our key, written as the PKCS #1 DER that follows the version byte.
  Instance oaep = NewInstance("RSA-OAEP", "SHA2-256");
  oaep.helper->maxSecurityLevel = 112;
  TestSignet key;
  ASSERT_FALSE(oaep->GenerateKey(key));
  TestSignet priv, pub;
  // StoreKey writes the private form when a private key is present and the public form otherwise,
  // hence two signets from one key pair.
  priv.publicKey = pub.publicKey = key.publicKey;
  priv.privateKey = key.privateKey;
  ASSERT_FALSE(oaep->StoreKey(priv));
  ASSERT_FALSE(oaep->StoreKey(pub));
  writeFile(file("priv.der"), ByteView(priv.key).subspan(1));
  writeFile(file("pub.der"), ByteView(pub.key).subspan(1));
  const std::vector<std::string> pubKey = {"-pubin", "-inkey", file("pub.der"), "-keyform", "DER"};
  const std::vector<std::string> privKey = {"-inkey", file("priv.der"), "-keyform", "DER"};
  // Takes the first list by value and appends to that copy, so the shared option lists stay
  // unchanged for the next command.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Both hashes are named because openssl's own default for OAEP is SHA-1, while the tool was made
  // with SHA2-256.
  const std::vector<std::string> oaepOpts = {"-pkeyopt", "rsa_padding_mode:oaep",
                                             "-pkeyopt", "rsa_oaep_md:sha256",
                                             "-pkeyopt", "rsa_mgf1_md:sha256"};

  // OAEP: openssl wraps for our key, we unwrap; we wrap, openssl unwraps.
  const Bytes secret = random(32);
  writeFile(file("secret"), secret);
  openssl(
      with(with({"pkeyutl", "-encrypt", "-in", file("secret"), "-out", file("wrapped")}, pubKey),
           oaepOpts));
  // OAEP is randomised, so wrapped bytes cannot be compared; each direction is checked by
  // recovering the secret instead.
  EXPECT_EQ(*oaep->UnwrapKey(readBytes(file("wrapped")), key), secret);
  writeFile(file("ours"), *oaep->EncapsulateKey(secret, key));
  openssl(
      with(with({"pkeyutl", "-decrypt", "-in", file("ours"), "-out", file("unwrapped")}, privKey),
           oaepOpts));
  EXPECT_EQ(readBytes(file("unwrapped")), secret);

  // PSS over a SHA-256 sum: openssl checks ours with the largest salt,
  // we check openssl's made with a digest-sized salt.
  const Bytes sum = random(32);
  writeFile(file("sum"), sum);
  Instance pss = NewInstance("RSA-PSS", "SHA2-256", [sum] { return tools::Result<Bytes>(sum); });
  writeFile(file("sig"), *pss->Sign({}, {}, key));
  const std::vector<std::string> pssOpts = {"-pkeyopt", "rsa_padding_mode:pss",
                                            "-pkeyopt", "digest:sha256",
                                            "-pkeyopt", "rsa_mgf1_md:sha256"};
  // The largest salt fills all the room in the encoding: with a 2048-bit key and SHA-256 that is
  // 256 - 32 - 2 = 222 bytes. openssl refuses a signature whose salt has another length.
  openssl(
      with(with(with({"pkeyutl", "-verify", "-in", file("sum"), "-sigfile", file("sig")}, pubKey),
                pssOpts),
           {"-pkeyopt", "rsa_pss_saltlen:max"}));
  openssl(with(with(with({"pkeyutl", "-sign", "-in", file("sum"), "-out", file("theirs")}, privKey),
                    pssOpts),
               {"-pkeyopt", "rsa_pss_saltlen:digest"}));
  // The salt here has 32 bytes, so Verify has to find the salt length from the signature and
  // cannot insist on the one that Sign uses.
  EXPECT_FALSE(pss->Verify({}, {}, readBytes(file("theirs")), pub));

  // And a key that openssl made loads as our stored key.
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           file("theirs.pem")});
  // Without -traditional the key would come out wrapped as PKCS #8, not as the bare PKCS #1
  // structure that a stored key holds.
  openssl({"rsa", "-in", file("theirs.pem"), "-traditional", "-outform", "DER", "-out",
           file("theirs.der")});
  // The version byte that stands in front of the DER in a stored key.
  Bytes stored{1};
  const Bytes der = readBytes(file("theirs.der"));
  stored.insert(stored.end(), der.begin(), der.end());
  TestSignet theirs(stored, false);
  ASSERT_FALSE(pss->LoadKey(theirs));
  // Storing through a fresh signet forces the bytes to be written anew from the loaded key
  // objects. DER has one encoding for a given key, so the result must equal the input exactly.
  TestSignet again;
  again.publicKey = theirs.publicKey;
  again.privateKey = theirs.privateKey;
  ASSERT_FALSE(pss->StoreKey(again));
  EXPECT_EQ(again.key, stored);
}

}  // namespace
