// The JSON, serialized, wire and file forms of letters.
#include <fmt/format.h>

#include "crypto/letter.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/structs/serial.hpp"

namespace crypto {

namespace container = foundation::container;
namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
namespace structs = foundation::structs;

using container::Container;
using container::Slice;

namespace {

// The wire and file forms count their versions separately; each reader compares the first number
// with its own constant and stops on a mismatch.
constexpr uint64_t kWireFormatVersion = 1;
constexpr uint64_t kFileFormatVersion = 1;

// Single bits that are combined with OR: a letter with a Version and Keys but no ApplyKeys has
// flags 1 | 2 = 3.
constexpr uint64_t kFlagVersion = 1;
constexpr uint64_t kFlagKeys = 2;
constexpr uint64_t kFlagApplyKeys = 4;

Slice copyOf(ByteView b) { return Slice::Copy(b); }
Slice copyOf(const std::string& s) { return Slice::Copy(std::string_view(s)); }

}  // namespace

Result<Bytes> Letter::ToJSON() const {
  auto text = structs::MarshalJSON(*this);
  if (!text) return errors::Unexpected(text.error());
  return Bytes(text->begin(), text->end());
}

Result<Bytes> Letter::ToDSD(dsd::Format format) const {
  // The empty indent gives compact output, so with dsd::JSON the text after the identifier byte
  // equals that of ToJSON.
  return dsd::DumpIndent(structs::Serial::Of(*this), format, "");
}

Result<Letter> LetterFromDSD(ByteView data) {
  Letter l;
  // serial is bound to l, and Load fills l through it, so l must be declared first and stay in
  // place until Load returns.
  auto serial = structs::Serial::Of(l);
  dsd::LoadResult res = dsd::Load(data, serial);
  if (res.err) return errors::Unexpected(res.err);
  return l;
}

Result<Container> Letter::ToWire() const {
  Container c;
  c.AppendNumber(kWireFormatVersion);
  uint64_t flags = 0;
  if (Version != 0) flags |= kFlagVersion;
  if (!Keys.empty()) flags |= kFlagKeys;
  if (ApplyKeys) flags |= kFlagApplyKeys;
  c.AppendNumber(flags);
  // The conditions here and for Keys must match those that set the flags above, since the reader
  // decides from the flags alone which parts follow. A SuiteID is written only together with a
  // nonzero Version.
  if (Version != 0) {
    c.AppendNumber(Version);
    c.AppendAsBlock(copyOf(SuiteID));
  }
  if (!Keys.empty()) {
    c.AppendNumber(Keys.size());
    for (const Seal& s : Keys) {
      c.AppendAsBlock(copyOf(s.ID));
      c.AppendAsBlock(copyOf(s.Value));
    }
  }
  // These three blocks have no flag and are written even when empty, as a single 00 byte. The
  // reader counts on their presence and order.
  c.AppendAsBlock(copyOf(Nonce));
  c.AppendAsBlock(copyOf(Data));
  c.AppendAsBlock(copyOf(Mac));
  return c;
}

// Reading consumes c from the front in the order ToWire wrote it. After an error, c may already
// have lost the numbers and blocks read so far.
Result<Letter> LetterFromWire(Container& c) {
  auto version = c.GetNextN64();
  if (!version) return errors::Unexpected(version.error());
  if (*version != kWireFormatVersion) {
    return errors::Unexpected(ErrIncompatibleWireFormatVersion());
  }
  auto flags = c.GetNextN64();
  if (!flags) return errors::Unexpected(flags.error());

  Letter l;
  if (*flags & kFlagVersion) {
    // Version is a uint8_t, so a larger number is refused as a read error instead of being cut
    // down to eight bits.
    auto v = c.GetNextN8();
    if (!v) return errors::Unexpected(v.error());
    l.Version = *v;
    auto suite = c.GetNextBlock();
    if (!suite) return errors::Unexpected(suite.error());
    l.SuiteID = suite->ToString();
  }
  if (*flags & kFlagKeys) {
    // At most 255 seals; each is read before it is kept, so a count that
    // the remaining bytes cannot hold fails at the first missing block.
    auto count = c.GetNextN8();
    if (!count) return errors::Unexpected(count.error());
    for (unsigned i = 0; i < *count; ++i) {
      auto id = c.GetNextBlock();
      if (!id) return errors::Unexpected(id.error());
      auto value = c.GetNextBlock();
      if (!value) return errors::Unexpected(value.error());
      // The scheme is left empty because the wire form has no place for it.
      l.Keys.push_back(Seal{"", id->ToString(), value->ToVector()});
    }
  }
  l.ApplyKeys = (*flags & kFlagApplyKeys) != 0;

  auto nonce = c.GetNextBlock();
  if (!nonce) return errors::Unexpected(nonce.error());
  l.Nonce = nonce->ToVector();
  auto data = c.GetNextBlock();
  if (!data) return errors::Unexpected(data.error());
  l.Data = data->ToVector();
  auto mac = c.GetNextBlock();
  if (!mac) return errors::Unexpected(mac.error());
  l.Mac = mac->ToVector();
  return l;
}

Result<Container> Letter::ToFileFormat() const {
  // The header is the letter without its data.
  Letter header;
  // The fields are copied one by one to avoid copying Data. A field added to Letter must be added
  // here too, or the file form loses it.
  header.Version = Version;
  header.SuiteID = SuiteID;
  header.Nonce = Nonce;
  header.Keys = Keys;
  header.Mac = Mac;
  header.Signatures = Signatures;
  header.ApplyKeys = ApplyKeys;
  auto head = dsd::DumpIndent(structs::Serial::Of(header), dsd::JSON, "\t");
  if (!head) return errors::Unexpected(head.error());
  // The line feed is added before the block is made, so the header length counts it.
  head->push_back('\n');

  Container c;
  c.AppendNumber(kFileFormatVersion);
  c.AppendAsBlock(Slice(std::move(*head)));
  c.AppendAsBlock(copyOf(Data));
  return c;
}

Result<Letter> LetterFromFileFormat(Container& c) {
  auto version = c.GetNextN64();
  if (!version) return errors::Unexpected(version.error());
  if (*version != kFileFormatVersion) {
    return errors::Unexpected(ErrIncompatibleFileFormatVersion());
  }
  auto head = c.GetNextBlock();
  if (!head) return errors::Unexpected(head.error());
  // The header goes through the general loader, which picks the format from the identifier at its
  // start.
  auto l = LetterFromDSD(head->span());
  if (!l) return l;
  auto data = c.GetNextBlock();
  if (!data) return errors::Unexpected(data.error());
  // The data block replaces whatever Data the header may have set.
  l->Data = data->ToVector();
  return l;
}

}  // namespace crypto
