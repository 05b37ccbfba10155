// libsystemd's D-Bus client, loaded on first use: this library defines the
// sd-bus functions the code base calls and forwards each to libsystemd, which
// it opens with its libraries when one is first called (as lazycurl does for
// libcurl). Link PkgConfig::SYSTEMD as usual: it stands for this library. An
// sd-bus function not defined here fails to link: add it to lazysdbus.cpp.
#pragma once

namespace foundation::lazysdbus {

// Loaded reports whether libsystemd has been opened in this process.
bool Loaded();

}  // namespace foundation::lazysdbus
