// Sets of weekdays for the schedule's off days and wake days: a 7-bit mask,
// bit 0 Monday to bit 6 Sunday. JSON form: an array of distinct names in the
// order "mon" … "sun".
#ifndef NOCTWAKE_SCHEDULE_WEEKDAYS_H_
#define NOCTWAKE_SCHEDULE_WEEKDAYS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_read.h"

namespace noctwake {

using weekdays = uint8_t;

constexpr weekdays kEveryDay = 0x7F;
constexpr weekdays kWorkDays = 0x1F;  // mon to fri
constexpr weekdays kWeekend = 0x60;   // sat, sun

// Monday 0 … Sunday 6.
inline constexpr std::string_view kWeekdayNames[7] = {"mon", "tue", "wed", "thu",
                                                      "fri", "sat", "sun"};

// weekday: Monday 0 … Sunday 6.
constexpr bool contains(weekdays set, int weekday) {
  return weekday >= 0 && weekday < 7 && (set >> weekday) & 1;
}

// The Monday-based weekday of a struct tm's tm_wday (Sunday 0).
constexpr int weekdayFromTm(int tmWday) { return (tmWday + 6) % 7; }

// What a request's day list may hold, said whole so the owner need not guess.
inline constexpr std::string_view kOffDaysRule =
    "关机日期不合法：offDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组（空数组表示每天）";
inline constexpr std::string_view kWakeDaysRule =
    "开机日期不合法：wakeDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组（空数组表示每天）";

// The set a request member names: every day when absent (or null) or empty;
// an error with the given message when it is not an array of strings,
// repeats a day or holds another name.
result<weekdays> parseWeekdays(const jsonTextList& member, std::string_view message);

// The same for a stored member, where anything unreadable counts as every day.
weekdays storedWeekdays(const jsonTextList& member);

// The JSON array for set, names in week order.
void appendWeekdays(std::string& out, weekdays set);
std::string weekdaysJSON(weekdays set);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_WEEKDAYS_H_
