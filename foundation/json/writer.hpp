// The one JSON writer.
//
// Output rules, shared by everything that writes JSON:
//  - members appear in the order they are written;
//  - compact, or indented with a given unit per level: one member or element
//    per line, "key": value with one blank after the colon, empty containers
//    as {} and []; never a final newline;
//  - strings: `"` and `\` escaped, \n \r \t as such, other control characters
//    as \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as
//    \u2028 \u2029, each byte that is not valid UTF-8 as \ufffd; everything
//    else is written unchanged (lower-case hex throughout);
//  - numbers: integers in decimal; floats in the shortest form that reads back
//    to the same value (float32 in float32's shortest form), in plain decimal
//    without a fraction when whole ("3", "-0", "100000000000000000000") and in
//    exponent form only when the magnitude is below 1e-6 or 1e21 and above
//    ("1e-7", "1.5e+21"); NaN and infinities are an error;
//  - bytes: standard Base64 with padding, as a string.
//
// Misuse (a value in an object without a key, unbalanced End calls, two
// top-level values, invalid Raw input, NaN) records the first error; later
// calls are ignored and Finish returns that error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::json {

// Nesting deeper than this is refused in Raw and when parsing.
inline constexpr std::size_t kMaxDepth = 10000;

class Writer {
 public:
  // Compact output.
  Writer() = default;
  // Indented output with `indent` per level ("  ", "    ", "\t"); an empty
  // indent means compact.
  explicit Writer(std::string_view indent) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member. REQUIRES: inside an object, before its value.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Int64(int64_t v);
  Writer& Uint64(uint64_t v);
  Writer& Float64(double v);
  Writer& Float32(float v);
  // Bytes as a standard Base64 string with padding.
  Writer& Bytes(std::string_view data);
  Writer& Bytes(std::span<const uint8_t> data);
  // One pre-encoded JSON value. It is checked and laid out like the rest of
  // the document (whitespace dropped or re-indented, strings escaped by the
  // rules above, escapes already present kept as written). Invalid JSON, or
  // more than one value, is an error and writes nothing.
  Writer& Raw(std::string_view json);

  // Records e as the writer's error unless one is already recorded; for
  // encoders built on the writer that meet a value with no JSON form.
  Writer& SetError(Error e);

  // The first error, nil while everything went well.
  const Error& Err() const { return err_; }
  // Whether exactly one complete top-level value has been written.
  bool Complete() const { return top_written_ && stack_.empty(); }
  // The text written so far.
  std::string_view View() const { return out_; }
  // The finished document, or the first error, or an error when the document
  // is incomplete. Leaves the writer empty.
  Result<std::string> Finish();
  // Empties the writer and clears its error, keeping the indent.
  void Reset();

 private:
  struct Frame {
    bool object;
    bool has_items = false;
    bool awaiting_value = false;  // objects: a key was written
  };

  bool beforeValue();
  bool beginContainer(bool object);
  bool endContainer(bool object);
  bool beforeKey();
  void newline(std::size_t depth);
  void fail(Error e);
  bool rawValue(std::string_view in);

  std::string out_;
  std::string indent_;
  std::vector<Frame> stack_;
  bool top_written_ = false;
  Error err_;
};

// Appends s as a JSON string (quotes included) escaped by the rules above.
void AppendString(std::string& out, std::string_view s);

// Appends a float by the rules above; `bits` is 32 or 64, and for 32 the
// value must be exactly representable as a float.
// REQUIRES: v is finite.
void AppendFloat(std::string& out, double v, int bits);

}  // namespace foundation::json
