// Why an endpoint rule or a filter-list match decided. Kept apart from the
// endpoint rules so that the intelligence entity's block reason, which the
// rules carry, can be one without depending on them.
#pragma once

#include <any>
#include <string>

namespace firewall::intel {

class Reason {
 public:
  virtual ~Reason() = default;
  virtual std::string String() const = 0;
  // A value for the caller's records.
  virtual std::any Context() const = 0;
};

}  // namespace firewall::intel
