#include "schedule/apply.h"

#include <time.h>

#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "history/history.h"
#include "base/read_file.h"
#include "hostfile/host_files.h"
#include "power/rtc.h"
#include "power/shutdown.h"
#include "schedule/clock_text.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

// offAt - now, held at the int64 limits for clocks far apart.
int64_t remaining(const instant& offAt, const instant& now) {
  int64_t d;
  if (!__builtin_sub_overflow(offAt.UnixNano, now.UnixNano, &d)) return d;
  return offAt.UnixNano > now.UnixNano ? std::numeric_limits<int64_t>::max()
                                       : std::numeric_limits<int64_t>::min();
}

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
  const hostEnv* Env;
  runLater Later;
  std::vector<int64_t> Pauses;
  uint64_t Requests;  // the count of host requests when the restore began
  armSource Source;
};

// Attempt number `done` + 1 of the restore.
void attemptRestore(std::shared_ptr<const restoreRun> run, size_t done) {
  const hostEnv& env = *run->Env;
  // A request has since put in place, or cancelled, what the user wants.
  if (env.HostRequests->load() != run->Requests) return;
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  const error err = applySchedule(env, s, run->Source);
  if (!err) return;
  logLine("恢复每日计划失败：" + err.text());
  (void)appendHistory(env, failureEvent(env.Now(), "恢复每日计划失败：" + err.text()));
  if (done >= run->Pauses.size()) return;
  // A malformed name or a missing device does not pass with time.
  if (wakeAlarmPath(env, s.RTC).err) return;
  const int64_t pause = run->Pauses[done];
  run->Later(pause, [run, done] { attemptRestore(run, done + 1); });
}

}  // namespace

int64_t shutdownMinutes(const hostEnv& env, const instant& offAt) {
  // Whole minutes, cut toward zero; |m| * kMinute <= |first|, so no overflow below.
  int64_t m = remaining(offAt, env.Now()) / kMinute;
  // Any part of a minute left counts as a whole one: the host must not power
  // off before offAt.
  if (remaining(offAt, env.Now()) > m * kMinute) ++m;
  if (m <= 0) m = 1;
  return m;
}

result<armedCycle> setReachingAlarm(const hostEnv& env, const dailySchedule& s, const instant& now,
                                    const instant& offAt, const instant& wakeAt) {
  armedCycle c{offAt.UnixNano, wakeAt.UnixNano, wakeAt.UnixNano, armedCycle::reach::exact, armSource::page};
  if (error err = wakeAlarmPath(env, s.RTC).err) return {c, err};
  error err = setWakeAlarm(env, s.RTC, wakeAt);
  if (!err) return {c, {}};
  // The kernel refuses an alarm beyond the RTC's reach with EINVAL; within
  // a day, or with another cause (a busy device), the refusal is no matter of reach.
  const int64_t limit = now.UnixNano + kOneDayReach;
  c.AlarmAt = 0;
  if (wakeAt.UnixNano <= limit || err.text().find("Invalid argument") == std::string::npos) return {c, err};
  const int64_t wake = parseClock(s.WakeTime, "开机时间").value;
  instant at = nextOccurrence(wake, offAt);
  if (at.UnixNano > limit) {
    // Nothing after the power-off is within reach yet.
    c.Reach = armedCycle::reach::deferred;
    return {c, {}};
  }
  for (instant later = nextOccurrence(wake, at); later.UnixNano <= limit; later = nextOccurrence(wake, later)) {
    at = later;
  }
  if (error e = setWakeAlarm(env, s.RTC, at)) return {c, e};
  c.AlarmAt = at.UnixNano;
  c.Reach = armedCycle::reach::passThrough;
  return {c, {}};
}

events cycleToArm(const hostEnv& env, const dailySchedule& s, const instant& now, armSource source) {
  const events next = nextEvents(s, now);
  if (source != armSource::start) return next;
  instant boot;
  if (!bootInstant(env, now, boot)) return next;
  // The first occurrence of the wake time from ten minutes before the start on.
  const int64_t wake = parseClock(s.WakeTime, "开机时间").value;
  const instant alarm = nextOccurrence(wake, instant{boot.UnixNano - 10 * kMinute - kLeadTime - 1, boot.Local});
  if (alarm.UnixNano > boot.UnixNano || (weekdayBit(alarm) & s.WakeDays) != 0) return next;
  // Woken on the way to a later wake: power off again at once.
  const instant off{now.UnixNano + kMinute, now.Local};
  return events{nextOccurrence(wake, off, s.WakeDays), off};
}

error applySchedule(const hostEnv& env, const dailySchedule& s, armSource source) {
  const instant now = env.Now();
  const events next = cycleToArm(env, s, now, source);
  // The keeper watches the cycle meant, armed or not.
  armedCycle meant{next.OffAt.UnixNano, next.WakeAt.UnixNano, 0, armedCycle::reach::exact, source};
  env.Armed->set(meant);
  if (error err = hostShutdown(env, {"-c"})) return wrapf("取消旧关机计划失败：", err);
  auto [alarm, err] = setReachingAlarm(env, s, now, next.OffAt, next.WakeAt);
  if (err) return err;
  alarm.Source = source;
  // Measured only now: the runs above may have taken a while.
  const int64_t minutes = shutdownMinutes(env, next.OffAt);
  if (error e = hostShutdown(env, {"-h", "+" + std::to_string(minutes)})) {
    return wrapf("RTC 闹钟已设置，但关机计划失败：", e);
  }
  env.Armed->set(alarm);
  (void)appendHistory(env, armEvent(now, next.OffAt, next.WakeAt, source));
  return error();
}

void restoreSchedule(const hostEnv& env, runLater later, std::vector<int64_t> pauses, armSource source) {
  auto run = std::make_shared<const restoreRun>(
      restoreRun{&env, std::move(later), std::move(pauses), env.HostRequests->load(), source});
  attemptRestore(std::move(run), 0);
}

}  // namespace noctwake
