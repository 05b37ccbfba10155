/*
 * Turns a LogLine into the text the writer prints: time, location, level mark, rolling counter,
 * repeat count, message and, for a submitted tracer, an indented row for each collected line.
 * appendFormatted advances the counter and passes it to appendLine, which builds the text and gets
 * the time from appendTime. Formatter changes its counter and cached second without a lock, so
 * calls on one object must not overlap; log.cpp makes them under writeMu.
 */
#include <ctime>

#include <fmt/format.h>

#include "foundation/log/line.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::log {
namespace {

struct LevelInfo {
  std::string_view name, shortName, color;
};

// Indexed by the numeric Severity, so the order must match its values: 3 gives info. Entry 0 also
// serves values past the end.
constexpr LevelInfo kLevels[] = {
    {"none", "NONE", ""},
    {"trace", "TRAC", ""},
    {"debug", "DEBU", "\x1b[36m"},
    {"info", "INFO", "\x1b[34m"},
    {"warning", "WARN", "\x1b[33m"},
    {"error", "ERRO", "\x1b[31m"},
    {"critical", "CRIT", "\x1b[35m"},
};

const LevelInfo& info(Severity s) {
  uint32_t v = static_cast<uint32_t>(s);
  return v < std::size(kLevels) ? kLevels[v] : kLevels[0];
}

// %03d: at least three digits, more when needed.
void appendNumber3(std::string& out, uint64_t v) {
  if (v < 1000) {
    char b[3] = {char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)};
    out.append(b, 3);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The last 10 bytes of the file path.
std::string_view location(std::string_view file) {
  return file.size() > 10 ? file.substr(file.size() - 10) : file;
}

}  // namespace

std::string_view Name(Severity s) { return info(s).name; }
std::string_view String(Severity s) { return info(s).shortName; }
std::string_view Color(Severity s) { return info(s).color; }

Severity ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Starts at 1, so the text "none" finds no match and gives 0, which callers treat as an invalid
  // level.
  for (uint32_t v = 1; v < std::size(kLevels); ++v) {
    if (lower == kLevels[v].name) return static_cast<Severity>(v);
  }
  return static_cast<Severity>(0);
}

std::string_view LogLine::File() const {
  std::string_view p = path;
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  // A dot counts only after the last slash, so a dot in a directory name cuts nothing.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    p = p.substr(0, dot);
  }
  return p;
}

// A line with a tracer equals nothing, not even itself, so writeLinesLocked never folds tracer
// blocks together.
bool LogLine::Equal(const LogLine& o) const {
  return tracer == nullptr && o.tracer == nullptr && msg == o.msg && path == o.path &&
         line == o.line && level == o.level;
}

std::string FormatDuration(std::chrono::nanoseconds d) { return utils::FormatDuration(d); }

void Formatter::appendTime(std::string& out, Clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down before 1970 too, so that millis stays within 0 to 999: -1 ms gives second -1 and
  // 999 ms.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - sec * 1000);
  // The costly local time conversion runs only when the second changes. The 15 characters and the
  // ending NUL exactly fill cachedTime_.
  if (sec != cachedSecond_) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::strftime(cachedTime_, sizeof cachedTime_, "%y%m%d %H:%M:%S", &tm);
    cachedSecond_ = sec;
  }
  out.append(cachedTime_, 15);
  out += '.';
  appendNumber3(out, static_cast<uint64_t>(millis));
}

void Formatter::appendLine(std::string& out, const LogLine& l, uint64_t duplicates, bool colors,
                           uint16_t count, bool withTracer) {
  std::string_view colorStart = colors ? Color(l.level) : std::string_view();
  std::string_view colorEnd = colors ? kColorEnd : std::string_view();
  out += colorStart;
  appendTime(out, l.timestamp);
  if (l.line != 0) {
    out += ' ';
    out += location(l.File());
    out += ':';
    appendNumber3(out, l.line);
  } else {
    out += " ?";
  }
  out += " \u25b6 ";
  out += String(l.level);
  out += ' ';
  appendNumber3(out, count);
  if (duplicates > 0) fmt::format_to(std::back_inserter(out), " [{}x]", duplicates + 1);
  out += colorEnd;
  out += ' ';
  out += l.msg;

  if (!withTracer || l.tracer == nullptr || l.tracer->logs.empty()) return;
  // Nothing is appended to a submitted tracer, so its lines are read unlocked.
  const auto& logs = l.tracer->logs;
  out += " \u03a3=";
  out += FormatDuration(l.timestamp - logs.front().timestamp);
  for (size_t i = 0; i < logs.size(); ++i) {
    const LogLine& t = logs[i];
    // A row shows the time until the next collected line, the last row until the main line, so the
    // rows add up to the total above.
    auto next = i + 1 < logs.size() ? logs[i + 1].timestamp : l.timestamp;
    out += '\n';
    if (colors) out += Color(t.level);
    // Width 19 equals the length of the timestamp in the main line, so the locations line up.
    fmt::format_to(std::back_inserter(out), "{:>19}", FormatDuration(next - t.timestamp));
    out += ' ';
    out += location(t.File());
    out += ':';
    appendNumber3(out, t.line);
    out += " \u25b6 ";
    out += String(t.level);
    out += colorEnd;
    // Five spaces take the place of a three-digit counter and the blanks around it.
    out += "     ";
    out += t.msg;
  }
}

void Formatter::appendFormatted(std::string& out, const LogLine& l, uint64_t duplicates,
                                bool colors) {
  ++counter_;
  appendLine(out, l, duplicates, colors, counter_, true);
  printed_ = counter_;
  // After 999 the next line prints 001; printed_ still holds 999 for lastCount.
  if (counter_ >= maxCount) counter_ = 0;
}

std::string Formatter::formatLine(const LogLine& l, uint64_t duplicates, bool colors) {
  std::string out;
  out.reserve(64 + l.msg.size());
  appendFormatted(out, l, duplicates, colors);
  return out;
}

std::string defaultColorFormater(Formatter& f, const LogLine& l, uint64_t duplicates) {
  return f.formatLine(l, duplicates, true);
}

}  // namespace foundation::log
