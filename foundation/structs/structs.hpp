// Field tables: one description per structured type.
//
// Every type that is stored, sent or queried describes its fields once, next
// to itself, with a static Describe() that lists them in declaration order.
// That one table drives JSON (json.hpp), CBOR and MessagePack (binary.hpp)
// and the record database's struct accessor.
//
//   struct Status {
//     int64_t Load = 0;
//     static auto Describe() {
//       return structs::Struct<Status>("hub.Status", structs::Field("Load", &Status::Load));
//     }
//   };
//
//   struct Hub : Common {                     // Common has its own Describe()
//     std::string ID;                         // "ID"
//     std::vector<uint8_t> PublicKey;         // bytes: Base64 in JSON, null when empty
//     std::vector<std::string> Tags;          // empty -> null (a nil list)
//     std::optional<std::vector<int64_t>> Ports;  // nullopt -> null, empty -> []
//     std::optional<Status> Info;             // a pointer field: nullopt -> null
//     std::map<std::string, int64_t> Counts;  // members sorted by key
//     int64_t Workers = 0;                    // a word-size int, see Kind()
//     structs::Value Extra;                   // any JSON value
//     std::string note_;                      // unexported: no JSON, no Get/Set
//
//     static auto Describe() {
//       using structs::Field;
//       return structs::Struct<Hub>("hub.Hub",
//           structs::Embed<Common>(),                      // fields promoted
//           Field("ID", &Hub::ID),
//           Field("PublicKey", &Hub::PublicKey, "key,omitempty"),
//           Field("Tags", &Hub::Tags, "tags"),
//           Field("Ports", &Hub::Ports, ",omitempty"),
//           Field("Info", &Hub::Info),
//           Field("Counts", &Hub::Counts),
//           Field("Workers", &Hub::Workers).Kind(structs::Kind::kInt),
//           Field("Extra", &Hub::Extra, "-"),                // not in JSON
//           Field("note", &Hub::note_));
//     }
//   };
//
//   auto text = structs::MarshalJSON(hub);      // {"ID":"...","key":"AQI=",...}
//   Error err = structs::UnmarshalJSON(text.value(), hub2);
//
// Field(name, member, tag): name is the field's name as queries and the
// struct accessor see it; it is exported when it starts with an upper-case
// letter. The tag follows the JSON tag syntax: "key", "key,omitempty",
// ",omitempty" (keep the name as key) or "-" (not encoded at all).
// Unexported fields are never encoded and only Exists/GetString/GetBool/
// GetInt/GetFloat of the struct accessor see them.
//
// Supported member types: bool; int8..int64 and uint8..uint64; float, double;
// std::string; enums (as their underlying integer); std::vector<uint8_t>
// (bytes); std::vector<T>; std::map<std::string, T>; std::optional of a
// vector or map (tells an absent list from an empty one); std::optional<T>,
// std::unique_ptr<T>, std::shared_ptr<T> (pointer fields); structs::Value
// (any value); described structs; and text-coded types (see Text()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/kind.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::structs {

class Type;
using TypeFn = const Type& (*)();

// Type-erased operations on the storage of a type. Pointers are to the
// object of the type itself.
struct SliceOps {
  size_t (*len)(const void*);
  const void* (*at)(const void*, size_t);
  void* (*mut_at)(void*, size_t);
  void (*reset)(void*, size_t n);  // n default elements, never nil afterwards
  bool (*is_nil)(const void*);
  void (*set_nil)(void*);
};

struct MapOps {
  size_t (*len)(const void*);
  bool (*is_nil)(const void*);
  void (*set_nil)(void*);
  void (*make)(void*);  // an empty, non-nil map
  // Calls fn for every entry in key order.
  void (*for_each)(const void*, void* ctx,
                   void (*fn)(void* ctx, const std::string& key, const void* val));
  const void* (*find)(const void*, std::string_view key);
  // Stores a fresh default value under key and returns it.
  void* (*put)(void*, std::string key);
  // A new nil map of the type, and its end.
  void* (*create)();
  void (*destroy)(void*);
  // Moves every entry of from into p (made non-nil), replacing those of the
  // same keys; from is left empty.
  void (*absorb)(void* p, void* from);
};

struct PtrOps {
  const void* (*get)(const void*);  // nullptr when empty
  void* (*ensure)(void*);           // creates a default value when empty
  void (*reset)(void*);
};

struct TextOps {
  std::string (*marshal)(const void*);
  Error (*unmarshal)(void*, std::string_view);
};

// One entry of a struct's field table.
struct FieldInfo {
  std::string name;  // field name (queries, struct accessor)
  std::string json;  // key in JSON, CBOR and MessagePack
  bool exported = false;
  bool omit_empty = false;
  bool skip = false;      // tag "-"
  bool embedded = false;  // fields promoted into the outer struct
  bool tagged = false;    // the tag names the key
  TypeFn type = nullptr;
  void* (*addr)(const FieldInfo&, void*) = nullptr;
  alignas(std::max_align_t) unsigned char member[16]{};

  const Type& GetType() const { return type(); }
  void* Addr(void* obj) const { return addr(*this, obj); }
  const void* Addr(const void* obj) const { return addr(*this, const_cast<void*>(obj)); }
};

// A field reached from a struct, possibly through embedded structs.
struct FieldRef {
  const FieldInfo* field = nullptr;
  void* addr = nullptr;
};

// A field as it appears in JSON: embedded structs are flattened and hidden
// names dropped, by the usual rules (the shallowest field of a name wins).
struct JSONField {
  const FieldInfo* field;                 // the leaf field
  std::vector<const FieldInfo*> through;  // embedded fields on the way
  void* Addr(void* obj) const;
  const void* Addr(const void* obj) const { return Addr(const_cast<void*>(obj)); }
};

class Type {
 public:
  Type();
  Type(Type&&) noexcept;
  Type& operator=(Type&&) noexcept;
  ~Type();

  Kind kind = Kind::kInvalid;
  std::string name;  // as printed for %T: "int64", "[]string", "hub.Hub"
  void (*assign)(void* dst, const void* src) = nullptr;  // nullptr: not copyable
  std::vector<FieldInfo> fields;                         // structs
  TypeFn elem = nullptr;                                 // slice, map value, pointer target
  const SliceOps* slice = nullptr;
  const MapOps* map = nullptr;
  const PtrOps* ptr = nullptr;
  const TextOps* text = nullptr;  // set for types encoded as text

  // Finds a field by exact name, looking into embedded structs when the
  // struct itself has none of that name. Exported or not.
  std::optional<FieldRef> Find(void* obj, std::string_view name) const;
  // The fields JSON, CBOR and MessagePack encode, in order.
  const std::vector<JSONField>& JSONFields() const;
  // Index into JSONFields() of the key: exact match first, then a
  // case-insensitive one; -1 when none.
  int FindJSON(std::string_view key) const;

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

template <class T>
const Type& TypeOf();

// The result of Struct<T>(): a table that belongs to T.
template <class T>
struct StructType {
  Type type;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using elem = E;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using elem = E;
};
template <class T>
struct OptInner {
  using type = T;
};
template <class E>
struct OptInner<std::optional<E>> {
  using type = E;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
  using elem = V;
};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class E>
struct IsSmartPtr<std::unique_ptr<E>> : std::true_type {
  using elem = E;
};
template <class E>
struct IsSmartPtr<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};
template <class T>
struct PtrElem {};
template <class E>
struct PtrElem<std::optional<E>> {
  using type = E;
};
template <class E>
struct PtrElem<std::unique_ptr<E>> {
  using type = E;
};
template <class E>
struct PtrElem<std::shared_ptr<E>> {
  using type = E;
};
template <class T>
inline constexpr bool kIsOptVector =
    IsOptional<T>::value&& IsVector<typename OptInner<T>::type>::value;
template <class T>
inline constexpr bool kIsOptMap =
    IsOptional<T>::value&& IsStringMap<typename OptInner<T>::type>::value;

template <class T>
concept Described = requires {
  { T::Describe() } -> std::same_as<StructType<T>>;
};

template <class T>
void Assign(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

template <class T>
void SetCommon(Type& t, Kind k, std::string name) {
  t.kind = k;
  t.name = std::move(name);
  if constexpr (std::is_copy_assignable_v<T>) t.assign = &Assign<T>;
}

template <class T>
Kind IntegerKind() {
  if constexpr (std::is_same_v<T, bool>)
    return Kind::kBool;
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return Kind::kInt8;
    else if constexpr (sizeof(T) == 2)
      return Kind::kInt16;
    else if constexpr (sizeof(T) == 4)
      return Kind::kInt32;
    else
      return Kind::kInt64;
  } else {
    if constexpr (sizeof(T) == 1)
      return Kind::kUint8;
    else if constexpr (sizeof(T) == 2)
      return Kind::kUint16;
    else if constexpr (sizeof(T) == 4)
      return Kind::kUint32;
    else
      return Kind::kUint64;
  }
}

// Vector of E; Opt: wrapped in std::optional (nil = nullopt, otherwise nil =
// empty).
template <class V, bool Opt>
struct VecOps {
  using Vec = typename OptInner<V>::type;
  static const Vec* get(const void* p) {
    if constexpr (Opt) {
      auto* o = static_cast<const V*>(p);
      return o->has_value() ? &**o : nullptr;
    } else {
      return static_cast<const V*>(p);
    }
  }
  static Vec& must(void* p) {
    if constexpr (Opt) {
      auto* o = static_cast<V*>(p);
      if (!o->has_value()) o->emplace();
      return **o;
    } else {
      return *static_cast<V*>(p);
    }
  }
  static size_t len(const void* p) {
    auto* v = get(p);
    return v ? v->size() : 0;
  }
  static const void* at(const void* p, size_t i) { return &(*get(p))[i]; }
  static void* mut_at(void* p, size_t i) { return &must(p)[i]; }
  static void reset(void* p, size_t n) {
    auto& v = must(p);
    v.clear();
    v.resize(n);
  }
  static bool is_nil(const void* p) {
    if constexpr (Opt)
      return !static_cast<const V*>(p)->has_value();
    else
      return static_cast<const V*>(p)->empty();
  }
  static void set_nil(void* p) {
    if constexpr (Opt)
      static_cast<V*>(p)->reset();
    else
      static_cast<V*>(p)->clear();
  }
  static constexpr SliceOps ops{&len, &at, &mut_at, &reset, &is_nil, &set_nil};
};

template <class M, bool Opt>
struct MapOpsOf {
  using Map = typename OptInner<M>::type;
  static const Map* get(const void* p) {
    if constexpr (Opt) {
      auto* o = static_cast<const M*>(p);
      return o->has_value() ? &**o : nullptr;
    } else {
      return static_cast<const M*>(p);
    }
  }
  static Map& must(void* p) {
    if constexpr (Opt) {
      auto* o = static_cast<M*>(p);
      if (!o->has_value()) o->emplace();
      return **o;
    } else {
      return *static_cast<M*>(p);
    }
  }
  static size_t len(const void* p) {
    auto* m = get(p);
    return m ? m->size() : 0;
  }
  static bool is_nil(const void* p) {
    if constexpr (Opt)
      return !static_cast<const M*>(p)->has_value();
    else
      return static_cast<const M*>(p)->empty();
  }
  static void set_nil(void* p) {
    if constexpr (Opt)
      static_cast<M*>(p)->reset();
    else
      static_cast<M*>(p)->clear();
  }
  static void make(void* p) { must(p); }
  static void for_each(const void* p, void* ctx,
                       void (*fn)(void* ctx, const std::string& key, const void* val)) {
    auto* m = get(p);
    if (!m) return;
    for (const auto& [k, v] : *m) fn(ctx, k, &v);
  }
  static const void* find(const void* p, std::string_view key) {
    auto* m = get(p);
    if (!m) return nullptr;
    auto it = m->find(std::string(key));
    return it == m->end() ? nullptr : &it->second;
  }
  static void* put(void* p, std::string key) {
    // The end as a hint: members arriving in key order (as stored indexes
    // do) then go in without a search of the map.
    auto& m = must(p);
    auto& slot = m.try_emplace(m.end(), std::move(key))->second;
    slot = typename Map::mapped_type{};
    return &slot;
  }
  static void* create() { return new M(); }
  static void destroy(void* p) { delete static_cast<M*>(p); }
  static void absorb(void* p, void* from) {
    auto& to = must(p);
    auto& src = must(from);
    if (to.empty()) {
      to.swap(src);
      return;
    }
    while (!src.empty()) {
      auto node = src.extract(src.begin());
      auto r = to.insert(std::move(node));
      if (!r.inserted) r.position->second = std::move(r.node.mapped());
    }
  }
  static constexpr MapOps ops{&len,  &is_nil, &set_nil, &make,   &for_each,
                              &find, &put,    &create,  &destroy, &absorb};
};

template <class P>
struct PtrOpsOf {
  using E = typename PtrElem<P>::type;
  static const void* get(const void* p) {
    auto& x = *static_cast<const P*>(p);
    if constexpr (IsOptional<P>::value)
      return x.has_value() ? &*x : nullptr;
    else
      return x ? &*x : nullptr;
  }
  static void* ensure(void* p) {
    auto& x = *static_cast<P*>(p);
    if constexpr (IsOptional<P>::value) {
      if (!x.has_value()) x.emplace();
    } else if constexpr (std::is_same_v<P, std::unique_ptr<E>>) {
      if (!x) x = std::make_unique<E>();
    } else {
      if (!x) x = std::make_shared<E>();
    }
    return &*x;
  }
  static void reset(void* p) { static_cast<P*>(p)->reset(); }
  static constexpr PtrOps ops{&get, &ensure, &reset};
};

template <class T>
struct TextOpsOf {
  static std::string marshal(const void* p) { return static_cast<const T*>(p)->MarshalText(); }
  static Error unmarshal(void* p, std::string_view s) {
    return static_cast<T*>(p)->UnmarshalText(s);
  }
  static constexpr TextOps ops{&marshal, &unmarshal};
};

// Builtin types with a kind that no C++ type implies.
const Type& WordIntType();   // "int" stored as int64_t
const Type& WordUintType();  // "uint" stored as uint64_t
const Type& UintptrType();   // "uintptr" stored as uint64_t

template <class T>
Type MakeType() {
  Type t;
  if constexpr (std::is_same_v<T, bool>) {
    SetCommon<T>(t, Kind::kBool, "bool");
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    Kind k = IntegerKind<U>();
    SetCommon<T>(t, k, std::string(KindName(k)));
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "use int8_t or uint8_t for bytes");
    Kind k = IntegerKind<T>();
    SetCommon<T>(t, k, std::string(KindName(k)));
  } else if constexpr (std::is_same_v<T, float>) {
    SetCommon<T>(t, Kind::kFloat32, "float32");
  } else if constexpr (std::is_same_v<T, double>) {
    SetCommon<T>(t, Kind::kFloat64, "float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    SetCommon<T>(t, Kind::kString, "string");
  } else if constexpr (std::is_same_v<T, Value>) {
    SetCommon<T>(t, Kind::kInterface, "interface {}");
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::elem;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> cannot be described");
    SetCommon<T>(t, Kind::kSlice, "[]" + TypeOf<E>().name);
    t.elem = &TypeOf<E>;
    t.slice = &VecOps<T, false>::ops;
  } else if constexpr (kIsOptVector<T>) {
    using E = typename IsVector<typename OptInner<T>::type>::elem;
    SetCommon<T>(t, Kind::kSlice, "[]" + TypeOf<E>().name);
    t.elem = &TypeOf<E>;
    t.slice = &VecOps<T, true>::ops;
  } else if constexpr (IsStringMap<T>::value) {
    using E = typename IsStringMap<T>::elem;
    SetCommon<T>(t, Kind::kMap, "map[string]" + TypeOf<E>().name);
    t.elem = &TypeOf<E>;
    t.map = &MapOpsOf<T, false>::ops;
  } else if constexpr (kIsOptMap<T>) {
    using E = typename IsStringMap<typename OptInner<T>::type>::elem;
    SetCommon<T>(t, Kind::kMap, "map[string]" + TypeOf<E>().name);
    t.elem = &TypeOf<E>;
    t.map = &MapOpsOf<T, true>::ops;
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    using E = typename PtrOpsOf<T>::E;
    SetCommon<T>(t, Kind::kPtr, "*" + TypeOf<E>().name);
    t.elem = &TypeOf<E>;
    t.ptr = &PtrOpsOf<T>::ops;
  } else if constexpr (Described<T>) {
    t = std::move(T::Describe().type);
  } else {
    static_assert(sizeof(T) == 0, "type has no field table: add a static Describe()");
  }
  return t;
}

template <class Owner, class C, class M>
void* MemberAddr(const FieldInfo& f, void* obj) {
  M C::*mp;
  std::memcpy(&mp, f.member, sizeof mp);
  C* c = static_cast<Owner*>(obj);
  return &(c->*mp);
}

template <class Owner, class B>
void* BaseAddr(const FieldInfo&, void* obj) {
  return static_cast<B*>(static_cast<Owner*>(obj));
}

void ApplyTag(FieldInfo& f, std::string_view tag);
bool IsExportedName(std::string_view name);

}  // namespace detail

// A field of a struct; see Field().
template <class C, class M>
class FieldSpec {
 public:
  FieldSpec(std::string_view name, M C::*member, std::string_view tag, bool embedded = false)
      : name_(name), tag_(tag), member_(member), embedded_(embedded) {}
  // Kind gives an integer field a kind its C++ type does not imply: kInt
  // and kUint (word-size integers) for int64_t and uint64_t members,
  // kUintptr for uint64_t members.
  FieldSpec& Kind(structs::Kind k) {
    if constexpr (std::is_same_v<M, int64_t>) {
      if (k == structs::Kind::kInt) type_ = &detail::WordIntType;
    } else if constexpr (std::is_same_v<M, uint64_t>) {
      if (k == structs::Kind::kUint) type_ = &detail::WordUintType;
      if (k == structs::Kind::kUintptr) type_ = &detail::UintptrType;
    }
    return *this;
  }

  template <class Owner>
  FieldInfo Build() const {
    static_assert(std::is_base_of_v<C, Owner> || std::is_same_v<C, Owner>,
                  "member of another type");
    static_assert(sizeof(M C::*) <= sizeof(FieldInfo::member));
    FieldInfo f;
    f.name = name_;
    f.json = name_;
    f.exported = detail::IsExportedName(name_);
    f.type = type_ ? type_ : &TypeOf<M>;
    f.addr = &detail::MemberAddr<Owner, C, M>;
    std::memcpy(f.member, &member_, sizeof member_);
    f.embedded = embedded_;
    detail::ApplyTag(f, tag_);
    return f;
  }

 private:
  std::string name_;
  std::string tag_;
  M C::*member_;
  bool embedded_ = false;
  TypeFn type_ = nullptr;
};

// Embedding of a base class B: its fields are promoted into the outer struct.
template <class B>
class EmbedSpec {
 public:
  explicit EmbedSpec(std::string_view name) : name_(name) {}
  template <class Owner>
  FieldInfo Build() const {
    static_assert(std::is_base_of_v<B, Owner>, "Embed<B> needs B as a base class");
    FieldInfo f;
    f.name = name_.empty() ? ShortName(TypeOf<B>().name) : name_;
    f.json = f.name;
    f.exported = detail::IsExportedName(f.name);
    f.embedded = true;
    f.type = &TypeOf<B>;
    f.addr = &detail::BaseAddr<Owner, B>;
    return f;
  }

 private:
  static std::string ShortName(const std::string& n) {
    auto dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
  }
  std::string name_;
};

// Field describes the member `member` under `name`; see the top of this
// file for the tag.
template <class C, class M>
FieldSpec<C, M> Field(std::string_view name, M C::*member, std::string_view tag = {}) {
  return FieldSpec<C, M>(name, member, tag);
}

// Embed promotes the fields of the base class B (which has a Describe()).
// The embedded field's own name is the last part of B's type name unless
// one is given.
template <class B>
EmbedSpec<B> Embed(std::string_view name = {}) {
  return EmbedSpec<B>(name);
}

// Embedding of a member struct: Embed("Inner", &T::inner).
template <class C, class M>
FieldSpec<C, M> Embed(std::string_view name, M C::*member) {
  return FieldSpec<C, M>(name, member, {}, true);
}

// Struct builds the field table of T. name is the type's qualified name
// ("hub.Hub"), printed where a type is named.
template <class T, class... Specs>
StructType<T> Struct(std::string_view name, const Specs&... specs) {
  StructType<T> st;
  st.type.kind = Kind::kStruct;
  st.type.name = std::string(name);
  if constexpr (std::is_copy_assignable_v<T>) st.type.assign = &detail::Assign<T>;
  st.type.fields.reserve(sizeof...(Specs));
  (st.type.fields.push_back(specs.template Build<T>()), ...);
  return st;
}

// Text-coded types: Text<T>(name) describes a type that is encoded as a
// string through its `std::string MarshalText() const` and
// `Error UnmarshalText(std::string_view)`:
//   static auto Describe() { return structs::Text<IP>("net.IP"); }
template <class T>
StructType<T> Text(std::string_view name) {
  StructType<T> st;
  st.type.kind = Kind::kString;
  st.type.name = std::string(name);
  if constexpr (std::is_copy_assignable_v<T>) st.type.assign = &detail::Assign<T>;
  st.type.text = &detail::TextOpsOf<T>::ops;
  return st;
}

// TypeOf returns the field table of T, built once and never destroyed.
template <class T>
const Type& TypeOf() {
  static const Type* t = new Type(detail::MakeType<T>());
  return *t;
}

// A typed object seen through its table.
struct Ref {
  void* obj = nullptr;
  const Type* type = nullptr;

  template <class T>
  static Ref Of(T& v) {
    return Ref{&v, &TypeOf<T>()};
  }
};

// LoadValue reads the object at p of type t as a Value: scalars, texts,
// []string and bytes by value, everything else as a reference (Value::Ref).
Value LoadValue(const void* p, const Type& t);

// StoreValue assigns v to the object at p of type t by the struct accessor's
// rules: same kind (and type) assigns; integers are converted with width
// checks; floats into floats; anything else is refused. `key` names the
// field in error texts.
Error StoreValue(void* p, const Type& t, std::string_view key, const Value& v);

// IsEmpty reports whether the object is its type's empty value in the sense
// of omitempty: false, 0, "", a nil pointer or interface, an empty list or
// map. Structs are never empty.
bool IsEmpty(const void* p, const Type& t);

}  // namespace foundation::structs
