// Debug reports: a Markdown text of titled sections (version, platform, last
// module error, recent unexpected log lines, the process's threads) for
// support requests.
//
// Section layout, style "github":          any other style:
//   <details>                                **<title>**:
//   <summary><title></summary>
//                                            ```            (UseCodeSection)
//   ```            (UseCodeSection)          <content>
//   <content>                                ```
//   ```
//
//   </details>
// Sections are separated by one blank line. Content lines are written one
// after another, with a line feed between them under AddContentLineBreaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::utils::debug {

using InfoFlag = uint8_t;
inline constexpr InfoFlag NoFlags = 0;
inline constexpr InfoFlag UseCodeSection = 1;
inline constexpr InfoFlag AddContentLineBreaks = 2;

// What the system tells about the platform.
struct PlatformInfo {
  std::string platform;        // "debian"
  std::string family;          // "debian"
  std::string version;         // "12.5"
  std::string os;              // "linux"
  std::string kernelVersion;   // "6.1.0-18-amd64"
  std::string kernelArch;      // "x86_64"
  std::string virtualization;  // "kvm", "docker", ... or empty
  std::string role;            // "guest", "host" or empty
};

// Reads the platform facts (os-release, uname, virtualisation hints).
Result<PlatformInfo> GetPlatformInfo(const concurrency::Context& ctx);

// The threads of this process grouped by name, state and kernel wait point
// together with the framework activity each one runs, most common first.
Result<std::string> ThreadProfile();

class Info {
 public:
  Info() = default;
  explicit Info(std::string style) : Style(std::move(style)) {}

  std::string Buffer;
  std::string Style;
  // The clock of the unexpected-logs section; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;

  void AddSection(std::string_view title, InfoFlag flags,
                  const std::vector<std::string>& lines = {});
  // "Version <version>" with the full version text.
  void AddVersionInfo();
  // "Platform: <platform> <version>", or "Platform Information" on failure.
  void AddPlatformInfo(const concurrency::Context& ctx);
  void AddPlatformInfo(const Result<PlatformInfo>& facts);
  // "Goroutine Stack": the thread profile (C++ threads have no portable
  // stack dumps; see ThreadProfile).
  void AddGoroutineStack();
  // "<Module> Module Error" with the last reported error, or "No Module Error".
  void AddLastReportedModuleError();
  // "Unexpected Logs" with the logger's last warnings and errors and the
  // current time, or "No Unexpected Logs".
  void AddLastUnexpectedLogs();
};

}  // namespace foundation::utils::debug
