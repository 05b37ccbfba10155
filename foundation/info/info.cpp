/*
 * Keeps one process-wide record of build values and answers from it: the version texts, whether
 * the build is a development one, and whether it is complete. The record starts from the GW_INFO_*
 * macros, is overlaid with the linked stamp if there is one, and can then be changed by SetInfo or
 * the test hooks. One mutex guards it; readers take a whole copy through detail::GetBuildValues()
 * and format from that copy without the lock.
 */
#include "foundation/info/info.hpp"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace foundation::info {

namespace {

#ifndef GW_INFO_NAME
#define GW_INFO_NAME "[NAME]"
#endif
#ifndef GW_INFO_VERSION
#define GW_INFO_VERSION "[version unknown]"
#endif
#ifndef GW_INFO_COMMIT
#define GW_INFO_COMMIT "[commit unknown]"
#endif
#ifndef GW_INFO_LICENSE
#define GW_INFO_LICENSE "[license unknown]"
#endif
#ifndef GW_INFO_BUILD_OPTIONS
#define GW_INFO_BUILD_OPTIONS "[options unknown]"
#endif
#ifndef GW_INFO_BUILD_USER
#define GW_INFO_BUILD_USER "[user unknown]"
#endif
#ifndef GW_INFO_BUILD_HOST
#define GW_INFO_BUILD_HOST "[host unknown]"
#endif
#ifndef GW_INFO_BUILD_DATE
#define GW_INFO_BUILD_DATE "[date unknown]"
#endif
#ifndef GW_INFO_BUILD_SOURCE
#define GW_INFO_BUILD_SOURCE "[source unknown]"
#endif
#ifndef GW_INFO_COMPARE_VERSION
#define GW_INFO_COMPARE_VERSION 0
#endif

// Entry 0 is the name, which CheckVersion treats apart; entries 1 to 8 are matched by position
// with its list of the other values. Each text must equal the default of its macro above, or an
// unset value would pass as set.
constexpr const char* kPlaceholders[] = {"[NAME]",
                                         "[version unknown]",
                                         "[commit unknown]",
                                         "[license unknown]",
                                         "[options unknown]",
                                         "[user unknown]",
                                         "[host unknown]",
                                         "[date unknown]",
                                         "[source unknown]"};

// The stamp wins over the macros field by field. Name, version, licence and compareVersion have no
// place in the stamp, so they come from the macros until SetInfo replaces them.
detail::BuildValues initialValues() {
  detail::BuildValues v{GW_INFO_NAME,          GW_INFO_VERSION,
                        GW_INFO_COMMIT,        GW_INFO_LICENSE,
                        GW_INFO_BUILD_OPTIONS, GW_INFO_BUILD_USER,
                        GW_INFO_BUILD_HOST,    GW_INFO_BUILD_DATE,
                        GW_INFO_BUILD_SOURCE,  GW_INFO_COMPARE_VERSION != 0};
  if (const detail::Stamp* s = detail::BuildStamp()) {
    for (auto [field, value] : {std::pair{&v.commit, s->commit},
                                std::pair{&v.buildOptions, s->buildOptions},
                                std::pair{&v.buildUser, s->buildUser},
                                std::pair{&v.buildHost, s->buildHost},
                                std::pair{&v.buildDate, s->buildDate},
                                std::pair{&v.buildSource, s->buildSource}}) {
      // A std::string must not be assigned a null pointer; a null entry leaves the macro's value.
      if (value != nullptr) *field = value;
    }
  }
  return v;
}

struct State {
  std::mutex mu;
  detail::BuildValues v = initialValues();
  std::string programName;  // guarded by mu; empty: read /proc/self/cmdline
};

// Built on first use, so static initialisers elsewhere may call in here in any order, and left
// undeleted, so the mutex and the values outlive static destruction.
State& state() {
  static State* s = new State();
  return *s;
}

// Blanks inside the options are kept as "§" (so that the build can pass
// them as one word); the version text shows them as blanks.
std::string optionsText(std::string_view s) {
  // Two bytes in UTF-8, hence the prefix test and the removal by size: "-O2§-g" becomes "-O2 -g".
  static constexpr std::string_view kMark = "\u00a7";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (s.starts_with(kMark)) {
      out += ' ';
      s.remove_prefix(kMark.size());
    } else {
      out += s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

// For version 1.2.3 the commit must begin with "tags/v1.2.3-0-"; "tags/v1.2.3-4-gdeadbeef" is a
// development build. So is an unset commit, as its placeholder does not match either.
bool isDevBuild(const detail::BuildValues& v) {
  return v.compareVersion && !v.commit.starts_with(fmt::format("tags/v{}-0-", v.version));
}

// The lock covers the inner block alone, so the file is read without it. If the file cannot be
// read the result is empty, and CheckVersion goes on to check the values.
std::string programName() {
  {
    std::lock_guard l(state().mu);
    if (!state().programName.empty()) return state().programName;
  }
  // The first command-line argument, as the program was started.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // The arguments in this file are separated by NUL bytes, so this stops at the end of the first.
  std::getline(in, arg0, '\0');
  return arg0;
}

// Clang defines __GNUC__ too, so it has to be tested first.
const char* compilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "c++";
#endif
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// The four values change under one lock, so a reader's copy does not mix old and new ones.
void SetInfo(std::string name, std::string version, std::string license, bool compareVersion) {
  std::lock_guard l(state().mu);
  state().v.name = std::move(name);
  state().v.version = std::move(version);
  state().v.license = std::move(license);
  state().v.compareVersion = compareVersion;
}

std::string Name() { return detail::GetBuildValues().name; }

std::string Version() {
  detail::BuildValues v = detail::GetBuildValues();
  return isDevBuild(v) ? v.version + "*" : v.version;
}

std::string FullVersion() {
  detail::BuildValues v = detail::GetBuildValues();
  std::string s;
  if (isDevBuild(v)) {
    s += fmt::format("{}\ndevelopment build, built on top version {}\n", v.name, v.version);
  } else {
    s += fmt::format("{}\nversion {}\n", v.name, v.version);
  }
  s += fmt::format("\ncommit {}\n", v.commit);
  s += fmt::format("built with {} ({}) {}/{}\n", __VERSION__, compilerName(), "linux", archName());
  s += fmt::format("  using options {}\n", optionsText(v.buildOptions));
  s += fmt::format("  by {}@{}\n", v.buildUser, v.buildHost);
  s += fmt::format("  on {}\n", v.buildDate);
  return s;
}

Info GetInfo() {
  detail::BuildValues v = detail::GetBuildValues();
  return Info{v.name,      v.version,   v.license,   v.commit,     v.buildOptions,
              v.buildUser, v.buildHost, v.buildDate, v.buildSource};
}

Error CheckVersion() {
  std::string prog = programName();
  if (prog.ends_with(".test") || prog.ends_with(".test.exe")) return {};
  detail::BuildValues v = detail::GetBuildValues();
  if (v.name == kPlaceholders[0]) {
    return errors::New("must call SetInfo() before calling CheckVersion()");
  }
  // Same order as kPlaceholders from entry 1 on: buildDate is index 6 here and is compared with
  // kPlaceholders[7], "[date unknown]". A value added to one list needs its partner at the same
  // place in the other.
  const std::string* others[] = {&v.version,   &v.commit,    &v.license,   &v.buildOptions,
                                 &v.buildUser, &v.buildHost, &v.buildDate, &v.buildSource};
  for (size_t i = 0; i < std::size(others); ++i) {
    if (*others[i] == kPlaceholders[i + 1]) {
      return errors::New(
          "please build using the supplied build script.\n"
          "$ scripts/build");
    }
  }
  return {};
}

namespace detail {

// Programs that link foundation_info_stamp get its stamp instead.
[[gnu::weak]] const Stamp* BuildStamp() { return nullptr; }

// The mutex is not recursive, so code that already holds it must not call this.
BuildValues GetBuildValues() {
  std::lock_guard l(state().mu);
  return state().v;
}

void SetBuildValuesForTesting(const BuildValues& v) {
  std::lock_guard l(state().mu);
  state().v = v;
}

void SetProgramNameForTesting(std::string name) {
  std::lock_guard l(state().mu);
  state().programName = std::move(name);
}

}  // namespace detail

}  // namespace foundation::info
