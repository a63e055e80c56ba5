/*
 * Checks the date and timestamp texts, the planned cycles, the dropping of passed changes and the
 * reading of stored exceptions against fixed instants. Tests that depend on local time set their
 * zone with scopedZone. Cycles are compared as formatted timestamps, so a wrong UTC offset fails
 * as well as a wrong instant.
 */
#include "schedule/plan.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// Turns a timestamp literal into nanoseconds. A mistyped literal marks the test as failed and
// yields 0, since a function that returns a value cannot use ASSERT. The texts carry their own
// offset, so the result does not depend on the zone in force.
int64_t at(const char* text) {
  int64_t n = 0;
  EXPECT_TRUE(parseTimestamp(text, n)) << text;
  return n;
}

TEST(Plan, TimestampsAndDatesReadBackAsWritten) {
  scopedZone zone("Europe/Berlin");
  // 02:30 comes twice in Berlin on 25 October 2026, first at +02:00 and an hour later at +01:00;
  // both must come back with the offset they were written with.
  for (const char* text : {"2026-12-19T23:00:00+01:00", "2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00",
                           "2028-02-29T00:00:00+01:00"}) {
    EXPECT_EQ(formatTimestamp(instant{at(text), true}), text);
  }
  EXPECT_EQ(at("2026-12-19T22:00:00Z"), at("2026-12-19T23:00:00+01:00"));
  int64_t n = 0;
  // The rows cover missing parts, an hour of 24, 29 February in a common year and misshapen zones.
  // The last two are well formed, but their years lie outside what 64-bit nanoseconds can hold.
  for (const char* bad : {"", "2026-12-19", "2026-12-19T23:00:00", "2026-12-19T24:00:00Z", "2026-02-29T00:00:00Z",
                          "2026-12-19T23:00:00+1:00", "2026-12-19 23:00:00Z", "2026-12-19T23:00:00Zx",
                          "4164-12-18T23:00:00+01:00", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(bad, n)) << bad;
  }
  int64_t days = 0;
  // The round trip covers day 0, a leap day and the end of 2100, a century year without a leap
  // day.
  for (const char* date : {"1970-01-01", "2026-12-27", "2028-02-29", "2100-12-31"}) {
    ASSERT_TRUE(parseDate(date, days)) << date;
    EXPECT_EQ(dateText(days), date);
  }
  // Besides impossible dates, these miss the fixed width of ten characters or have something other
  // than a dash between the parts.
  for (const char* bad : {"2026-2-01", "2026-02-29", "2026-13-01", "2026-12-00", "26-12-01", "2026/12/01", " 2026-12-01"}) {
    EXPECT_FALSE(parseDate(bad, days)) << bad;
  }
}

// The cycle to arm, and the two after it, with the owner's changes. The rule
// is off 23:00, wake 07:00, every day, unless a row says otherwise.
TEST(Plan, ExceptionsPauseAndDaysAway) {
  // Each row gives the changes, the current instant and the three cycles expected from it. The
  // later cycles show that a change to one night leaves the following nights on the rule.
  struct {
    const char* name;
    const char* zone;
    const char* now;
    nextOffException next;
    const char* awayUntil;
    bool paused;
    std::vector<std::pair<const char*, const char*>> want;  // off, wake
  } cases[] = {
      {"the rule", "UTC", "2026-12-18T12:00:00Z", {}, "", false,
       {{"2026-12-18T23:00:00Z", "2026-12-19T07:00:00Z"}, {"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"},
        {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"}}},
      {"paused", "UTC", "2026-12-18T12:00:00Z", {}, "", true, {}},
      {"skip tonight", "UTC", "2026-12-18T12:00:00Z", {at("2026-12-18T23:00:00Z"), true, 0}, "", false,
       {{"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"}, {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"},
        {"2026-12-21T23:00:00Z", "2026-12-22T07:00:00Z"}}},
      {"a skip for another night changes nothing", "UTC", "2026-12-18T12:00:00Z",
       {at("2026-12-17T23:00:00Z"), true, 0}, "", false,
       {{"2026-12-18T23:00:00Z", "2026-12-19T07:00:00Z"}, {"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"},
        {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"}}},
      {"moved to 01:30", "UTC", "2026-12-18T12:00:00Z",
       {at("2026-12-18T23:00:00Z"), false, at("2026-12-19T01:30:00Z")}, "", false,
       {{"2026-12-19T01:30:00Z", "2026-12-19T07:00:00Z"}, {"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"},
        {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"}}},
      // Past the rule's 23:00 and still up: the move holds until its time.
      {"moved, after the rule's off", "UTC", "2026-12-19T00:10:00Z",
       {at("2026-12-18T23:00:00Z"), false, at("2026-12-19T01:30:00Z")}, "", false,
       {{"2026-12-19T01:30:00Z", "2026-12-19T07:00:00Z"}, {"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"},
        {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"}}},
      {"a move that has passed", "UTC", "2026-12-19T09:00:00Z",
       {at("2026-12-18T23:00:00Z"), false, at("2026-12-19T01:30:00Z")}, "", false,
       {{"2026-12-19T23:00:00Z", "2026-12-20T07:00:00Z"}, {"2026-12-20T23:00:00Z", "2026-12-21T07:00:00Z"},
        {"2026-12-21T23:00:00Z", "2026-12-22T07:00:00Z"}}},
      {"away until Monday", "UTC", "2026-12-18T12:00:00Z", {}, "2026-12-21", false,
       {{"2026-12-18T23:00:00Z", "2026-12-21T07:00:00Z"}, {"2026-12-21T23:00:00Z", "2026-12-22T07:00:00Z"},
        {"2026-12-22T23:00:00Z", "2026-12-23T07:00:00Z"}}},
      {"away whose wake has come", "UTC", "2026-12-21T08:00:00Z", {}, "2026-12-21", false,
       {{"2026-12-21T23:00:00Z", "2026-12-22T07:00:00Z"}, {"2026-12-22T23:00:00Z", "2026-12-23T07:00:00Z"},
        {"2026-12-23T23:00:00Z", "2026-12-24T07:00:00Z"}}},
      // Berlin: the clocks go back on Sunday 25 October 2026; away until then
      // wakes at 07:00 winter time.
      {"away across an offset change", "Europe/Berlin", "2026-10-23T12:00:00+02:00", {}, "2026-10-25", false,
       {{"2026-10-23T23:00:00+02:00", "2026-10-25T07:00:00+01:00"}, {"2026-10-25T23:00:00+01:00", "2026-10-26T07:00:00+01:00"},
        {"2026-10-26T23:00:00+01:00", "2026-10-27T07:00:00+01:00"}}},
      {"moved across an offset change", "Europe/Berlin", "2026-10-24T12:00:00+02:00",
       {at("2026-10-24T23:00:00+02:00"), false, at("2026-10-25T02:30:00+01:00")}, "", false,
       {{"2026-10-25T02:30:00+01:00", "2026-10-25T07:00:00+01:00"}, {"2026-10-25T23:00:00+01:00", "2026-10-26T07:00:00+01:00"},
        {"2026-10-26T23:00:00+01:00", "2026-10-27T07:00:00+01:00"}}},
      {"skip on Lord Howe's change", "Australia/Lord_Howe", "2026-10-03T12:00:00+10:30",
       {at("2026-10-03T23:00:00+10:30"), true, 0}, "", false,
       {{"2026-10-04T23:00:00+11:00", "2026-10-05T07:00:00+11:00"}, {"2026-10-05T23:00:00+11:00", "2026-10-06T07:00:00+11:00"},
        {"2026-10-06T23:00:00+11:00", "2026-10-07T07:00:00+11:00"}}},
  };
  for (const auto& c : cases) {
    scopedZone zone(c.zone);
    dailySchedule s{"rtc0", "07:00", "23:00", true};
    s.NextOff = c.next;
    s.AwayUntil = c.awayUntil;
    s.Paused = c.paused;
    // Only the UTC rows begin with U; they ask for UTC instants, the others for local ones in the
    // zone just set.
    const instant now{at(c.now), c.zone[0] != 'U'};
    const std::vector<events> got = nextCycles(s, now, 3);
    // This must stop the test on a mismatch, because the loop below indexes want by the positions
    // of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(formatTimestamp(got[i].OffAt), c.want[i].first) << c.name << " #" << i;
      EXPECT_EQ(formatTimestamp(got[i].WakeAt), c.want[i].second) << c.name << " #" << i;
    }
    // Pausing is the one case in which plannedEvents returns nothing, whatever else the row sets.
    EXPECT_EQ(plannedEvents(s, now).has_value(), !c.paused) << c.name;
  }
}

// Moves the clock forward over one record that has both a moved power-off and days away, and
// expects each to go at its own time.
TEST(Plan, WhatHasPassedIsDropped) {
  scopedZone zone("UTC");
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  s.NextOff = {at("2026-12-18T23:00:00Z"), false, at("2026-12-19T01:30:00Z")};
  s.AwayUntil = "2026-12-21";
  dailySchedule kept = s;
  // At 01:00 the rule's 23:00 has passed but the move to 01:30 is still ahead, so nothing may be
  // dropped.
  EXPECT_FALSE(dropPassed(kept, instant{at("2026-12-19T01:00:00Z"), true}));
  EXPECT_EQ(kept, s);
  // The instant of the move itself already counts as passed; the days away, which end later, stay.
  EXPECT_TRUE(dropPassed(kept, instant{at("2026-12-19T01:30:00Z"), true}));
  EXPECT_FALSE(kept.NextOff.on());
  EXPECT_EQ(kept.AwayUntil, "2026-12-21");
  // 07:00 on 21 December is the wake that ends the days away.
  EXPECT_TRUE(dropPassed(kept, instant{at("2026-12-21T07:00:00Z"), true}));
  // Comparing whole records shows that both members are back at their defaults and the rule itself
  // is unchanged.
  EXPECT_EQ(kept, (dailySchedule{"rtc0", "07:00", "23:00", true}));
}

// Each unreadable row must give the whole default value, not a half-filled one: a move that ends
// before its off instant, one with neither skip nor until, a text that is no timestamp, a member
// of the wrong type, and values that are no object.
TEST(Plan, StoredExceptionsReadOrCountAsNone) {
  struct {
    const char* member;
    nextOffException want;
  } cases[] = {
      {R"({"offAt":"2026-12-18T23:00:00Z","skip":true})", {at("2026-12-18T23:00:00Z"), true, 0}},
      {R"({"offAt":"2026-12-18T23:00:00Z","until":"2026-12-19T01:30:00Z"})",
       {at("2026-12-18T23:00:00Z"), false, at("2026-12-19T01:30:00Z")}},
      {R"({"offAt":"2026-12-18T23:00:00Z","until":"2026-12-18T22:00:00Z"})", {}},
      {R"({"offAt":"2026-12-18T23:00:00Z"})", {}},
      {R"({"offAt":"tonight","skip":true})", {}},
      {R"({"offAt":"2026-12-18T23:00:00Z","skip":"yes"})", {}},
      {R"(["2026-12-18T23:00:00Z"])", {}},
      {"null", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(storedNextOff(jsonRaw{c.member}), c.want) << c.member;
}

}  // namespace
}  // namespace noctwake
