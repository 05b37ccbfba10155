// Serialization envelope: a format identifier and a payload.
//
// Layout: the identifier as a varint (one byte for every defined identifier;
// 128 and above would take two), then the payload to the end of the data; no
// length is stored. 'Z' (GZIP) is followed by a GZIP stream whose content is
// again an identifier and a payload. Readers never accept AUTO (0) or LIST.
//
// Values: JSON, CBOR and MessagePack go through a tree (nlohmann's
// ordered_json) that a Codable value builds and reads; JSON is written by the
// shared JSON writer (foundation/json) and byte strings there are Base64
// text. GenCode uses the value's own coding (GenCodeCompatible). RAW takes a
// byte slice (Bytes) as it is.
//
// Error texts start with "dsd: "; decoding errors name the decoder's error
// and a preview of the first 16 payload bytes:
//   "dsd: failed to unpack json: <cause>, data: 7b 22 61 ...  |{"a...|"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/errors/errors.hpp"

namespace foundation::formats::dsd {

using Format = uint8_t;

inline constexpr Format AUTO = 0;       // a writer's default (JSON)
inline constexpr Format RAW = 1;        // raw bytes, not a serialized value
inline constexpr Format CBOR = 'C';     // 67
inline constexpr Format GenCode = 'G';  // 71
inline constexpr Format JSON = 'J';     // 74
inline constexpr Format LIST = 'L';     // 76, list files; not read or written here
inline constexpr Format MsgPack = 'M';  // 77
inline constexpr Format GZIP = 'Z';     // 90

// The format AUTO stands for. Set during initialisation only.
inline Format DefaultSerializationFormat = JSON;

// Sentinels, compared with errors::Is.
const Error& ErrIncompatibleFormat();  // "dsd: format is incompatible with operation"
const Error& ErrIsRaw();               // "dsd: given data is in raw format"
const Error& ErrUnknownFormat();       // "dsd: format is unknown"
const Error& ErrMissingBody();         // "dsd: missing http body"
const Error& ErrMissingContentType();  // "dsd: missing http content type"
const Error& ErrUnexpectedEOF();       // "unexpected EOF"

// The value model of the JSON, CBOR and MessagePack coders.
using Tree = nlohmann::ordered_json;

// Base of every value the envelope handles; a value offers its codings by
// also deriving from Codable and/or GenCodeCompatible.
class Serializable {
 public:
  virtual ~Serializable() = default;
};

// A value with a tree form.
class Codable : public virtual Serializable {
 public:
  // ToTree writes the value into out (binary nodes for byte strings).
  virtual Error ToTree(Tree& out) const = 0;
  // FromTree fills the value from a decoded tree. Byte strings arrive as
  // binary nodes from CBOR and MessagePack and as Base64 text from JSON.
  virtual Error FromTree(const Tree& in) = 0;
};

// A value with its own generated coding.
class GenCodeCompatible : public virtual Serializable {
 public:
  // Appends the value's encoding to buf and returns it.
  virtual Result<std::vector<uint8_t>> GenCodeMarshal(std::vector<uint8_t> buf) const = 0;
  // Decodes the value from data; returns the bytes read.
  virtual Result<size_t> GenCodeUnmarshal(std::span<const uint8_t> data) = 0;
};

// TreeRef lets a plain tree (any JSON-like data) be dumped or loaded.
class TreeRef final : public Codable {
 public:
  explicit TreeRef(Tree& t) : t_(&t) {}
  Error ToTree(Tree& out) const override;
  Error FromTree(const Tree& in) override;

 private:
  Tree* t_;
};

// Bytes is a byte slice as a value: RAW dumps it unchanged, the other
// formats write it as a byte string. Loading needs the vector form.
class Bytes final : public Codable {
 public:
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  explicit Bytes(std::vector<uint8_t>& target) : data_(target), target_(&target) {}
  std::span<const uint8_t> data() const { return data_; }
  Error ToTree(Tree& out) const override;
  Error FromTree(const Tree& in) override;

 private:
  std::span<const uint8_t> data_;
  std::vector<uint8_t>* target_ = nullptr;
};

// The identifier found and the outcome of loading. The format is set (also
// with an error) once the identifier was read: RAW comes with ErrIsRaw.
struct LoadResult {
  Format format = AUTO;
  Error err;
};

// Load reads the identifier and decodes the rest into target; GZIP content
// is decompressed first and its inner identifier returned.
LoadResult Load(std::span<const uint8_t> data, Serializable& target);
// LoadAsFormat decodes a payload without identifier in format.
Error LoadAsFormat(std::span<const uint8_t> data, Format format, Serializable& target);
// DecompressAndLoad decodes data that followed the compression identifier.
LoadResult DecompressAndLoad(std::span<const uint8_t> data, Format compression,
                             Serializable& target);

// Dump returns the identifier of format followed by the value in it.
Result<std::vector<uint8_t>> Dump(const Serializable& value, Format format);
// DumpIndent as Dump; JSON is indented with indent per level when not empty.
Result<std::vector<uint8_t>> DumpIndent(const Serializable& value, Format format,
                                        std::string_view indent);
// Dump of a byte slice.
Result<std::vector<uint8_t>> Dump(std::span<const uint8_t> raw, Format format);

// AUTO, RAW, CBOR, GenCode, JSON and MsgPack.
bool ValidateSerializationFormat(Format format);
// AUTO and GZIP.
bool ValidateCompressionFormat(Format format);

// Upper bound of the decompressed size of a GZIP envelope (default 256 MiB);
// larger content fails instead of filling memory.
size_t MaxDecompressedSize();
void SetMaxDecompressedSize(size_t n);

// HTTP content types of the formats that have one.
const std::map<Format, std::string>& FormatToMimeType();
const std::map<std::string, Format>& MimeTypeToFormat();

// What the HTTP helpers need of a request; adapters exist per HTTP library.
class HTTPRequest {
 public:
  virtual ~HTTPRequest() = default;
  // Sets the header, replacing earlier values.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void SetBody(std::vector<uint8_t> body) = 0;
};

// What the HTTP helpers need of a response.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  // The first value of the header; empty when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // Reads the whole body (it is not closed here).
  virtual Result<std::vector<uint8_t>> ReadBody() = 0;
};

// LoadFromHTTPResponse decodes the body by its content type.
LoadResult LoadFromHTTPResponse(HTTPResponse& resp, Serializable& target);
// RequestHTTPResponseFormat sets "Accept" to the format's media type and
// returns it.
Result<std::string> RequestHTTPResponseFormat(HTTPRequest& req, Format format);
// DumpToHTTPRequest serializes value as the body (no identifier) with
// "Accept" and "Content-Type" set to the bare media type.
Error DumpToHTTPRequest(HTTPRequest& req, const Serializable& value, Format format);

// ParseMediaType returns the lower-case bare media type of a content type
// ("application/json; charset=utf-8" -> "application/json"), checking the
// parameters' syntax.
Result<std::string> ParseMediaType(std::string_view contentType);

}  // namespace foundation::formats::dsd
