// Field-table objects as values of the serialization envelope
// (formats/dsd): JSON, CBOR and MessagePack go through the object's tree.
//
//   auto bytes = dsd::Dump(structs::Serial::Of(hub), dsd::CBOR);
//   auto res = dsd::Load(bytes.value(), structs::Serial::Of(hub2));
#pragma once

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::structs {

class Serial final : public formats::dsd::Codable {
 public:
  // REQUIRES: the object outlives the Serial. A Serial made from a const
  // object must only be dumped.
  Serial(void* obj, const Type& t) : obj_(obj), type_(&t) {}
  Serial(const void* obj, const Type& t) : obj_(const_cast<void*>(obj)), type_(&t) {}
  explicit Serial(Ref r) : obj_(r.obj), type_(r.type) {}
  template <class T>
  static Serial Of(T& v) {
    return Serial(static_cast<void*>(&v), TypeOf<T>());
  }
  template <class T>
  static Serial Of(const T& v) {
    return Serial(static_cast<const void*>(&v), TypeOf<T>());
  }

  Error ToTree(formats::dsd::Tree& out) const override;
  Error FromTree(const formats::dsd::Tree& in) override;

 private:
  void* obj_;
  const Type* type_;
};

}  // namespace foundation::structs
