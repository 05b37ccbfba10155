// OutputLines turns what a plugin writes to its standard output or error,
// relayed in arbitrary chunks, into log lines.
//
// The plugin is not trusted to be quiet: a line longer than max_line bytes is
// cut there (the rest up to its end is skipped), and at most burst lines
// pass at once, refilled at per_second lines a second; the lines dropped
// meanwhile are counted in one line, "(N lines of plugin output dropped)",
// before the next one that passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace firewall::plugin::process {

struct OutputLimits {
  size_t max_line = 2048;
  double per_second = 100;
  double burst = 200;
};

class OutputLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = OutputLimits;

  // emit gets every line that passes, without its line feed.
  explicit OutputLines(std::function<void(std::string_view)> emit, Limits limits = {},
                       std::function<Clock::time_point()> now = Clock::now);

  // Add takes the next chunk of output.
  void Add(std::string_view chunk);
  // Flush passes on an unfinished last line.
  void Flush();

 private:
  void line(std::string_view text);

  std::function<void(std::string_view)> emit_;
  const Limits limits_;
  std::function<Clock::time_point()> now_;
  std::string partial_;
  bool skipping_ = false;  // the rest of a cut line
  double tokens_;
  Clock::time_point last_;
  uint64_t dropped_ = 0;
};

}  // namespace firewall::plugin::process
