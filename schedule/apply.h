// Putting a schedule into effect on the host, and re-arming it at start.
#ifndef NOCTWAKE_SCHEDULE_APPLY_H_
#define NOCTWAKE_SCHEDULE_APPLY_H_

#include <cstdint>

#include "base/error.h"
#include "proc/host_env.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

// Cancels the host's pending shutdown, sets the wake alarm, schedules the
// shutdown in whole minutes. Nothing done is undone on failure.
error applySchedule(const hostEnv& env, const dailySchedule& s);

// The shutdown delay in whole minutes for offAt, read off env.Now() twice:
// the remaining time rounded up, at least 1.
int64_t shutdownMinutes(const hostEnv& env, const instant& offAt);

// The start-up task: applies an enabled stored schedule once, logging a failure.
void restoreSchedule(const hostEnv& env);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_APPLY_H_
