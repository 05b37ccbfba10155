// Test support: collects the log lines written while a LogCapture lives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

namespace foundation::log::testing {

class LogCapture {
 public:
  LogCapture() {
    InitComponent();
    (void)Start();
    detail::Flush();
    {
      std::lock_guard lock(mu());
      lines().clear();
    }
    detail::SetOutputForTesting(&LogCapture::out);
  }
  ~LogCapture() {
    detail::Flush();
    detail::SetOutputForTesting(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing needle.
  size_t Count(std::string_view needle) const {
    detail::Flush();
    std::lock_guard lock(mu());
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Every line, each ending in a line feed.
  std::string All() const {
    detail::Flush();
    std::lock_guard lock(mu());
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // The writer hands over a batch of lines at a time: kept line by line, so
  // that Count does not depend on how the lines were batched.
  static void out(std::string_view text) {
    std::lock_guard lock(mu());
    while (!text.empty()) {
      size_t end = text.find('\n');
      if (end == std::string_view::npos) end = text.size();
      lines().emplace_back(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
};

}  // namespace foundation::log::testing
