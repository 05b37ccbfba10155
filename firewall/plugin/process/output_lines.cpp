/*
 * Joins chunks into lines and passes them through a token bucket to a callback. Add gathers bytes
 * in partial_ until a line feed or the length limit, then line() refills the bucket by the time
 * passed and emits or counts the text. All state carries over between calls without a lock, so
 * calls must not overlap.
 */
#include "firewall/plugin/process/output_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace firewall::plugin::process {

OutputLines::OutputLines(std::function<void(std::string_view)> emit, Limits limits,
                         std::function<Clock::time_point()> now)
    : emit_(std::move(emit)), limits_(limits), now_(std::move(now)), tokens_(limits.burst),
      last_(now_()) {}

void OutputLines::Add(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!skipping_) {
      // partial_ never grows past max_line, so this cannot wrap; a line of exactly max_line bytes
      // is not cut.
      size_t room = limits_.max_line - partial_.size();
      partial_.append(piece.substr(0, room));
      if (piece.size() > room) {
        line(partial_);
        partial_.clear();
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) line(partial_);
    partial_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void OutputLines::Flush() {
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  skipping_ = false;
}

void OutputLines::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  auto now = now_();
  std::chrono::duration<double> passed = now - last_;
  // Moves on even when the line is dropped, so no interval is credited twice.
  last_ = now;
  tokens_ = std::min(limits_.burst, tokens_ + passed.count() * limits_.per_second);
  if (tokens_ < 1) {
    ++dropped_;
    return;
  }
  tokens_ -= 1;
  if (dropped_ > 0) {
    emit_(fmt::format("({} lines of plugin output dropped)", dropped_));
    dropped_ = 0;
  }
  emit_(text);
}

}  // namespace firewall::plugin::process
