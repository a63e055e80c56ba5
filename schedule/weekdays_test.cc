/*
 * Checks the weekday mask in both directions and its place in the schedule's JSON. The parsing
 * tables run each member through parseWeekdays and storedWeekdays, which must agree on good input
 * and part ways on bad. The other tests compare written text exactly, so key order, separators and
 * left-out members all count.
 */
#include "schedule/weekdays.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/daily_schedule.h"

namespace noctwake {
namespace {

// A member that is present and readable; the two flags are Present and Bad, in that order.
jsonTextList list(std::vector<std::string> items) { return jsonTextList{true, false, std::move(items)}; }

TEST(Weekdays, Parse) {
  struct {
    jsonTextList member;
    weekdays want;
  } good[] = {
      {jsonTextList{}, kEveryDay},
      // None listed, like all seven, is every day.
      {list({}), kEveryDay},
      {list({"mon", "tue", "wed", "thu", "fri", "sat", "sun"}), kEveryDay},
      {list({"mon", "tue", "wed", "thu", "fri"}), kWorkDays},
      {list({"sun", "sat"}), kWeekend},
      {list({"sun"}), 0x40},
      {list({"wed", "mon"}), 0x05},
  };
  // Input order must not matter: "wed","mon" sets bits 2 and 0, giving 0x04 | 0x01 = 0x05.
  for (const auto& c : good) {
    auto [set, err] = parseWeekdays(c.member, "关机日期不合法");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(set, c.want);
    EXPECT_EQ(storedWeekdays(c.member), c.want);
  }
  const jsonTextList bad[] = {
      jsonTextList{true, true, {}},  // not an array of strings
      list({"mon", "mon"}),
      list({"Mon"}),
      list({"monday"}),
      list({"mon", ""}),
      list({"mon", "sun", "tue", "sun"}),
  };
  for (const auto& member : bad) {
    // Two different messages show that the error text comes from the caller.
    for (const char* message : {"关机日期不合法", "开机日期不合法"}) {
      auto [set, err] = parseWeekdays(member, message);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), message);
      EXPECT_FALSE(err.cause());
    }
    // Days read before the bad item must not leak out: "mon","" gives the full mask, not 0x01.
    EXPECT_EQ(storedWeekdays(member), kEveryDay);
  }
}

TEST(Weekdays, WrittenInWeekOrder) {
  EXPECT_EQ(weekdaysJSON(kEveryDay), R"(["mon","tue","wed","thu","fri","sat","sun"])");
  EXPECT_EQ(weekdaysJSON(kWorkDays), R"(["mon","tue","wed","thu","fri"])");
  // 0x41 is bits 0 and 6, so the comma must appear only between names written, not for the five
  // days skipped.
  EXPECT_EQ(weekdaysJSON(0x41), R"(["mon","sun"])");
  EXPECT_EQ(weekdaysJSON(0), "[]");
  EXPECT_TRUE(contains(0x41, 0));
  EXPECT_TRUE(contains(0x41, 6));
  EXPECT_FALSE(contains(0x41, 3));
  EXPECT_FALSE(contains(kEveryDay, 7));
  // Sunday wraps to the end: (0 + 6) % 7 is 6, while Monday gives 7 % 7, or 0.
  EXPECT_EQ(weekdayFromTm(0), 6);
  EXPECT_EQ(weekdayFromTm(1), 0);
}

// Members that list every day are left out, so the form without rules is unchanged.
TEST(Weekdays, ScheduleJSON) {
  // kEveryDay & ~kWeekend is 0x7F without 0x60, or 0x1F, so it prints the same days as kWorkDays.
  struct {
    dailySchedule s;
    std::string want;
  } cases[] = {
      {dailySchedule{}, R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})"},
      {dailySchedule{"rtc0", "07:30", "23:00", true},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})"},
      {dailySchedule{"rtc0", "07:30", "23:00", true, kEveryDay & ~kWeekend, kWorkDays},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["mon","tue","wed","thu","fri"],"wakeDays":["mon","tue","wed","thu","fri"]})"},
      {dailySchedule{"rtc0", "07:30", "23:00", true, kEveryDay, kWeekend},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"wakeDays":["sat","sun"]})"},
      {dailySchedule{"rtc0", "07:30", "23:00", true, 0x40, kEveryDay},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["sun"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(c.s), c.want);
}

}  // namespace
}  // namespace noctwake
