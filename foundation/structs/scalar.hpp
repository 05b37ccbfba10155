// Reads and writes of scalar storage by kind (internal to the field tables
// and their coders). Storage widths follow the kind: int8_t for kInt8,
// int64_t for kInt and kInt64, uint64_t for kUint and kUintptr, float for
// kFloat32, double for kFloat64. memcpy keeps enum members legal.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/structs/kind.hpp"

namespace foundation::structs {

inline int64_t LoadSigned(const void* p, Kind k) {
  switch (BitsOf(k)) {
    case 8: {
      int8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case 16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

inline uint64_t LoadUnsigned(const void* p, Kind k) {
  switch (BitsOf(k)) {
    case 8: {
      uint8_t v;
      std::memcpy(&v, p, 1);
      return v;
    }
    case 16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

inline void StoreSigned(void* p, Kind k, int64_t n) {
  switch (BitsOf(k)) {
    case 8: {
      auto v = static_cast<int8_t>(n);
      std::memcpy(p, &v, 1);
      break;
    }
    case 16: {
      auto v = static_cast<int16_t>(n);
      std::memcpy(p, &v, 2);
      break;
    }
    case 32: {
      auto v = static_cast<int32_t>(n);
      std::memcpy(p, &v, 4);
      break;
    }
    default:
      std::memcpy(p, &n, 8);
  }
}

inline void StoreUnsigned(void* p, Kind k, uint64_t n) {
  switch (BitsOf(k)) {
    case 8: {
      auto v = static_cast<uint8_t>(n);
      std::memcpy(p, &v, 1);
      break;
    }
    case 16: {
      auto v = static_cast<uint16_t>(n);
      std::memcpy(p, &v, 2);
      break;
    }
    case 32: {
      auto v = static_cast<uint32_t>(n);
      std::memcpy(p, &v, 4);
      break;
    }
    default:
      std::memcpy(p, &n, 8);
  }
}

inline bool LoadBool(const void* p) { return *static_cast<const bool*>(p); }
inline void StoreBool(void* p, bool b) { *static_cast<bool*>(p) = b; }

inline double LoadFloat(const void* p, Kind k) {
  if (k == Kind::kFloat32) return *static_cast<const float*>(p);
  return *static_cast<const double*>(p);
}

inline void StoreFloat(void* p, Kind k, double f) {
  if (k == Kind::kFloat32)
    *static_cast<float*>(p) = static_cast<float>(f);
  else
    *static_cast<double*>(p) = f;
}

}  // namespace foundation::structs
