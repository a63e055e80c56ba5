// Clock texts (07:30) and the next wake and off instants.
#ifndef NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_
#define NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

constexpr int64_t kLeadTime = 30 * kSecond;
constexpr int64_t kDay = 24 * kHour;  // an exact duration, not a calendar day

// The offset from midnight in nanoseconds (0 to 23:59), or "<label>必须是 HH:MM 格式".
result<int64_t> parseClock(std::string_view text, std::string_view label);

struct events {
  instant WakeAt;
  instant OffAt;
};

// The next time the wall clock of after's zone shows the clock time `offset`
// (from midnight) on a date in `days`: on after's own date when that date is
// listed and the instant lies more than the lead time after `after`, else on
// the next listed date, without testing again. Where the clock jumped over
// the time it is the instant of the jump; where it went back over it, the
// first of the two.
instant nextOccurrence(int64_t offset, const instant& after, weekdays days = kEveryDay);

// An offset from midnight for each weekday, Monday 0 to Sunday 6.
using dayOffsets = std::array<int64_t, 7>;

// The same with each date's own clock time: the time of the date's weekday.
instant nextOccurrence(const dayOffsets& offsets, const instant& after, weekdays days = kEveryDay);

// Each weekday's off (wake) offset: the day's own time when it has one, else
// the rule's. Texts that do not read count as 00:00.
dayOffsets offOffsets(const dailySchedule& s);
dayOffsets wakeOffsets(const dailySchedule& s);

// Calendar pieces for dates as days since 1970-01-01: the days of a civil
// date, a date's weekday (Monday 0), the local (or UTC) date of an instant,
// and the first instant the wall clock shows `offset` on a date (as
// nextOccurrence places it).
int64_t civilDays(int64_t year, int64_t month, int64_t day);
int weekdayOfDate(int64_t days);
int64_t dateOfInstant(const instant& t);
instant onDate(int64_t days, int64_t offset, bool local);

// The first wake time on a day in `days`, each date at its own wake time,
// more than the lead time after `after`.
instant nextWake(const dailySchedule& s, const instant& after, weekdays days);

// The next off instant after now on an off day, and the first wake instant on
// a wake day after that off, in now's zone; each date at its own times. An
// off belongs to its local date: a Saturday off time of 01:00 falls in the
// night from Friday to Saturday. Never fails.
events nextEvents(const dailySchedule& s, const instant& now);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_
