#include "keeper/arm.h"

#include <time.h>

#include <charconv>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "history/history.h"
#include "base/read_file.h"
#include "hostfile/host_files.h"
#include "jobs/host_jobs.h"
#include "power/rtc.h"
#include "schedule/clock_text.h"
#include "schedule/plan.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

// The weekday bit of t's local date.
weekdays weekdayBit(const instant& t) {
  const time_t secs = static_cast<time_t>(unixSeconds(t));
  tm date{};
  if (t.Local) tzset();
  if ((t.Local ? localtime_r(&secs, &date) : gmtime_r(&secs, &date)) == nullptr) return kEveryDay;
  return static_cast<weekdays>(1u << weekdayFromTm(date.tm_wday));
}


// When the host started: now less the uptime the kernel reports.
bool bootInstant(const hostEnv& env, const instant& now, instant& out) {
  auto [text, err] = readFile(env.UptimeFile);
  if (err) return false;
  const std::optional<int64_t> secs = parseUptime(text);
  if (!secs) return false;
  out = instant{now.UnixNano - *secs * kSecond, now.Local};
  return true;
}

struct restoreRun {
  cycle* Cycle;
  runLater Later;
  std::vector<int64_t> Pauses;
  uint64_t Requests;  // the count of host requests when the restore began
  armSource Source;
};

// Attempt number `done` + 1 of the restore.
void attemptRestore(std::shared_ptr<const restoreRun> run, size_t done) {
  cycle& c = *run->Cycle;
  const hostEnv& env = c.env();
  // A request has since put in place, or cancelled, what the user wants.
  if (c.get().Requests != run->Requests) return;
  dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  // An exception whose night is over, or days away whose wake has come, has
  // done its work: the file keeps only what is still ahead. Arming ignores
  // them either way, so a failed write changes nothing.
  if (dropPassed(s, env.Now())) (void)saveSchedule(env, s);
  const error err = armSchedule(c, s, run->Source).err;
  if (!err) return;
  logLine("恢复每日计划失败：" + err.text());
  (void)appendHistory(env, failureEvent(env.Now(), "恢复每日计划失败：" + err.text()));
  if (done >= run->Pauses.size()) return;
  // A malformed name or a missing device does not pass with time.
  if (wakeAlarmPath(env, s.RTC).err) return;
  const int64_t pause = run->Pauses[done];
  run->Later(pause, [run, done] { attemptRestore(run, done + 1); });
}

// At the start after a job's alarm: the cycle's wake, no power-off, and the
// host up for the job. Nothing when the boot was not the job's.
std::optional<result<armedCycle>> armJobWake(cycle& c, const dailySchedule& s, const instant& now) {
  const hostEnv& env = c.env();
  instant boot;
  if (!s.Jobs.on() || !bootInstant(env, now, boot)) return std::nullopt;
  const std::optional<jobAlarmArmed> armed = jobAlarmBefore(env, unixSeconds(boot));
  if (!armed || !namesJob(s.Jobs, armed->Job) || armed->WakeAt <= now.UnixNano) return std::nullopt;
  // A restart after the wait ended (a request armed or cancelled, the job
  // was seen done) does not wait for the job again.
  if (jobWaitOverSince(env, unixSeconds(boot))) return std::nullopt;
  const instant wake{armed->WakeAt, now.Local};
  c.beginCycle(instant{0, now.Local});
  if (error err = c.cancelShutdown()) return result<armedCycle>{{}, wrapf("取消旧关机计划失败：", err)};
  auto [alarm, err] = setReachingAlarm(c, s, now, now, wake, armSource::start);
  if (err) return result<armedCycle>{{}, err};
  c.upForJob(jobWake{armed->Job, armed->JobAt, armed->AlarmAt}, armed->WakeAt);
  (void)appendHistory(env, jobWakeEvent(now, armed->Job, instant{armed->AlarmAt, now.Local}));
  alarm.OffAt = 0;
  return result<armedCycle>{alarm, {}};
}

}  // namespace

bool namesJob(const jobRule& rule, const std::string& job) {
  if (std::find(rule.Timers.begin(), rule.Timers.end(), job) != rule.Timers.end()) return true;
  return std::any_of(rule.Windows.begin(), rule.Windows.end(),
                     [&](const jobWindow& w) { return windowLabel(w) == job; });
}

bool armJobAlarm(cycle& c, const dailySchedule& s, const instant& now, const instant& offAt, const instant& wakeAt,
                 armSource source, jobWake& set) {
  if (!s.Jobs.on()) {
    c.jobsRead({}, {});
    return false;
  }
  std::vector<std::string> problems;
  const std::vector<jobStart> jobs = readJobStarts(c.env(), s.Jobs, now, problems);
  c.jobsRead(problems, jobs);
  const jobAlarm plan = planJobAlarm(now.UnixNano, offAt.UnixNano, wakeAt.UnixNano, jobs, 0);
  if (plan.Kind != jobAlarm::kind::job) return false;
  const jobWake j{jobs[static_cast<size_t>(plan.Job)].Name, jobs[static_cast<size_t>(plan.Job)].At, plan.AlarmAt};
  if (error err = c.setJobAlarm(s.RTC, j, wakeAt, source)) {
    // Beyond the RTC's reach, or refused: the cycle's own alarm for now; the
    // job watcher tries again once the job is within a day. A refusal for
    // reach (EINVAL more than a day ahead) is what a one-day RTC does, not a
    // problem to show the owner.
    const bool reach = j.AlarmAt > now.UnixNano + kOneDayReach &&
                       err.text().find("Invalid argument") != std::string::npos;
    if (!reach) {
      problems.push_back("为任务 " + j.Job + " 设置 RTC 闹钟失败：" + err.text());
      c.jobProblems(problems);
    }
    return false;
  }
  set = j;
  return true;
}

result<armedCycle> setReachingAlarm(cycle& c, const dailySchedule& s, const instant& now, const instant& offAt,
                                    const instant& wakeAt, armSource source) {
  armedCycle a{offAt.UnixNano, wakeAt.UnixNano, wakeAt.UnixNano, armedCycle::reach::exact, source};
  error err = c.setWakeAlarm(s.RTC, wakeAt, wakeAt, armedCycle::reach::exact, source);
  if (!err) return {a, {}};
  a.AlarmAt = 0;
  // The kernel refuses an alarm beyond the RTC's reach with EINVAL; within
  // a day, or with another cause (a busy device), the refusal is no matter of reach.
  const int64_t limit = now.UnixNano + kOneDayReach;
  if (wakeAt.UnixNano <= limit || err.text().find("Invalid argument") == std::string::npos) return {a, err};
  // Any day's wake time serves a pass-through wake, each date at its own.
  const dayOffsets wake = wakeOffsets(s);
  instant at = nextOccurrence(wake, offAt);
  if (at.UnixNano > limit) {
    // Nothing after the power-off is within reach yet.
    a.Reach = armedCycle::reach::deferred;
    c.deferWakeAlarm(s.RTC, wakeAt, source);
    return {a, {}};
  }
  for (instant later = nextOccurrence(wake, at); later.UnixNano <= limit; later = nextOccurrence(wake, later)) {
    at = later;
  }
  if (error e = c.setWakeAlarm(s.RTC, at, wakeAt, armedCycle::reach::passThrough, source)) return {a, e};
  a.AlarmAt = at.UnixNano;
  a.Reach = armedCycle::reach::passThrough;
  return {a, {}};
}

events cycleToArm(const hostEnv& env, const dailySchedule& s, const instant& now, armSource source) {
  // Not while paused: the callers see to that.
  const events next = plannedEvents(s, now).value_or(nextEvents(s, now));
  if (source != armSource::start) return next;
  instant boot;
  if (!bootInstant(env, now, boot)) return next;
  // The first occurrence of the wake time from ten minutes before the start on.
  const dayOffsets wake = wakeOffsets(s);
  const instant alarm = nextOccurrence(wake, instant{boot.UnixNano - 10 * kMinute - kLeadTime - 1, boot.Local});
  if (alarm.UnixNano > boot.UnixNano) return next;
  // Days away: every wake before the last day's is one on the way.
  const std::optional<instant> away = awayWake(s, now.Local);
  const bool awayAhead = away && away->UnixNano > now.UnixNano + kLeadTime;
  if (awayAhead ? alarm.UnixNano >= away->UnixNano : (weekdayBit(alarm) & s.WakeDays) != 0) return next;
  // Woken on the way to a later wake: power off again at once.
  const instant off{now.UnixNano + kMinute, now.Local};
  return events{awayAhead ? *away : nextWake(s, off, s.WakeDays), off};
}

result<armedCycle> armSchedule(cycle& c, const dailySchedule& s, armSource source) {
  const hostEnv& env = c.env();
  // A request ends the wait for a job, whatever it arms.
  if (source == armSource::page) c.jobOver();
  // A paused rule arms nothing, also after a restart.
  if (s.Paused) {
    c.hold(cycleHold::paused);
    return {{}, {}};
  }
  // After a cancel or a pause only the owner's word arms again, and only once
  // it is in place; while the host is up for a job, the job watcher's.
  if (source != armSource::page && (c.get().Hold != cycleHold::none || !c.get().UpFor.Job.empty())) return {{}, {}};
  const instant now = env.Now();
  if (source == armSource::start) {
    if (auto woken = armJobWake(c, s, now)) return *woken;
  }
  events next = cycleToArm(env, s, now, source);
  // Tonight's power-off moved for use stays moved while it is ahead: a clock
  // step, the keeper's re-arming or the same rule sent again arm that night,
  // as the rule gives it, at the postponed instant.
  const postponement p = c.get().Postponed;
  if (p.Until != 0 && p.Until > now.UnixNano) {
    const events night = nextEvents(s, instant{p.From - kLeadTime - 1, now.Local});
    if (night.OffAt.UnixNano == p.From && night.WakeAt.UnixNano == p.WakeAt) {
      next = events{night.WakeAt, instant{p.Until, now.Local}};
    }
  }
  c.beginCycle(next.OffAt);
  if (error err = c.cancelShutdown()) return {{}, wrapf("取消旧关机计划失败：", err)};
  jobWake job;
  armedCycle armed{next.OffAt.UnixNano, next.WakeAt.UnixNano, 0, armedCycle::reach::exact, source};
  if (armJobAlarm(c, s, now, next.OffAt, next.WakeAt, source, job)) {
    armed.AlarmAt = job.AlarmAt;
  } else {
    auto [reaching, err] = setReachingAlarm(c, s, now, next.OffAt, next.WakeAt, source);
    if (err) return {{}, err};
    armed = reaching;
    // A wake still out of reach when its alarm is due already: no power-off.
    if (armed.Reach == armedCycle::reach::deferred &&
        env.Now().UnixNano >= next.OffAt.UnixNano - kDeferredDeadline) {
      return {{}, newError("RTC 闹钟未能在关机前设置，已取消本次关机：" + std::string(kDeferredTooFar))};
    }
  }
  // The minutes are measured only then: the runs above may have taken a while.
  if (error e = c.scheduleShutdown(next.OffAt, source)) {
    return {{}, wrapf("RTC 闹钟已设置，但关机计划失败：", e)};
  }
  if (source == armSource::page) c.hold(cycleHold::none);
  (void)appendHistory(env, job.Job.empty() ? armEvent(now, next.OffAt, next.WakeAt, source)
                                           : armJobEvent(now, next.OffAt, next.WakeAt, source, job.Job,
                                                         instant{job.JobAt, now.Local},
                                                         instant{job.AlarmAt, now.Local}));
  return {armed, {}};
}

void restoreSchedule(cycle& c, runLater later, std::vector<int64_t> pauses, armSource source) {
  auto run = std::make_shared<const restoreRun>(
      restoreRun{&c, std::move(later), std::move(pauses), c.get().Requests, source});
  attemptRestore(std::move(run), 0);
}

}  // namespace noctwake
