/*
 * Turns a value held in a std::any into a structs::Value. RecordValueOf gives loadAs a fixed list
 * of types, and loadAs tries them in order by recursion until one matches.
 */
#include "firewall/intel/reason.hpp"

#include <cstdint>
#include <vector>

#include "firewall/intel/entity.hpp"

namespace firewall::intel {

namespace structs = foundation::structs;

namespace {

template <class T, class... Rest>
bool loadAs(const std::any& v, structs::Value& out) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
  // exact type without conversions, which is why each integer width is listed separately.
  if (const T* p = std::any_cast<T>(&v)) {
    if constexpr (std::is_base_of_v<Reason, T>) {
      out = p->RecordValue();
    } else {
      out = structs::Value(*p);
    }
    return true;
  }
  if constexpr (sizeof...(Rest) > 0) {
    return loadAs<Rest...>(v, out);
  } else {
    return false;
  }
}

}  // namespace

structs::Value RecordValueOf(const std::any& v) {
  structs::Value out;
  if (!v.has_value()) return out;
  (void)loadAs<ListBlockReason, structs::Value, std::string, const char*, bool, int, long,
               long long, unsigned, unsigned long, unsigned long long, double,
               std::vector<std::string>>(v, out);
  return out;
}

}  // namespace firewall::intel
