/*
 * Checks the rounding of nanoseconds to seconds, the current instant, and the timestamp form
 * across zones, years and extreme values. The zone and range tests are tables of stampCase rows
 * that checkStamps runs, setting the row's zone before it formats. Several rows convert the same
 * second under different zones; as the clock code keeps recent conversions per thread, they also
 * show that none is reused after a zone change.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(UnixSeconds, RoundsTowardThePast) {
  // Integer division cuts toward zero, so -1 ns would give 0 without the step down for a negative
  // remainder. -kSecond has no remainder and stays at -1, while one nanosecond less gives -2. kMin
  // divides to -9223372036 with a negative remainder, hence -9223372037.
  struct {
    int64_t nano;
    int64_t want;
  } cases[] = {
      {0, 0},
      {1, 0},
      {kSecond - 1, 0},
      {kSecond, 1},
      {-1, -1},
      {-kSecond, -1},
      {-kSecond - 1, -2},
      {1'780'315'200'500'000'000, 1'780'315'200},
      {kMax, 9'223'372'036},
      {kMin, -9'223'372'037},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unixSeconds(instant{c.nano, false}), c.want) << c.nano;
    // The zone flag must not change the count.
    EXPECT_EQ(unixSeconds(instant{c.nano, true}), c.want) << c.nano;
  }
}

TEST(NowLocal, IsTheSystemClockInTheLocalZone) {
  const time_t before = time(nullptr);
  const instant now = nowLocal();
  const time_t after = time(nullptr);
  EXPECT_TRUE(now.Local);
  EXPECT_GE(unixSeconds(now), before);
  EXPECT_LE(unixSeconds(now), after);
}

// One conversion and its expected outcome. The zone is set even for rows with local false, which
// must ignore it.
struct stampCase {
  const char* zone;  // TZ while formatting
  int64_t seconds;
  bool local;
  bool ok;
  const char* want;  // when ok
};

void checkStamps(const stampCase* begin, const stampCase* end) {
  for (const stampCase* c = begin; c != end; ++c) {
    // Made anew for each row and alive until the row's checks are done, so formatting sees this
    // row's zone.
    scopedZone zone(c->zone);
    std::string out;
    const bool ok = formatTimestampSeconds(c->seconds, c->local, out);
    EXPECT_EQ(ok, c->ok) << "TZ=" << c->zone << " seconds=" << c->seconds << " local=" << c->local;
    // The text is compared only when success was both expected and reported; a wrong flag has
    // already failed above.
    if (ok && c->ok) {
      EXPECT_EQ(out, c->want) << "TZ=" << c->zone << " seconds=" << c->seconds
                              << " local=" << c->local;
    }
  }
}

TEST(FormatTimestampSeconds, ZoneOffsets) {
  // New York appears in January and July because the offset is that of the instant, not of the
  // zone as such. For Shanghai in 1900 it is 8:05:43, or 29143 s: cut to 485 minutes it reads
  // +08:05, while the clock time keeps its 43 s. Offsets of 30 and -30 s both cut to 0 minutes and
  // read +00:00, not Z, since the offset itself is not zero.
  const stampCase cases[] = {
      {"UTC", 0, true, true, "1970-01-01T00:00:00Z"},
      {"UTC", 86400, true, true, "1970-01-02T00:00:00Z"},
      {"Asia/Shanghai", 86400, true, true, "1970-01-02T08:00:00+08:00"},
      // A UTC reading ignores the local zone.
      {"Asia/Shanghai", 86400, false, true, "1970-01-02T00:00:00Z"},
      {"America/New_York", 1768478400, true, true, "2026-01-15T07:00:00-05:00"},
      {"America/New_York", 1784116800, true, true, "2026-07-15T08:00:00-04:00"},
      {"Asia/Kolkata", 0, true, true, "1970-01-01T05:30:00+05:30"},
      {"America/St_Johns", 1768478400, true, true, "2026-01-15T08:30:00-03:30"},
      // Set but empty is UTC; POSIX rules have the sign the other way round.
      {"", 1768478400, true, true, "2026-01-15T12:00:00Z"},
      {"XYZ-3", 1768478400, true, true, "2026-01-15T15:00:00+03:00"},
      {"<-0330>3:30", 1768478400, true, true, "2026-01-15T08:30:00-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", 1784116800, true, true, "2026-07-15T08:00:00-04:00"},
      // Local mean time has seconds in its offset; the form keeps whole
      // minutes, cut toward zero.
      {"Asia/Shanghai", -2208988800, true, true, "1900-01-01T08:05:43+08:05"},
      {"America/New_York", -2840140800, true, true, "1879-12-31T19:03:58-04:56"},
      {"ABC-0:00:30", 0, true, true, "1970-01-01T00:00:30+00:00"},
      {"ABC0:00:30", 0, true, true, "1969-12-31T23:59:30+00:00"},
  };
  checkStamps(std::begin(cases), std::end(cases));
}

TEST(FormatTimestampSeconds, NegativeSecondsBeforeTheEpoch) {
  // -86401 is one second before the midnight that starts 1969-12-31. For Shanghai, -1 is already
  // 1970, as eight hours are added to 23:59:59.
  const stampCase cases[] = {
      {"UTC", -1, false, true, "1969-12-31T23:59:59Z"},
      {"UTC", -86400, false, true, "1969-12-31T00:00:00Z"},
      {"UTC", -86401, false, true, "1969-12-30T23:59:59Z"},
      {"Asia/Shanghai", -1, true, true, "1970-01-01T07:59:59+08:00"},
      {"UTC", -62135596800, false, true, "0001-01-01T00:00:00Z"},
  };
  checkStamps(std::begin(cases), std::end(cases));
}

TEST(FormatTimestampSeconds, YearsZeroTo9999Only) {
  // XYZ-3 is three hours ahead of UTC, so its year 9999 ends 10800 s earlier than in UTC and its
  // year 0 starts 10800 s earlier. The rows two days out lie within the seven-day margin and are
  // refused by the year of the converted date; kMin, kMax and 2^56 are turned away before libc is
  // called.
  const stampCase cases[] = {
      {"UTC", 253402300799, false, true, "9999-12-31T23:59:59Z"},
      {"UTC", 253402300800, false, false, ""},
      {"UTC", -62167219200, false, true, "0000-01-01T00:00:00Z"},
      {"UTC", -62167219201, false, false, ""},
      // The limits are the local calendar's.
      {"XYZ-3", 253402300799 - 3 * 3600, true, true, "9999-12-31T23:59:59+03:00"},
      {"XYZ-3", 253402300799 - 3 * 3600 + 1, true, false, ""},
      {"XYZ-3", 253402300799, true, false, ""},
      {"XYZ-3", -62167219200 - 3 * 3600, true, true, "0000-01-01T00:00:00+03:00"},
      {"XYZ-3", -62167219200 - 3 * 3600 - 1, true, false, ""},
      {"XYZ+3", -62167219200, true, false, ""},
      {"XYZ+3", 253402300799 + 3 * 3600, true, true, "9999-12-31T23:59:59-03:00"},
      {"XYZ+3", 253402300799 + 3 * 3600 + 1, true, false, ""},
      // Far out of range, including where libc itself overflows.
      {"UTC", kMax, false, false, ""},
      {"UTC", kMax, true, false, ""},
      {"UTC", kMin, false, false, ""},
      {"UTC", kMin, true, false, ""},
      {"Asia/Shanghai", kMax, true, false, ""},
      {"Asia/Shanghai", kMin, true, false, ""},
      {"America/New_York", kMax - 1, true, false, ""},
      {"America/New_York", kMin + 1, true, false, ""},
      {"UTC", int64_t{1} << 56, false, false, ""},
      {"UTC", -(int64_t{1} << 56), true, false, ""},
      {"UTC", 253402300799 + 2 * 86400, true, false, ""},
      {"UTC", -62167219200 - 2 * 86400, true, false, ""},
  };
  checkStamps(std::begin(cases), std::end(cases));
}

TEST(FormatTimestamp, DropsFractionsTowardThePast) {
  // Holds for the whole test, so the rows with a false flag also show that a UTC instant ignores
  // the local zone.
  scopedZone zone("Asia/Shanghai");
  // Half a second before the epoch belongs to second -1, so it reads 23:59:59 in UTC and 07:59:59
  // in Shanghai. For kMin, cutting toward zero would give 00:12:44 instead of 00:12:43.
  struct {
    instant t;
    const char* want;
  } cases[] = {
      {instant{0, false}, "1970-01-01T00:00:00Z"},
      {instant{kSecond - 1, false}, "1970-01-01T00:00:00Z"},
      {instant{-1, false}, "1969-12-31T23:59:59Z"},
      {instant{-kSecond / 2, false}, "1969-12-31T23:59:59Z"},
      {instant{-kSecond / 2, true}, "1970-01-01T07:59:59+08:00"},
      {instant{86400 * kSecond + 999'999'999, true}, "1970-01-02T08:00:00+08:00"},
      {instant{1'781'998'200'123'456'789, true}, "2026-06-21T07:30:00+08:00"},
      {instant{kMax, false}, "2262-04-11T23:47:16Z"},
      {instant{kMin, false}, "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(c.t), c.want) << c.t.UnixNano << " local=" << c.t.Local;
  }
}

}  // namespace
}  // namespace noctwake
