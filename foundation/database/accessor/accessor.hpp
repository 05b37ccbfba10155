// Accessors: read and write single fields of a record by name.
//
// Two kinds: JSONBytesAccessor works on a JSON document held as bytes (the
// body of a raw record) with dotted paths ("a.b", "list.0"); StructAccessor
// works on a typed object through its field table (structs/structs.hpp) with
// plain field names, case-sensitive, promoted fields of embedded structs
// included.
//
// Getters return nullopt when the field is missing or of another type; they
// never fail otherwise. The caller holds the record's lock while it reads or
// writes through an accessor of that record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::database::accessor {

using structs::Value;

class Accessor {
 public:
  virtual ~Accessor() = default;

  virtual bool Exists(std::string_view key) const = 0;
  virtual std::optional<Value> Get(std::string_view key) const = 0;
  virtual std::optional<bool> GetBool(std::string_view key) const = 0;
  virtual std::optional<double> GetFloat(std::string_view key) const = 0;
  virtual std::optional<int64_t> GetInt(std::string_view key) const = 0;
  virtual std::optional<std::string> GetString(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::string>> GetStringArray(std::string_view key) const = 0;
  virtual Error Set(std::string_view key, const Value& value) = 0;
  // "JSONBytesAccessor" or "StructAccessor".
  virtual std::string_view Type() const = 0;
};

// JSONBytesAccessor reads the document behind `json` and, on Set, replaces
// it with the changed document.
//
// Values are typed "Null", "False", "True", "Number", "String" or "JSON"
// (object or array). Get gives nil, bool, float64 (every number), string or
// a tree of lists and maps; GetInt cuts a fraction toward zero; a null
// member exists. Set checks that a list of texts goes to an array, a bool to
// a bool, a text to a string and a number to a number, when the path already
// holds a value ("tried to set field a.b (Number) to a string value");
// missing members are created along the path.
class JSONBytesAccessor final : public Accessor {
 public:
  // REQUIRES: json outlives the accessor.
  explicit JSONBytesAccessor(std::string* json);

  bool Exists(std::string_view key) const override;
  std::optional<Value> Get(std::string_view key) const override;
  std::optional<bool> GetBool(std::string_view key) const override;
  std::optional<double> GetFloat(std::string_view key) const override;
  std::optional<int64_t> GetInt(std::string_view key) const override;
  std::optional<std::string> GetString(std::string_view key) const override;
  std::optional<std::vector<std::string>> GetStringArray(std::string_view key) const override;
  Error Set(std::string_view key, const Value& value) override;
  std::string_view Type() const override { return "JSONBytesAccessor"; }

 private:
  std::optional<std::string_view> find(std::string_view key) const;

  std::string* json_;
};

// StructAccessor reaches the fields of a typed object.
//
// Only exported fields can be seen: an unexported field does not exist for
// Exists and the getters, so query texts cannot probe it, and Set refuses
// it. Set writes exported fields by the rules of structs::StoreValue:
//   "struct field does not exist"
//   "field secret or struct is immutable"
//   "setting field Small (int8) to 300 would overflow"
//   "tried to set field Count (int64) to a float64 value"
class StructAccessor final : public Accessor {
 public:
  // REQUIRES: the object outlives the accessor.
  StructAccessor(void* obj, const structs::Type& type) : obj_(obj), type_(&type) {}
  template <class T>
  explicit StructAccessor(T& obj) : StructAccessor(&obj, structs::TypeOf<T>()) {}

  bool Exists(std::string_view key) const override;
  std::optional<Value> Get(std::string_view key) const override;
  std::optional<bool> GetBool(std::string_view key) const override;
  std::optional<double> GetFloat(std::string_view key) const override;
  std::optional<int64_t> GetInt(std::string_view key) const override;
  std::optional<std::string> GetString(std::string_view key) const override;
  std::optional<std::vector<std::string>> GetStringArray(std::string_view key) const override;
  Error Set(std::string_view key, const Value& value) override;
  std::string_view Type() const override { return "StructAccessor"; }

 private:
  std::optional<structs::FieldRef> find(std::string_view key) const;

  void* obj_;
  const structs::Type* type_;
};

std::unique_ptr<Accessor> NewJSONBytesAccessor(std::string* json);
std::unique_ptr<Accessor> NewStructAccessor(void* obj, const structs::Type& type);

}  // namespace foundation::database::accessor
