#include "schedule/clock_text.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

TEST(ParseClock, Accepted) {
  struct {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"0:00", 0},
      {"00:00", 0},
      {"7:05", 7 * kHour + 5 * kMinute},
      {"07:05", 7 * kHour + 5 * kMinute},
      {"9:59", 9 * kHour + 59 * kMinute},
      {"19:00", 19 * kHour},
      {"23:59", 23 * kHour + 59 * kMinute},
  };
  for (const auto& c : cases) {
    auto [offset, err] = parseClock(c.text, "开机时间");
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(offset, c.want) << c.text;
  }
}

TEST(ParseClock, RejectedWithTheLabelOnly) {
  const std::string_view cases[] = {
      "24:00", "7:5",      "07:60",   "123:45", "0705",     "07:05:00", "",
      " 07:05", "07:05 ",  "+7:05",   "-7:05",  "７:05",    "０７:０５", "7：05",
      "7:",    ":05",      "7",       "07",     "07:5a",    "a7:05",    "07-05",
      "07:05\n", "99:99",  "0x7:00",  "7:060",  std::string_view("07:05\0", 6),
  };
  for (std::string_view label : {"开机时间", "关机时间"}) {
    for (std::string_view text : cases) {
      auto [offset, err] = parseClock(text, label);
      ASSERT_TRUE(err) << "accepted \"" << text << "\"";
      EXPECT_EQ(err.text(), std::string(label) + "必须是 HH:MM 格式") << text;
      EXPECT_FALSE(err.cause()) << text;
      EXPECT_EQ(offset, 0) << text;
    }
  }
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" followed by Z or ±HH:MM.
int64_t stampSeconds(const char* text) {
  int y, mo, d, h, mi, s, n = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
    ADD_FAILURE() << "bad stamp " << text;
    return 0;
  }
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  int64_t secs = timegm(&parts);
  const char* zone = text + n;
  if (zone[0] != 'Z') {
    int oh, om;
    if (std::sscanf(zone + 1, "%2d:%2d", &oh, &om) != 2) ADD_FAILURE() << "bad zone " << text;
    const int64_t offset = oh * 3600 + om * 60;
    secs += zone[0] == '-' ? offset : -offset;
  }
  return secs;
}

struct eventCase {
  const char* zone;
  const char* now;
  int64_t nowNano;  // added to now
  bool local;
  const char* wake;
  const char* off;
  const char* wantWake;
  const char* wantOff;
};

// Each row: the next occurrence after now of both texts, and nextEvents'
// off instant, which is the off text's occurrence.
void checkOccurrences(const eventCase* begin, const eventCase* end) {
  for (const eventCase* c = begin; c != end; ++c) {
    scopedZone zone(c->zone);
    const instant now{stampSeconds(c->now) * kSecond + c->nowNano, c->local};
    const instant wake = nextOccurrence(parseClock(c->wake, "开机时间").value, now);
    const instant off = nextOccurrence(parseClock(c->off, "关机时间").value, now);
    const events got = nextEvents(dailySchedule{"rtc0", c->wake, c->off, true}, now);
    const std::string where = std::string("TZ=") + c->zone + " now=" + c->now + "+" +
                              std::to_string(c->nowNano) + "ns wake=" + c->wake +
                              " off=" + c->off;
    EXPECT_EQ(formatTimestamp(wake), c->wantWake) << where;
    EXPECT_EQ(formatTimestamp(off), c->wantOff) << where;
    EXPECT_EQ(formatTimestamp(got.OffAt), c->wantOff) << where;
    for (const instant& t : {wake, off, got.OffAt, got.WakeAt}) {
      EXPECT_EQ(t.UnixNano % kSecond, 0) << where;
      EXPECT_EQ(t.Local, c->local) << where;
    }
  }
}

TEST(NextOccurrence, LeadTimeAndDayStep) {
  const eventCase cases[] = {
      // 07:00 must lie more than 30 s ahead, else it is tomorrow's.
      {"UTC", "2026-06-01T06:59:29Z", 0, true, "07:00", "23:00", "2026-06-01T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T06:59:29Z", 999'999'999, true, "07:00", "23:00", "2026-06-01T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T06:59:30Z", 0, true, "07:00", "23:00", "2026-06-02T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T06:59:30Z", 1, true, "07:00", "23:00", "2026-06-02T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T07:00:00Z", 0, true, "07:00", "23:00", "2026-06-02T07:00:00Z", "2026-06-01T23:00:00Z"},
      // After the day step the lead time is not applied again.
      {"UTC", "2026-06-01T23:59:45Z", 0, true, "07:00", "00:00", "2026-06-02T07:00:00Z", "2026-06-02T00:00:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", 0, true, "07:00", "23:00", "2026-06-02T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T06:00:00Z", 0, true, "07:00", "23:00", "2026-06-01T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"UTC", "2026-06-01T00:00:00Z", 0, true, "0:00", "0:01", "2026-06-02T00:00:00Z", "2026-06-01T00:01:00Z"},
      {"UTC", "2026-06-01T23:59:00Z", 0, true, "7:05", "23:59", "2026-06-02T07:05:00Z", "2026-06-02T23:59:00Z"},
      {"UTC", "2026-12-31T23:00:00Z", 0, true, "07:00", "22:00", "2027-01-01T07:00:00Z", "2027-01-01T22:00:00Z"},
      {"UTC", "2028-02-28T12:00:00Z", 0, true, "07:00", "23:00", "2028-02-29T07:00:00Z", "2028-02-28T23:00:00Z"},
      // Texts that do not read count as 00:00: the coming midnight, however close.
      {"UTC", "2026-06-01T00:00:10Z", 0, true, "25:00", "", "2026-06-02T00:00:00Z", "2026-06-02T00:00:00Z"},
      {"UTC", "2026-06-01T23:59:59Z", 0, true, "7:5", "x", "2026-06-02T00:00:00Z", "2026-06-02T00:00:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", 0, true, "07:00", " 23:00", "2026-06-02T07:00:00Z", "2026-06-02T00:00:00Z"},
  };
  checkOccurrences(std::begin(cases), std::end(cases));
}

TEST(NextOccurrence, DateAndMidnightOfNowsZone) {
  const eventCase cases[] = {
      // A UTC instant is read in UTC whatever the local zone.
      {"Asia/Shanghai", "2026-06-01T20:00:00Z", 0, false, "07:00", "23:00", "2026-06-02T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"Asia/Shanghai", "2026-06-01T06:59:29+08:00", 0, true, "07:00", "23:00", "2026-06-01T07:00:00+08:00", "2026-06-01T23:00:00+08:00"},
      {"Asia/Shanghai", "2026-06-01T06:59:30+08:00", 0, true, "07:00", "23:00", "2026-06-02T07:00:00+08:00", "2026-06-01T23:00:00+08:00"},
      // Still 31 May in UTC: the local date counts.
      {"Asia/Shanghai", "2026-06-01T00:30:00+08:00", 0, true, "07:00", "23:00", "2026-06-01T07:00:00+08:00", "2026-06-01T23:00:00+08:00"},
      {"Asia/Shanghai", "2026-06-01T23:59:45+08:00", 0, true, "07:00", "00:00", "2026-06-02T07:00:00+08:00", "2026-06-02T00:00:00+08:00"},
      {"America/New_York", "2026-06-01T21:00:00-04:00", 0, true, "07:00", "23:00", "2026-06-02T07:00:00-04:00", "2026-06-01T23:00:00-04:00"},
      {"", "2026-06-01T06:59:29Z", 0, true, "07:00", "23:00", "2026-06-01T07:00:00Z", "2026-06-01T23:00:00Z"},
      {"XYZ-3", "2026-06-01T01:00:00+03:00", 0, true, "07:00", "23:00", "2026-06-01T07:00:00+03:00", "2026-06-01T23:00:00+03:00"},
  };
  checkOccurrences(std::begin(cases), std::end(cases));
}

// The offset is an exact duration from midnight, and the day step exactly 24 h:
// on days the zone's offset changes, both land away from the named wall time.
TEST(NextOccurrence, DaysTheOffsetChanges) {
  const eventCase cases[] = {
      // New York springs forward at 02:00 on 8 March 2026.
      {"America/New_York", "2026-03-08T00:30:00-05:00", 0, true, "07:00", "01:30", "2026-03-08T08:00:00-04:00", "2026-03-08T01:30:00-05:00"},
      {"America/New_York", "2026-03-08T00:30:00-05:00", 0, true, "02:30", "03:00", "2026-03-08T03:30:00-04:00", "2026-03-08T04:00:00-04:00"},
      {"America/New_York", "2026-03-07T12:00:00-05:00", 0, true, "07:00", "23:00", "2026-03-08T08:00:00-04:00", "2026-03-07T23:00:00-05:00"},
      {"America/New_York", "2026-03-08T12:00:00-04:00", 0, true, "07:00", "23:00", "2026-03-09T08:00:00-04:00", "2026-03-09T00:00:00-04:00"},
      {"America/New_York", "2026-03-09T06:00:00-04:00", 0, true, "07:00", "23:00", "2026-03-09T07:00:00-04:00", "2026-03-09T23:00:00-04:00"},
      // ...and falls back at 02:00 on 1 November 2026.
      {"America/New_York", "2026-11-01T00:30:00-04:00", 0, true, "07:00", "01:30", "2026-11-01T06:00:00-05:00", "2026-11-01T01:30:00-04:00"},
      {"America/New_York", "2026-11-01T00:30:00-04:00", 0, true, "02:00", "23:00", "2026-11-01T01:00:00-05:00", "2026-11-01T22:00:00-05:00"},
      {"America/New_York", "2026-10-31T12:00:00-04:00", 0, true, "07:00", "23:00", "2026-11-01T06:00:00-05:00", "2026-10-31T23:00:00-04:00"},
      {"America/New_York", "2026-11-01T01:30:00-05:00", 0, true, "01:00", "23:00", "2026-11-02T00:00:00-05:00", "2026-11-01T22:00:00-05:00"},
      // In the 25th hour of that day the day step from an early offset lands
      // in the past; such an event is the offset past the next midnight.
      // Later offsets keep the day step, 23:45 for 00:45 included.
      {"America/New_York", "2026-11-01T23:30:00-05:00", 0, true, "00:00", "0:10", "2026-11-02T00:00:00-05:00", "2026-11-02T00:10:00-05:00"},
      {"America/New_York", "2026-11-01T23:30:00-05:00", 0, true, "00:29", "00:45", "2026-11-02T00:29:00-05:00", "2026-11-01T23:45:00-05:00"},
      {"America/New_York", "2026-11-01T23:30:00-05:00", 0, true, "00:30", "23:20", "2026-11-02T00:30:00-05:00", "2026-11-02T22:20:00-05:00"},
      // Berlin springs forward at 02:00 on 29 March 2026...
      {"Europe/Berlin", "2026-03-29T01:00:00+01:00", 0, true, "07:00", "23:00", "2026-03-29T08:00:00+02:00", "2026-03-30T00:00:00+02:00"},
      {"Europe/Berlin", "2026-03-28T12:00:00+01:00", 0, true, "07:00", "23:00", "2026-03-29T08:00:00+02:00", "2026-03-28T23:00:00+01:00"},
      // ...and falls back at 03:00 on 25 October 2026.
      {"Europe/Berlin", "2026-10-25T12:00:00+01:00", 0, true, "07:00", "23:00", "2026-10-26T06:00:00+01:00", "2026-10-25T22:00:00+01:00"},
      {"Europe/Berlin", "2026-10-25T01:00:00+02:00", 0, true, "02:30", "03:00", "2026-10-25T02:30:00+02:00", "2026-10-25T02:00:00+01:00"},
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", 0, true, "07:00", "23:00", "2026-10-25T06:00:00+01:00", "2026-10-24T23:00:00+02:00"},
      {"Europe/Berlin", "2026-10-25T23:59:50+01:00", 0, true, "00:00", "23:59", "2026-10-26T00:00:00+01:00", "2026-10-26T22:59:00+01:00"},
  };
  checkOccurrences(std::begin(cases), std::end(cases));
}

// The wake is the first one after the off: the RTC holds one alarm, and one
// that fires while the host is still on leaves it off for good.
TEST(NextEvents, WakeIsTheFirstAfterTheOff) {
  struct {
    const char* zone;
    const char* now;
    const char* off;
    const char* wake;
    const char* wantOff;
    const char* wantWake;
  } cases[] = {
      // Set between the two times: today's 14:00 would come before the off.
      {"UTC", "2026-06-01T13:46:00Z", "23:00", "14:00", "2026-06-01T23:00:00Z", "2026-06-02T14:00:00Z"},
      // Switched on by hand before the wake time.
      {"UTC", "2026-06-01T06:50:00Z", "23:00", "07:30", "2026-06-01T23:00:00Z", "2026-06-02T07:30:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", "23:00", "07:00", "2026-06-01T23:00:00Z", "2026-06-02T07:00:00Z"},
      // Wake after the off on the same day.
      {"UTC", "2026-06-01T06:00:00Z", "13:00", "15:00", "2026-06-01T13:00:00Z", "2026-06-01T15:00:00Z"},
      {"UTC", "2026-06-01T06:00:00Z", "23:00", "23:01", "2026-06-01T23:00:00Z", "2026-06-01T23:01:00Z"},
      {"UTC", "2026-06-01T06:00:00Z", "23:00", "22:59", "2026-06-01T23:00:00Z", "2026-06-02T22:59:00Z"},
      // Equal times: a whole day after the power-off.
      {"UTC", "2026-06-01T12:00:00Z", "23:00", "23:00", "2026-06-01T23:00:00Z", "2026-06-02T23:00:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", "7:05", "07:05", "2026-06-02T07:05:00Z", "2026-06-03T07:05:00Z"},
      // The off falls tomorrow: the wake follows it, two dates on.
      {"UTC", "2026-06-01T23:30:00Z", "23:00", "07:00", "2026-06-02T23:00:00Z", "2026-06-03T07:00:00Z"},
      {"UTC", "2026-06-01T22:59:30Z", "23:00", "07:00", "2026-06-02T23:00:00Z", "2026-06-03T07:00:00Z"},
      // Around midnight.
      {"UTC", "2026-06-01T12:00:00Z", "23:59", "00:00", "2026-06-01T23:59:00Z", "2026-06-02T00:00:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", "00:00", "23:59", "2026-06-02T00:00:00Z", "2026-06-02T23:59:00Z"},
      {"UTC", "2026-06-01T12:00:00Z", "23:59", "0:00", "2026-06-01T23:59:00Z", "2026-06-02T00:00:00Z"},
      {"UTC", "2026-06-01T23:45:00Z", "23:30", "00:30", "2026-06-02T23:30:00Z", "2026-06-03T00:30:00Z"},
      {"UTC", "2026-06-01T23:59:45Z", "00:00", "00:01", "2026-06-02T00:00:00Z", "2026-06-02T00:01:00Z"},
      {"UTC", "2026-06-01T23:59:45Z", "00:00", "00:00", "2026-06-02T00:00:00Z", "2026-06-03T00:00:00Z"},
      {"Asia/Shanghai", "2026-06-01T23:50:00+08:00", "23:59", "0:00", "2026-06-01T23:59:00+08:00", "2026-06-02T00:00:00+08:00"},
      // Texts that do not read count as 00:00.
      {"UTC", "2026-06-01T12:00:00Z", "23:00", "25:00", "2026-06-01T23:00:00Z", "2026-06-02T00:00:00Z"},
      // A UTC now gives UTC results whatever the local zone.
      {"Asia/Shanghai", "2026-06-01T13:46:00Z", "23:00", "14:00", "2026-06-01T23:00:00Z", "2026-06-02T14:00:00Z"},
      // The offset changes between the off and the wake: the wake is an exact
      // duration past the off's midnight, or one exact day on.
      {"Europe/Berlin", "2026-03-28T12:00:00+01:00", "23:00", "07:00", "2026-03-28T23:00:00+01:00", "2026-03-29T08:00:00+02:00"},
      {"Europe/Berlin", "2026-03-28T12:00:00+01:00", "01:00", "03:30", "2026-03-29T01:00:00+01:00", "2026-03-29T04:30:00+02:00"},
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "23:00", "07:00", "2026-10-24T23:00:00+02:00", "2026-10-25T06:00:00+01:00"},
      {"America/New_York", "2026-03-07T12:00:00-05:00", "23:00", "07:00", "2026-03-07T23:00:00-05:00", "2026-03-08T08:00:00-04:00"},
      {"America/New_York", "2026-10-31T12:00:00-04:00", "00:30", "02:30", "2026-11-01T00:30:00-04:00", "2026-11-01T01:30:00-05:00"},
      {"America/New_York", "2026-10-31T12:00:00-04:00", "23:00", "07:00", "2026-10-31T23:00:00-04:00", "2026-11-01T06:00:00-05:00"},
      // An off in the 25th hour of the day the clock goes back: the day step
      // from 00:29 lands before it, so the wake is 00:29 past the next midnight.
      {"America/New_York", "2026-11-01T23:30:00-05:00", "00:45", "00:29", "2026-11-01T23:45:00-05:00", "2026-11-02T00:29:00-05:00"},
  };
  for (const auto& c : cases) {
    scopedZone zone(c.zone);
    const bool local = c.now[19] != 'Z';
    const instant now{stampSeconds(c.now) * kSecond, local};
    const events got = nextEvents(dailySchedule{"rtc0", c.wake, c.off, true}, now);
    const std::string where = std::string("TZ=") + c.zone + " now=" + c.now + " off=" + c.off +
                              " wake=" + c.wake;
    EXPECT_EQ(formatTimestamp(got.OffAt), c.wantOff) << where;
    EXPECT_EQ(formatTimestamp(got.WakeAt), c.wantWake) << where;
    EXPECT_GT(got.WakeAt.UnixNano, got.OffAt.UnixNano) << where;
    EXPECT_EQ(got.WakeAt.Local, local) << where;
  }
}

TEST(NextEvents, RTCAndEnabledHaveNoInfluence) {
  scopedZone zone("Europe/Berlin");
  const instant nows[] = {
      instant{stampSeconds("2026-03-29T01:00:00+01:00") * kSecond, true},
      instant{stampSeconds("2026-06-01T12:00:00Z") * kSecond + 123, false},
  };
  for (const instant& now : nows) {
    const events want = nextEvents(dailySchedule{"", "07:00", "23:00", false}, now);
    for (const dailySchedule& s : {dailySchedule{"rtc0", "07:00", "23:00", true},
                                   dailySchedule{"rtc0", "07:00", "23:00", false},
                                   dailySchedule{"RTC 9/..", "07:00", "23:00", true}}) {
      const events got = nextEvents(s, now);
      EXPECT_EQ(got.WakeAt.UnixNano, want.WakeAt.UnixNano) << s.RTC << " " << s.Enabled;
      EXPECT_EQ(got.OffAt.UnixNano, want.OffAt.UnixNano) << s.RTC << " " << s.Enabled;
    }
  }
}

}  // namespace
}  // namespace noctwake
