// Details about programs on this system: readable names for executables.
//
// GenerateBinaryNameFromPath derives a name from an executable's path:
// /usr/sbin/NetworkManager -> "Network Manager", /usr/bin/gnome-shell ->
// "Gnome Shell". The file name is split into segments (delimiters, an
// optional capital, lower-case letters and digits), a known executable suffix
// (".exe", ".appimage", ...) is dropped, segments shorter than three
// characters are merged with their short neighbours, and parts made of
// letters and digits only are capitalised.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils::osdetail {

// Errors of the system-detail helpers.
const Error& ErrNotSupported();  // "not supported"
const Error& ErrNotFound();      // "not found"
const Error& ErrEmptyOutput();   // "command succeeded with empty output"

// Compiles the expressions (a failure aborts); idempotent.
void InitComponent();

// GenerateBinaryNameFromPath returns the readable name for the executable
// at path (possibly empty). Touches no file.
std::string GenerateBinaryNameFromPath(std::string_view path);

// GetBinaryNameFromSystem asks the system for the display name of the
// executable at path. Linux keeps none: always ErrNotSupported.
Result<std::string> GetBinaryNameFromSystem(std::string_view path);

// RemoveQuotes drops every double and single quote from s.
std::string RemoveQuotes(std::string_view s);

}  // namespace foundation::utils::osdetail
