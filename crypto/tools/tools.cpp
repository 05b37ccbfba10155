/*
 * Provides what the tools have in common: error sentinels, tool info, random bytes, burning,
 * default logic and the registry. Random requests go to OpenSSL, with small ones cut from a block
 * that each thread keeps for itself. A tool's logic needs Init first, which stores the tool,
 * helper and hash settings that later calls rely on. Operations on data and keys that a tool does
 * not override answer ErrNotImplemented, while Setup and Reset succeed by default. Register enters
 * a tool both in a map for lookup by name and in a sorted list for walking through them.
 */
#include "crypto/tools/tools.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace crypto::tools {

namespace errors = foundation::errors;

// The sentinel is built on the first call, so it is ready even when the initializer of another
// static asks for it. Callers share that one object.
const Error& ErrNotFound() {
  static const Error e = errors::Sentinel("does not exist");
  return e;
}
const Error& ErrInvalidKey() {
  static const Error e = errors::Sentinel("invalid key");
  return e;
}
const Error& ErrNotImplemented() {
  static const Error e = errors::Sentinel("not implemented");
  return e;
}
const Error& ErrProtected() {
  static const Error e = errors::Sentinel("key is protected");
  return e;
}
const Error& ErrInsufficientRandom() {
  static const Error e = errors::Sentinel("not enough random data available from source");
  return e;
}

// ToolInfo

bool ToolInfo::HasOption(uint8_t option) const {
  return std::find(Options.begin(), Options.end(), option) != Options.end();
}

// Fills the unset fields of changes from this info and returns that same argument, so the caller's
// object is modified. Empty or zero means unset: with a KeySize of 16 here, a change to 32 stays
// 32, but a change to 0 becomes 16. A field therefore can't be cleared this way.
ToolInfo& ToolInfo::With(ToolInfo& changes) const {
  if (changes.Name.empty()) changes.Name = Name;
  if (changes.Purpose == 0) changes.Purpose = Purpose;
  if (changes.Options.empty()) changes.Options = Options;
  if (changes.KeySize == 0) changes.KeySize = KeySize;
  if (changes.NonceSize == 0) changes.NonceSize = NonceSize;
  if (changes.SecurityLevel == 0) changes.SecurityLevel = SecurityLevel;
  if (changes.Comment.empty()) changes.Comment = Comment;
  if (changes.Author.empty()) changes.Author = Author;
  return changes;
}

std::string ToolInfo::FormatPurpose() const {
  switch (Purpose) {
    case PurposeKeyDerivation:
      return "KeyDerivation";
    case PurposePassDerivation:
      return "PassDerivation";
    case PurposeKeyExchange:
      return "KeyExchange";
    case PurposeKeyEncapsulation:
      return "KeyEncapsulation";
    case PurposeSigning:
      return "Signing";
    case PurposeIntegratedCipher:
      return "IntegratedCipher";
    case PurposeCipher:
      return "Cipher";
    case PurposeMAC:
      return "MAC";
    default:
      return "UNKNOWN";
  }
}

std::string ToolInfo::FormatOptions() const {
  std::string out;
  for (uint8_t o : Options) {
    if (!out.empty()) out += ", ";
    switch (o) {
      case OptionStreaming:
        out += "Streaming";
        break;
      case OptionNeedsManagedHasher:
        out += "NeedsManagedHasher";
        break;
      case OptionNeedsDedicatedHasher:
        out += "NeedsDedicatedHasher";
        break;
      case OptionNeedsSecurityLevel:
        out += "NeedsSecurityLevel";
        break;
      case OptionNeedsDefaultKeySize:
        out += "NeedsDefaultKeySize";
        break;
      case OptionHasState:
        out += "HasState";
        break;
      default:
        out += "UNKNOWN";
        break;
    }
  }
  return out;
}

// Random bytes and burning

namespace {

// Small requests (letter nonces) are served from a per-thread block of
// generator output: one call into OpenSSL's generator costs about as much
// as a few hundred bytes of its output. Served bytes are wiped from the
// block. A fork moves to a new generation, which empties every inherited
// block, so parent and child never hand out the same bytes.
constexpr size_t kRandomBlock = 256;
// Must not exceed kRandomBlock, since a request is served from one block and never split. At 32
// bytes each, a block of 256 serves eight requests.
constexpr size_t kMaxBufferedRequest = 32;

std::atomic<uint64_t>& forkGeneration() {
  static auto* g = new std::atomic<uint64_t>(0);
  return *g;
}

// Runs in the child through pthread_atfork. It touches nothing but the counter; the inherited
// block is dropped at the next buffered read, when the generations differ.
void onForkChild() { forkGeneration().fetch_add(1, std::memory_order_relaxed); }

struct randomBlock {
  std::array<uint8_t, kRandomBlock> bytes{};
  // Counts the bytes already handed out, so the starting value marks the block as empty and the
  // first request fills it.
  size_t used = kRandomBlock;
  uint64_t generation = 0;

  ~randomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool fillDirect(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in several calls.
    const size_t n = std::min<size_t>(buf.size(), INT_MAX);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return false;
    buf = buf.subspan(n);
  }
  return true;
}

bool fillBuffered(std::span<uint8_t> buf) {
  thread_local randomBlock block;
  const uint64_t generation = forkGeneration().load(std::memory_order_relaxed);
  // A remainder that is too small is thrown away instead of being topped up: with 236 bytes used,
  // 20 are left, and a request for 24 wipes them and fills a new block.
  if (block.generation != generation || kRandomBlock - block.used < buf.size()) {
    OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
    // Marked empty before the refill, so that after a failure the next request tries again and
    // never serves the wiped bytes. The block counts as full only once fillDirect has succeeded.
    block.used = kRandomBlock;
    if (!fillDirect(block.bytes)) return false;
    block.used = 0;
    block.generation = generation;
  }
  uint8_t* from = block.bytes.data() + block.used;
  std::memcpy(buf.data(), from, buf.size());
  // Wiped as soon as they are copied, so bytes already served can't be read from the block later.
  OPENSSL_cleanse(from, buf.size());
  block.used += buf.size();
  return true;
}

class systemRandom final : public RandomReader {
 public:
  // Without a fork handler nothing is buffered.
  systemRandom() : buffered_(pthread_atfork(nullptr, nullptr, onForkChild) == 0) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    const bool ok =
        buffered_ && buf.size() <= kMaxBufferedRequest ? fillBuffered(buf) : fillDirect(buf);
    if (!ok) return errors::Unexpected(errors::New("system random source failed"));
    return buf.size();
  }

 private:
  const bool buffered_;
};

}  // namespace

RandomReader& SystemRandom() {
  // Never deleted, so the source stays usable while other statics are destroyed at exit.
  static auto* r = new systemRandom;
  return *r;
}

Error ReadFull(RandomReader& r, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    // A reader may return fewer bytes than asked for, and the loop then requests the rest. One
    // that returns nothing has to end it, or it would spin forever.
    if (*n == 0) return ErrInsufficientRandom();
    // The clamp keeps subspan within bounds if a reader reports more than it was asked for.
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  return Error();
}

void Burn(std::span<uint8_t> buf) {
  if (buf.empty()) return;
  // Burned memory ends up as 0xFF bytes, not zeros, so code that checks for a burned buffer must
  // not look for zeros.
  std::memset(buf.data(), 0xFF, buf.size());
  // The compiler must assume the asm reads the memory, so the fill stays.
  __asm__ __volatile__("" : : "r"(buf.data()) : "memory");
}

// ToolLogicBase

Result<Bytes> ToolLogicBase::AuthenticatedDecrypt(Bytes, ByteView) {
  return errors::Unexpected(ErrNotImplemented());
}
Result<Bytes> ToolLogicBase::AuthenticatedEncrypt(Bytes, ByteView) {
  return errors::Unexpected(ErrNotImplemented());
}
Error ToolLogicBase::BurnKey(SignetInt&) { return ErrNotImplemented(); }
Result<Bytes> ToolLogicBase::Decrypt(Bytes) { return errors::Unexpected(ErrNotImplemented()); }
Result<Bytes> ToolLogicBase::DeriveKey(size_t) { return errors::Unexpected(ErrNotImplemented()); }
Result<Bytes> ToolLogicBase::DeriveKeyFromPassword(ByteView, ByteView) {
  return errors::Unexpected(ErrNotImplemented());
}
Error ToolLogicBase::DeriveKeyWriteTo(std::span<uint8_t>) { return ErrNotImplemented(); }
Result<Bytes> ToolLogicBase::EncapsulateKey(ByteView, SignetInt&) {
  return errors::Unexpected(ErrNotImplemented());
}
Result<Bytes> ToolLogicBase::Encrypt(Bytes) { return errors::Unexpected(ErrNotImplemented()); }
// Goes through tool_, so Init must have run before.
std::unique_ptr<ToolLogic> ToolLogicBase::Factory() const { return tool_->Factory(); }
Error ToolLogicBase::GenerateKey(SignetInt&) { return ErrNotImplemented(); }

void ToolLogicBase::Init(Tool* tool, std::shared_ptr<HelperInt> helper,
                         const hashtools::HashTool* hashTool, HashSumFunc hashSumFn) {
  tool_ = tool;
  helper_ = std::move(helper);
  hashTool_ = hashTool;
  hashSumFn_ = std::move(hashSumFn);
}

Error ToolLogicBase::InitKeyDerivation(ByteView, std::span<const ByteView>) {
  return ErrNotImplemented();
}
Error ToolLogicBase::LoadKey(SignetInt&) { return ErrNotImplemented(); }
Result<Bytes> ToolLogicBase::MAC(ByteView, ByteView) {
  return errors::Unexpected(ErrNotImplemented());
}
Result<Bytes> ToolLogicBase::MakeSharedKey(SignetInt&, SignetInt&) {
  return errors::Unexpected(ErrNotImplemented());
}

// The sum comes from the function given to Init; without one this is an error, not an empty sum.
Result<Bytes> ToolLogicBase::ManagedHashSum() {
  if (!hashSumFn_) return errors::Unexpected(errors::New("managed hash not configured"));
  return hashSumFn_();
}

Error ToolLogicBase::Reset() { return Error(); }

// The weaker of tool and hash tool decides: 256 with a hash tool of 128 gives 128. A tool level of
// 0 leaves the decision to the hash tool, and without a hash tool the tool's level is returned as
// it is, even 0. The signet plays no part here.
Result<int> ToolLogicBase::SecurityLevel(SignetInt*) {
  const int own = tool_->Info->SecurityLevel;
  if (hashTool_ == nullptr) return own;
  if (own == 0) return hashTool_->SecurityLevel;
  return std::min(own, hashTool_->SecurityLevel);
}

Error ToolLogicBase::Setup() { return Error(); }
Result<Bytes> ToolLogicBase::Sign(ByteView, ByteView, SignetInt&) {
  return errors::Unexpected(ErrNotImplemented());
}
Error ToolLogicBase::StoreKey(SignetInt&) { return ErrNotImplemented(); }
Result<Bytes> ToolLogicBase::UnwrapKey(ByteView, SignetInt&) {
  return errors::Unexpected(ErrNotImplemented());
}
Error ToolLogicBase::Verify(ByteView, ByteView, ByteView, SignetInt&) {
  return ErrNotImplemented();
}

// Registry

namespace {

struct registry {
  // std::less<> lets Get search with a string_view without building a string.
  std::map<std::string, Tool*, std::less<>> map;
  std::vector<Tool*> list;
};

registry& reg() {
  static auto* r = new registry;
  return *r;
}

}  // namespace

void Register(Tool* tool) {
  registry& r = reg();
  r.map[tool->Info->Name] = tool;
  r.list.push_back(tool);
  // Sorting after each insertion keeps the list ordered by name, whatever the order of
  // registration.
  std::sort(r.list.begin(), r.list.end(),
            [](const Tool* a, const Tool* b) { return a->Info->Name < b->Info->Name; });
}

Result<Tool*> Get(std::string_view name) {
  const registry& r = reg();
  if (auto it = r.map.find(name); it != r.map.end()) return it->second;
  return errors::Unexpected(
      errors::WithMessage(ErrNotFound(), fmt::format("Tool {} {}", name, ErrNotFound().Message())));
}

// Refers to the live list, so a later Register can reorder it and invalidate iterators a caller
// still holds.
const std::vector<Tool*>& AsList() { return reg().list; }

}  // namespace crypto::tools
