/*
 * Turns points in time into RFC 3339 text and back, with Timestamp as the form in between.
 * Formatting adds the offset to the UTC seconds to get wall-clock fields and parsing subtracts it
 * again, so both directions must agree on its sign. The time_point overloads first look up the
 * local offset. Parser consumes its input from the left and stops at the first mismatch.
 * ToTimePoint can fail for a valid Timestamp, because the clock may not reach that far.
 */
#include "foundation/utils/rfc3339.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "foundation/utils/quote.hpp"

namespace foundation::utils {

namespace chr = std::chrono;

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

chr::seconds localOffset(chr::sys_seconds s) {
  std::time_t tt = static_cast<std::time_t>(s.time_since_epoch().count());
  std::tm tm{};
  // A failed conversion falls back to offset 0, so the time is then shown in UTC.
  if (localtime_r(&tt, &tm) == nullptr) return chr::seconds{0};
  return chr::seconds{tm.tm_gmtoff};
}

Timestamp split(chr::system_clock::time_point t) {
  auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  // Floor, not truncation, keeps the remainder in [0, 999999999] before the epoch too: -0.5 s
  // becomes second -1 with 500000000 nanos.
  auto s = chr::floor<chr::seconds>(ns);
  return Timestamp{s, static_cast<int32_t>((ns - s).count()), chr::seconds{0}};
}

// Year as four digits at least, the sign in front of the padding.
void appendYear(std::string& out, int year) {
  if (year < 0) {
    out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:04d}", -static_cast<int64_t>(year));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  }
}

std::string format(const Timestamp& ts, bool nano) {
  chr::sys_seconds local = ts.seconds + ts.offset;
  // Rounding down keeps the time of day non-negative: local second -1 falls on 1969-12-31 at
  // 23:59:59.
  chr::sys_days day = chr::floor<chr::days>(local);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{local - day};
  std::string out;
  out.reserve(36);
  appendYear(out, static_cast<int>(ymd.year()));
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nano && ts.nanos != 0) {
    char frac[10];
    int32_t v = ts.nanos;
    // Fills the digits from the right, leading zeros included, so 1 becomes 000000001. The
    // trimming below then shortens 120000000 to 12; it has to stop because nanos is not zero here.
    for (int i = 8; i >= 0; i--) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') n--;
    out.push_back('.');
    out.append(frac, n);
  }
  int64_t off_min = ts.offset.count() / 60;
  if (off_min == 0) {
    out.push_back('Z');
  } else {
    // The sign is written before the value is made positive, so -450 minutes gives -07:30 and -30
    // gives -00:30.
    out.push_back(off_min < 0 ? '-' : '+');
    if (off_min < 0) off_min = -off_min;
    fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", off_min / 60, off_min % 60);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : all_(s), rest_(s) {}

  Result<Timestamp> Run() {
    int year, month, day, hour, minute, second;
    if (!num(4, "2006", &year) || !lit('-', "-") || !num(2, "01", &month) || !lit('-', "-") ||
        !num(2, "02", &day) || !lit('T', "T") || !num(2, "15", &hour) || !lit(':', ":") ||
        !num(2, "04", &minute) || !lit(':', ":") || !num(2, "05", &second)) {
      return Unexpected(err_);
    }
    int32_t nanos = 0;
    // A point without a digit after it stays in rest_, where the zone check refuses it.
    if (rest_.size() >= 2 && rest_[0] == '.' && isDigit(rest_[1])) {
      std::size_t n = 1;
      while (n < rest_.size() && isDigit(rest_[n])) n++;
      // Scales to nanoseconds: "5" is padded with eight zeros to 500000000, while digits past the
      // ninth are cut without rounding.
      int digits = 0;
      for (std::size_t i = 1; i < n && digits < 9; i++, digits++)
        nanos = nanos * 10 + (rest_[i] - '0');
      for (; digits < 9; digits++) nanos *= 10;
      rest_.remove_prefix(n);
    }
    chr::seconds offset{0};
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      int oh, om;
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-'))
        return Unexpected(mismatch("Z07:00"));
      bool neg = rest_[0] == '-';
      // Errors inside the offset quote it from its sign on, so "+0700" is reported whole although
      // the mismatch is at the missing colon.
      std::string_view at = rest_;
      rest_.remove_prefix(1);
      if (!num(2, "Z07:00", &oh, at) || !lit(':', "Z07:00", at) || !num(2, "Z07:00", &om, at)) {
        return Unexpected(err_);
      }
      if (oh > 23 || om > 59) return Unexpected(rangeError("time zone offset"));
      offset = chr::seconds{(oh * 60 + om) * 60};
      if (neg) offset = -offset;
    }
    if (!rest_.empty()) {
      return Unexpected(
          errors::New(fmt::format("parsing time {}: extra text: {}", Quote(all_), Quote(rest_))));
    }
    // Month comes before day because the day's limit depends on it: ok() accepts 2024-02-29 and
    // refuses 2023-02-29.
    if (month < 1 || month > 12) return Unexpected(rangeError("month"));
    chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                            chr::day{static_cast<unsigned>(day)}};
    if (day < 1 || !ymd.ok()) return Unexpected(rangeError("day"));
    if (hour > 23) return Unexpected(rangeError("hour"));
    if (minute > 59) return Unexpected(rangeError("minute"));
    // A leap second written as :60 is refused.
    if (second > 59) return Unexpected(rangeError("second"));
    chr::sys_seconds local =
        chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
    // Local time minus offset gives UTC: 13:34:05 at +05:30 is 08:04:05.
    return Timestamp{local - offset, nanos, offset};
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  Error mismatch(std::string_view elem, std::string_view at) {
    return errors::New(fmt::format("parsing time {} as \"{}\": cannot parse {} as \"{}\"",
                                   Quote(all_), kLayout, Quote(at), elem));
  }
  Error mismatch(std::string_view elem) { return mismatch(elem, rest_); }
  Error rangeError(std::string_view what) {
    return errors::New(fmt::format("parsing time {}: {} out of range", Quote(all_), what));
  }

  // Reads exactly `digits` decimal digits; `at` is the text an error quotes.
  bool num(int digits, std::string_view elem, int* v, std::string_view at = {}) {
    // A null pointer marks an omitted `at`; the error then quotes whatever is still unread.
    if (at.data() == nullptr) at = rest_;
    if (rest_.size() < static_cast<std::size_t>(digits)) {
      err_ = mismatch(elem, at);
      return false;
    }
    int x = 0;
    for (int i = 0; i < digits; i++) {
      if (!isDigit(rest_[i])) {
        err_ = mismatch(elem, at);
        return false;
      }
      x = x * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    *v = x;
    return true;
  }

  bool lit(char c, std::string_view elem, std::string_view at = {}) {
    if (at.data() == nullptr) at = rest_;
    if (rest_.empty() || rest_[0] != c) {
      err_ = mismatch(elem, at);
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view all_;
  // The unread tail of all_. Both only point into the caller's text, which must outlive the
  // parser.
  std::string_view rest_;
  Error err_;
};

}  // namespace

Timestamp LocalTimestamp(chr::system_clock::time_point t) {
  Timestamp ts = split(t);
  // Looked up for this very instant, as daylight saving can change the offset within one zone.
  ts.offset = localOffset(ts.seconds);
  return ts;
}

Timestamp UTCTimestamp(chr::system_clock::time_point t) { return split(t); }

Result<chr::system_clock::time_point> ToTimePoint(const Timestamp& ts) {
  using Dur = chr::system_clock::duration;
  // One second is kept back at each end so that adding up to 999999999 nanos cannot overflow. With
  // a nanosecond clock the largest accepted second is 9223372035.
  constexpr int64_t kMaxSec = chr::duration_cast<chr::seconds>(Dur::max()).count() - 1;
  constexpr int64_t kMinSec = chr::duration_cast<chr::seconds>(Dur::min()).count() + 1;
  int64_t s = ts.seconds.time_since_epoch().count();
  if (s > kMaxSec || s < kMinSec) {
    return Unexpected(
        errors::New(fmt::format("time {} is out of the clock's range", FormatRFC3339Nano(ts))));
  }
  return chr::system_clock::time_point{chr::duration_cast<Dur>(chr::seconds{s}) +
                                       chr::duration_cast<Dur>(chr::nanoseconds{ts.nanos})};
}

std::string FormatRFC3339(const Timestamp& ts) { return format(ts, false); }
std::string FormatRFC3339Nano(const Timestamp& ts) { return format(ts, true); }
std::string FormatRFC3339(chr::system_clock::time_point t) {
  return format(LocalTimestamp(t), false);
}
std::string FormatRFC3339Nano(chr::system_clock::time_point t) {
  return format(LocalTimestamp(t), true);
}

Result<Timestamp> ParseRFC3339(std::string_view s) { return Parser(s).Run(); }

}  // namespace foundation::utils
