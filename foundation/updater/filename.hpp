// Names of resources and of their stored versions.
//
// An identifier is a relative path with "/" as separator, such as
// "all/intel/geoip/geoipv4.mmdb.gz". A version is stored under its versioned
// path: the identifier with "_v" and the version inserted before the first
// "." of its file name, the first two "." of the version turned into "-":
//   all/ui/modules/assets.zip @ 0.2.4      -> all/ui/modules/assets_v0-2-4.zip
//   linux_amd64/core/tool @ 1.2.3          -> linux_amd64/core/tool_v1-2-3
//   a/b/list.tar.gz @ 1.2.3-beta           -> a/b/list_v1-2-3-beta.tar.gz
// GetIdentifierAndVersion reverses this for file names that carry the
// pattern "_v[0-9]+-[0-9]+-[0-9]+(-[a-z]+)?" (fileVersionRegex).
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::updater {

// The pattern of a version inside a stored file name.
inline constexpr std::string_view fileVersionRegex = "_v[0-9]+-[0-9]+-[0-9]+(-[a-z]+)?";

// GetVersionedPath gives the path under which version of identifier is
// stored and downloaded.
std::string GetVersionedPath(std::string_view identifier, std::string_view version);

struct IdentifierAndVersion {
  std::string Identifier;
  std::string Version;
  bool Found = false;
};

// GetIdentifierAndVersion splits a versioned path into identifier and
// version; Found is false (and both texts empty) when the file name carries
// no version. Only the last path element is looked at.
IdentifierAndVersion GetIdentifierAndVersion(std::string_view versionedPath);

// CheckIdentifier refuses identifiers that could lead a path out of the
// storage: empty ones, a leading "/", a backslash, a NUL byte, and empty,
// "." or ".." elements.
Error CheckIdentifier(std::string_view identifier);

}  // namespace foundation::updater
