/*
 * Registers the tools of this library under the names by which they are looked up, each with its
 * description and a factory. InitComponent is the entry: it prepares the hash tools and libsodium,
 * then runs the three registration functions once per process. A key size or level of 0 marks a
 * value that is not fixed by the tool itself.
 */
#include <sodium.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"

namespace crypto::tools::stdprims {

namespace {

// T needs a default constructor, and each call of the factory makes a separate object, so
// instances share no state. Tool and ToolInfo are allocated here and not deleted here, as Register
// is given the bare pointer.
template <class T>
void add(const ToolInfo& info) {
  Register(
      new Tool{new ToolInfo(info), nullptr, [] { return std::unique_ptr<ToolLogic>(new T()); }});
}

// The fields of ToolInfo in order: name, purpose, options, key size, nonce
// size, security level, comment, author.

void registerCiphers() {
  const std::string aes = "aka Rijndael, FIPS 197";
  const std::string aesAuthor = "Vincent Rijmen, Joan Daemen, 2001";
  // What the three key sizes have in common; the name is left empty and the sizes at 0 for the
  // loop to supply. The nonce of 16 bytes is a full AES block, the initial counter block.
  const ToolInfo aesCtrInfo{"", PurposeCipher, {OptionHasState}, 0, 16, 0, aes, aesAuthor};
  for (auto [name, keySize, level] :
       {std::tuple{"AES128-CTR", 16, 128}, std::tuple{"AES192-CTR", 24, 192},
        std::tuple{"AES256-CTR", 32, 256}}) {
    // Key sizes are in bytes and levels in bits, so the two agree: 16 * 8 = 128, 24 * 8 = 192, 32
    // * 8 = 256.
    ToolInfo change{name, 0, {}, keySize, 0, level, "", ""};
    add<AesCTR>(aesCtrInfo.With(change));
  }
  // GCM takes a 12-byte nonce, since the remaining 4 bytes of the AES block are its counter.
  const ToolInfo aesGcmInfo{"",       PurposeIntegratedCipher, {OptionHasState}, 0, 12, 0, aes,
                            aesAuthor};
  for (auto [name, keySize, level] :
       {std::tuple{"AES128-GCM", 16, 128}, std::tuple{"AES192-GCM", 24, 192},
        std::tuple{"AES256-GCM", 32, 256}}) {
    ToolInfo change{name, 0, {}, keySize, 0, level, "", ""};
    add<AesGCM>(aesGcmInfo.With(change));
  }
  add<ChaCha20Poly1305>({"CHACHA20-POLY1305",
                         PurposeIntegratedCipher,
                         {OptionHasState},
                         32,
                         12,
                         128,
                         "RFC 7539",
                         "Yoav Nir, Adam Langley, 2015"});
  add<Salsa20>(
      {"SALSA20", PurposeCipher, {OptionHasState}, 32, 8, 256, "", "Daniel J. Bernstein, 2005"});
  // The nonce size is 0 because Poly1305 takes none: its 32-byte key must serve for one message
  // only.
  add<Poly1305>({"POLY1305",
                 PurposeMAC,
                 {OptionHasState},
                 32,
                 0,
                 128,
                 "RFC 7539",
                 "Daniel J. Bernstein, 2005"});
  // The hash is chosen separately, so no level can be given here. The key size is 0 because HMAC
  // takes keys of any length, hashing those longer than a block.
  add<HMAC>({"HMAC",
             PurposeMAC,
             {OptionNeedsDedicatedHasher, OptionHasState},
             0,
             0,
             0,
             "RFC 2104, FIPS 198",
             "Mihir Bellare, Ran Canetti, Hugo Krawczyk, 1996"});
}

void registerKeyDerivation() {
  // The level depends on the hash supplied; over BLAKE2b-256 an instance reports 128.
  add<HKDF>({"HKDF",
             PurposeKeyDerivation,
             {OptionNeedsDedicatedHasher},
             0,
             0,
             0,
             "RFC 5869",
             "Hugo Krawczyk, 2010"});
  // The default key size option matters because DeriveKeyFromPassword asks the helper how many
  // bytes to produce. SCRYPT below relies on it in the same way.
  add<PBKDF2>({"PBKDF2-SHA2-256",
               PurposePassDerivation,
               {OptionNeedsDefaultKeySize},
               0,
               0,
               0,
               "PKCS #5 v2.1, RFC 8018",
               "RSA Laboratories, 2000"});
  add<SCRYPT>({"SCRYPT-20",
               PurposePassDerivation,
               {OptionNeedsDefaultKeySize},
               0,
               0,
               0,
               "",
               "Colin Percival, 2009"});
}

void registerSigning() {
  // The managed hasher is required because Sign and Verify take their input from ManagedHashSum.
  add<Ed25519>({"Ed25519",
                PurposeSigning,
                {OptionNeedsManagedHasher},
                0,
                0,
                128,
                "",
                "Daniel J. Bernstein, Niels Duif, Tanja Lange, Peter Schwabe, Bo-Yin Yang, 2011"});
  // The strength of RSA depends on the length of the key, so both RSA tools ask for a security
  // level and leave theirs at 0.
  add<RsaOAEP>({"RSA-OAEP",
                PurposeKeyEncapsulation,
                {OptionNeedsDedicatedHasher, OptionNeedsSecurityLevel},
                0,
                0,
                0,
                "",
                "Mihir Bellare, Phillip Rogaway, 1994"});
  add<RsaPSS>({"RSA-PSS",
               PurposeSigning,
               {OptionNeedsManagedHasher, OptionNeedsSecurityLevel},
               0,
               0,
               0,
               "RFC 8017",
               "Mihir Bellare, Phillip Rogaway, 1996"});
}

}  // namespace

void InitComponent() {
  static std::once_flag once;
  // If this throws, the flag stays unset and a later call runs it again. Registration comes last,
  // so a failure of libsodium leaves none of these tools registered and the retry cannot add them
  // twice.
  std::call_once(once, [] {
    hashtools::InitComponent();
    // sodium_init returns 1 when the library was already initialised, which is fine; only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot initialise");
    registerCiphers();
    registerKeyDerivation();
    registerSigning();
  });
}

}  // namespace crypto::tools::stdprims
