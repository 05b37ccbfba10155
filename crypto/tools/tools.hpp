// Tools: every cryptographic algorithm that a suite can name.
//
// A Tool is a registered description (ToolInfo) with a factory of working
// instances (ToolLogic). Sessions make one instance per tool of a suite,
// Init it with a helper (HelperInt: session keys, nonces, random bytes,
// burning) and drive it through the ToolLogic operations of its purpose.
// Signets reach their tool's key operations through a shared static
// instance and are seen by tools only through SignetInt.
//
// The registry is filled once during initialisation (the tool components'
// InitComponent) and only read afterwards; it takes no locks. A tool
// instance is used by one thread at a time. Loaded keys are objects whose
// kind only the tool that made them knows (LoadedKey subclasses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hashtools/hashtools.hpp"
#include "foundation/errors/errors.hpp"

namespace crypto::tools {

using foundation::Error;
using foundation::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Purposes.
inline constexpr uint8_t PurposeKeyDerivation = 1;
inline constexpr uint8_t PurposePassDerivation = 2;
inline constexpr uint8_t PurposeKeyExchange = 3;
inline constexpr uint8_t PurposeKeyEncapsulation = 4;
inline constexpr uint8_t PurposeSigning = 5;
inline constexpr uint8_t PurposeIntegratedCipher = 6;
inline constexpr uint8_t PurposeCipher = 7;
inline constexpr uint8_t PurposeMAC = 8;

// Options.
inline constexpr uint8_t OptionStreaming = 1;
inline constexpr uint8_t OptionNeedsManagedHasher = 2;
inline constexpr uint8_t OptionNeedsDedicatedHasher = 3;
inline constexpr uint8_t OptionNeedsSecurityLevel = 4;
inline constexpr uint8_t OptionNeedsDefaultKeySize = 5;
inline constexpr uint8_t OptionHasState = 6;

// Errors, compared by identity.
const Error& ErrNotFound();        // "does not exist"
const Error& ErrInvalidKey();      // "invalid key"
const Error& ErrNotImplemented();  // "not implemented"
const Error& ErrProtected();       // "key is protected"
// "not enough random data available from source": a random source that
// delivers no bytes and no error.
const Error& ErrInsufficientRandom();

struct ToolInfo {
  std::string Name;
  uint8_t Purpose = 0;
  std::vector<uint8_t> Options;
  int KeySize = 0;    // bytes; 0: the session's default symmetric key size
  int NonceSize = 0;  // bytes; 0: takes none
  int SecurityLevel = 0;
  std::string Comment;
  std::string Author;

  bool HasOption(uint8_t option) const;
  // With fills every empty field of changes (empty text or list, 0) from
  // this description and returns changes.
  ToolInfo& With(ToolInfo& changes) const;
  // "KeyDerivation" ... "MAC", or "UNKNOWN".
  std::string FormatPurpose() const;
  // The options' names joined by ", " ("UNKNOWN" for other values).
  std::string FormatOptions() const;
};

class ToolLogic;

struct Tool {
  const ToolInfo* Info = nullptr;
  // The instance for work outside sessions; filled by the crypto library's
  // root initialisation.
  std::unique_ptr<ToolLogic> StaticLogic;
  // Makes a fresh, uninitialised instance owned by the caller.
  std::function<std::unique_ptr<ToolLogic>()> Factory;
};

// A key object loaded by a tool. Tools tell their own kinds apart with
// dynamic_cast; any other kind is ErrInvalidKey to them.
class LoadedKey {
 public:
  virtual ~LoadedKey() = default;
};
using KeyPtr = std::shared_ptr<LoadedKey>;

// A source of cryptographically secure random bytes. Read fills a prefix of
// buf and returns its length, or fails.
class RandomReader {
 public:
  virtual ~RandomReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The platform's secure random source (OpenSSL's generator, seeded by the
// kernel). Safe for concurrent use; requests of up to 32 bytes come from a
// per-thread block of the generator's output, which a fork empties.
RandomReader& SystemRandom();

// ReadFull fills buf from r, reading again after short reads. A read error
// is returned unchanged; a read that gives nothing and no error fails with
// ErrInsufficientRandom().
Error ReadFull(RandomReader& r, std::span<uint8_t> buf);

// Burn overwrites every byte with 0xFF in a way the compiler keeps even
// when the memory is freed right after.
void Burn(std::span<uint8_t> buf);

// How tools see a signet.
class SignetInt {
 public:
  struct StoredKey {
    ByteView key;
    bool isPublic = false;
  };
  virtual ~SignetInt() = default;
  // The serialised key (valid until the next SetStoredKey) and whether it
  // holds only a public key.
  virtual StoredKey GetStoredKey() const = 0;
  // Has the signet load its stored key through its own tool.
  virtual Error LoadKey() = 0;
  virtual KeyPtr PrivateKey() const = 0;
  virtual KeyPtr PublicKey() const = 0;
  virtual void SetLoadedKeys(KeyPtr publicKey, KeyPtr privateKey) = 0;
  virtual void SetStoredKey(Bytes key, bool isPublic) = 0;
};

// How tools see the session helper.
class HelperInt {
 public:
  virtual ~HelperInt() = default;
  // Overwrites each buffer in place.
  virtual void Burn(std::initializer_list<std::span<uint8_t>> buffers) = 0;
  virtual int DefaultSymmetricKeySize() = 0;
  // Fills key with the next bytes of the session's key derivation.
  virtual Error FillNewSessionKey(std::span<uint8_t> key) = 0;
  virtual int MaxSecurityLevel() = 0;
  // The next key of the tool's KeySize (or the default size).
  virtual Result<Bytes> NewSessionKey() = 0;
  // The next bytes of the tool's NonceSize.
  virtual Result<Bytes> NewSessionNonce() = 0;
  virtual RandomReader& Random() = 0;
  virtual Result<Bytes> RandomBytes(size_t n) = 0;
  virtual int SecurityLevel() = 0;
};

// Returns the running hash's sum of a managed hasher.
using HashSumFunc = std::function<Result<Bytes>()>;

// A tool instance. Operations a tool does not have fail with
// ErrNotImplemented(). Ciphers work in place: `data` is handed over and the
// result may occupy its storage.
class ToolLogic {
 public:
  virtual ~ToolLogic() = default;

  virtual Result<Bytes> AuthenticatedDecrypt(Bytes data, ByteView associatedData) = 0;
  virtual Result<Bytes> AuthenticatedEncrypt(Bytes data, ByteView associatedData) = 0;
  virtual Error BurnKey(SignetInt& signet) = 0;
  virtual Result<Bytes> Decrypt(Bytes data) = 0;
  virtual Tool* Definition() const = 0;
  virtual Result<Bytes> DeriveKey(size_t size) = 0;
  virtual Result<Bytes> DeriveKeyFromPassword(ByteView password, ByteView salt) = 0;
  virtual Error DeriveKeyWriteTo(std::span<uint8_t> out) = 0;
  virtual Result<Bytes> EncapsulateKey(ByteView key, SignetInt& remote) = 0;
  virtual Result<Bytes> Encrypt(Bytes data) = 0;
  virtual std::unique_ptr<ToolLogic> Factory() const = 0;
  virtual Error GenerateKey(SignetInt& signet) = 0;
  virtual const hashtools::HashTool* HashTool() const = 0;
  virtual HelperInt* Helper() const = 0;
  virtual const ToolInfo& Info() const = 0;
  virtual void Init(Tool* tool, std::shared_ptr<HelperInt> helper,
                    const hashtools::HashTool* hashTool, HashSumFunc hashSumFn) = 0;
  virtual Error InitKeyDerivation(ByteView nonce, std::span<const ByteView> material) = 0;
  virtual Error LoadKey(SignetInt& signet) = 0;
  virtual Result<Bytes> MAC(ByteView data, ByteView associatedData) = 0;
  virtual Result<Bytes> MakeSharedKey(SignetInt& local, SignetInt& remote) = 0;
  virtual Result<Bytes> ManagedHashSum() = 0;
  virtual Error Reset() = 0;
  // signet may be null.
  virtual Result<int> SecurityLevel(SignetInt* signet) = 0;
  virtual Error Setup() = 0;
  virtual Result<Bytes> Sign(ByteView data, ByteView associatedData, SignetInt& local) = 0;
  virtual Error StoreKey(SignetInt& signet) = 0;
  virtual Result<Bytes> UnwrapKey(ByteView wrappedKey, SignetInt& local) = 0;
  virtual Error Verify(ByteView data, ByteView associatedData, ByteView signature,
                       SignetInt& remote) = 0;
};

// The defaults every tool type derives from.
class ToolLogicBase : public ToolLogic {
 public:
  Result<Bytes> AuthenticatedDecrypt(Bytes data, ByteView associatedData) override;
  Result<Bytes> AuthenticatedEncrypt(Bytes data, ByteView associatedData) override;
  Error BurnKey(SignetInt& signet) override;
  Result<Bytes> Decrypt(Bytes data) override;
  Tool* Definition() const override { return tool_; }
  Result<Bytes> DeriveKey(size_t size) override;
  Result<Bytes> DeriveKeyFromPassword(ByteView password, ByteView salt) override;
  Error DeriveKeyWriteTo(std::span<uint8_t> out) override;
  Result<Bytes> EncapsulateKey(ByteView key, SignetInt& remote) override;
  Result<Bytes> Encrypt(Bytes data) override;
  // REQUIRES: Init was called.
  std::unique_ptr<ToolLogic> Factory() const override;
  Error GenerateKey(SignetInt& signet) override;
  const hashtools::HashTool* HashTool() const override { return hashTool_; }
  HelperInt* Helper() const override { return helper_.get(); }
  // REQUIRES: Init was called.
  const ToolInfo& Info() const override { return *tool_->Info; }
  void Init(Tool* tool, std::shared_ptr<HelperInt> helper, const hashtools::HashTool* hashTool,
            HashSumFunc hashSumFn) override;
  Error InitKeyDerivation(ByteView nonce, std::span<const ByteView> material) override;
  Error LoadKey(SignetInt& signet) override;
  Result<Bytes> MAC(ByteView data, ByteView associatedData) override;
  Result<Bytes> MakeSharedKey(SignetInt& local, SignetInt& remote) override;
  // The hash-sum function's result, or "managed hash not configured".
  Result<Bytes> ManagedHashSum() override;
  Error Reset() override;
  // The tool's level; with a hash tool, the hash tool's level when the
  // tool's is 0, else the smaller of the two. Never fails.
  Result<int> SecurityLevel(SignetInt* signet) override;
  Error Setup() override;
  Result<Bytes> Sign(ByteView data, ByteView associatedData, SignetInt& local) override;
  Error StoreKey(SignetInt& signet) override;
  Result<Bytes> UnwrapKey(ByteView wrappedKey, SignetInt& local) override;
  Error Verify(ByteView data, ByteView associatedData, ByteView signature,
               SignetInt& remote) override;

 private:
  Tool* tool_ = nullptr;
  std::shared_ptr<HelperInt> helper_;
  const hashtools::HashTool* hashTool_ = nullptr;
  HashSumFunc hashSumFn_;
};

// Register enters the tool (kept for the life of the process) under its
// Info's name, replacing an earlier one of that name, and keeps the list
// sorted. Only called by the tool components during initialisation.
void Register(Tool* tool);

// Get returns the tool of exactly that name, else "Tool <name> does not
// exist" wrapping ErrNotFound().
Result<Tool*> Get(std::string_view name);

// AsList returns the registry's own list, in ascending byte order of names.
const std::vector<Tool*>& AsList();

}  // namespace crypto::tools
