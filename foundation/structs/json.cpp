/*
 * Writes objects as JSON by walking their Type, and reads JSON back into them. Two recursive
 * functions do the writing, one led by the Type and one by the kind of a Value; they call each
 * other, since a field may hold a Value and a Value may refer to a typed object. Neither returns
 * an error: the writer keeps it, and the public functions fetch it after the walk. Reading tries a
 * direct path for maps first, then falls back to a parsed tree.
 */
#include "foundation/structs/json.hpp"

#include <span>

#include "foundation/json/nlohmann.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/structs/node.hpp"
#include "foundation/structs/scalar.hpp"

namespace foundation::structs {

namespace {

void writeValue(json::Writer& w, const Value& v);

void write(json::Writer& w, const void* p, const Type& t) {
  // Comes before the kind tests, so a type with a text form is written as that string whatever its
  // kind is.
  if (t.text) {
    w.String(t.text->marshal(p));
    return;
  }
  Kind k = t.kind;
  if (IsSignedKind(k)) {
    w.Int64(LoadSigned(p, k));
    return;
  }
  if (IsUnsignedKind(k)) {
    w.Uint64(LoadUnsigned(p, k));
    return;
  }
  switch (k) {
    case Kind::kBool:
      w.Bool(LoadBool(p));
      return;
    case Kind::kFloat32:
      w.Float32(*static_cast<const float*>(p));
      return;
    case Kind::kFloat64:
      w.Float64(*static_cast<const double*>(p));
      return;
    case Kind::kString:
      w.String(*static_cast<const std::string*>(p));
      return;
    case Kind::kInterface:
      writeValue(w, *static_cast<const Value*>(p));
      return;
    case Kind::kPtr: {
      const void* e = t.ptr->get(p);
      if (e)
        write(w, e, t.elem());
      else
        w.Null();
      return;
    }
    case Kind::kSlice: {
      // Nil is tested before the length: a nil list gives null, while one that is present but
      // empty goes on and is written as an empty list or byte string.
      if (t.slice->is_nil(p)) {
        w.Null();
        return;
      }
      const Type& et = t.elem();
      size_t n = t.slice->len(p);
      if (et.kind == Kind::kUint8 && !et.text) {
        // An empty list has no element 0 to take the address of, so at is called for n > 0 alone.
        const auto* b = n ? static_cast<const uint8_t*>(t.slice->at(p, 0)) : nullptr;
        w.Bytes(std::span<const uint8_t>(b, n));
        return;
      }
      w.BeginArray();
      for (size_t i = 0; i < n; ++i) write(w, t.slice->at(p, i), et);
      w.EndArray();
      return;
    }
    case Kind::kMap: {
      if (t.map->is_nil(p)) {
        w.Null();
        return;
      }
      struct Ctx {
        json::Writer* w;
        const Type* et;
      } ctx{&w, &t.elem()};
      w.BeginObject();
      // The callback captures nothing and gets the writer and element type through ctx, which
      // lives on this stack frame and is valid just for the call.
      t.map->for_each(p, &ctx, [](void* c, const std::string& key, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        x->w->Key(key);
        write(*x->w, val, *x->et);
      });
      w.EndObject();
      return;
    }
    case Kind::kStruct: {
      w.BeginObject();
      for (const JSONField& jf : t.JSONFields()) {
        const void* fp = jf.Addr(p);
        const Type& ft = jf.field->GetType();
        // The test must precede Key: once a key is written, a value has to follow it.
        if (jf.field->omit_empty && IsEmpty(fp, ft)) continue;
        w.Key(jf.field->json);
        write(w, fp, ft);
      }
      w.EndObject();
      return;
    }
    default:
      w.Null();
      return;
  }
}

void writeValue(json::Writer& w, const Value& v) {
  if (v.IsRef()) {
    write(w, v.RefObject(), *v.RefType());
    return;
  }
  Kind k = v.kind();
  if (IsSignedKind(k)) {
    w.Int64(v.AsInt());
    return;
  }
  if (IsUnsignedKind(k)) {
    w.Uint64(v.AsUint());
    return;
  }
  switch (k) {
    case Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Kind::kFloat32:
      // Narrowed back to float so that the digits are those of the float: 1.1f gives 1.1, not the
      // longer digits of its double.
      w.Float32(static_cast<float>(v.AsFloat()));
      return;
    case Kind::kFloat64:
      w.Float64(v.AsFloat());
      return;
    case Kind::kString:
      w.String(v.AsString());
      return;
    case Kind::kSlice:
      // elem_kind picks the accessor: bytes come as one string, strings as a string list, anything
      // else as nested Values.
      if (v.elem_kind() == Kind::kUint8) {
        w.Bytes(std::string_view(v.AsString()));
        return;
      }
      w.BeginArray();
      if (v.elem_kind() == Kind::kString) {
        for (const auto& s : v.AsStrings()) w.String(s);
      } else {
        for (const auto& e : v.AsList()) writeValue(w, e);
      }
      w.EndArray();
      return;
    case Kind::kMap:
      w.BeginObject();
      for (const auto& [key, e] : v.AsMap()) {
        w.Key(key);
        writeValue(w, e);
      }
      w.EndObject();
      return;
    default:
      w.Null();
      return;
  }
}

}  // namespace

Error WriteJSON(json::Writer& w, const void* obj, const Type& t) {
  write(w, obj, t);
  return w.Err();
}

Result<std::string> MarshalJSON(const void* obj, const Type& t) {
  json::Writer w;
  write(w, obj, t);
  return w.Finish();
}

Result<std::string> MarshalJSONIndent(const void* obj, const Type& t, std::string_view indent) {
  json::Writer w(indent);
  write(w, obj, t);
  return w.Finish();
}

Error UnmarshalJSON(std::string_view data, void* obj, const Type& t) {
  // A map takes its members as they are read: large objects (index files)
  // then cost no tree of their own.
  if (DecodeObjectMembers(obj, t, "json", [data](const json::MemberFn& onMember) {
        return json::ParseObjectMembers(data, onMember);
      })) {
    return {};
  }
  // On this path the whole text is parsed before obj is touched, which is why a syntax error can
  // return with the object unchanged.
  auto doc = json::ParseOrdered(data);
  if (!doc) return doc.error();
  return DecodeNode(*doc, obj, t, "json");
}

Error WriteValueJSON(json::Writer& w, const Value& v) {
  writeValue(w, v);
  return w.Err();
}

Result<std::string> MarshalValueJSON(const Value& v) {
  json::Writer w;
  writeValue(w, v);
  return w.Finish();
}

Result<Value> ParseJSONValue(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return Unexpected(doc.error());
  return NodeToValue(*doc, true);
}

}  // namespace foundation::structs
