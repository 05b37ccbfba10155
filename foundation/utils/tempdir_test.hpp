// Test support: temporary directories that go when the test process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace foundation::utils::testing {

namespace detail {

struct TempDirs {
  std::mutex mu;
  pid_t owner = 0;                // guarded by mu
  std::vector<std::string> dirs;  // guarded by mu
};

// Never destroyed: module threads may still use it while the process exits.
inline TempDirs& tempDirs() {
  static auto* t = new TempDirs();
  return *t;
}

inline void removeTempDirs() {
  TempDirs& t = tempDirs();
  std::lock_guard lock(t.mu);
  // A forked child that exits normally must not take its parent's directories.
  if (t.owner != ::getpid()) return;
  for (const auto& d : t.dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  t.dirs.clear();
}

}  // namespace detail

// A new directory base.XXXXXX under TMPDIR (else /tmp), removed with all in it
// when the process exits.
inline std::string makeTempDir(std::string_view base) {
  std::string tmpl = std::filesystem::temp_directory_path().string();
  tmpl.append("/").append(base).append(".XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  detail::TempDirs& t = detail::tempDirs();
  std::lock_guard lock(t.mu);
  if (t.owner != ::getpid()) {
    t.owner = ::getpid();
    t.dirs.clear();
    std::atexit(detail::removeTempDirs);
  }
  t.dirs.push_back(tmpl);
  return tmpl;
}

}  // namespace foundation::utils::testing
