// Records: the objects of the record database, their metadata and the
// stored record format.
//
// A full key is the database name, a colon and the key within the database
// ("runtime:system/status"). A record type derives from Typed<T> and
// describes its exported fields with a field table (structs/structs.hpp),
// which gives its JSON body and its struct accessor:
//
//   struct Status final : record::Typed<Status> {
//     std::string State;
//     int64_t Since = 0;
//     static auto Describe() {
//       return structs::Struct<Status>("system.Status",
//           structs::Field("State", &Status::State), structs::Field("Since", &Status::Since));
//     }
//   };
//
//   auto s = std::make_shared<Status>();
//   s->SetKey("runtime:system/status");
//   s->UpdateMeta();
//   auto stored = s->MarshalRecord();   // the bytes a storage keeps
//
// Stored format (what MarshalRecord writes and NewRawWrapper reads):
//
//   01                      record version, the varint 1
//   varint L                length of the meta section (35: the byte 23)
//   L bytes                 meta section: an envelope (formats/dsd) holding
//                           the Meta, written as 47 ('G') + its 34-byte form
//   rest                    body section: an envelope of the body, written as
//                           4A ('J') + compact JSON; empty for a deleted record
//
// The 34-byte form of Meta: Created, Modified, Expires, Deleted as 8-byte
// little-endian signed integers, then one byte each for the secret and the
// crown-jewel flag (written 1 or 0, read as set only for 1).
//
// Concurrency: every record carries its own mutex (Lock/Unlock); whoever
// reads or changes a record's body or metadata holds it. Nothing here locks
// a record by itself.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/database/accessor/accessor.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::database::record {

namespace dsd = formats::dsd;

// ParseKey splits a full key at its first colon: "core:a:b" gives "core" and
// "a:b"; a text without a colon is all database name.
std::pair<std::string, std::string> ParseKey(std::string_view key);

// The clock of Meta, in Unix seconds (SetNowForTesting replaces it).
int64_t Now();

struct StoredView;

// Meta holds a record's times (Unix seconds) and visibility flags.
//
// Deleted > 0 is the time of deletion; Deleted < 0 is a relative expiry of
// -Deleted seconds that every Update turns into Expires = now - Deleted.
// Expires <= 0 never expires.
class Meta final : public dsd::GenCodeCompatible {
 public:
  static constexpr size_t kGenCodeSize = 34;

  int64_t Created = 0;
  int64_t Modified = 0;
  int64_t Expires = 0;
  int64_t Deleted = 0;

  // Expires = seconds, Deleted = 0 (clears a relative expiry and a
  // deletion).
  void SetAbsoluteExpiry(int64_t seconds);
  // Deleted = -seconds; a negative argument changes nothing.
  void SetRelativateExpiry(int64_t seconds);
  int64_t GetAbsoluteExpiry() const { return Expires; }
  // -1 without expiry, else the seconds left, at least 0.
  int64_t GetRelativeExpiry() const;
  void MakeCrownJewel() { cronjewel_ = true; }
  void MakeSecret() { secret_ = true; }
  bool IsCrownJewel() const { return cronjewel_; }
  bool IsSecret() const { return secret_; }
  // Modified = now; Created = now if unset; applies a relative expiry.
  void Update();
  // Zeroes the four times; the flags stay.
  void Reset();
  // Deleted = now.
  void Delete();
  bool IsDeleted() const { return Deleted > 0; }
  // Not deleted, and not expired (still valid in the second of expiry).
  // Inline, as queries ask it of every record they walk.
  bool CheckValidity() const {
    if (Deleted > 0) return false;
    return Expires <= 0 || Expires >= Now();
  }
  // A crown jewel needs a local caller, a secret an internal one.
  bool CheckPermission(bool local, bool internal) const {
    return (!cronjewel_ || local) && (!secret_ || internal);
  }
  std::shared_ptr<Meta> Duplicate() const;

  size_t GenCodeSize() const { return kGenCodeSize; }
  // Writes the 34-byte form into buf when it has the capacity, else into a
  // new array.
  Result<std::vector<uint8_t>> GenCodeMarshal(std::vector<uint8_t> buf) const override;
  // Reads the 34-byte form; ignores what follows.
  // "insufficient data: got 33 out of 34 bytes"
  Result<size_t> GenCodeUnmarshal(std::span<const uint8_t> data) override;

  friend bool operator==(const Meta& a, const Meta& b) {
    return a.Created == b.Created && a.Modified == b.Modified && a.Expires == b.Expires &&
           a.Deleted == b.Deleted && a.secret_ == b.secret_ && a.cronjewel_ == b.cronjewel_;
  }

 private:
  friend bool ParseCommonStored(std::span<const uint8_t> data, StoredView& v);
  // Reads the 34-byte form from p, which holds at least that many bytes.
  void readGenCode(const uint8_t* p) {
    Created = readInt64(p);
    Modified = readInt64(p + 8);
    Expires = readInt64(p + 16);
    Deleted = readInt64(p + 24);
    secret_ = p[32] == 1;
    cronjewel_ = p[33] == 1;
  }
  static int64_t readInt64(const uint8_t* p) {
    uint64_t u = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&u, p, 8);
    } else {
      for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return static_cast<int64_t>(u);
  }

  bool secret_ = false;
  bool cronjewel_ = false;
};

// The same checks for a metadata reference that may be missing (false then).
bool CheckValidity(const Meta* m);
bool CheckPermission(const Meta* m, bool local, bool internal);

// The clock of Meta, in Unix seconds; tests replace it. nullptr restores the
// system clock.
using NowFunc = int64_t (*)();
void SetNowForTesting(NowFunc now);
int64_t Now();

// Record is the interface of every storable object.
class Record {
 public:
  virtual ~Record() = default;

  // A fresh Meta with all fields zero.
  virtual void CreateMeta() = 0;
  virtual std::string DatabaseKey() const = 0;
  virtual std::string DatabaseName() const = 0;
  // Field access for queries and the database API; nullptr when the record
  // offers none. The accessor refers to the record; hold its lock.
  virtual std::unique_ptr<accessor::Accessor> GetAccessor() = 0;
  virtual bool IsWrapped() const = 0;
  // "db:key", or ":" while no key is set.
  virtual std::string Key() const = 0;
  virtual bool KeyIsSet() const = 0;
  virtual void Lock() = 0;
  // The body in an envelope of format; nothing for a deleted record.
  virtual Result<std::vector<uint8_t>> Marshal(dsd::Format format) = 0;
  // The whole record in the stored format.
  virtual Result<std::vector<uint8_t>> MarshalRecord() = 0;
  // The metadata; may be null.
  virtual std::shared_ptr<Meta> GetMeta() const = 0;
  // Sets the key once. A record that already has another key keeps it and
  // the call fails with "database: key is already set: tried to replace
  // \"a:b\" with \"c:d\"".
  virtual Error SetKey(std::string_view key) = 0;
  // Replaces the metadata; the object is shared, not copied.
  virtual void SetMeta(std::shared_ptr<Meta> meta) = 0;
  virtual void Unlock() = 0;
  // Creates the metadata if missing, then Meta::Update.
  virtual void UpdateMeta() = 0;
  // The record's type as printed in error texts: "*system.Status".
  virtual std::string TypeName() const = 0;
};

// Base supplies key, metadata and mutex to every record type.
class Base : public Record {
 public:
  Base() = default;
  // Copies share the metadata object and get a mutex of their own.
  Base(const Base& o) : dbName_(o.dbName_), dbKey_(o.dbKey_), meta_(o.meta_) {}
  Base& operator=(const Base& o) {
    dbName_ = o.dbName_;
    dbKey_ = o.dbKey_;
    meta_ = o.meta_;
    return *this;
  }

  void CreateMeta() override;
  std::string DatabaseKey() const override { return dbKey_; }
  std::string DatabaseName() const override { return dbName_; }
  std::unique_ptr<accessor::Accessor> GetAccessor() override;
  bool IsWrapped() const override { return false; }
  std::string Key() const override;
  bool KeyIsSet() const override { return !dbName_.empty(); }
  void Lock() override { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() override { mu_.unlock(); }
  Result<std::vector<uint8_t>> Marshal(dsd::Format format) override;
  Result<std::vector<uint8_t>> MarshalRecord() override;
  std::shared_ptr<Meta> GetMeta() const override { return meta_; }
  Error SetKey(std::string_view key) override;
  void SetMeta(std::shared_ptr<Meta> meta) override { meta_ = std::move(meta); }
  void UpdateMeta() override;

  // The typed object behind the record and its field table; null for a
  // record without one (Wrapper).
  virtual structs::Ref Self() = 0;

 protected:
  // MarshalRecord with the body from Marshal(bodyFormat).
  Result<std::vector<uint8_t>> marshalRecord(dsd::Format bodyFormat);
  // Name and key as given, without parsing a full key.
  Base(std::string_view dbName, std::string_view dbKey) : dbName_(dbName), dbKey_(dbKey) {}

 private:
  std::string dbName_;
  std::string dbKey_;
  std::shared_ptr<Meta> meta_;
  std::mutex mu_;
};

// Typed<T> is the base of a record type T with a field table.
template <class T>
class Typed : public Base {
 public:
  structs::Ref Self() override {
    return structs::Ref{static_cast<T*>(this), &structs::TypeOf<T>()};
  }
  std::string TypeName() const override { return "*" + structs::TypeOf<T>().name; }
};

// Body holds the serialized body of a Wrapper: bytes of its own, or bytes
// lent by the block the wrapper was made in (WrapperArena), which lives as
// long as the wrapper. Copies and moves of a lent body own their bytes.
class Body {
 public:
  Body() = default;
  Body(std::string s) : own_(std::move(s)) {}  // NOLINT: a body is its bytes
  Body(std::string_view s) : own_(s) {}        // NOLINT
  Body(const char* s) : own_(s) {}             // NOLINT
  Body(const Body& o) : own_(o.view()) {}
  Body(Body&& o) noexcept { *this = std::move(o); }
  Body& operator=(const Body& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  Body& operator=(Body&& o) noexcept {
    if (this == &o) return *this;
    if (o.lent_) {
      own_.assign(o.lent_, o.lentLen_);
    } else {
      own_ = std::move(o.own_);
    }
    lent_ = nullptr;
    lentLen_ = 0;
    return *this;
  }
  Body& operator=(std::string s) {
    own_ = std::move(s);
    lent_ = nullptr;
    lentLen_ = 0;
    return *this;
  }
  Body& operator=(std::string_view s) {
    assign(s.data(), s.size());
    return *this;
  }
  Body& operator=(const char* s) { return *this = std::string_view(s); }
  void assign(const char* p, size_t n) {
    own_.assign(p, n);
    lent_ = nullptr;
    lentLen_ = 0;
  }

  const char* data() const { return lent_ ? lent_ : own_.data(); }
  size_t size() const { return lent_ ? lentLen_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // The bytes as a string to change in place; a lent body is copied first.
  std::string* Mutable() {
    if (lent_) assign(lent_, lentLen_);
    return &own_;
  }

  friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Body& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Body& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Body& b) { return os << b.view(); }

 private:
  friend class WrapperArena;
  std::string own_;
  const char* lent_ = nullptr;
  size_t lentLen_ = 0;
};

class Wrapper;
struct StoredView;
Result<std::shared_ptr<Wrapper>> NewRawWrapper(std::string_view dbName, std::string_view dbKey,
                                               std::span<const uint8_t> data);
std::shared_ptr<Wrapper> NewStoredWrapper(std::string_view dbName, std::string_view dbKey,
                                          const StoredView& v);

// Wrapper is a record whose body stays serialized, as storages return it.
class Wrapper final : public Base {
 public:
  // Defined out of line: a wrapper made with make_shared is then not
  // zero-filled before its members are constructed.
  Wrapper();
  // For the record's makers only: a wrapper with name and key as given.
  class Named {
    Named() = default;
    friend class WrapperArena;
    friend std::shared_ptr<Wrapper> NewStoredWrapper(std::string_view, std::string_view,
                                                     const StoredView&);
  };
  Wrapper(Named, std::string_view dbName, std::string_view dbKey) : Base(dbName, dbKey) {}
  // The body's format (dsd::JSON, dsd::RAW, ...) and bytes without the
  // format identifier.
  dsd::Format Format = dsd::AUTO;
  Body Data;

  bool IsWrapped() const override { return true; }
  // A JSON accessor over Data when Format is JSON and Data is not empty;
  // its Set replaces Data.
  std::unique_ptr<accessor::Accessor> GetAccessor() override;
  // The format byte followed by Data, for AUTO or the wrapper's own format;
  // any other format fails with "could not dump model, wrapped object format
  // mismatch".
  Result<std::vector<uint8_t>> Marshal(dsd::Format format) override;
  // The stored format with the body unchanged.
  Result<std::vector<uint8_t>> MarshalRecord() override;
  structs::Ref Self() override { return structs::Ref{}; }
  std::string TypeName() const override { return "*record.Wrapper"; }
};

// NewWrapper makes a Wrapper from a full key, metadata (may be null), a
// body format and the body bytes.
std::shared_ptr<Wrapper> NewWrapper(std::string_view key, std::shared_ptr<Meta> meta,
                                    dsd::Format format, std::string data);

// StoredView is a stored record parsed in place: its metadata, the body's
// format and the body bytes, which still point into the parsed data.
struct StoredView {
  Meta meta;
  dsd::Format format = dsd::AUTO;
  std::span<const uint8_t> data;
};

// The version a stored record starts with.
inline constexpr uint8_t kRecordVersion = 1;

// ParseStored parses a stored record without copying or allocating; the
// errors are those of NewRawWrapper.
Result<StoredView> ParseStored(std::span<const uint8_t> data);

// ParseCommonStored is ParseStored for the form MarshalRecord writes (the
// version, one-byte lengths, a GenCode meta section, a one-byte body
// format), inline for bulk reads: false for every other form, valid or not,
// which ParseStored then reads.
inline bool ParseCommonStored(std::span<const uint8_t> data, StoredView& v) {
  const size_t n = data.size();
  const uint8_t* p = data.data();
  if (n < 3 || p[0] != kRecordVersion || p[1] >= 0x80 || p[1] <= Meta::kGenCodeSize ||
      n < 2u + p[1] || p[2] != dsd::GenCode) {
    return false;
  }
  const size_t metaEnd = 2u + p[1];
  v.meta.readGenCode(p + 3);
  if (v.meta.IsDeleted()) {
    v.format = dsd::RAW;
    v.data = data.subspan(metaEnd);
    return true;
  }
  if (metaEnd == n || p[metaEnd] >= 0x80) return false;
  v.format = p[metaEnd];
  v.data = data.subspan(metaEnd + 1);
  return true;
}

// NewStoredWrapper makes a Wrapper from a parsed stored record, copying the
// metadata and the body. Database name and key are used as given.
std::shared_ptr<Wrapper> NewStoredWrapper(std::string_view dbName, std::string_view dbKey,
                                          const StoredView& v);

// WrapperArena makes the wrappers of stored records in shared blocks, for
// bulk reads: one allocation serves the wrapper, metadata and body of many
// records and is freed with the last of them, so a record kept alive keeps
// its block (about kBlockSize bytes) alive. Used by one thread at a time; the
// records it made may go to any thread.
class WrapperArena {
 public:
  static constexpr size_t kBlockSize = 16 << 10;
  WrapperArena() = default;
  ~WrapperArena();
  WrapperArena(const WrapperArena&) = delete;
  WrapperArena& operator=(const WrapperArena&) = delete;

  // As NewStoredWrapper.
  std::shared_ptr<Wrapper> NewStored(std::string_view dbName, std::string_view dbKey,
                                     const StoredView& v);

  struct Block;

 private:
  Block* block_ = nullptr;
};

// NewRawWrapper parses a stored record. Database name and key are used as
// given. The body is copied out of data. Errors:
//   the varint errors of an empty or overlong version
//   "incompatible record version: 2"
//   "could not get meta section: <cause>"
//   "could not unmarshal meta section: <cause>"
//   "could not get dsd format: <cause>"
Result<std::shared_ptr<Wrapper>> NewRawWrapper(std::string_view dbName, std::string_view dbKey,
                                               std::span<const uint8_t> data);

// Unwrap loads the body of a Wrapper into a typed record, then gives it the
// wrapper's key and (shared) metadata. Errors: "cannot unwrap *x.Y" when
// wrapped is no Wrapper; "failed to unwrap *x.Y: <cause>" when the body does
// not load; the SetKey error when target has another key.
Error Unwrap(Record& wrapped, Record& target);

}  // namespace foundation::database::record
