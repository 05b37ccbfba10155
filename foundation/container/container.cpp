/*
 * Keeps a byte string as a row of slices plus the index offset_, and edits it at both ends.
 * Appends push slices at the back; prepends fill the empty slots below offset_, and
 * renewCompartments opens more when none are left. Most reads go in two stages: Peek,
 * PeekContainer or readNumber works out the result without changing anything, then skip drops what
 * was taken and ends in checkOffset. Length is summed anew on each call, since no running total is
 * kept.
 */
#include "foundation/container/container.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "foundation/formats/varint/varint.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/utils/base64.hpp"

namespace foundation::container {
namespace varint = foundation::formats::varint;
namespace {

// Free slots made in front of the content when a prepend finds none (and
// room for as many more at the end).
constexpr size_t kFreeSlots = 5;
// Room reserved by the first append: free slots and a few pieces.
constexpr size_t kInitialSlots = 12;

// Encodes into a stack buffer, so the bytes must be copied into the slice before the function
// returns. 300 becomes the two bytes AC 02.
Slice numberSlice(uint64_t n) {
  uint8_t buf[varint::kMaxLen64];
  size_t len = varint::PutUvarint(buf, n);
  return Slice::Copy(std::span<const uint8_t>(buf, len));
}

}  // namespace

const Error& ErrNotEnoughData() {
  static const Error e = errors::Sentinel("container: not enough data to return");
  return e;
}

// Leaves offset_ at 0 with no free slots, so the first Prepend has to go through
// renewCompartments.
Container Container::New(std::vector<Slice> slices) {
  Container c;
  c.compartments_ = std::move(slices);
  return c;
}

Container Container::New(std::initializer_list<Slice> slices) {
  return New(std::vector<Slice>(slices));
}

void Container::Append(Slice data) {
  if (compartments_.empty()) {
    // A message being built usually gets pieces put in front later: start
    // with free slots there, so that those prepends cost no rebuild.
    compartments_.reserve(kInitialSlots);
    compartments_.resize(kFreeSlots);
    offset_ = kFreeSlots;
  }
  compartments_.push_back(std::move(data));
}

void Container::Prepend(Slice data) {
  // With no free slot left the decrement below would wrap, so slots are opened first. From offset_
  // 5, five prepends fill indexes 4 down to 0 and the sixth renews.
  if (offset_ == 0) renewCompartments();
  --offset_;
  compartments_[offset_] = std::move(data);
}

void Container::renewCompartments() {
  // Consumed slots in front are empty; drop them and open kFreeSlots.
  if (offset_ > 0) compartments_.erase(compartments_.begin(), compartments_.begin() + offset_);
  // Reserving before the insert means the insert itself never reallocates: three slices ask for
  // room for 13, of which 8 are in use afterwards.
  if (compartments_.capacity() < compartments_.size() + 2 * kFreeSlots) {
    compartments_.reserve(compartments_.size() + 2 * kFreeSlots);
  }
  compartments_.insert(compartments_.begin(), kFreeSlots, Slice());
  offset_ = kFreeSlots;
}

void Container::AppendNumber(uint64_t n) { Append(numberSlice(n)); }
void Container::PrependNumber(uint64_t n) { Prepend(numberSlice(n)); }
void Container::AppendInt(int64_t n) { AppendNumber(static_cast<uint64_t>(n)); }
void Container::PrependInt(int64_t n) { PrependNumber(static_cast<uint64_t>(n)); }

void Container::AppendAsBlock(Slice data) {
  AppendNumber(data.size());
  Append(std::move(data));
}

void Container::PrependAsBlock(Slice data) {
  size_t len = data.size();
  // Pieces go in back to front: the data first, then the length ahead of it. The size was saved
  // earlier because data is moved from here.
  Prepend(std::move(data));
  PrependNumber(len);
}

void Container::AppendContainer(const Container& other) {
  // Copy first: other may be this container.
  std::vector<Slice> add(other.compartments_.begin() + other.offset_, other.compartments_.end());
  // Pushes directly instead of through Append, so an empty container gets no free slots from this.
  for (auto& s : add) compartments_.push_back(std::move(s));
}

void Container::AppendContainerAsBlock(const Container& other) {
  AppendNumber(other.Length());
  AppendContainer(other);
}

// Length() is evaluated before the number goes in, so the prefix does not count its own bytes.
void Container::PrependLength() { PrependNumber(Length()); }

void Container::Replace(Slice data) {
  compartments_.clear();
  compartments_.push_back(std::move(data));
  // An offset_ left over from an earlier read could lie past the single slice and hide it.
  offset_ = 0;
}

size_t Container::Length() const {
  size_t n = 0;
  for (size_t i = offset_; i < compartments_.size(); ++i) n += compartments_[i].size();
  return n;
}

bool Container::HoldsData() const {
  for (size_t i = offset_; i < compartments_.size(); ++i) {
    if (!compartments_[i].empty()) return true;
  }
  return false;
}

// n must not exceed Length(): the buffer starts uninitialized, and bytes beyond the content would
// stay unset. CompileData and Peek both keep to this.
Slice Container::copyOut(size_t n) const {
  uint8_t* dst = nullptr;
  Slice out = Slice::Uninitialized(n, &dst);
  size_t done = 0;
  for (size_t i = offset_; i < compartments_.size() && done < n; ++i) {
    const Slice& c = compartments_[i];
    size_t take = std::min(c.size(), n - done);
    if (take > 0) std::memcpy(dst + done, c.data(), take);
    done += take;
  }
  return out;
}

Slice Container::CompileData() {
  // A lone compartment is returned even when empty, which keeps a null slice null for MarshalJSON.
  if (compartments_.size() == 1) return compartments_[0];
  // Unread content that lies in one compartment is returned as it is.
  const Slice* only = nullptr;
  size_t nonEmpty = 0;
  for (size_t i = offset_; i < compartments_.size(); ++i) {
    if (!compartments_[i].empty()) {
      only = &compartments_[i];
      ++nonEmpty;
    }
  }
  if (nonEmpty == 1) return *only;
  Slice joined = copyOut(Length());
  // The joined slice replaces the pieces, so a second call returns it without copying. The free
  // slots go too, and the next Prepend opens new ones.
  compartments_.clear();
  compartments_.push_back(joined);
  offset_ = 0;
  return joined;
}

Slice Container::Peek(size_t n) const {
  if (n == 0 || compartments_.empty()) return Slice::Copy(std::span<const uint8_t>());
  if (offset_ < compartments_.size() && compartments_[offset_].size() >= n) {
    return compartments_[offset_].Sub(0, n);
  }
  // Never allocate more than what is there: n may come from outside.
  return copyOut(std::min(n, Length()));
}

// Drops n unread bytes from the front. With "ab" and "cde", skip(3) releases the first slice and
// trims the second to "de", leaving offset_ at 1.
void Container::skip(size_t n) {
  for (size_t i = offset_; i < compartments_.size() && n > 0; ++i) {
    Slice& c = compartments_[i];
    if (c.size() <= n) {
      n -= c.size();
      c = Slice();
      offset_ = i + 1;
    } else {
      c = c.Sub(n, c.size() - n);
      n = 0;
    }
  }
  checkOffset();
}

// Once everything is consumed all slots are empty, so the position may move back to the middle:
// seven used-up slots give offset_ 3, and three prepends then need no rebuild.
void Container::checkOffset() {
  if (offset_ >= compartments_.size()) offset_ = compartments_.size() / 2;
}

Result<Slice> Container::Get(size_t n) {
  if (n == 0) return Slice::Copy(std::span<const uint8_t>());
  if (Length() < n) return errors::Unexpected(ErrNotEnoughData());
  Slice out = Peek(n);
  skip(n);
  return out;
}

Slice Container::GetMax(size_t n) {
  Slice out = Peek(n);
  // Peek may return fewer than n bytes, so its actual size is what gets consumed.
  skip(out.size());
  return out;
}

Slice Container::GetAll() { return GetMax(Length()); }

std::optional<Container> Container::PeekContainer(size_t n) const {
  Container out;
  if (n == 0) return out;
  size_t need = n;
  for (size_t i = offset_; i < compartments_.size() && need > 0; ++i) {
    const Slice& c = compartments_[i];
    if (c.empty()) continue;
    if (c.size() <= need) {
      out.compartments_.push_back(c);
      need -= c.size();
    } else {
      out.compartments_.push_back(c.Sub(0, need));
      need = 0;
    }
  }
  // The content ran out before n bytes were found. The partial result is dropped, and this
  // container was not touched.
  if (need > 0) return std::nullopt;
  return out;
}

Result<Container> Container::GetAsContainer(size_t n) {
  auto out = PeekContainer(n);
  if (!out) return errors::Unexpected(ErrNotEnoughData());
  skip(n);
  return std::move(*out);
}

// window must fit buf; each caller passes the maximum length of its own width. Only the bytes the
// decoder used are consumed: for 7F 00 with a window of two, both are copied, but r->n is 1 and 00
// stays unread.
template <class T, class Unpack>
Result<T> Container::readNumber(size_t window, Unpack unpack) {
  // The window is at most ten bytes: copy it to the stack instead of
  // building a slice when it straddles compartments.
  uint8_t buf[varint::kMaxLen64];
  size_t have = 0;
  for (size_t i = offset_; i < compartments_.size() && have < window; ++i) {
    const Slice& c = compartments_[i];
    size_t take = std::min(c.size(), window - have);
    if (take > 0) std::memcpy(buf + have, c.data(), take);
    have += take;
  }
  auto r = unpack(std::span<const uint8_t>(buf, have));
  if (!r) return errors::Unexpected(r.error());
  skip(r->n);
  return static_cast<T>(r->value);
}

Result<uint8_t> Container::GetNextN8() {
  return readNumber<uint8_t>(varint::kMaxLen8, varint::Unpack8);
}

Result<uint16_t> Container::GetNextN16() {
  return readNumber<uint16_t>(varint::kMaxLen16, varint::Unpack16);
}

Result<uint32_t> Container::GetNextN32() {
  return readNumber<uint32_t>(varint::kMaxLen32, varint::Unpack32);
}

Result<uint64_t> Container::GetNextN64() {
  return readNumber<uint64_t>(varint::kMaxLen64, varint::Unpack64);
}

Result<Slice> Container::GetNextBlock() {
  auto len = GetNextN64();
  if (!len) return errors::Unexpected(len.error());
  // Compared before the cast, so a huge length cannot be cut down to a small one where size_t is
  // narrower than 64 bits.
  if (*len > Length()) return errors::Unexpected(ErrNotEnoughData());
  return Get(static_cast<size_t>(*len));
}

Result<Container> Container::GetNextBlockAsContainer() {
  auto len = GetNextN64();
  if (!len) return errors::Unexpected(len.error());
  if (*len > Length()) return errors::Unexpected(ErrNotEnoughData());
  return GetAsContainer(static_cast<size_t>(*len));
}

Container::WriteResult Container::WriteToSlice(std::span<uint8_t> dst) {
  size_t done = 0;
  for (size_t i = offset_; i < compartments_.size(); ++i) {
    Slice& c = compartments_[i];
    size_t room = dst.size() - done;
    // An empty slice passes this test even when no room is left, so the loop stops only at a slice
    // that does not fit whole.
    if (c.size() <= room) {
      if (!c.empty()) std::memcpy(dst.data() + done, c.data(), c.size());
      done += c.size();
      c = Slice();
      offset_ = i + 1;
      continue;
    }
    if (room > 0) std::memcpy(dst.data() + done, c.data(), room);
    done += room;
    c = c.Sub(room, c.size() - room);
    break;
  }
  checkOffset();
  return {done, !HoldsData()};
}

Error Container::WriteAllTo(const WriteFunc& w) const {
  for (size_t i = offset_; i < compartments_.size(); ++i) {
    std::span<const uint8_t> rest = compartments_[i].span();
    while (!rest.empty()) {
      auto n = w(rest);
      if (!n) return n.error();
      // A writer that takes nothing without an error would loop forever.
      if (*n == 0) return errors::New("short write");
      // Capped because a subspan starting past the end is undefined, should a writer report more
      // than it was given.
      rest = rest.subspan(std::min(*n, rest.size()));
    }
  }
  return Error();
}

Result<std::string> Container::MarshalJSON() {
  Slice data = CompileData();
  if (data.IsNull()) return std::string("null");
  std::string out;
  // Base64 gives four characters for each three bytes begun, plus the two quotes: 11 bytes need 16
  // + 2 = 18.
  out.reserve((data.size() + 2) / 3 * 4 + 2);
  out += '"';
  utils::AppendBase64(out, data.view());
  out += '"';
  return out;
}

Error Container::UnmarshalJSON(std::string_view text) {
  auto parsed = foundation::json::Parse(text);
  if (!parsed) return parsed.error();
  const nlohmann::json& v = *parsed;
  if (v.is_null()) {
    Replace(Slice());
    return Error();
  }
  if (!v.is_string()) {
    return errors::Errorf("json: cannot unmarshal {} into a byte string",
                          v.is_number() ? "number" : v.type_name());
  }
  auto bytes = utils::Base64Decode(v.get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  // Reached only after parsing and decoding succeeded, so bad input leaves the old content in
  // place.
  Replace(Slice(std::move(*bytes)));
  return Error();
}

}  // namespace foundation::container
