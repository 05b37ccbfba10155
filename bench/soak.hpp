// What the soak programs read of the processes they watch, and how they
// tell whether memory levelled off.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// A /proc/<pid>/status field in kB (or a count), -1 when missing.
inline long StatusField(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

inline double ResidentMB(pid_t pid) {
  return static_cast<double>(StatusField(pid, "VmRSS")) / 1024.0;
}

// Growth per sample over the second half of the samples, from its first to
// its last.
inline double SecondHalfSlope(const std::vector<double>& v) {
  size_t from = v.size() / 2;
  if (v.size() < 2 || from + 1 >= v.size()) return 0.0;
  return (v.back() - v[from]) / static_cast<double>(v.size() - 1 - from);
}

}  // namespace bench
