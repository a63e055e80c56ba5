// The owner's changes to the coming nights that leave the rule as it is:
// tonight's exception (skip the next power-off, or move it later), a pause,
// and days away. They are members of the stored schedule, written only
// while in use, and the calendar here turns them into the cycle to arm.
#ifndef NOCTWAKE_SCHEDULE_PLAN_H_
#define NOCTWAKE_SCHEDULE_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "json/json_read.h"
#include "schedule/clock_text.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

// The latest a moved power-off may come: this long before its wake.
constexpr int64_t kMoveMargin = 30 * kMinute;
// How far ahead days away may reach.
constexpr int64_t kMaxAwayDays = 366;

// A local date as days since 1970-01-01 from "YYYY-MM-DD"; false when the
// text is not a calendar date of that form.
bool parseDate(std::string_view text, int64_t& days);
// "YYYY-MM-DD" for days since 1970-01-01.
std::string dateText(int64_t days);
// The local date of t as days since 1970-01-01.
int64_t dateOf(const instant& t);

// Our own timestamp form (2026-12-19T23:00:00+01:00, or Z) back to Unix
// nanoseconds; false for any other text.
bool parseTimestamp(std::string_view text, int64_t& unixNano);

// A stored "nextOff" member; one that does not read counts as none.
nextOffException storedNextOff(const jsonRaw& member);

// The wake instant on a date: that date's own wake time, else the rule's.
instant wakeOnDate(const dailySchedule& s, int64_t days, bool local);

// The end of days away: the wake on s.AwayUntil; none when unset or unreadable.
std::optional<instant> awayWake(const dailySchedule& s, bool local);

// The cycle to arm at now: none while paused; else the schedule's next
// events with tonight's exception (while its night is still ahead) and the
// days away (while their wake is ahead) applied.
std::optional<events> plannedEvents(const dailySchedule& s, const instant& now);

// The next n cycles from now as plannedEvents gives them, each from the
// wake of the one before.
std::vector<events> nextCycles(const dailySchedule& s, const instant& now, int n);

// s without what has passed at now: an exception whose night is over, days
// away whose wake has come. True when something was dropped.
bool dropPassed(dailySchedule& s, const instant& now);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_PLAN_H_
