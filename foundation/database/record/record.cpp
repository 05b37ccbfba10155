#include "foundation/database/record/record.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/formats/varint/varint.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/structs/serial.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::database::record {

namespace {

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<NowFunc>& nowFunc() {
  static std::atomic<NowFunc> f{&systemNow};
  return f;
}

void putInt64(uint8_t* dst, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &u, 8);
  } else {
    for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void SetNowForTesting(NowFunc now) { nowFunc().store(now ? now : &systemNow); }

int64_t Now() { return nowFunc().load()(); }

std::pair<std::string, std::string> ParseKey(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

// Meta.

void Meta::SetAbsoluteExpiry(int64_t seconds) {
  Expires = seconds;
  Deleted = 0;
}

void Meta::SetRelativateExpiry(int64_t seconds) {
  if (seconds >= 0) Deleted = -seconds;
}

int64_t Meta::GetRelativeExpiry() const {
  if (Expires == 0) return -1;
  int64_t left = Expires - Now();
  return left < 0 ? 0 : left;
}

void Meta::Update() {
  int64_t now = Now();
  Modified = now;
  if (Created == 0) Created = now;
  if (Deleted < 0) Expires = now - Deleted;
}

void Meta::Reset() {
  Created = 0;
  Modified = 0;
  Expires = 0;
  Deleted = 0;
}

void Meta::Delete() { Deleted = Now(); }

std::shared_ptr<Meta> Meta::Duplicate() const { return std::make_shared<Meta>(*this); }

Result<std::vector<uint8_t>> Meta::GenCodeMarshal(std::vector<uint8_t> buf) const {
  if (buf.capacity() < kGenCodeSize) buf = std::vector<uint8_t>();
  buf.resize(kGenCodeSize);
  putInt64(buf.data(), Created);
  putInt64(buf.data() + 8, Modified);
  putInt64(buf.data() + 16, Expires);
  putInt64(buf.data() + 24, Deleted);
  buf[32] = secret_ ? 1 : 0;
  buf[33] = cronjewel_ ? 1 : 0;
  return buf;
}

Result<size_t> Meta::GenCodeUnmarshal(std::span<const uint8_t> data) {
  if (data.size() < kGenCodeSize) {
    return Unexpected(
        errors::Errorf("insufficient data: got {} out of {} bytes", data.size(), kGenCodeSize));
  }
  readGenCode(data.data());
  return kGenCodeSize;
}

bool CheckValidity(const Meta* m) { return m && m->CheckValidity(); }

bool CheckPermission(const Meta* m, bool local, bool internal) {
  return m && m->CheckPermission(local, internal);
}

// Base.

void Base::CreateMeta() { meta_ = std::make_shared<Meta>(); }

std::string Base::Key() const { return dbName_ + ":" + dbKey_; }

Error Base::SetKey(std::string_view key) {
  if (!dbName_.empty()) {
    if (Key() == key) return Error();
    Error err = errors::Errorf("database: key is already set: tried to replace {} with {}",
                               utils::Quote(Key()), utils::Quote(key));
    log::Error(err.Message());
    return err;
  }
  std::tie(dbName_, dbKey_) = ParseKey(key);
  return Error();
}

void Base::UpdateMeta() {
  if (!meta_) meta_ = std::make_shared<Meta>();
  meta_->Update();
}

std::unique_ptr<accessor::Accessor> Base::GetAccessor() {
  structs::Ref self = Self();
  if (!self.obj) return nullptr;
  return accessor::NewStructAccessor(self.obj, *self.type);
}

Result<std::vector<uint8_t>> Base::Marshal(dsd::Format format) {
  if (!meta_) return Unexpected(errors::New("missing meta"));
  if (meta_->IsDeleted()) return std::vector<uint8_t>();
  structs::Ref self = Self();
  if (!self.obj) return Unexpected(dsd::ErrIncompatibleFormat());
  if (format == dsd::JSON) {
    // The common case, written straight through the JSON writer.
    auto text = structs::MarshalJSON(self.obj, *self.type);
    if (!text) return Unexpected(text.error());
    std::vector<uint8_t> out;
    out.reserve(text->size() + 1);
    out.push_back(dsd::JSON);
    out.insert(out.end(), text->begin(), text->end());
    return out;
  }
  return dsd::Dump(structs::Serial(self), format);
}

Result<std::vector<uint8_t>> Base::MarshalRecord() { return marshalRecord(dsd::JSON); }

Result<std::vector<uint8_t>> Base::marshalRecord(dsd::Format bodyFormat) {
  if (!meta_) return Unexpected(errors::New("missing meta"));
  auto meta = dsd::Dump(*meta_, dsd::GenCode);
  if (!meta) return Unexpected(meta.error());
  auto body = Marshal(bodyFormat);
  if (!body) return Unexpected(body.error());

  std::vector<uint8_t> out;
  out.reserve(1 + formats::varint::kMaxLen64 + meta->size() + body->size());
  out.push_back(kRecordVersion);
  uint8_t len[formats::varint::kMaxLen64];
  size_t n = formats::varint::PutUvarint(len, meta->size());
  out.insert(out.end(), len, len + n);
  out.insert(out.end(), meta->begin(), meta->end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// Wrapper.

Wrapper::Wrapper() = default;

std::unique_ptr<accessor::Accessor> Wrapper::GetAccessor() {
  if (Format != dsd::JSON || Data.empty()) return nullptr;
  return accessor::NewJSONBytesAccessor(Data.Mutable());
}

Result<std::vector<uint8_t>> Wrapper::Marshal(dsd::Format format) {
  auto meta = GetMeta();
  if (!meta) return Unexpected(errors::New("missing meta"));
  if (meta->IsDeleted()) return std::vector<uint8_t>();
  if (format != dsd::AUTO && format != Format) {
    return Unexpected(errors::New("could not dump model, wrapped object format mismatch"));
  }
  std::vector<uint8_t> out;
  out.reserve(Data.size() + 2);
  uint8_t id[formats::varint::kMaxLen8];
  size_t n = formats::varint::PutUvarint(id, Format);
  out.insert(out.end(), id, id + n);
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<std::vector<uint8_t>> Wrapper::MarshalRecord() { return marshalRecord(dsd::AUTO); }

std::shared_ptr<Wrapper> NewWrapper(std::string_view key, std::shared_ptr<Meta> meta,
                                    dsd::Format format, std::string data) {
  auto w = std::make_shared<Wrapper>();
  (void)w->SetKey(key);  // a fresh record has no key yet
  w->SetMeta(std::move(meta));
  w->Format = format;
  w->Data = std::move(data);
  return w;
}

Result<StoredView> ParseStored(std::span<const uint8_t> data) {
  {
    StoredView v;
    if (ParseCommonStored(data, v)) return v;
  }
  auto version = formats::varint::Unpack8(data);
  if (!version) return Unexpected(version.error());
  if (version->value != kRecordVersion) {
    return Unexpected(errors::Errorf("incompatible record version: {}", version->value));
  }
  std::span<const uint8_t> rest = data.subspan(version->n);

  auto block = formats::varint::GetNextBlock(rest);
  if (!block) return Unexpected(errors::Wrap(block.error(), "could not get meta section"));
  StoredView v;
  dsd::LoadResult loaded = dsd::Load(block->data, v.meta);
  if (loaded.err) return Unexpected(errors::Wrap(loaded.err, "could not unmarshal meta section"));
  rest = rest.subspan(block->n);

  if (v.meta.IsDeleted()) {
    v.format = dsd::RAW;
  } else {
    auto format = formats::varint::Unpack8(rest);
    if (!format) return Unexpected(errors::Wrap(format.error(), "could not get dsd format"));
    v.format = format->value;
    rest = rest.subspan(format->n);
  }
  v.data = rest;
  return v;
}

std::shared_ptr<Wrapper> NewStoredWrapper(std::string_view dbName, std::string_view dbKey,
                                          const StoredView& v) {
  // The names are taken as given, not parsed from a full key.
  auto w = std::make_shared<Wrapper>(Wrapper::Named(), dbName, dbKey);
  w->SetMeta(std::make_shared<Meta>(v.meta));
  w->Format = v.format;
  w->Data.assign(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  return w;
}

// A block of a WrapperArena. Every allocation made in it holds one
// reference; the arena holds kBias until it moves on, so that the count
// cannot reach zero while the arena still hands out allocations without
// touching the shared counter.
struct WrapperArena::Block {
  static constexpr int64_t kBias = int64_t{1} << 40;
  // Apart from the arena's fields: records freed on other threads write it.
  alignas(64) std::atomic<int64_t> refs{kBias};
  alignas(64) char* cur = nullptr;
  char* end = nullptr;
  int64_t handed = 0;  // allocations made; arena only

  static Block* New();
  static void Free(Block* b);
  static void* Allocate() {
    return ::operator new (sizeof(Block) + kBlockSize, std::align_val_t{alignof(Block)});
  }
  static void Deallocate(void* mem) { ::operator delete (mem, std::align_val_t{alignof(Block)}); }
  char* Take(size_t n, size_t align) {
    auto p = reinterpret_cast<uintptr_t>(cur);
    p = (p + align - 1) & ~(uintptr_t{align} - 1);
    char* out = reinterpret_cast<char*>(p);
    if (out + n > end) return nullptr;
    cur = out + n;
    handed++;
    return out;
  }
  void Drop(int64_t n) {
    if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) Free(this);
  }
  void Release();
  // The arena is done with the block.
  void Retire() {
    const int64_t drop = kBias - handed;
    if (refs.fetch_sub(drop, std::memory_order_acq_rel) == drop) Free(this);
  }
};

namespace {

// A thread's releases on one block are summed and handed to the block's
// counter at once when the thread frees something of another block or
// ends: a query's records are mostly freed in a row on one thread, and an
// atomic per block instead of per record is most of the cost of freeing
// them. A thread so keeps at most one block a little longer. It also keeps
// a few freed blocks for its next arena, as queries free blocks as fast as
// they take them. Plain thread locals, so that they can still be used
// while the thread's other thread locals are destroyed.
thread_local WrapperArena::Block* tlBlock = nullptr;
thread_local int64_t tlReleases = 0;
constexpr int kKeptBlocks = 4;
thread_local void* tlKept[kKeptBlocks] = {};
thread_local int tlKeptCount = 0;
thread_local bool tlEnded = false;

void flushReleases() {
  WrapperArena::Block* b = tlBlock;
  int64_t n = tlReleases;
  tlBlock = nullptr;
  tlReleases = 0;
  if (b) b->Drop(n);
}

struct ThreadBlocks {
  ~ThreadBlocks() {
    flushReleases();
    tlEnded = true;
    while (tlKeptCount > 0) WrapperArena::Block::Deallocate(tlKept[--tlKeptCount]);
  }
};
thread_local ThreadBlocks tlBlocks;

}  // namespace

WrapperArena::Block* WrapperArena::Block::New() {
  void* mem = tlKeptCount > 0 ? tlKept[--tlKeptCount] : Allocate();
  auto* b = new (mem) Block;
  b->cur = reinterpret_cast<char*>(b + 1);
  b->end = b->cur + kBlockSize;
  return b;
}

void WrapperArena::Block::Free(Block* b) {
  b->~Block();
  if (tlEnded || tlKeptCount == kKeptBlocks) {
    Deallocate(b);
    return;
  }
  // Touching it makes the kept blocks go at the thread's end.
  (void)&tlBlocks;
  tlKept[tlKeptCount++] = b;
}

void WrapperArena::Block::Release() {
  if (tlBlock == this) {
    tlReleases++;
    return;
  }
  if (tlEnded) {
    Drop(1);
    return;
  }
  flushReleases();
  (void)&tlBlocks;
  tlBlock = this;
  tlReleases = 1;
}

namespace {

template <class T>
struct BlockAllocator {
  using value_type = T;
  WrapperArena::Block* block;
  explicit BlockAllocator(WrapperArena::Block* b) : block(b) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& o) : block(o.block) {}  // NOLINT
  T* allocate(size_t n) {
    void* p = block->Take(n * sizeof(T), alignof(T));
    // The arena makes room for a whole record before making it.
    if (!p) std::abort();
    return static_cast<T*>(p);
  }
  void deallocate(T*, size_t) { block->Release(); }
  template <class U>
  bool operator==(const BlockAllocator<U>& o) const {
    return block == o.block;
  }
};

// Room for a wrapper's and its metadata's shared allocations, alignment
// included.
constexpr size_t kRecordRoom = 2 * (sizeof(Wrapper) + sizeof(Meta) + 2 * alignof(std::max_align_t));
static_assert(kRecordRoom < WrapperArena::kBlockSize / 8);

}  // namespace

WrapperArena::~WrapperArena() {
  if (block_) block_->Retire();
}

std::shared_ptr<Wrapper> WrapperArena::NewStored(std::string_view dbName, std::string_view dbKey,
                                                 const StoredView& v) {
  // A body too large to share a block gets bytes of its own.
  const bool lend = v.data.size() <= kBlockSize / 4;
  const size_t need = kRecordRoom + (lend ? v.data.size() : 0);
  if (!block_ || static_cast<size_t>(block_->end - block_->cur) < need) {
    if (block_) block_->Retire();
    block_ = Block::New();
  }
  auto w = std::allocate_shared<Wrapper>(BlockAllocator<Wrapper>(block_), Wrapper::Named(), dbName,
                                         dbKey);
  w->SetMeta(std::allocate_shared<Meta>(BlockAllocator<Meta>(block_), v.meta));
  w->Format = v.format;
  if (!lend) {
    w->Data.assign(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  } else if (!v.data.empty()) {
    // Not counted as an allocation: the wrapper's own allocation, which
    // outlives every use of its body, keeps the block.
    char* body = block_->cur;
    block_->cur += v.data.size();
    std::memcpy(body, v.data.data(), v.data.size());
    w->Data.lent_ = body;
    w->Data.lentLen_ = v.data.size();
  }
  return w;
}

Result<std::shared_ptr<Wrapper>> NewRawWrapper(std::string_view dbName, std::string_view dbKey,
                                               std::span<const uint8_t> data) {
  auto v = ParseStored(data);
  if (!v) return Unexpected(v.error());
  return NewStoredWrapper(dbName, dbKey, *v);
}

Error Unwrap(Record& wrapped, Record& target) {
  auto* w = dynamic_cast<Wrapper*>(&wrapped);
  if (!w) return errors::Errorf("cannot unwrap {}", wrapped.TypeName());
  auto* base = dynamic_cast<Base*>(&target);
  structs::Ref self = base ? base->Self() : structs::Ref{};
  Error err;
  if (!self.obj) {
    err = dsd::ErrIncompatibleFormat();
  } else {
    structs::Serial s(self);
    err = dsd::LoadAsFormat(asBytes(w->Data), w->Format, s);
  }
  if (err) return errors::Wrapf(err, "failed to unwrap {}", target.TypeName());
  if (auto keyErr = target.SetKey(w->Key())) return keyErr;
  target.SetMeta(w->GetMeta());
  return Error();
}

}  // namespace foundation::database::record
