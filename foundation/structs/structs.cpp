/*
 * Gives typed objects their runtime view: which fields a struct shows under which JSON names, and
 * how single fields are read and written as dynamic Values. Tags are first parsed into FieldInfo.
 * JSONFields then flattens embedded structs into a table, built once per Type, that FindJSON
 * searches and the tree coders walk. Find looks fields up by their own name instead and needs no
 * table. LoadValue, StoreValue and IsEmpty work on raw storage and need a Type that matches it.
 */
#include "foundation/structs/structs.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "foundation/structs/scalar.hpp"

namespace foundation::structs {

// The lazily built JSON table of one Type. All three containers use the same index. A once_flag
// can't be moved, so the cache sits behind a pointer, which lets Type itself move.
struct Type::Cache {
  std::once_flag once;
  std::vector<JSONField> fields;
  std::unordered_map<std::string, int> exact;
  std::vector<std::string> folded;  // lower-case keys, by index
};

// These members are defined here because destroying the cache needs its complete type. A
// moved-from Type has lost its cache and must not be asked for its JSON fields.
Type::Type() : cache_(std::make_unique<Cache>()) {}
Type::Type(Type&& o) noexcept = default;
Type& Type::operator=(Type&& o) noexcept = default;
Type::~Type() = default;

// The address of each embedded struct is the base for the next step. For x in C, embedded in B,
// embedded in A, the walk goes from A to B to C and then to x.
void* JSONField::Addr(void* obj) const {
  for (const FieldInfo* f : through) obj = f->Addr(obj);
  return field->Addr(obj);
}

namespace {

// Changes only A to Z, independent of locale. Bytes of non-ASCII letters stay as they are, so
// those letters must match exactly.
std::string FoldASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One field that could claim a JSON name. depth counts the embeddings crossed to reach it, and
// tagged only matters for breaking ties.
struct Candidate {
  JSONField f;
  size_t depth;
  bool tagged;
};

// Appends the candidates of t in declaration order. path is shared by the whole recursion, so each
// push needs its pop; every candidate takes a copy of it.
void Collect(const Type& t, std::vector<const FieldInfo*>& path, std::vector<Candidate>& out) {
  for (const FieldInfo& f : t.fields) {
    if (f.skip) continue;
    // An untagged embedded struct is replaced by its own fields. With a name in its tag, or with
    // text hooks, it counts as one ordinary field.
    if (f.embedded && !f.tagged) {
      const Type& ft = f.GetType();
      if (ft.kind == Kind::kStruct && !ft.text) {
        path.push_back(&f);
        Collect(ft, path, out);
        path.pop_back();
        continue;
      }
    }
    // Comes after the flattening, so exported fields of an unexported embedded struct are still
    // collected.
    if (!f.exported) continue;
    out.push_back(Candidate{JSONField{&f, path}, path.size(), f.tagged});
  }
}

}  // namespace

const std::vector<JSONField>& Type::JSONFields() const {
  // Concurrent first callers wait for one build, and afterwards the table is only read. It points
  // into the fields of this Type and of embedded ones, so these must not change after the first
  // call.
  std::call_once(cache_->once, [this] {
    std::vector<Candidate> all;
    std::vector<const FieldInfo*> path;
    if (kind == Kind::kStruct) Collect(*this, path, all);
    // A name is kept once: by the shallowest field, or the one tagged field
    // among the shallowest; an unresolved tie hides the name altogether.
    std::unordered_map<std::string, std::vector<size_t>> byName;
    for (size_t i = 0; i < all.size(); ++i) byName[all[i].f.field->json].push_back(i);
    std::vector<bool> keep(all.size(), false);
    for (auto& [name, idx] : byName) {
      // With "id" at depths 0 and 1, the minimum is 0 and only the outer field stays. With two at
      // depth 1, the single tagged one stays; if both or neither are tagged, "id" disappears.
      size_t minDepth = SIZE_MAX;
      for (size_t i : idx) minDepth = std::min(minDepth, all[i].depth);
      std::vector<size_t> top;
      for (size_t i : idx) {
        if (all[i].depth == minDepth) top.push_back(i);
      }
      if (top.size() == 1) {
        keep[top[0]] = true;
        continue;
      }
      size_t tagged = 0, which = 0;
      for (size_t i : top) {
        if (all[i].tagged) {
          ++tagged;
          which = i;
        }
      }
      if (tagged == 1) keep[which] = true;
    }
    // Walks the candidates again rather than byName, whose order is unspecified, so the table
    // keeps declaration order.
    for (size_t i = 0; i < all.size(); ++i) {
      if (!keep[i]) continue;
      int idx = static_cast<int>(cache_->fields.size());
      cache_->exact.emplace(all[i].f.field->json, idx);
      cache_->folded.push_back(FoldASCII(all[i].f.field->json));
      cache_->fields.push_back(std::move(all[i].f));
    }
  });
  return cache_->fields;
}

// Returns an index into JSONFields, or -1 for an unknown key.
int Type::FindJSON(std::string_view key) const {
  // Called for its effect: it makes sure the cache is filled before it is read.
  JSONFields();
  auto it = cache_->exact.find(std::string(key));
  // The exact match goes first, so fields named "id" and "ID" can each be reached. Only then does
  // "Id" fall back to the folded names, where the lowest index wins.
  if (it != cache_->exact.end()) return it->second;
  std::string k = FoldASCII(key);
  for (size_t i = 0; i < cache_->folded.size(); ++i) {
    if (cache_->folded[i] == k) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The field `name` exactly `depth` embeddings below t.
std::optional<FieldRef> findAtDepth(const Type& t, void* obj, std::string_view name, int depth,
                                    bool& deeper) {
  for (const FieldInfo& f : t.fields) {
    if (depth == 0) {
      // Compares the declared name, not the JSON key, and ignores tags and export. The first match
      // in field order is taken.
      if (f.name == name) return FieldRef{&f, f.Addr(obj)};
    } else if (f.embedded && f.GetType().kind == Kind::kStruct) {
      // On the last step down, notes whether an embedded struct at the level being searched has
      // any fields, which tells Find if that level had anything to look at.
      if (depth == 1) deeper = deeper || !f.GetType().fields.empty();
      if (auto r = findAtDepth(f.GetType(), f.Addr(obj), name, depth - 1, deeper)) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldRef> Type::Find(void* obj, std::string_view name) const {
  if (kind != Kind::kStruct) return std::nullopt;
  // Shallowest first: a field of the struct itself hides promoted ones.
  for (int depth = 0;; ++depth) {
    // Level 0 is always searched. From level 1 on, the flag starts false and findAtDepth must set
    // it, so the loop ends at the first level without fields.
    bool deeper = depth == 0;
    if (auto r = findAtDepth(*this, obj, name, depth, deeper)) return r;
    if (!deeper) return std::nullopt;
  }
}

namespace detail {

// Only ASCII capitals count, so an empty name or one starting with an underscore is not exported.
bool IsExportedName(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// Reads a tag of the form "key,option,option". Without a key, as in ",omitempty", the JSON name
// stays and the field is not marked tagged, so an embedded struct is still flattened.
void ApplyTag(FieldInfo& f, std::string_view tag) {
  if (tag.empty()) return;
  // Only the bare dash skips the field; "-," goes on and names it "-".
  if (tag == "-") {
    f.skip = true;
    return;
  }
  auto comma = tag.find(',');
  std::string_view key = tag.substr(0, comma);
  if (!key.empty()) {
    f.json = std::string(key);
    f.tagged = true;
  }
  // Each round drops everything through the last comma found and reads up to the next one or the
  // end. Unknown options are passed over.
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") f.omit_empty = true;
  }
}

namespace {

// Meant for 64-bit kinds only: the assign functions copy 64-bit integers and would not fit
// narrower storage.
Type BuiltinScalar(Kind k) {
  Type t;
  t.kind = k;
  t.name = std::string(KindName(k));
  if (IsSignedKind(k))
    t.assign = &Assign<int64_t>;
  else
    t.assign = &Assign<uint64_t>;
  return t;
}

}  // namespace

// One instance is built on first use and never destroyed, so its address stays valid through
// program exit. That address matters, because StoreSameKind compares types by pointer.
const Type& WordIntType() {
  static const Type* t = new Type(BuiltinScalar(Kind::kInt));
  return *t;
}

const Type& WordUintType() {
  static const Type* t = new Type(BuiltinScalar(Kind::kUint));
  return *t;
}

const Type& UintptrType() {
  static const Type* t = new Type(BuiltinScalar(Kind::kUintptr));
  return *t;
}

}  // namespace detail

// Scalars, strings, string slices and byte slices come back as Values of their own. Text types and
// the remaining kinds come back as references to p, so the object must outlive them.
Value LoadValue(const void* p, const Type& t) {
  if (t.text) return Value::Ref(p, t);
  Kind k = t.kind;
  if (IsSignedKind(k)) return Value::OfKind(k, LoadSigned(p, k));
  if (IsUnsignedKind(k)) return Value::OfKindUnsigned(k, LoadUnsigned(p, k));
  switch (k) {
    case Kind::kBool:
      return Value(LoadBool(p));
    case Kind::kFloat32:
      return Value(static_cast<float>(LoadFloat(p, k)));
    case Kind::kFloat64:
      return Value(LoadFloat(p, k));
    case Kind::kString:
      return Value(*static_cast<const std::string*>(p));
    case Kind::kInterface:
      return *static_cast<const Value*>(p);
    case Kind::kSlice: {
      Kind ek = t.elem().kind;
      if (ek == Kind::kString && !t.elem().text) {
        size_t n = t.slice->len(p);
        std::vector<std::string> v;
        v.reserve(n);
        for (size_t i = 0; i < n; ++i)
          v.push_back(*static_cast<const std::string*>(t.slice->at(p, i)));
        return Value(std::move(v));
      }
      if (ek == Kind::kUint8) {
        size_t n = t.slice->len(p);
        std::string b;
        b.reserve(n);
        for (size_t i = 0; i < n; ++i) b.push_back(*static_cast<const char*>(t.slice->at(p, i)));
        return Value::Bytes(b);
      }
      return Value::Ref(p, t);
    }
    default:
      return Value::Ref(p, t);
  }
}

namespace {

// Stores a Value of the same kind as the field, checking that the field's
// type can hold it.
Error StoreSameKind(void* p, const Type& t, std::string_view key, const Value& v) {
  auto refuse = [&] {
    return errors::Errorf("tried to set field {} ({}) to a {} value", key, t.name, v.TypeName());
  };
  if (v.IsRef()) {
    // A reference is accepted only if it has the very same Type object, not merely the same kind,
    // and that type can be assigned.
    if (v.RefType() != &t || !t.assign) return refuse();
    // Storing a field's own reference back into it has nothing to copy.
    if (v.RefObject() != p) t.assign(p, v.RefObject());
    return Error();
  }
  Kind k = t.kind;
  if (t.text) {
    // A text type takes its value by parsing a string, so only string storage qualifies, and a
    // parse failure is returned to the caller.
    if (k != Kind::kString) return refuse();
    return t.text->unmarshal(p, v.AsString());
  }
  if (IsSignedKind(k)) {
    StoreSigned(p, k, v.AsInt());
    return Error();
  }
  if (IsUnsignedKind(k)) {
    StoreUnsigned(p, k, v.AsUint());
    return Error();
  }
  switch (k) {
    case Kind::kBool:
      StoreBool(p, v.AsBool());
      return Error();
    case Kind::kFloat32:
    case Kind::kFloat64:
      StoreFloat(p, k, v.AsFloat());
      return Error();
    case Kind::kString:
      *static_cast<std::string*>(p) = v.AsString();
      return Error();
    case Kind::kSlice: {
      const Type& et = t.elem();
      // Equal slice kinds are not enough: the elements must agree too, and elements with text
      // hooks can't be copied raw.
      if (et.text || et.kind != v.elem_kind()) return refuse();
      if (et.kind == Kind::kString) {
        const auto& src = v.AsStrings();
        t.slice->reset(p, src.size());
        for (size_t i = 0; i < src.size(); ++i)
          *static_cast<std::string*>(t.slice->mut_at(p, i)) = src[i];
        return Error();
      }
      if (et.kind == Kind::kUint8) {
        const auto& src = v.AsString();
        t.slice->reset(p, src.size());
        for (size_t i = 0; i < src.size(); ++i)
          *static_cast<uint8_t*>(t.slice->mut_at(p, i)) = static_cast<uint8_t>(src[i]);
        return Error();
      }
      return refuse();
    }
    default:
      return refuse();
  }
}

}  // namespace

// Equal kinds go to StoreSameKind. Beyond that, values convert only among integers or among
// floats, never between the two groups, and uintptr takes no part. A refused value leaves the
// field unchanged.
Error StoreValue(void* p, const Type& t, std::string_view key, const Value& v) {
  Kind fk = t.kind;
  Kind vk = v.kind();
  if (fk == vk && fk != Kind::kInvalid) return StoreSameKind(p, t, key, v);
  bool vInt = IsIntegerKind(vk) && vk != Kind::kUintptr && !v.IsRef();
  if (IsSignedKind(fk) && !t.text && vInt) {
    int64_t n = IsSignedKind(vk) ? v.AsInt() : static_cast<int64_t>(v.AsUint());
    int bits = BitsOf(fk);
    if (bits < 64) {
      int shift = 64 - bits;
      // Shifting up and back keeps only the low bits and extends their sign. For int8 the shift is
      // 56: 100 comes back as 100, but 200 comes back as -56 and is refused. The left shift is
      // done unsigned to avoid signed overflow.
      if (static_cast<int64_t>(static_cast<uint64_t>(n) << shift) >> shift != n)
        return errors::Errorf("setting field {} ({}) to {} would overflow", key, KindName(fk), n);
    }
    StoreSigned(p, fk, n);
    return Error();
  }
  if (IsUnsignedKind(fk) && fk != Kind::kUintptr && !t.text && vInt) {
    uint64_t n = IsSignedKind(vk) ? static_cast<uint64_t>(v.AsInt()) : v.AsUint();
    int bits = BitsOf(fk);
    // For uint8, 300 >> 8 is 1 and is refused. A negative number has its high bits set after the
    // cast, so narrower fields refuse it as well.
    if (bits < 64 && (n >> bits) != 0)
      return errors::Errorf("setting field {} ({}) to {} would overflow", key, KindName(fk), n);
    StoreUnsigned(p, fk, n);
    return Error();
  }
  if (IsFloatKind(fk) && IsFloatKind(vk) && !v.IsRef()) {
    StoreFloat(p, fk, v.AsFloat());
    return Error();
  }
  return errors::Errorf("tried to set field {} ({}) to a {} value", key, KindName(fk),
                        KindName(vk));
}

// Decides what omit_empty drops. Text types and structs are never empty, and a non-null pointer
// isn't either, even if it points to a zero.
bool IsEmpty(const void* p, const Type& t) {
  if (t.text) return false;
  Kind k = t.kind;
  if (IsSignedKind(k)) return LoadSigned(p, k) == 0;
  if (IsUnsignedKind(k)) return LoadUnsigned(p, k) == 0;
  switch (k) {
    case Kind::kBool:
      return !LoadBool(p);
    case Kind::kFloat32:
    case Kind::kFloat64:
      return LoadFloat(p, k) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kInterface:
      return static_cast<const Value*>(p)->IsNil();
    case Kind::kSlice:
      return t.slice->len(p) == 0;
    case Kind::kMap:
      return t.map->len(p) == 0;
    case Kind::kPtr:
      return t.ptr->get(p) == nullptr;
    default:
      return false;
  }
}

}  // namespace foundation::structs
