// Why an endpoint rule or a filter-list match decided. Kept apart from the
// endpoint rules so that the intelligence entity's block reason, which the
// rules carry, can be one without depending on them.
#pragma once

#include <any>
#include <string>

#include "foundation/structs/value.hpp"

namespace firewall::intel {

class Reason {
 public:
  virtual ~Reason() = default;
  virtual std::string String() const = 0;
  // A value for the caller's records.
  virtual std::any Context() const = 0;
  // The reason's own fields as a record shows them, whatever type it is
  // held as: a reference to this object, valid while it lives unchanged.
  virtual foundation::structs::Value RecordValue() const = 0;
};

// The record's form of a value held in a std::any: texts, numbers, flags,
// lists of texts, a structs::Value, and the reasons of this package (as
// references into the std::any, valid while it lives unchanged). Other
// types give nil.
foundation::structs::Value RecordValueOf(const std::any& v);

}  // namespace firewall::intel
