// Fuzz target: the linear tree builder behind ParseOrdered and
// ParseOrderedBinary, against nlohmann's own builder.
//
// The input is read as JSON, as CBOR and as MessagePack. Whenever both
// parse it, the trees must be the same, repeated member names included
// (the last value in the first place); our binary parse must refuse deep
// nesting instead of recursing without bound. Whenever the member-by-member
// reading goes through, the whole reading must give an object that is its
// members folded the same way. A difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json/nlohmann.hpp"

namespace json = foundation::json;
using nlohmann::ordered_json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string text(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The members handed on, folded as the tree folds repeated names; nullopt
// when the reading stopped.
template <class Parse>
std::optional<ordered_json> members(Parse parse) {
  ordered_json folded = ordered_json::object();
  const bool read = parse([&](std::string&& name, ordered_json&& value) {
    folded[name] = std::move(value);
    return true;
  });
  if (!read) return std::nullopt;
  return folded;
}

template <class Whole>
void checkMembers(const std::optional<ordered_json>& folded, const Whole& whole) {
  if (!folded) return;
  check(whole.has_value() && whole->is_object());
  check(text(*folded) == text(*whole));
}

void fuzzJSON(std::string_view doc) {
  checkMembers(members([&](const json::MemberFn& f) { return json::ParseObjectMembers(doc, f); }),
               json::ParseOrdered(doc));
  auto ours = json::ParseOrdered(doc);
  if (!ours) return;
  // Ours mends bad encoding where nlohmann refuses it; compare where both
  // read the document.
  ordered_json theirs = ordered_json::parse(doc, nullptr, false);
  if (theirs.is_discarded()) return;
  check(text(*ours) == text(theirs));
}

void fuzzBinary(std::span<const uint8_t> data, json::BinaryFormat format) {
  auto ours = json::ParseOrderedBinary(data, format);
  checkMembers(members([&](const json::MemberFn& f) {
                 return json::ParseObjectMembersBinary(data, format, f);
               }),
               ours);
  // Only a document we read is given to nlohmann: its reader recurses per
  // level, ours refuses nesting beyond kMaxBinaryDepth.
  if (!ours) return;
  ordered_json theirs =
      format == json::BinaryFormat::CBOR
          ? ordered_json::from_cbor(data.begin(), data.end(), true, false,
                                    ordered_json::cbor_tag_handler_t::ignore)
          : ordered_json::from_msgpack(data.begin(), data.end(), true, false);
  check(!theirs.is_discarded());
  check(text(*ours) == text(theirs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  fuzzJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzBinary(bytes, json::BinaryFormat::CBOR);
  fuzzBinary(bytes, json::BinaryFormat::MsgPack);
  return 0;
}
