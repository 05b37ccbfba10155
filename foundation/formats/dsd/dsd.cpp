/*
 * Packs values into a format identifier plus payload and unpacks them again. Load reads the
 * identifier and hands the rest to LoadAsFormat, or to DecompressAndLoad when it isn't a
 * serialization format; that one unpacks a GZIP layer and reads the inner identifier. Writing goes
 * through dumpWithoutIdentifier, and DumpIndent puts the identifier in front. What a value
 * supports is found at run time by casting it to Codable, GenCodeCompatible or Bytes, so a missing
 * coding shows up as an error result, not at compile time.
 */
#include "foundation/formats/dsd/dsd.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "foundation/formats/dsd/gzip.hpp"
#include "foundation/formats/dsd/internal.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/utils/base64.hpp"
#include "foundation/utils/preview.hpp"

namespace foundation::formats::dsd {
namespace {

// 256 << 20 is 268435456 bytes, or 256 MiB. It is atomic because the limit may be changed while
// other threads are loading.
std::atomic<size_t> maxDecompressed{size_t{256} << 20};

// nlohmann's messages begin with "[json.exception.parse_error.110] ".
std::string trimExceptionId(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

Error notSupported(std::string_view coding) {
  return errors::Errorf("dsd: {} is not supported by the given data structure", coding);
}

// "dsd: failed to unpack <name>: <cause>, data: <preview>", keeping cause.
Error unpackError(std::string_view name, const Error& cause, std::span<const uint8_t> data) {
  return errors::WithMessage(cause, fmt::format("dsd: failed to unpack {}: {}, data: {}", name,
                                                cause.Message(), utils::SafeFirst16Bytes(data)));
}

Result<std::pair<Format, size_t>> loadFormat(std::span<const uint8_t> data) {
  auto id = varint::Unpack8(data);
  if (!id) return errors::Unexpected(id.error());
  // At least one payload byte has to follow: for the single byte 0x4a, n and the size are both 1,
  // which gives "unexpected EOF" before a decoder sees an empty payload.
  if (id->n >= data.size()) return errors::Unexpected(ErrUnexpectedEOF());
  return std::pair<Format, size_t>{id->value, id->n};
}

Error loadTree(std::span<const uint8_t> data, Format format, Serializable& target) {
  // The caller must pass JSON, CBOR or MsgPack, since whatever isn't one of the first two is
  // handled as MessagePack here. LoadAsFormat ensures this with its switch.
  std::string_view name = format == JSON ? "json" : format == CBOR ? "cbor" : "msgpack";
  // Casting before parsing means a target without a tree form is refused without decoding the
  // data.
  auto* codable = dynamic_cast<Codable*>(&target);
  if (!codable) return notSupported(name);
  Result<Tree> tree = format == JSON ? json::ParseOrdered(std::string_view(
                                           reinterpret_cast<const char*>(data.data()), data.size()))
                      : json::ParseOrderedBinary(data, format == CBOR ? json::BinaryFormat::CBOR
                                                                      : json::BinaryFormat::MsgPack);
  if (!tree) return unpackError(name, tree.error(), data);
  if (Error e = codable->FromTree(*tree)) return unpackError(name, e, data);
  return Error();
}

Result<std::vector<uint8_t>> dumpWithoutIdentifier(const Serializable& value, Format format,
                                                   std::string_view indent) {
  if (!ValidateSerializationFormat(format)) return errors::Unexpected(ErrIncompatibleFormat());
  // AUTO has to be resolved before the branches below, which compare against concrete formats.
  if (format == AUTO) format = DefaultSerializationFormat;

  if (format == RAW) {
    auto* bytes = dynamic_cast<const Bytes*>(&value);
    if (!bytes) return errors::Unexpected(ErrIncompatibleFormat());
    return std::vector<uint8_t>(bytes->data().begin(), bytes->data().end());
  }
  if (format == GenCode) {
    auto* gc = dynamic_cast<const GenCodeCompatible*>(&value);
    if (!gc) return errors::Unexpected(notSupported("gencode"));
    // Marshalling appends to the buffer it is given, so an empty one yields just the value's
    // encoding.
    auto out = gc->GenCodeMarshal({});
    if (!out)
      return errors::Unexpected(errors::Wrap(out.error(), "dsd: failed to pack gencode struct"));
    return out;
  }

  std::string_view name = format == JSON ? "json" : format == CBOR ? "cbor" : "msgpack";
  auto* codable = dynamic_cast<const Codable*>(&value);
  if (!codable) return errors::Unexpected(notSupported(name));
  Tree tree;
  if (Error e = codable->ToTree(tree)) return errors::Unexpected(e);
  // nlohmann's binary writers report failure by throwing; the exception is turned into an Error so
  // that callers have one way to check.
  try {
    if (format == JSON) {
      auto text = indent.empty() ? json::Marshal(tree) : json::MarshalIndent(tree, indent);
      if (!text) return errors::Unexpected(text.error());
      return std::vector<uint8_t>(text->begin(), text->end());
    }
    if (format == CBOR) return Tree::to_cbor(tree);
    return Tree::to_msgpack(tree);
  } catch (const nlohmann::json::exception& e) {
    return errors::Unexpected(errors::Errorf("{}: {}", name, trimExceptionId(e.what())));
  }
}

}  // namespace

// Each sentinel is a function-local static: it is built on first use, which the language makes
// thread-safe, and so it also works when called during another file's static initialisation.
const Error& ErrIncompatibleFormat() {
  static const Error e = errors::Sentinel("dsd: format is incompatible with operation");
  return e;
}
const Error& ErrIsRaw() {
  static const Error e = errors::Sentinel("dsd: given data is in raw format");
  return e;
}
const Error& ErrUnknownFormat() {
  static const Error e = errors::Sentinel("dsd: format is unknown");
  return e;
}
const Error& ErrMissingBody() {
  static const Error e = errors::Sentinel("dsd: missing http body");
  return e;
}
const Error& ErrMissingContentType() {
  static const Error e = errors::Sentinel("dsd: missing http content type");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = errors::Sentinel("unexpected EOF");
  return e;
}

Error TreeRef::ToTree(Tree& out) const {
  out = *t_;
  return Error();
}

Error TreeRef::FromTree(const Tree& in) {
  *t_ = in;
  return Error();
}

Error Bytes::ToTree(Tree& out) const {
  out = Tree::binary(std::vector<uint8_t>(data_.begin(), data_.end()));
  return Error();
}

Error Bytes::FromTree(const Tree& in) {
  // A Bytes made from a span is a read-only view and can't be loaded into.
  if (!target_) return errors::New("dsd: bytes value has no target to fill");
  if (in.is_binary()) {
    const auto& b = in.get_binary();
    target_->assign(b.begin(), b.end());
  } else if (in.is_string()) {
    // JSON has no binary type, so bytes come as Base64 text: "AP8=" becomes 00 ff. If decoding
    // fails, the target keeps its old content.
    auto decoded = utils::Base64Decode(in.get_ref<const std::string&>());
    if (!decoded) return decoded.error();
    target_->assign(decoded->begin(), decoded->end());
  } else if (in.is_null()) {
    target_->clear();
  } else {
    return errors::Errorf("cannot unmarshal {} into a byte string", in.type_name());
  }
  // assign may have moved the vector's storage, so the view is taken again; the old one could
  // point to freed memory.
  data_ = *target_;
  return Error();
}

bool ValidateSerializationFormat(Format format) {
  switch (format) {
    case AUTO:
    case RAW:
    case CBOR:
    case GenCode:
    case JSON:
    case MsgPack:
      return true;
    // GZIP and LIST end up here, and this is what makes Load send a GZIP envelope to
    // DecompressAndLoad.
    default:
      return false;
  }
}

bool ValidateCompressionFormat(Format format) { return format == AUTO || format == GZIP; }

size_t MaxDecompressedSize() { return maxDecompressed.load(); }
void SetMaxDecompressedSize(size_t n) { maxDecompressed.store(n); }

LoadResult Load(std::span<const uint8_t> data, Serializable& target) {
  auto id = loadFormat(data);
  if (!id) return {AUTO, id.error()};
  auto [format, n] = *id;
  // AUTO passes this check as well, but LoadAsFormat then refuses it with ErrIncompatibleFormat.
  if (ValidateSerializationFormat(format)) {
    return {format, LoadAsFormat(data.subspan(n), format, target)};
  }
  // LIST and unknown identifiers also take this path and are refused there, because they aren't
  // GZIP; the result then reports AUTO as its format.
  return DecompressAndLoad(data.subspan(n), format, target);
}

LoadResult DecompressAndLoad(std::span<const uint8_t> data, Format compression,
                             Serializable& target) {
  if (compression != GZIP) return {AUTO, ErrIncompatibleFormat()};
  // The cap applies while decompressing a stream whose final size can't be told from its
  // compressed length.
  auto plain = GunzipCapped(data, MaxDecompressedSize());
  if (!plain) return {AUTO, plain.error()};
  auto id = loadFormat(*plain);
  if (!id) return {AUTO, id.error()};
  auto [format, n] = *id;
  // The inner payload goes to LoadAsFormat and not back to Load, so compression can't be nested: a
  // second GZIP layer is refused, with GZIP as the reported format.
  return {format, LoadAsFormat(std::span<const uint8_t>(*plain).subspan(n), format, target)};
}

Error LoadAsFormat(std::span<const uint8_t> data, Format format, Serializable& target) {
  switch (format) {
    case RAW:
      return ErrIsRaw();
    case CBOR:
    case JSON:
    case MsgPack:
      return loadTree(data, format, target);
    case GenCode: {
      auto* gc = dynamic_cast<GenCodeCompatible*>(&target);
      if (!gc) return notSupported("gencode");
      auto r = gc->GenCodeUnmarshal(data);
      if (!r) return unpackError("gencode", r.error(), data);
      return Error();
    }
    default:
      return ErrIncompatibleFormat();
  }
}

Result<std::vector<uint8_t>> DumpIndent(const Serializable& value, Format format,
                                        std::string_view indent) {
  auto payload = dumpWithoutIdentifier(value, format, indent);
  if (!payload) return payload;
  // AUTO is written as the format actually used, so that readers (which
  // refuse 0) can load what was written.
  Format id = format == AUTO ? DefaultSerializationFormat : format;
  uint8_t head[varint::kMaxLen8];
  // From 0x80 up the identifier already has the varint continuation bit set, so it serves as the
  // first byte and 0x01 carries the remaining bit: 133 becomes 85 01. The formats accepted above
  // are all below 0x80 and take one byte.
  size_t headLen = id < 0x80 ? (head[0] = id, 1) : (head[0] = id, head[1] = 0x01, 2);
  std::vector<uint8_t> out;
  out.reserve(headLen + payload->size());
  out.insert(out.end(), head, head + headLen);
  out.insert(out.end(), payload->begin(), payload->end());
  return out;
}

Result<std::vector<uint8_t>> Dump(const Serializable& value, Format format) {
  return DumpIndent(value, format, "");
}

Result<std::vector<uint8_t>> Dump(std::span<const uint8_t> raw, Format format) {
  // The temporary Bytes is just a view of raw and lives until the call ends; the returned vector
  // holds its own copy.
  return Dump(Bytes(raw), format);
}

namespace detail {
// Used by the HTTP helpers.
Result<std::vector<uint8_t>> DumpWithoutIdentifier(const Serializable& value, Format format) {
  // The result doesn't tell which format AUTO was resolved to, so a caller that needs to label the
  // payload has to work that out itself.
  return dumpWithoutIdentifier(value, format, "");
}
}  // namespace detail

}  // namespace foundation::formats::dsd
