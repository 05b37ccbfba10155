// libcurl, loaded on first use. This library defines the libcurl functions
// the code base calls and forwards each to libcurl, which it opens with its
// libraries when one is first called: a process that makes no transfer (the
// plugin answering calls, most tests) starts without loading them. Link
// PkgConfig::CURL as usual: it stands for this library. A libcurl function
// not defined here fails to link: add it to lazycurl.cpp.
#pragma once

namespace foundation::lazycurl {

// Loaded reports whether libcurl has been opened in this process.
bool Loaded();

}  // namespace foundation::lazycurl
