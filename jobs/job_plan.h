// Planning the wakes for jobs: which alarm an off period needs, and what the
// host does once it is up for a job. Pure: the clock's readings, the jobs'
// starts and what the host reported are passed in.
#ifndef NOCTWAKE_JOBS_JOB_PLAN_H_
#define NOCTWAKE_JOBS_JOB_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "jobs/job_rule.h"
#include "jobs/timer.h"

namespace noctwake {

// The alarm comes this long before a job starts, so the host has booted.
constexpr int64_t kJobLead = 5 * kMinute;
// A timer's unit running this long after the timer's elapse is left alone.
constexpr int64_t kTimerJobLimit = 4 * kHour;
// The host never powers off this close before the morning wake.
constexpr int64_t kMorningMargin = 30 * kMinute;
// The power-off after a job comes this long after the job is seen done.
constexpr int64_t kOffAfterJob = kMinute;
// A job's alarm must come at least this long after the power-off: sooner,
// the host would still be powering off, so it stays up for the job instead.
constexpr int64_t kMinOffSpan = 10 * kMinute;

// One job's next run, as the plan sees it. Instants are Unix nanoseconds.
struct jobStart {
  std::string Name;    // the timer's unit name, or the window's label
  bool Timer = false;
  int64_t At = 0;      // the timer's next elapse, or the window's start
  int64_t Length = 0;  // a window's length; 0 for a timer

  bool operator==(const jobStart&) const = default;
};

// The latest a job may end: a window's end; for a timer, kTimerJobLimit
// after its elapse (it ends sooner, once its unit has run).
int64_t jobLimit(const jobStart& j);

// The jobs' starts for a rule: each window's run still going or next to come
// after now (in now's zone, on its days), each timer's next elapse as read.
// A timer that could not be read, or gives nothing to wake for, is left out
// and its message added to `problems`.
struct timerResult {
  std::string Name;
  timerReading Reading;
  error Err;
};
std::vector<jobStart> jobStarts(const jobRule& rule, const std::vector<timerResult>& timers, const instant& now,
                                std::vector<std::string>& problems);
// The windows' part of jobStarts: each window's run still going or next to come after now.
std::vector<jobStart> windowStarts(const jobRule& rule, const instant& now);

// What an off period from offAt to the morning wake needs.
struct jobAlarm {
  enum class kind {
    morning,     // no job in it: the alarm is the morning wake
    job,         // the alarm is the job's lead time
    stayUp,      // a job runs, or starts too soon after offAt: no power-off before it ends
    outOfReach,  // the job's alarm is beyond the RTC's reach yet: the morning wake for now
  };
  kind Kind = kind::morning;
  int Job = -1;         // index into the jobs; -1 for morning
  int64_t AlarmAt = 0;  // job: its lead time; otherwise the morning wake
};

// reach: how far ahead of now the RTC takes an alarm; 0: no limit known.
jobAlarm planJobAlarm(int64_t now, int64_t offAt, int64_t wakeAt, const std::vector<jobStart>& jobs, int64_t reach);

// The job whose lead time the arming sets the alarm for in the night from
// offAt to wakeAt, if any: the timers' starts as last read (those the rule
// still names) and each window's run not over by offAt, planned as the
// arming plans.
std::optional<jobStart> nightJobWake(const jobRule& rule, const std::vector<jobStart>& timers, const instant& offAt,
                                     const instant& wakeAt);

// What the host, up for a job, does now.
enum class afterJob {
  running,    // the job runs: stay up and look again
  overLimit,  // still running at its limit: left alone, and logged once
  busy,       // done, but the host is in use by whenBusy: look again
  stayUp,     // done, but the morning wake is within kMorningMargin of the power-off: stay up
  powerOff,   // done: power off kOffAfterJob from now and arm the next wake
};

// done: for a window, whether it has ended; for a timer, whether its unit
// has run since the wake and is no longer active (unitRanSince).
afterJob decideAfterJob(int64_t now, const jobStart& job, bool done, bool busy, int64_t morningWake);

}  // namespace noctwake

#endif  // NOCTWAKE_JOBS_JOB_PLAN_H_
