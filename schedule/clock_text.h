// Clock texts (07:30) and the next wake and off instants.
#ifndef NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_
#define NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_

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

// The next off instant after now on an off day, and the first wake instant on
// a wake day after that off, in now's zone. Never fails.
events nextEvents(const dailySchedule& s, const instant& now);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_CLOCK_TEXT_H_
