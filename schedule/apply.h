// Putting a schedule into effect on the host, and re-arming it at start.
#ifndef NOCTWAKE_SCHEDULE_APPLY_H_
#define NOCTWAKE_SCHEDULE_APPLY_H_

#include <cstdint>
#include <functional>
#include <vector>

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

// Runs fn once the pause (nanoseconds) has passed, on the thread that runs
// host operations.
using runLater = std::function<void(int64_t pause, std::function<void()> fn)>;

// Boot is when other programs hold the RTC (hwclock, time sync): about four
// minutes of attempts in all.
inline const std::vector<int64_t> kRestorePauses = {5 * kSecond, 15 * kSecond, 30 * kSecond,
                                                    60 * kSecond, 120 * kSecond};

// The start-up task: applies an enabled stored schedule, logging each failed
// attempt. When an outside program failed, the whole restore is tried again
// after each pause in turn, until one works or a schedule or cancel request
// has reached the host meanwhile. A bad RTC name or device is not retried.
// env must outlive the attempts.
void restoreSchedule(const hostEnv& env, runLater later,
                     std::vector<int64_t> pauses = kRestorePauses);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_APPLY_H_
