// Build information: the program's name, version, commit, licence and build
// details, stamped when the program is built (see CMakeLists.txt) or set at
// start-up with SetInfo. A value the build did not set keeps its placeholder
// ("[NAME]", "[version unknown]", "[commit unknown]", ...).
//
// With compareVersion set, a commit that does not begin with
// "tags/v<version>-0-" marks a development build: Version() then ends in "*".
#pragma once

#include <string>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::info {

// The build information as a record; the JSON keys are the field names.
struct Info {
  std::string Name;
  std::string Version;
  std::string License;
  std::string Commit;
  std::string BuildOptions;
  std::string BuildUser;
  std::string BuildHost;
  std::string BuildDate;
  std::string BuildSource;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<Info>(
        "info.Info", Field("Name", &Info::Name), Field("Version", &Info::Version),
        Field("License", &Info::License), Field("Commit", &Info::Commit),
        Field("BuildOptions", &Info::BuildOptions), Field("BuildUser", &Info::BuildUser),
        Field("BuildHost", &Info::BuildHost), Field("BuildDate", &Info::BuildDate),
        Field("BuildSource", &Info::BuildSource));
  }
};

// SetInfo sets the program's name, version and licence and whether the
// commit is compared with the version; call it once at start-up.
void SetInfo(std::string name, std::string version, std::string license, bool compareVersion);

// The values as they stand (placeholders where unset).
std::string Name();
// The version, with "*" appended for a development build.
std::string Version();
// The multi-line version text.
std::string FullVersion();
// A new record filled with the nine values (options with "§" kept).
Info GetInfo();

// CheckVersion: nil for a test executable (argv[0] ending in ".test" or
// ".test.exe"); "must call SetInfo() before calling CheckVersion()" while
// the name is unset; the build-script message while any other value is
// unset; nil otherwise.
Error CheckVersion();

namespace detail {
// Test hooks: replace every value at once (blanks in options as "§"), and
// the program file name CheckVersion looks at (empty: the real one).
struct BuildValues {
  std::string name, version, commit, license, buildOptions, buildUser, buildHost, buildDate,
      buildSource;
  bool compareVersion = false;
};
BuildValues GetBuildValues();
// The values stamped at build time (null where unset); nullptr in programs
// that do not link foundation_info_stamp.
struct Stamp {
  const char *commit, *buildOptions, *buildUser, *buildHost, *buildDate, *buildSource;
};
const Stamp* BuildStamp();
void SetBuildValuesForTesting(const BuildValues& v);
void SetProgramNameForTesting(std::string name);
}  // namespace detail

}  // namespace foundation::info
