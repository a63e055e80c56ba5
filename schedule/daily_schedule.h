// The one stored daily schedule.
#ifndef NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
#define NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_

#include <array>
#include <string>

#include "busy/busy.h"
#include "jobs/job_rule.h"
#include "schedule/weekdays.h"

namespace noctwake {

// A clock text for each weekday, Monday 0 to Sunday 6; empty: none of its own.
using dayClocks = std::array<std::string, 7>;

// Tonight's exception to the rule: the next power-off skipped or moved later.
struct nextOffException {
  int64_t OffAt = 0;  // the schedule's off instant it is for (Unix nanoseconds); 0: none
  bool Skip = false;  // the host stays up that night
  int64_t Until = 0;  // without Skip: the power-off moved to this instant

  bool on() const { return OffAt != 0 && (Skip || Until != 0); }
  bool operator==(const nextOffException&) const = default;
};

// True when some day has a time of its own.
bool anyDayClock(const dayClocks& times);

// The empty record (three empty texts, Enabled false) means no schedule.
struct dailySchedule {
  std::string RTC;       // "rtc"
  std::string WakeTime;  // "wakeTime"
  std::string OffTime;   // "offTime"
  bool Enabled = false;  // "enabled"
  // "offDays", "wakeDays": left out of the JSON form when every day is listed,
  // so a schedule without day rules reads and writes as it always has.
  weekdays OffDays = kEveryDay;
  weekdays WakeDays = kEveryDay;
  busyRule WhenBusy{};   // "whenBusy", left out while off
  // "offTimes", "wakeTimes": a day's own off or wake time, Monday 0 to Sunday
  // 6 as submitted; an empty text means the rule's offTime or wakeTime. Left
  // out of the JSON form when no day has one.
  dayClocks OffTimes{};
  dayClocks WakeTimes{};
  // The submitted rules above, then the owner's plan for the coming nights
  // below, which a new schedule starts without.
  jobRule Jobs{};        // "jobs": the host's jobs to wake for, left out while off
  // "nextOff": tonight's exception, for the power-off at NextOff.OffAt:
  // {"offAt":…,"skip":true} keeps the host up, {"offAt":…,"until":…} moves
  // it later. Left out while none.
  nextOffException NextOff{};
  bool Paused = false;    // "paused", left out while false
  std::string AwayUntil{};  // "awayUntil": a local date, YYYY-MM-DD; left out while empty

  bool operator==(const dailySchedule&) const = default;
};

// Its JSON form: the members in declaration order, day sets only when they
// leave out a day, "whenBusy" and "jobs" only when on, the days' own times
// only when there are any ({"sat":"01:00"}, days in week order).
std::string toJSON(const dailySchedule& s);
void appendDayClocks(std::string& out, const dayClocks& times);
void appendJSON(std::string& out, const dailySchedule& s);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
