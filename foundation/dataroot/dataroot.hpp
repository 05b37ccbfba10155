// The data root: the one directory tree under which all components keep
// their files (configuration, databases, updates, plugins). It is set once
// with Initialize; components create their sub-directories through Root().
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/errors/errors.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::dataroot {

// Initialize makes the tree (path, perm, no children) the data root and
// ensures its directory exists with that permission. A relative path is
// made absolute against the working directory first. "already initialized"
// when a root exists; the first root stays in place. The root is kept even
// when ensuring the directory failed.
Error Initialize(const std::string& rootDir, mode_t perm);

// The data root, or nullptr before Initialize. It lives for the whole process.
utils::DirStructure* Root();

}  // namespace foundation::dataroot
