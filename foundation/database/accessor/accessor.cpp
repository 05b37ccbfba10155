/*
 * Reads and writes single fields by key, either in JSON text or in a typed object reached through
 * its type table. The JSON getters take the raw text of one value from find and decode only that
 * piece. The JSON Set parses the document into a tree to check kinds and see how much of the path
 * exists, then edits the original string at the matching place. The struct getters resolve a key
 * to an address and a field type and load from there, without converting between kinds. Both
 * accessors keep plain pointers to the caller's data, so a Set shows up in that data directly.
 */
#include "foundation/database/accessor/accessor.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/database/accessor/jsonscan.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/structs/node.hpp"
#include "foundation/structs/scalar.hpp"

namespace foundation::database::accessor {

using structs::Kind;
using structs::Node;

namespace {

// Splits a dotted path; a backslash makes the next character literal.
std::vector<std::string> splitPath(std::string_view key) {
  // Starts with one empty part, so the result is never empty: "" gives one empty part and "a..b"
  // gives three. A backslash at the very end has nothing to escape and is kept as itself.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '\\' && i + 1 < key.size()) {
      parts.back().push_back(key[++i]);
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// An array index: decimal digits only.
std::optional<size_t> index(const std::string& s) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size_t. Longer texts are
  // not treated as indexes at all.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Follows the whole path through the parsed tree, or returns nullptr as soon as a part is missing
// or a scalar or null stands in the way. The result points into root and is valid only while root
// is unchanged.
const Node* lookup(const Node& root, std::string_view key) {
  const Node* n = &root;
  for (const auto& part : splitPath(key)) {
    if (n->is_object()) {
      auto it = n->find(part);
      if (it == n->end()) return nullptr;
      n = &*it;
    } else if (n->is_array()) {
      auto i = index(part);
      if (!i || *i >= n->size()) return nullptr;
      n = &(*n)[*i];
    } else {
      return nullptr;
    }
  }
  return n;
}

// Names a value for the error text of Set. Booleans are named by their value, so a refused write
// to false reports "False".
std::string_view typeName(const Node& n) {
  switch (n.type()) {
    case Node::value_t::null:
      return "Null";
    case Node::value_t::boolean:
      return n.get<bool>() ? "True" : "False";
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return "Number";
    case Node::value_t::string:
      return "String";
    default:
      return "JSON";
  }
}

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view s) {
  // The grammar is checked by hand because from_chars is looser: it takes "inf", "nan" and leading
  // zeros. For "01" the zero is consumed alone, i stops at 1, and the final size comparison
  // rejects the text.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Whether a value of v's kind may replace n (only some kinds are checked).
bool fits(const Node& n, const Value& v) {
  Kind k = v.kind();
  if (v.IsRef()) return true;
  if (k == Kind::kSlice && v.elem_kind() == Kind::kString) return n.is_array();
  if (k == Kind::kBool) return n.is_boolean();
  if (k == Kind::kString) return n.is_string();
  if (structs::IsIntegerKind(k) || structs::IsFloatKind(k)) return n.is_number();
  return true;
}

}  // namespace

JSONBytesAccessor::JSONBytesAccessor(std::string* json) : json_(json) {}

// The view points into *json_ and still has quotes and escapes in it. Any change to the string
// invalidates it.
std::optional<std::string_view> JSONBytesAccessor::find(std::string_view key) const {
  return jsonscan::Find(*json_, key);
}

bool JSONBytesAccessor::Exists(std::string_view key) const { return find(key).has_value(); }

std::optional<Value> JSONBytesAccessor::Get(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::nullopt;
  // Only the text of the found value is parsed, not the whole document. A member holding null
  // therefore gives a nil Value, while nullopt means missing or unparsable.
  auto n = json::ParseOrdered(*v);
  if (!n) return std::nullopt;
  return structs::NodeToValue(*n, true);
}

std::optional<bool> JSONBytesAccessor::GetBool(std::string_view key) const {
  auto v = find(key);
  // Compares the raw text, so the string "true" with its quotes does not count as a bool. A
  // missing key equals neither literal and falls through.
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

std::optional<double> JSONBytesAccessor::GetFloat(std::string_view key) const {
  auto v = find(key);
  if (!v || !isNumber(*v)) return std::nullopt;
  double f = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), f);
  // A number outside the range of double, such as -1e400, gives nullopt rather than infinity.
  if (r.ec != std::errc()) return std::nullopt;
  return f;
}

std::optional<int64_t> JSONBytesAccessor::GetInt(std::string_view key) const {
  auto v = find(key);
  if (!v || !isNumber(*v)) return std::nullopt;
  // Integer text is parsed as an integer so that large values keep every digit, which a double
  // would lose beyond 2^53. The only failure left after isNumber is overflow, which clamps by
  // sign: 18446744073709551615 gives the int64 maximum.
  if (v->find_first_of(".eE") == std::string_view::npos) {
    int64_t n = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), n);
    if (r.ec == std::errc()) return n;
    return v->front() == '-' ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max();
  }
  double f = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), f);
  if (r.ec != std::errc()) return std::nullopt;
  f = std::trunc(f);
  // The limits must be tested before the cast, which is undefined for values out of range. The
  // upper literal rounds to 2^63 as a double, so >= is needed to catch that value too.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<std::string> JSONBytesAccessor::GetString(std::string_view key) const {
  auto v = find(key);
  if (!v || v->front() != '"') return std::nullopt;
  return jsonscan::Unquote(*v);
}

std::optional<std::vector<std::string>> JSONBytesAccessor::GetStringArray(
    std::string_view key) const {
  auto v = find(key);
  if (!v || v->front() != '[') return std::nullopt;
  std::vector<std::string> out;
  // Elements are looked up by index until one is missing. A single element that is not a string
  // refuses the whole list, while an empty array gives an empty vector and not nullopt.
  for (size_t i = 0;; ++i) {
    auto e = jsonscan::Find(*v, std::to_string(i));
    if (!e) break;
    if (e->front() != '"') return std::nullopt;
    auto s = jsonscan::Unquote(*e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// Works in stages: check the kind, walk to the deepest existing value, build the missing levels,
// then splice. The string is changed only in the last stage, so every error return leaves the
// document as it was.
Error JSONBytesAccessor::Set(std::string_view key, const Value& value) {
  // A document that is not JSON is never replaced; an empty one starts out
  // as nothing.
  Node root;
  if (!json_->empty()) {
    auto parsed = json::ParseOrdered(*json_);
    if (!parsed) return parsed.error();
    root = std::move(*parsed);
  }
  // The kind is checked only if the full path already exists; a path with missing parts has
  // nothing to compare with.
  if (const Node* existing = lookup(root, key); existing && !fits(*existing, value)) {
    return errors::Errorf("tried to set field {} ({}) to a {} value", key, typeName(*existing),
                          value.TypeName());
  }
  auto encoded = structs::ValueToNode(value, false);
  if (!encoded) return encoded.error();

  // The tree only finds the deepest value on the path that exists; the new
  // value is spliced into the original text there, so that nothing else of
  // the document changes (numbers keep their exact text).
  const auto parts = splitPath(key);
  const Node* n = &root;
  size_t depth = 0;
  // On leaving the loop, depth counts the parts that were resolved and n is the value they lead
  // to. A null ends the walk because it can be replaced by a container; any other scalar is an
  // error.
  for (; depth < parts.size(); ++depth) {
    const std::string& part = parts[depth];
    if (n->is_null()) break;
    if (n->is_object()) {
      auto it = n->find(part);
      if (it == n->end()) break;
      n = &*it;
    } else if (n->is_array()) {
      auto i = index(part);
      if (!i) return errors::Errorf("cannot set {}: {} is not an array index", key, part);
      if (*i >= n->size()) break;
      n = &(*n)[*i];
    } else {
      return errors::Errorf("cannot set {}: {} is not an object", key, part);
    }
  }
  // What goes below the deepest existing value: the rest of the path built
  // from missing members (arrays for indexes, objects otherwise).
  const size_t from = depth == parts.size() || n->is_null() ? depth : depth + 1;
  Node built = std::move(*encoded);
  // Wraps from the last part outward. An index becomes an array with nulls before the value, and
  // the limit keeps a short key from creating a huge array.
  for (size_t i = parts.size(); i > from; --i) {
    const std::string& part = parts[i - 1];
    Node outer;
    if (auto idx = index(part)) {
      if (*idx > 1024) return errors::Errorf("cannot set {}: index {} out of range", key, part);
      outer = Node::array();
      for (size_t j = 0; j < *idx; ++j) outer.push_back(nullptr);
      outer.push_back(std::move(built));
    } else {
      outer = Node::object();
      outer[part] = std::move(built);
    }
    built = std::move(outer);
  }
  std::string splice;
  if (depth < parts.size() && n->is_array()) {
    // The walk already returned an error for a part that is no index, and stopped here only
    // because i is at or past the end.
    size_t i = *index(parts[depth]);
    if (i > n->size() + 1024) {
      return errors::Errorf("cannot set {}: index {} out of range", key, parts[depth]);
    }
    // Fills the gap up to i. With [1] and index 3 this gives ",null,null" and then a comma; in an
    // empty array the first null takes no comma, and index 0 needs no separator at all.
    for (size_t j = n->size(); j < i; ++j) splice += j == 0 ? "null" : ",null";
    if (i > 0) splice += ',';
  } else if (depth < parts.size() && n->is_object()) {
    if (!n->empty()) splice += ',';
    // The name goes through Marshal to get its quotes and escapes.
    auto name = json::Marshal(Node(parts[depth]));
    if (!name) return name.error();
    splice += *name + ":";
  }
  auto text = json::Marshal(built);
  if (!text) return text.error();
  splice += *text;

  // The text of the deepest existing value.
  std::string_view doc = *json_;
  std::optional<std::string_view> at;
  // The root has no path to search for, so its text is the document without the surrounding
  // whitespace. An empty document leaves at unset.
  if (depth == 0) {
    size_t b = doc.find_first_not_of(" \t\r\n");
    size_t e = doc.find_last_not_of(" \t\r\n");
    if (b != std::string_view::npos) at = doc.substr(b, e - b + 1);
  } else {
    // Rebuilds the resolved part of the key with dots and backslashes escaped again, so that a
    // member named "a.b" is not searched for as two levels.
    std::string path;
    for (size_t i = 0; i < depth; ++i) {
      if (i) path += '.';
      for (char c : parts[i]) {
        if (c == '.' || c == '\\') path += '\\';
        path += c;
      }
    }
    at = jsonscan::Find(doc, path);
  }
  if (!at) {
    if (depth > 0) return errors::Errorf("cannot set {}: member not found in the text", key);
    *json_ = std::move(splice);
    return Error();
  }
  // The offset is taken before the edit, since changing the string invalidates both views.
  size_t b = static_cast<size_t>(at->data() - doc.data());
  size_t len = at->size();
  // The last character of the value's text is its closing bracket, so b + len - 1 inserts just
  // before it and keeps inner spaces: "{ }" becomes "{ "x":"v"}".
  if (depth < parts.size() && !n->is_null()) {
    // A member or element added before the closing bracket.
    json_->insert(b + len - 1, splice);
  } else {
    json_->replace(b, len, splice);
  }
  return Error();
}

std::optional<structs::FieldRef> StructAccessor::find(std::string_view key) const {
  auto f = type_->Find(obj_, key);
  // Unexported fields are reported as missing here, which hides them from Exists and every getter
  // at once.
  if (!f || !f->field->exported) return std::nullopt;
  return f;
}

bool StructAccessor::Exists(std::string_view key) const { return find(key).has_value(); }

std::optional<Value> StructAccessor::Get(std::string_view key) const {
  auto f = find(key);
  if (!f) return std::nullopt;
  return structs::LoadValue(f->addr, f->field->GetType());
}

std::optional<bool> StructAccessor::GetBool(std::string_view key) const {
  auto f = find(key);
  if (!f || f->field->GetType().kind != Kind::kBool) return std::nullopt;
  return structs::LoadBool(f->addr);
}

std::optional<double> StructAccessor::GetFloat(std::string_view key) const {
  auto f = find(key);
  if (!f) return std::nullopt;
  Kind k = f->field->GetType().kind;
  // Integer fields are not converted, unlike in the JSON accessor, where any number can be read as
  // a float.
  if (!structs::IsFloatKind(k)) return std::nullopt;
  return structs::LoadFloat(f->addr, k);
}

std::optional<int64_t> StructAccessor::GetInt(std::string_view key) const {
  auto f = find(key);
  if (!f) return std::nullopt;
  const structs::Type& t = f->field->GetType();
  Kind k = t.kind;
  // Pointer-sized fields are refused although their kind is an unsigned integer.
  if (t.text || k == Kind::kUintptr) return std::nullopt;
  if (structs::IsSignedKind(k)) return structs::LoadSigned(f->addr, k);
  if (structs::IsUnsignedKind(k)) return static_cast<int64_t>(structs::LoadUnsigned(f->addr, k));
  return std::nullopt;
}

std::optional<std::string> StructAccessor::GetString(std::string_view key) const {
  auto f = find(key);
  if (!f) return std::nullopt;
  const structs::Type& t = f->field->GetType();
  if (t.kind != Kind::kString || t.text) return std::nullopt;
  return *static_cast<const std::string*>(f->addr);
}

std::optional<std::vector<std::string>> StructAccessor::GetStringArray(std::string_view key) const {
  auto f = find(key);
  if (!f) return std::nullopt;
  const structs::Type& t = f->field->GetType();
  if (t.kind != Kind::kSlice || t.elem().kind != Kind::kString || t.elem().text)
    return std::nullopt;
  // The element type is known only at run time, so length and element addresses come from the
  // type's slice table. The cast to std::string relies on the kind check above.
  size_t n = t.slice->len(f->addr);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(*static_cast<const std::string*>(t.slice->at(f->addr, i)));
  return out;
}

Error StructAccessor::Set(std::string_view key, const Value& value) {
  // Uses the type's lookup and not find, so that a missing field and an unexported one get
  // different errors.
  auto f = type_->Find(obj_, key);
  if (!f) return errors::New("struct field does not exist");
  if (!f->field->exported) return errors::Errorf("field {} or struct is immutable", key);
  return structs::StoreValue(f->addr, f->field->GetType(), key, value);
}

std::unique_ptr<Accessor> NewJSONBytesAccessor(std::string* json) {
  return std::make_unique<JSONBytesAccessor>(json);
}

// obj must point to an object of exactly the given type, since nothing can check a void pointer.
// The accessor keeps the address of type, which must outlive it as well.
std::unique_ptr<Accessor> NewStructAccessor(void* obj, const structs::Type& type) {
  return std::make_unique<StructAccessor>(obj, type);
}

}  // namespace foundation::database::accessor
