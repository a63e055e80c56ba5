// The one stored daily schedule.
#ifndef NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
#define NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_

#include <string>

#include "busy/busy.h"
#include "jobs/job_rule.h"
#include "schedule/weekdays.h"

namespace noctwake {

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
  jobRule Jobs{};        // "jobs": the host's jobs to wake for, left out while off

  bool operator==(const dailySchedule&) const = default;
};

// Its JSON form: the members in declaration order, day sets only when they
// leave out a day, "whenBusy" and "jobs" only when on.
std::string toJSON(const dailySchedule& s);
void appendJSON(std::string& out, const dailySchedule& s);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
