/*
 * Converts between objects described by a Type and document trees, in both directions, and between
 * trees and dynamic Values. Decoder walks a tree and writes into raw storage chosen by the Type,
 * while Encoder walks the storage or a Value and builds a tree. Each carries on after a failure
 * and remembers the first error, so a caller has to look at Err after the walk. The free functions
 * at the end wrap one walk each. DecodeObjectMembers instead runs one small walk per member and
 * hands over the finished map at the end.
 */
#include "foundation/structs/node.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/structs/scalar.hpp"
#include "foundation/utils/base64.hpp"

namespace foundation::structs {

namespace {

// Keeps what follows the last dot: "pkg.Hub" gives "Hub", and a name without a dot stays whole.
std::string ShortName(const std::string& n) {
  auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

// Decoding state: the first type error, and where we are for its text.
class Decoder {
 public:
  // Only a view of the format is kept, so its characters must outlive the Decoder.
  explicit Decoder(std::string_view format) : format_(format) {}

  // Writes n into the storage at p, which must have the layout t describes. Null resets pointers,
  // slices, maps and dynamic values, but leaves scalars, structs and text types as they were. A
  // mismatch is recorded and the walk goes on, so later siblings are still filled.
  void Decode(const Node& n, void* p, const Type& t) {
    // Tested before the kind, because a type with text hooks is read from a string whatever its
    // storage looks like.
    if (t.text) {
      if (n.is_null()) return;
      if (!n.is_string()) return typeError(n, t);
      save(t.text->unmarshal(p, n.get_ref<const std::string&>()));
      return;
    }
    switch (t.kind) {
      case Kind::kPtr:
        // Any other node is decoded into the pointee that ensure returns, so pointers to pointers
        // unwrap by recursion.
        if (n.is_null()) return t.ptr->reset(p);
        return Decode(n, t.ptr->ensure(p), t.elem());
      // With "json" or no format, numbers become doubles. The other formats keep integers as
      // integers.
      case Kind::kInterface:
        *static_cast<Value*>(p) = NodeToValue(n, format_ == "json" || format_.empty());
        return;
      case Kind::kSlice:
        return decodeSlice(n, p, t);
      case Kind::kMap:
        return decodeMap(n, p, t);
      case Kind::kStruct:
        return decodeStruct(n, p, t);
      default:
        break;
    }
    if (n.is_null()) return;
    Kind k = t.kind;
    if (k == Kind::kBool) {
      if (!n.is_boolean()) return typeError(n, t);
      StoreBool(p, n.get<bool>());
    } else if (IsSignedKind(k)) {
      int64_t v;
      // The library's is_number_integer is also true for unsigned numbers, so the unsigned case
      // has to come first. It refuses values above the int64_t maximum, such as
      // 9223372036854775808, before the cast could change them.
      if (n.is_number_unsigned()) {
        uint64_t u = n.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(n, t);
        v = static_cast<int64_t>(u);
      } else if (n.is_number_integer()) {
        v = n.get<int64_t>();
      } else {
        return typeError(n, t);
      }
      int bits = BitsOf(k);
      if (bits < 64) {
        // For an 8-bit kind lim is 1 << 7 = 128, so -128 to 127 pass and 128 is refused.
        int64_t lim = int64_t{1} << (bits - 1);
        if (v < -lim || v >= lim) return typeError(n, t);
      }
      StoreSigned(p, k, v);
    } else if (IsUnsignedKind(k)) {
      uint64_t v;
      if (n.is_number_unsigned()) {
        v = n.get<uint64_t>();
      } else if (n.is_number_integer()) {
        // A tree may hold a non-negative number in its signed form; that is accepted, and only
        // negative ones are refused.
        int64_t i = n.get<int64_t>();
        if (i < 0) return typeError(n, t);
        v = static_cast<uint64_t>(i);
      } else {
        return typeError(n, t);
      }
      int bits = BitsOf(k);
      // For an 8-bit kind 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and is refused. The width
      // test comes first because a shift by 64 is undefined.
      if (bits < 64 && (v >> bits) != 0) return typeError(n, t);
      StoreUnsigned(p, k, v);
    } else if (IsFloatKind(k)) {
      if (!n.is_number()) return typeError(n, t);
      double f = n.get<double>();
      // Only finite values can be too large: 1e39 is refused for a 32-bit float, while infinities
      // and NaN are passed on. Integer nodes are accepted for float fields as well.
      if (k == Kind::kFloat32 && std::isfinite(f) &&
          std::fabs(f) > static_cast<double>(std::numeric_limits<float>::max()))
        return typeError(n, t);
      StoreFloat(p, k, f);
    } else if (k == Kind::kString) {
      if (!n.is_string()) return typeError(n, t);
      *static_cast<std::string*>(p) = n.get_ref<const std::string&>();
    } else {
      typeError(n, t);
    }
  }

  Error Err() const { return err_; }

 private:
  // Byte slices take three forms: a Base64 string, a binary value, or a plain array of numbers,
  // which falls through to the general case. Elements with text hooks are excluded from the first
  // two, as each must go through its own unmarshal.
  void decodeSlice(const Node& n, void* p, const Type& t) {
    if (n.is_null()) return t.slice->set_nil(p);
    const Type& et = t.elem();
    bool bytes = et.kind == Kind::kUint8 && !et.text;
    if (bytes && n.is_string()) {
      auto data = utils::Base64Decode(n.get_ref<const std::string&>());
      // The slice is still untouched at this point, so bad Base64 leaves its old content in place.
      if (!data) return save(data.error());
      t.slice->reset(p, data->size());
      for (size_t i = 0; i < data->size(); ++i)
        *static_cast<uint8_t*>(t.slice->mut_at(p, i)) = static_cast<uint8_t>((*data)[i]);
      return;
    }
    if (bytes && n.is_binary()) {
      const auto& b = n.get_binary();
      t.slice->reset(p, b.size());
      for (size_t i = 0; i < b.size(); ++i) *static_cast<uint8_t*>(t.slice->mut_at(p, i)) = b[i];
      return;
    }
    if (!n.is_array()) return typeError(n, t);
    // The slice gets its full length first, and then each element is decoded in place. An element
    // that fails does not stop those after it.
    t.slice->reset(p, n.size());
    for (size_t i = 0; i < n.size(); ++i) Decode(n[i], t.slice->mut_at(p, i), et);
  }

  void decodeMap(const Node& n, void* p, const Type& t) {
    if (n.is_null()) return t.map->set_nil(p);
    if (!n.is_object()) return typeError(n, t);
    t.map->make(p);
    const Type& et = t.elem();
    // put runs before the member is decoded and supplies the storage Decode writes to. Keys are
    // not added to path_, so an error inside a map names the enclosing struct field only.
    for (const auto& [key, val] : n.items()) Decode(val, t.map->put(p, key), et);
  }

  // Walks the document's members, not the struct's fields: unknown keys are skipped, and fields
  // the document does not mention keep their values.
  void decodeStruct(const Node& n, void* p, const Type& t) {
    if (n.is_null()) return;
    if (!n.is_object()) return typeError(n, t);
    const auto& fields = t.JSONFields();
    // struct_ names the innermost struct being decoded, so the outer one is put back after the
    // loop for the fields that follow in it.
    const Type* outer = struct_;
    struct_ = &t;
    for (const auto& [key, val] : n.items()) {
      int idx = t.FindJSON(key);
      if (idx < 0) continue;
      const JSONField& jf = fields[static_cast<size_t>(idx)];
      // Push and pop must stay paired around Decode, or later errors would report a wrong path. A
      // promoted field adds just its own key, not the embedded structs it is reached through.
      path_.push_back(jf.field->json);
      Decode(val, jf.Addr(p), jf.field->GetType());
      path_.pop_back();
    }
    struct_ = outer;
  }

  // Numbers are shown with their value, as in "number 300", because the value is often why they
  // were refused. Other nodes give only their type.
  static std::string describe(const Node& n) {
    switch (n.type()) {
      case Node::value_t::null:
        return "null";
      case Node::value_t::boolean:
        return "bool";
      case Node::value_t::string:
        return "string";
      case Node::value_t::array:
        return "array";
      case Node::value_t::object:
        return "object";
      case Node::value_t::binary:
        return "byte string";
      case Node::value_t::number_integer:
        return fmt::format("number {}", n.get<int64_t>());
      case Node::value_t::number_unsigned:
        return fmt::format("number {}", n.get<uint64_t>());
      case Node::value_t::number_float:
        return "number " + FormatFloat(n.get<double>(), 'g', 64);
      default:
        return "value";
    }
  }

  void typeError(const Node& n, const Type& t) {
    // Returning early keeps the first error and avoids building text that would be dropped.
    if (err_) return;
    std::string what = describe(n);
    std::string prefix = format_.empty() ? std::string() : std::string(format_) + ": ";
    // The struct is the innermost one but the path starts at the outermost. A bad "b" in struct
    // Inner, held by field "a" of Outer, is reported as field "Inner.a.b". Outside any struct the
    // shorter text is used.
    if (struct_ && !path_.empty()) {
      std::string field;
      for (const auto& s : path_) {
        if (!field.empty()) field.push_back('.');
        field += s;
      }
      err_ = errors::Errorf("{}cannot unmarshal {} into Go struct field {}.{} of type {}", prefix,
                            what, ShortName(struct_->name), field, t.name);
    } else {
      err_ = errors::Errorf("{}cannot unmarshal {} into Go value of type {}", prefix, what, t.name);
    }
  }

  // Takes errors from text hooks and Base64 decoding under the same first-error rule as typeError.
  void save(Error e) {
    if (!err_ && e) err_ = std::move(e);
  }

  std::string_view format_;
  const Type* struct_ = nullptr;
  // JSON keys from the outermost struct down to the current field.
  std::vector<std::string> path_;
  Error err_;
};

// Adds a member the object cannot hold yet (map keys are distinct), without
// the search through the members before it that operator[] makes.
void appendMember(Node& obj, const std::string& key, Node v) {
  // ordered_json keeps an object's members in a class derived from this vector. Binding to the
  // base gives the plain emplace_back; a key that is already there would end up twice.
  std::vector<std::pair<const std::string, Node>>& members = obj.get_ref<Node::object_t&>();
  members.emplace_back(key, std::move(v));
}

Error unsupportedFloat(double f) {
  return errors::Errorf("json: unsupported value: {}", FormatFloat(f, 'g', 64));
}

// Encode reads typed storage and value reads dynamic Values. They call each other, since a field
// may hold a Value and a Value may refer to a typed object. After an error the tree is still
// completed, and the callers discard it.
class Encoder {
 public:
  explicit Encoder(bool binary) : binary_(binary) {}

  Node Encode(const void* p, const Type& t) {
    if (t.text) return Node(t.text->marshal(p));
    Kind k = t.kind;
    if (IsSignedKind(k)) return Node(LoadSigned(p, k));
    if (IsUnsignedKind(k)) return Node(LoadUnsigned(p, k));
    switch (k) {
      case Kind::kBool:
        return Node(LoadBool(p));
      case Kind::kFloat32:
      case Kind::kFloat64: {
        double f = LoadFloat(p, k);
        // Infinities and NaN make the whole encoding fail, in binary formats too.
        if (!std::isfinite(f)) save(unsupportedFloat(f));
        return Node(f);
      }
      case Kind::kString:
        return Node(*static_cast<const std::string*>(p));
      case Kind::kInterface:
        return value(*static_cast<const Value*>(p));
      case Kind::kPtr: {
        const void* e = t.ptr->get(p);
        return e ? Encode(e, t.elem()) : Node(nullptr);
      }
      case Kind::kSlice: {
        if (t.slice->is_nil(p)) return Node(nullptr);
        const Type& et = t.elem();
        size_t n = t.slice->len(p);
        if (et.kind == Kind::kUint8 && !et.text) {
          // An empty slice has no element 0 to take the address of; a null pointer with length 0
          // gives an empty range.
          const auto* b = n ? static_cast<const uint8_t*>(t.slice->at(p, 0)) : nullptr;
          if (binary_) return Node::binary(std::vector<uint8_t>(b, b + n));
          return Node(utils::Base64Encode(std::span<const uint8_t>(b, n)));
        }
        Node arr = Node::array();
        for (size_t i = 0; i < n; ++i) arr.push_back(Encode(t.slice->at(p, i), et));
        return arr;
      }
      case Kind::kMap: {
        if (t.map->is_nil(p)) return Node(nullptr);
        // The callback captures nothing, so its state travels through the void* argument. ctx
        // lives on the stack and is valid only during for_each.
        struct Ctx {
          Encoder* self;
          const Type* et;
          Node* obj;
        };
        Node obj = Node::object();
        Ctx ctx{this, &t.elem(), &obj};
        t.map->for_each(p, &ctx, [](void* c, const std::string& key, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          appendMember(*x->obj, key, x->self->Encode(val, *x->et));
        });
        return obj;
      }
      case Kind::kStruct: {
        Node obj = Node::object();
        // Members appear in JSONFields order, because ordered_json keeps the order of insertion.
        for (const JSONField& jf : t.JSONFields()) {
          const void* fp = jf.Addr(p);
          const Type& ft = jf.field->GetType();
          // IsEmpty is false for structs and text types, so omit_empty never drops those.
          if (jf.field->omit_empty && IsEmpty(fp, ft)) continue;
          obj[jf.field->json] = Encode(fp, ft);
        }
        return obj;
      }
      default:
        return Node(nullptr);
    }
  }

  Node value(const Value& v) {
    // A reference is encoded through its own Type before the kind is looked at, as the accessors
    // below are for contents the Value holds itself.
    if (v.IsRef()) return Encode(v.RefObject(), *v.RefType());
    Kind k = v.kind();
    if (IsSignedKind(k)) return Node(v.AsInt());
    if (IsUnsignedKind(k)) return Node(v.AsUint());
    switch (k) {
      case Kind::kBool:
        return Node(v.AsBool());
      case Kind::kFloat32:
      case Kind::kFloat64:
        if (!std::isfinite(v.AsFloat())) save(unsupportedFloat(v.AsFloat()));
        return Node(v.AsFloat());
      case Kind::kString:
        return Node(v.AsString());
      case Kind::kSlice: {
        // Bytes are held as a string inside a Value, hence AsString for a slice kind.
        if (v.elem_kind() == Kind::kUint8) {
          const auto& s = v.AsString();
          if (binary_) return Node::binary(std::vector<uint8_t>(s.begin(), s.end()));
          return Node(utils::Base64Encode(std::string_view(s)));
        }
        Node arr = Node::array();
        // String lists have a container of their own; other lists hold Values and recurse.
        if (v.elem_kind() == Kind::kString) {
          for (const auto& s : v.AsStrings()) arr.push_back(s);
        } else {
          for (const auto& e : v.AsList()) arr.push_back(value(e));
        }
        return arr;
      }
      case Kind::kMap: {
        Node obj = Node::object();
        for (const auto& [key, e] : v.AsMap()) appendMember(obj, key, value(e));
        return obj;
      }
      default:
        return Node(nullptr);
    }
  }

  Error Err() const { return err_; }

 private:
  void save(Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool binary_;
  Error err_;
};

}  // namespace

// On error obj may be partly changed, because decoding writes in place and continues past the
// failure.
Error DecodeNode(const Node& n, void* obj, const Type& t, std::string_view format) {
  Decoder d(format);
  d.Decode(n, obj, t);
  return d.Err();
}

bool DecodeObjectMembers(void* obj, const Type& t, std::string_view format,
                         const std::function<bool(const json::MemberFn&)>& parse) {
  if (t.text || t.kind != Kind::kMap) return false;
  // Owns the temporary map on every way out, including after absorb. Its deleter is the Type's own
  // destroy, since the map is known here only as void*.
  std::unique_ptr<void, void (*)(void*)> members(nullptr, t.map->destroy);
  try {
    members.reset(t.map->create());
    t.map->make(members.get());
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Type& et = t.elem();
  // Returning true asks for the next member. Each one gets a fresh Decoder, and its error serves
  // only as a stop signal.
  const bool read = parse([&](std::string&& name, Node&& value) {
    // A repeated name gets a fresh value again, as DecodeNode gives it the
    // last one.
    return !DecodeNode(value, t.map->put(members.get(), std::move(name)), et, format);
  });
  if (!read) return false;
  t.map->absorb(obj, members.get());
  return true;
}

Result<Node> EncodeNode(const void* obj, const Type& t, bool binary) {
  Encoder e(binary);
  Node n = e.Encode(obj, t);
  // An error wins over the tree, so a caller never sees a half-valid one.
  if (auto err = e.Err()) return Unexpected(err);
  return n;
}

Result<Node> ValueToNode(const Value& v, bool binary) {
  Encoder e(binary);
  Node n = e.value(v);
  if (auto err = e.Err()) return Unexpected(err);
  return n;
}

// Null, and any node type not listed, becomes an empty Value. Lists and maps recurse with the same
// number rule.
Value NodeToValue(const Node& n, bool json_numbers) {
  switch (n.type()) {
    case Node::value_t::boolean:
      return Value(n.get<bool>());
    case Node::value_t::number_integer:
      // A double holds integers exactly only up to 2^53, so 9007199254740993 turns into
      // 9007199254740992 here.
      if (json_numbers) return Value(n.get<double>());
      return Value(n.get<int64_t>());
    case Node::value_t::number_unsigned:
      if (json_numbers) return Value(n.get<double>());
      return Value(n.get<uint64_t>());
    case Node::value_t::number_float:
      return Value(n.get<double>());
    case Node::value_t::string:
      return Value(n.get_ref<const std::string&>());
    case Node::value_t::binary: {
      const auto& b = n.get_binary();
      return Value::Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Node::value_t::array: {
      ValueList l;
      l.reserve(n.size());
      for (const auto& e : n) l.push_back(NodeToValue(e, json_numbers));
      return Value(std::move(l));
    }
    case Node::value_t::object: {
      ValueMap m;
      // If a key occurs twice in the tree, the later value replaces the earlier one.
      for (const auto& [k, e] : n.items()) m.insert_or_assign(k, NodeToValue(e, json_numbers));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

}  // namespace foundation::structs
