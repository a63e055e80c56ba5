// Putting a schedule into effect on the host, and re-arming it at start.
#ifndef NOCTWAKE_KEEPER_ARM_H_
#define NOCTWAKE_KEEPER_ARM_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keeper/cycle.h"
#include "proc/host_env.h"
#include "schedule/clock_text.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

// How far ahead an RTC without a day-alarm register takes an alarm: the
// kernel refuses one more than a day minus a second ahead.
constexpr int64_t kOneDayReach = 24 * kHour - kSecond;
// The last moment, before the off instant, to set a deferred alarm.
constexpr int64_t kDeferredDeadline = 10 * kMinute;
// What the service says when that moment has come without the alarm.
inline constexpr std::string_view kDeferredTooFar = "RTC 无法提前这么久设置闹钟";

// The wake alarm for a cycle, within the RTC's reach, set through c. The
// alarm at wakeAt is tried first; when the RTC refuses it as out of range
// (rtcwake reports the kernel's "Invalid argument") and wakeAt lies beyond
// one day, the latest occurrence of the wake time within a day that follows
// offAt is set instead (a pass-through wake), and when there is none, the
// alarm is deferred (nothing is set; the keeper sets it before offAt). A bad
// name or device fails at once.
result<armedCycle> setReachingAlarm(cycle& c, const dailySchedule& s, const instant& now, const instant& offAt,
                                    const instant& wakeAt, armSource source = armSource::page);

// The alarm for a job inside the off period from offAt to wakeAt: reads the
// schedule's jobs (their problems recorded in c) and, when the first job's
// lead time falls inside it, sets the alarm for it. True when that alarm is
// set (set then names the job); false leaves the cycle's own alarm to set.
bool armJobAlarm(cycle& c, const dailySchedule& s, const instant& now, const instant& offAt, const instant& wakeAt,
                 armSource source, jobWake& set);

// Whether the rule names the job: a timer's name or a window's label.
bool namesJob(const jobRule& rule, const std::string& job);

// The cycle to arm at `now`: the schedule's next events, or, when the host
// started within 10 minutes after the wake time on a day that is not a wake
// day (a pass-through wake) and the source is the start, a power-off a minute
// from now and the next wake on a wake day.
events cycleToArm(const hostEnv& env, const dailySchedule& s, const instant& now, armSource source);

// Cancels the host's pending shutdown, sets the wake alarm, schedules the
// shutdown in whole minutes, each step recorded in c. Nothing done is undone
// on failure: the power-off comes last, so a failure never leaves one
// pending without its wake, and a deferred alarm whose deadline has already
// come fails the arming before the power-off. A postponement of the same night's wake that
// is still ahead is kept: the power-off goes to its instant. The result is
// what the steps armed. A request (source page) that arms ends a cancel's
// hold; while one holds, the start and the keeper arm nothing (OffAt 0, no
// error). When the first job inside the off period has its alarm set, that
// alarm replaces the cycle's own until the job is done. At the start after a
// job's alarm woke the host, the cycle's wake is armed and no power-off:
// the host is up for the job (c.get().UpFor) until the job watcher ends it;
// meanwhile the start and the keeper arm nothing, a request ends it. A
// restart after an arming, a cancel or the job's end since the boot arms as
// usual.
result<armedCycle> armSchedule(cycle& c, const dailySchedule& s, armSource source = armSource::page);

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
// c must outlive the attempts.
void restoreSchedule(cycle& c, runLater later, std::vector<int64_t> pauses = kRestorePauses,
                     armSource source = armSource::start);

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_ARM_H_
