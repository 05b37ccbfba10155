// JSON through field tables.
//
// Encoding follows the shared writer's rules (foundation/json/writer.hpp)
// and the usual struct rules: exported fields in declaration order under
// their JSON keys, fields of embedded structs promoted, omitempty fields left
// out when empty, byte fields as Base64, a nil list or map (empty std::vector
// or std::map, nullopt) as null, an empty std::optional list as [], a nil
// pointer as null, map members sorted by key.
//
// Decoding reads one document: members match keys exactly, else without
// regard to case; unknown members are ignored; a name repeated within one
// object counts once, with its last value, where it first stood (so
// {"ID":"a","id":"b","ID":"c"} decodes "c", then "b", into ID); null leaves plain fields
// unchanged and clears lists, maps, pointers and values. A value of the wrong
// type is skipped and reported after the rest was decoded:
//   "json: cannot unmarshal string into Go struct field Hub.ID of type int64"
// Syntax errors change nothing.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::json {
class Writer;
}

namespace foundation::structs {

// Compact JSON of the object at obj, or the writer's error (NaN, infinity).
Result<std::string> MarshalJSON(const void* obj, const Type& t);
// Indented JSON, `indent` per level.
Result<std::string> MarshalJSONIndent(const void* obj, const Type& t, std::string_view indent);
// Writes the object as the next value of w; returns w's error.
Error WriteJSON(json::Writer& w, const void* obj, const Type& t);
Error UnmarshalJSON(std::string_view data, void* obj, const Type& t);

template <class T>
Result<std::string> MarshalJSON(const T& v) {
  return MarshalJSON(&v, TypeOf<T>());
}
template <class T>
Result<std::string> MarshalJSONIndent(const T& v, std::string_view indent) {
  return MarshalJSONIndent(&v, TypeOf<T>(), indent);
}
template <class T>
Error UnmarshalJSON(std::string_view data, T& v) {
  return UnmarshalJSON(data, &v, TypeOf<T>());
}

// Values: nil is null, lists and maps nest, references use their table.
Result<std::string> MarshalValueJSON(const Value& v);
Error WriteValueJSON(json::Writer& w, const Value& v);
// ParseJSONValue decodes one document into the generic forms: nil, bool,
// float64, string, []interface {} and map[string]interface {}.
Result<Value> ParseJSONValue(std::string_view text);

}  // namespace foundation::structs
