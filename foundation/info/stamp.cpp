// The build stamp of a program that reports its build (see CMakeLists.txt).
#include "foundation/info/build_stamp.inc"
#include "foundation/info/info.hpp"

#ifndef GW_STAMP_COMMIT
// Null marks a value the build did not define; initialValues() then keeps its own default for that
// field.
#define GW_STAMP_COMMIT nullptr
#endif
#ifndef GW_STAMP_BUILD_OPTIONS
#define GW_STAMP_BUILD_OPTIONS nullptr
#endif
#ifndef GW_STAMP_BUILD_USER
#define GW_STAMP_BUILD_USER nullptr
#endif
#ifndef GW_STAMP_BUILD_HOST
#define GW_STAMP_BUILD_HOST nullptr
#endif
#ifndef GW_STAMP_BUILD_DATE
#define GW_STAMP_BUILD_DATE nullptr
#endif
#ifndef GW_STAMP_BUILD_SOURCE
#define GW_STAMP_BUILD_SOURCE nullptr
#endif

namespace foundation::info::detail {

// An ordinary definition, which the linker prefers to the weak one in info.cpp that returns null.
const Stamp* BuildStamp() {
  // Static, so the returned pointer stays valid for the whole run.
  static constexpr Stamp kStamp{GW_STAMP_COMMIT,     GW_STAMP_BUILD_OPTIONS, GW_STAMP_BUILD_USER,
                                GW_STAMP_BUILD_HOST, GW_STAMP_BUILD_DATE,    GW_STAMP_BUILD_SOURCE};
  return &kStamp;
}

}  // namespace foundation::info::detail
