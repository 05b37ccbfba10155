// libpsl, loaded on first use: this library defines the libpsl functions the
// code base calls and forwards each to libpsl, which it opens with its
// libraries when one is first called (as lazycurl does for libcurl). Link
// PkgConfig::PSL as usual: it stands for this library. A libpsl function not
// defined here fails to link: add it to lazypsl.cpp.
#pragma once

namespace foundation::lazypsl {

// Loaded reports whether libpsl has been opened in this process.
bool Loaded();

}  // namespace foundation::lazypsl
