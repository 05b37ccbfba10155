/*
 * Checks the RFC 3339 functions against fixed texts: formatting with a round trip through the
 * parser, the local offset under a chosen TZ, the clock's range, and which texts are accepted or
 * refused. At builds expected Timestamps from wall-clock fields, so the tables can be read next to
 * the texts. ScopedTZ changes the environment of the whole process, so nothing else in it may
 * depend on TZ while one is alive.
 */
#include "foundation/utils/rfc3339.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace chr = std::chrono;
namespace utils = foundation::utils;
using utils::Timestamp;

// Takes the time of day as read on the local clock and subtracts the offset to store UTC: 15:04:05
// at +7h is kept as 08:04:05.
Timestamp At(chr::year_month_day ymd, chr::seconds tod, int32_t nanos, chr::seconds offset) {
  return Timestamp{chr::sys_days{ymd} + tod - offset, nanos, offset};
}

constexpr chr::year_month_day kDay{chr::year{2006}, chr::January, chr::day{2}};
constexpr chr::seconds kTod = chr::hours{15} + chr::minutes{4} + chr::seconds{5};

TEST(RFC3339, Format) {
  using namespace std::chrono_literals;
  // Both texts come from one Timestamp. The row with 999999999 nanos shows that the whole-second
  // form cuts the fraction and does not round up.
  struct Case {
    Timestamp ts;
    const char* seconds;
    const char* nano;
  } cases[] = {
      {At(kDay, kTod, 0, 0s), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(kDay, kTod, 0, 7h), "2006-01-02T15:04:05+07:00", "2006-01-02T15:04:05+07:00"},
      {At(kDay, kTod, 120000000, -7h - 30min), "2006-01-02T15:04:05-07:30",
       "2006-01-02T15:04:05.12-07:30"},
      {At(kDay, kTod, 999999999, 5h + 45min), "2006-01-02T15:04:05+05:45",
       "2006-01-02T15:04:05.999999999+05:45"},
      {At(kDay, kTod, 1, 0s), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      // The zero time and the last second RFC 3339 can write.
      {Timestamp{chr::sys_days{chr::year{1} / 1 / 1}, 0, 0s}, "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
      {At(chr::year{9999} / 12 / 31, 23h + 59min + 59s, 5, 0s), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.000000005Z"},
      // Before the epoch the fraction still counts forward.
      {Timestamp{chr::sys_seconds{-1s}, 500000000, 0s}, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::FormatRFC3339(c.ts), c.seconds);
    EXPECT_EQ(utils::FormatRFC3339Nano(c.ts), c.nano);
    // The nano text is the one parsed back, since the other loses the fraction. Equality covers
    // the offset as well as the instant.
    auto back = utils::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().Message();
    EXPECT_EQ(*back, c.ts) << c.nano;
  }
}

// Sets TZ for one test; gtest_discover_tests runs each test in its own
// process, and the old value is restored for direct runs.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copies the value before setenv can invalidate getenv's pointer. had_ tells an unset TZ from
    // an empty one, so the destructor knows whether to unset it.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so tzset makes the change take effect.
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(RFC3339, TimePointUsesLocalOffset) {
  // 2006-01-02T08:04:05.25Z
  chr::system_clock::time_point t = chr::sys_days{kDay} + chr::hours{8} + chr::minutes{4} +
                                    chr::seconds{5} + chr::milliseconds{250};
  {
    // 08:04:05 UTC plus 5:30 gives 13:34:05. The inner scope ends this override before the next
    // zone is set.
    ScopedTZ tz("XXX-5:30");  // POSIX sign: five and a half hours east
    EXPECT_EQ(utils::FormatRFC3339Nano(t), "2006-01-02T13:34:05.25+05:30");
    EXPECT_EQ(utils::FormatRFC3339(t), "2006-01-02T13:34:05+05:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(utils::FormatRFC3339Nano(t), "2006-01-02T08:04:05.25Z");
  }
  // UTCTimestamp does not look at TZ, so this text holds in whatever zone was restored.
  EXPECT_EQ(utils::FormatRFC3339Nano(utils::UTCTimestamp(t)), "2006-01-02T08:04:05.25Z");
  // The same instant written with an offset must come back equal to t, quarter second included.
  auto back = utils::ToTimePoint(*utils::ParseRFC3339("2006-01-02T13:34:05.25+05:30"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(RFC3339, ToTimePointRange) {
  // Year 1 parses, as Timestamp can hold it, but lies before the earliest second a nanosecond
  // system_clock reaches. The error still shows the time, so it has to be formatted without going
  // through the clock.
  auto zero = utils::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  auto tp = utils::ToTimePoint(*zero);
  ASSERT_FALSE(tp.has_value());
  EXPECT_EQ(tp.error().Message(), "time 0001-01-01T00:00:00Z is out of the clock's range");
}

TEST(RFC3339, ParseAccepts) {
  using namespace std::chrono_literals;
  // Shows that a fraction of zeros equals no fraction, that thirteen digits are cut to nine, and
  // that -00:30 keeps its sign although its hours are zero.
  struct Case {
    const char* in;
    Timestamp want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", At(kDay, kTod, 0, 0s)},
      {"2006-01-02T15:04:05.5Z", At(kDay, kTod, 500000000, 0s)},
      {"2006-01-02T15:04:05.000Z", At(kDay, kTod, 0, 0s)},
      {"2006-01-02T15:04:05.1234567891234-01:00", At(kDay, kTod, 123456789, -1h)},
      {"2006-01-02T15:04:05+00:00", At(kDay, kTod, 0, 0s)},
      {"2006-01-02T15:04:05-00:30", At(kDay, kTod, 0, -30min)},
      {"2024-02-29T00:00:00Z", At(chr::year{2024} / 2 / 29, 0s, 0, 0s)},
  };
  for (const auto& c : cases) {
    auto got = utils::ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339, ParseRejects) {
  // Whole messages are compared, so the table also fixes what gets quoted: the unread rest for a
  // mismatch, or the offset from its sign on for "+0700". A range error needs text that matches
  // the layout first, so those rows break a single field.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02t15:04:05Z",
       R"(parsing time "2006-01-02t15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
  };
  for (const auto& c : cases) {
    auto got = utils::ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
