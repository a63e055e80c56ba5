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

struct wallCase {
  const char* zone;
  const char* now;
  const char* off;
  const char* wake;
  weekdays offDays;
  weekdays wakeDays;
  const char* wantOff;
  const char* wantWake;
};

constexpr weekdays kMon = 1, kTue = 2, kWed = 4, kThu = 8, kFri = 16, kSat = 32, kSun = 64;

void checkEvents(const wallCase* begin, const wallCase* end) {
  for (const wallCase* c = begin; c != end; ++c) {
    scopedZone zone(c->zone);
    const bool local = c->now[19] != 'Z';
    const instant now{stampSeconds(c->now) * kSecond, local};
    dailySchedule s{"rtc0", c->wake, c->off, true, c->offDays, c->wakeDays};
    const events got = nextEvents(s, now);
    const std::string where = std::string("TZ=") + c->zone + " now=" + c->now + " off=" + c->off +
                              " " + weekdaysJSON(c->offDays) + " wake=" + c->wake + " " +
                              weekdaysJSON(c->wakeDays);
    EXPECT_EQ(formatTimestamp(got.OffAt), c->wantOff) << where;
    EXPECT_EQ(formatTimestamp(got.WakeAt), c->wantWake) << where;
    EXPECT_EQ(got.OffAt.Local, local) << where;
    EXPECT_EQ(got.WakeAt.Local, local) << where;
  }
}

// The wall clock decides: on the days a zone's offset changes, an off or wake
// time still falls when the clock shows it. A time the clock jumps over falls
// at the jump; a time it shows twice, the first time.
TEST(NextEvents, WallClockAcrossZoneChanges) {
  const wallCase cases[] = {
      // Berlin springs forward at 02:00 on 28 March 2027...
      {"Europe/Berlin", "2027-03-27T12:00:00+01:00", "23:00", "07:30", kEveryDay, kEveryDay, "2027-03-27T23:00:00+01:00", "2027-03-28T07:30:00+02:00"},
      {"Europe/Berlin", "2027-03-27T12:00:00+01:00", "02:30", "07:30", kEveryDay, kEveryDay, "2027-03-28T03:00:00+02:00", "2027-03-28T07:30:00+02:00"},
      {"Europe/Berlin", "2027-03-27T12:00:00+01:00", "23:00", "02:00", kEveryDay, kEveryDay, "2027-03-27T23:00:00+01:00", "2027-03-28T03:00:00+02:00"},
      {"Europe/Berlin", "2027-03-28T01:59:00+01:00", "02:59", "03:00", kEveryDay, kEveryDay, "2027-03-28T03:00:00+02:00", "2027-03-29T03:00:00+02:00"},
      // ...and falls back at 03:00 on 25 October 2026.
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "23:00", "07:00", kEveryDay, kEveryDay, "2026-10-24T23:00:00+02:00", "2026-10-25T07:00:00+01:00"},
      {"Europe/Berlin", "2026-10-25T12:00:00+01:00", "23:00", "07:30", kEveryDay, kEveryDay, "2026-10-25T23:00:00+01:00", "2026-10-26T07:30:00+01:00"},
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "23:00", "02:30", kEveryDay, kEveryDay, "2026-10-24T23:00:00+02:00", "2026-10-25T02:30:00+02:00"},
      // In the second 02:xx the first has passed: the next date's.
      {"Europe/Berlin", "2026-10-25T02:10:00+01:00", "02:50", "02:45", kEveryDay, kEveryDay, "2026-10-26T02:50:00+01:00", "2026-10-27T02:45:00+01:00"},
      {"Europe/Berlin", "2026-10-25T23:59:50+01:00", "23:59", "00:00", kEveryDay, kEveryDay, "2026-10-26T23:59:00+01:00", "2026-10-27T00:00:00+01:00"},
      // New York: forward at 02:00 on 8 March, back at 02:00 on 1 November 2026.
      {"America/New_York", "2026-03-07T12:00:00-05:00", "23:00", "07:00", kEveryDay, kEveryDay, "2026-03-07T23:00:00-05:00", "2026-03-08T07:00:00-04:00"},
      {"America/New_York", "2026-03-08T00:30:00-05:00", "02:30", "02:15", kEveryDay, kEveryDay, "2026-03-08T03:00:00-04:00", "2026-03-09T02:15:00-04:00"},
      {"America/New_York", "2026-10-31T12:00:00-04:00", "01:30", "07:00", kEveryDay, kEveryDay, "2026-11-01T01:30:00-04:00", "2026-11-01T07:00:00-05:00"},
      {"America/New_York", "2026-11-01T23:30:00-05:00", "00:45", "00:29", kEveryDay, kEveryDay, "2026-11-02T00:45:00-05:00", "2026-11-03T00:29:00-05:00"},
      // Lord Howe moves by half an hour: 02:00 to 02:30 on 4 October 2026,
      // 02:00 back to 01:30 on 5 April 2026.
      {"Australia/Lord_Howe", "2026-10-03T12:00:00+10:30", "02:15", "07:00", kEveryDay, kEveryDay, "2026-10-04T02:30:00+11:00", "2026-10-04T07:00:00+11:00"},
      {"Australia/Lord_Howe", "2026-04-04T12:00:00+11:00", "01:45", "07:00", kEveryDay, kEveryDay, "2026-04-05T01:45:00+11:00", "2026-04-05T07:00:00+10:30"},
      // St. John's keeps a half-hour offset: -03:30, -02:30 from 8 March 2026.
      {"America/St_Johns", "2026-03-07T20:00:00-03:30", "23:00", "07:30", kEveryDay, kEveryDay, "2026-03-07T23:00:00-03:30", "2026-03-08T07:30:00-02:30"},
      {"America/St_Johns", "2026-03-07T20:00:00-03:30", "02:30", "07:30", kEveryDay, kEveryDay, "2026-03-08T03:00:00-02:30", "2026-03-08T07:30:00-02:30"},
      // Havana skips from 00:00 to 01:00 on 8 March 2026: midnight itself is skipped.
      {"America/Havana", "2026-03-07T12:00:00-05:00", "00:30", "00:00", kEveryDay, kEveryDay, "2026-03-08T01:00:00-04:00", "2026-03-09T00:00:00-04:00"},
      {"America/Havana", "2026-03-07T12:00:00-05:00", "23:00", "00:00", kEveryDay, kEveryDay, "2026-03-07T23:00:00-05:00", "2026-03-08T01:00:00-04:00"},
      // Santiago goes back from 24:00 to 23:00 on 4 April 2026: 23:30 comes
      // twice, and 5 April's midnight once, an hour after the first 24:00.
      {"America/Santiago", "2026-04-04T12:00:00-03:00", "23:30", "00:00", kEveryDay, kEveryDay, "2026-04-04T23:30:00-03:00", "2026-04-05T00:00:00-04:00"},
      // Apia skipped 30 December 2011: 29 December 23:59:59 -10:00 was
      // followed by 31 December 00:00 +14:00.
      {"Pacific/Apia", "2011-12-29T12:00:00-10:00", "23:00", "07:30", kEveryDay, kEveryDay, "2011-12-29T23:00:00-10:00", "2011-12-31T00:00:00+14:00"},
      {"Pacific/Apia", "2011-12-29T23:30:00-10:00", "07:00", "07:30", kEveryDay, kEveryDay, "2011-12-31T00:00:00+14:00", "2011-12-31T07:30:00+14:00"},
      {"Pacific/Apia", "2011-12-29T12:00:00-10:00", "23:00", "07:30", kFri, kSat, "2011-12-31T00:00:00+14:00", "2011-12-31T07:30:00+14:00"},
      {"UTC", "2026-06-01T12:00:00Z", "23:00", "07:00", kEveryDay, kEveryDay, "2026-06-01T23:00:00Z", "2026-06-02T07:00:00Z"},
      {"UTC", "2026-06-01T12:00:00+00:00", "23:00", "07:00", kEveryDay, kEveryDay, "2026-06-01T23:00:00Z", "2026-06-02T07:00:00Z"},
  };
  checkEvents(std::begin(cases), std::end(cases));
}

// Off days and wake days: a date counts when its weekday, read in now's zone, is listed.
TEST(NextEvents, Weekdays) {
  const wallCase cases[] = {
      // Friday 18 December 2026; the weekend stays off.
      {"UTC", "2026-12-18T12:00:00Z", "23:00", "07:30", kEveryDay, kEveryDay & ~(kSat | kSun), "2026-12-18T23:00:00Z", "2026-12-21T07:30:00Z"},
      // Off on work nights only (Sunday to Thursday).
      {"UTC", "2026-12-18T12:00:00Z", "23:00", "07:30", kEveryDay & ~(kFri | kSat), kEveryDay, "2026-12-20T23:00:00Z", "2026-12-21T07:30:00Z"},
      // Today is listed but lies within the lead time: the next listed date.
      {"UTC", "2026-12-17T22:59:30Z", "23:00", "07:30", kThu | kFri, kEveryDay, "2026-12-18T23:00:00Z", "2026-12-19T07:30:00Z"},
      {"UTC", "2026-12-17T22:59:29Z", "23:00", "07:30", kThu | kFri, kEveryDay, "2026-12-17T23:00:00Z", "2026-12-18T07:30:00Z"},
      {"UTC", "2026-12-17T22:59:30Z", "23:00", "07:30", kThu, kEveryDay, "2026-12-24T23:00:00Z", "2026-12-25T07:30:00Z"},
      // One day each: a whole week round when needed.
      {"UTC", "2026-12-19T12:00:00Z", "23:00", "07:30", kMon, kSun, "2026-12-21T23:00:00Z", "2026-12-27T07:30:00Z"},
      {"UTC", "2026-12-21T12:00:00Z", "23:00", "07:30", kMon, kMon, "2026-12-21T23:00:00Z", "2026-12-28T07:30:00Z"},
      // Equal times wake a day after at the soonest, a week when only that day is listed.
      {"UTC", "2026-12-18T12:00:00Z", "23:00", "23:00", kFri, kEveryDay, "2026-12-18T23:00:00Z", "2026-12-19T23:00:00Z"},
      {"UTC", "2026-12-18T12:00:00Z", "23:00", "23:00", kFri, kFri, "2026-12-18T23:00:00Z", "2026-12-25T23:00:00Z"},
      // Wake later the same day, on a listed day.
      {"UTC", "2026-12-18T06:00:00Z", "13:00", "15:00", kTue | kWed, kWed, "2026-12-22T13:00:00Z", "2026-12-23T15:00:00Z"},
      // The local date's weekday: Saturday in Shanghai, still Friday in UTC.
      {"Asia/Shanghai", "2026-12-19T07:00:00+08:00", "08:00", "07:00", kSat, kMon, "2026-12-19T08:00:00+08:00", "2026-12-21T07:00:00+08:00"},
      {"Asia/Shanghai", "2026-12-18T23:00:00Z", "08:00", "07:00", kSat, kMon, "2026-12-19T08:00:00Z", "2026-12-21T07:00:00Z"},
      // Across a change of offset.
      {"Europe/Berlin", "2027-03-26T12:00:00+01:00", "23:00", "07:30", kSat, kSun, "2027-03-27T23:00:00+01:00", "2027-03-28T07:30:00+02:00"},
      {"Europe/Berlin", "2027-03-26T12:00:00+01:00", "02:30", "07:30", kSun, kSun, "2027-03-28T03:00:00+02:00", "2027-03-28T07:30:00+02:00"},
  };
  checkEvents(std::begin(cases), std::end(cases));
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
      // The offset changes between the off and the wake: the wake keeps its wall time.
      {"Europe/Berlin", "2026-03-28T12:00:00+01:00", "23:00", "07:00", "2026-03-28T23:00:00+01:00", "2026-03-29T07:00:00+02:00"},
      {"Europe/Berlin", "2026-03-28T12:00:00+01:00", "01:00", "03:30", "2026-03-29T01:00:00+01:00", "2026-03-29T03:30:00+02:00"},
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "23:00", "07:00", "2026-10-24T23:00:00+02:00", "2026-10-25T07:00:00+01:00"},
      {"America/New_York", "2026-10-31T12:00:00-04:00", "00:30", "02:30", "2026-11-01T00:30:00-04:00", "2026-11-01T02:30:00-05:00"},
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

// A day's own times. Each row's rule is off 23:00, wake 07:00 unless a day
// has its own; the times are "mon=…,sat=…" lists.
dayClocks clocks(std::string_view list) {
  dayClocks out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const std::string_view key = item.substr(0, 3);
    for (int day = 0; day < 7; ++day) {
      if (kWeekdayNames[day] == key) out[day] = std::string(item.substr(4));
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

TEST(NextEvents, EachDaysOwnTimes) {
  struct {
    const char* zone;
    const char* now;
    const char* offTimes;
    const char* wakeTimes;
    weekdays offDays;
    weekdays wakeDays;
    const char* wantOff;
    const char* wantWake;
  } cases[] = {
      // Monday 14 December 2026 to Sunday 20 December, noon: each weekday's own
      // off that evening, and the next morning's wake, the next date's own.
      {"UTC", "2026-12-14T12:00:00Z", "mon=22:00", "tue=06:00", kEveryDay, kEveryDay, "2026-12-14T22:00:00Z", "2026-12-15T06:00:00Z"},
      {"UTC", "2026-12-15T12:00:00Z", "tue=22:10", "wed=06:10", kEveryDay, kEveryDay, "2026-12-15T22:10:00Z", "2026-12-16T06:10:00Z"},
      {"UTC", "2026-12-16T12:00:00Z", "wed=22:20", "thu=06:20", kEveryDay, kEveryDay, "2026-12-16T22:20:00Z", "2026-12-17T06:20:00Z"},
      {"UTC", "2026-12-17T12:00:00Z", "thu=22:30", "fri=06:30", kEveryDay, kEveryDay, "2026-12-17T22:30:00Z", "2026-12-18T06:30:00Z"},
      {"UTC", "2026-12-18T12:00:00Z", "fri=22:40", "sat=06:40", kEveryDay, kEveryDay, "2026-12-18T22:40:00Z", "2026-12-19T06:40:00Z"},
      {"UTC", "2026-12-19T12:00:00Z", "sat=22:50", "sun=06:50", kEveryDay, kEveryDay, "2026-12-19T22:50:00Z", "2026-12-20T06:50:00Z"},
      {"UTC", "2026-12-20T12:00:00Z", "sun=21:00", "mon=05:00", kEveryDay, kEveryDay, "2026-12-20T21:00:00Z", "2026-12-21T05:00:00Z"},
      // Another day's own time changes nothing today.
      {"UTC", "2026-12-14T12:00:00Z", "tue=21:00,sun=01:00", "mon=09:00,wed=05:00", kEveryDay, kEveryDay, "2026-12-14T23:00:00Z", "2026-12-15T07:00:00Z"},
      // After midnight: Saturday's 01:00 is the night from Friday to Saturday.
      {"UTC", "2026-12-18T12:00:00Z", "sat=01:00,sun=01:00", "sat=09:30,sun=09:30", kEveryDay & ~kFri, kEveryDay, "2026-12-19T01:00:00Z", "2026-12-19T09:30:00Z"},
      // With Friday an off day too, Friday's 23:00 comes first; Saturday's
      // 01:00 falls while the host is off, and the wake is Saturday's own.
      {"UTC", "2026-12-18T12:00:00Z", "sat=01:00", "sat=09:30", kEveryDay, kEveryDay, "2026-12-18T23:00:00Z", "2026-12-19T09:30:00Z"},
      // Woken on Saturday at 09:30: Saturday's own 01:00 has passed, so the
      // next off is Sunday's own 01:00, the night from Saturday to Sunday.
      {"UTC", "2026-12-19T09:31:00Z", "sat=01:00,sun=01:00", "sat=09:30,sun=09:30", kEveryDay & ~kFri, kEveryDay, "2026-12-20T01:00:00Z", "2026-12-20T09:30:00Z"},
      // The reference's example: Saturday's own off only, so Sunday's date has the rule's 23:00.
      {"UTC", "2026-12-19T09:31:00Z", "sat=01:00", "sat=09:30,sun=09:30", kEveryDay & ~kFri, kEveryDay, "2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"},
      {"UTC", "2026-12-17T12:00:00Z", "sat=01:00", "sat=09:30,sun=09:30", kEveryDay & ~kFri, kEveryDay, "2026-12-17T23:00:00Z", "2026-12-18T07:00:00Z"},
      // And Sunday's evening then has no off of its own: Monday's 23:00 is next.
      {"UTC", "2026-12-20T09:31:00Z", "sat=01:00,sun=01:00", "sat=09:30,sun=09:30", kEveryDay & ~kFri, kEveryDay, "2026-12-21T23:00:00Z", "2026-12-22T07:00:00Z"},
      // Before midnight, a wake after midnight on the next date's own time.
      {"UTC", "2026-12-18T12:00:00Z", "fri=23:55", "sat=00:20", kEveryDay, kEveryDay, "2026-12-18T23:55:00Z", "2026-12-19T00:20:00Z"},
      // The wake is the first after the off: today's own wake before the off does not count.
      {"UTC", "2026-12-14T12:00:00Z", "mon=13:00", "mon=12:30,tue=14:00", kEveryDay, kEveryDay, "2026-12-14T13:00:00Z", "2026-12-15T14:00:00Z"},
      {"UTC", "2026-12-14T12:00:00Z", "mon=13:00", "mon=13:30", kEveryDay, kEveryDay, "2026-12-14T13:00:00Z", "2026-12-14T13:30:00Z"},
      // The lead time holds for a day's own time; the next off day uses its own.
      {"UTC", "2026-12-14T21:59:30Z", "mon=22:00,wed=20:00", "", kMon | kWed, kEveryDay, "2026-12-16T20:00:00Z", "2026-12-17T07:00:00Z"},
      {"UTC", "2026-12-14T21:59:29Z", "mon=22:00,wed=20:00", "", kMon | kWed, kEveryDay, "2026-12-14T22:00:00Z", "2026-12-15T07:00:00Z"},
      // Wake days pick the date; the date's own time applies.
      {"UTC", "2026-12-18T12:00:00Z", "", "sat=10:00,mon=06:15", kEveryDay, kMon, "2026-12-18T23:00:00Z", "2026-12-21T06:15:00Z"},
      // A day's own time on a day that has no off is not used.
      {"UTC", "2026-12-18T12:00:00Z", "fri=20:00,sat=21:00", "", kSat, kEveryDay, "2026-12-19T21:00:00Z", "2026-12-20T07:00:00Z"},
      // Berlin springs forward at 02:00 on Sunday 28 March 2027: Sunday's own
      // 02:30 falls at the jump, its own 07:30 at summer time.
      {"Europe/Berlin", "2027-03-27T12:00:00+01:00", "sun=02:30", "sun=07:30", kSun, kEveryDay, "2027-03-28T03:00:00+02:00", "2027-03-28T07:30:00+02:00"},
      {"Europe/Berlin", "2027-03-27T12:00:00+01:00", "sat=23:30", "sun=02:15", kEveryDay, kEveryDay, "2027-03-27T23:30:00+01:00", "2027-03-28T03:00:00+02:00"},
      // Berlin falls back at 03:00 on Sunday 25 October 2026: Sunday's own
      // 02:30 is the first of the two.
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "sun=02:30", "sun=09:00", kSun, kEveryDay, "2026-10-25T02:30:00+02:00", "2026-10-25T09:00:00+01:00"},
      {"Europe/Berlin", "2026-10-24T12:00:00+02:00", "sat=23:45", "sun=02:40", kEveryDay, kEveryDay, "2026-10-24T23:45:00+02:00", "2026-10-25T02:40:00+02:00"},
      // Lord Howe: 02:00 to 02:30 on Sunday 4 October 2026, 02:00 back to 01:30
      // on Sunday 5 April 2026.
      {"Australia/Lord_Howe", "2026-10-03T12:00:00+10:30", "sun=02:15", "sun=08:00", kSun, kEveryDay, "2026-10-04T02:30:00+11:00", "2026-10-04T08:00:00+11:00"},
      {"Australia/Lord_Howe", "2026-10-03T12:00:00+10:30", "sat=23:00", "sun=02:10", kEveryDay, kEveryDay, "2026-10-03T23:00:00+10:30", "2026-10-04T02:30:00+11:00"},
      {"Australia/Lord_Howe", "2026-04-04T12:00:00+11:00", "sun=01:45", "sun=07:00", kSun, kEveryDay, "2026-04-05T01:45:00+11:00", "2026-04-05T07:00:00+10:30"},
      {"Australia/Lord_Howe", "2026-04-04T12:00:00+11:00", "sat=23:30", "sun=01:50", kEveryDay, kEveryDay, "2026-04-04T23:30:00+11:00", "2026-04-05T01:50:00+11:00"},
  };
  for (const auto& c : cases) {
    scopedZone zone(c.zone);
    const bool local = c.now[19] != 'Z';
    const instant now{stampSeconds(c.now) * kSecond, local};
    dailySchedule s{"rtc0", "07:00", "23:00", true, c.offDays, c.wakeDays};
    s.OffTimes = clocks(c.offTimes);
    s.WakeTimes = clocks(c.wakeTimes);
    const events got = nextEvents(s, now);
    const std::string where = std::string("TZ=") + c.zone + " now=" + c.now + " off " + c.offTimes +
                              " " + weekdaysJSON(c.offDays) + " wake " + c.wakeTimes + " " +
                              weekdaysJSON(c.wakeDays);
    EXPECT_EQ(formatTimestamp(got.OffAt), c.wantOff) << where;
    EXPECT_EQ(formatTimestamp(got.WakeAt), c.wantWake) << where;
    EXPECT_GT(got.WakeAt.UnixNano, got.OffAt.UnixNano) << where;
    EXPECT_EQ(got.OffAt.Local, local) << where;
  }
}

// A rule whose days all carry the rule's own times, written out, computes as
// the rule alone.
TEST(NextEvents, OwnTimesEqualToTheRuleChangeNothing) {
  scopedZone zone("Europe/Berlin");
  for (const char* now : {"2027-03-27T12:00:00+01:00", "2026-10-24T23:10:00+02:00", "2026-12-18T06:59:00+01:00"}) {
    const instant at{stampSeconds(now) * kSecond, true};
    dailySchedule plain{"rtc0", "07:00", "23:00", true, kEveryDay & ~kSat, kWorkDays};
    dailySchedule spelled = plain;
    spelled.OffTimes.fill("23:00");
    spelled.WakeTimes.fill("7:00");
    const events want = nextEvents(plain, at), got = nextEvents(spelled, at);
    EXPECT_EQ(got.OffAt.UnixNano, want.OffAt.UnixNano) << now;
    EXPECT_EQ(got.WakeAt.UnixNano, want.WakeAt.UnixNano) << now;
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
