#include "keeper/job_watch.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "busy/busy.h"
#include "history/history.h"
#include "jobs/host_jobs.h"
#include "keeper/keeper.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

void recordFailure(const hostEnv& env, const std::string& text) {
  logLine(text);
  (void)appendHistory(env, failureEvent(env.Now(), text));
}

// The job the host is up for, as the rule now describes it; Name empty when
// the rule no longer names it.
jobStart upForStart(const dailySchedule& s, const jobWake& j) {
  for (const std::string& t : s.Jobs.Timers) {
    if (t == j.Job) return {t, true, j.JobAt, 0};
  }
  for (const jobWindow& w : s.Jobs.Windows) {
    if (windowLabel(w) == j.Job) return {j.Job, false, j.JobAt, int64_t{w.Minutes} * kMinute};
  }
  return {};
}

}  // namespace

jobWatcher::jobWatcher(cycle& c, runLater later, std::vector<int64_t> pauses)
    : cycle_(c), later_(std::move(later)), pauses_(std::move(pauses)) {}

void jobWatcher::tick() {
  const cycleState st = cycle_.get();
  if (st.Hold != cycleHold::none) return;
  if (!st.UpFor.Job.empty()) return watchUp(st);
  replan(st);
}

void jobWatcher::rearm() { restoreSchedule(cycle_, later_, pauses_, armSource::keeper); }

void jobWatcher::replan(const cycleState& st) {
  const hostEnv& env = cycle_.env();
  const instant now = env.Now();
  // Only while a power-off is pending, and not so close to it that the
  // keeper's own last steps could meet a re-arming.
  if (st.OffAt == 0 || now.UnixNano >= st.OffAt - kDeferredDeadline) return;
  // The arming has just read them; the first look comes a while later.
  const int64_t steady = env.Steady();
  if (!plannedOnce_ || steady - planned_ < kJobReplanEvery) {
    if (!plannedOnce_) planned_ = steady;
    plannedOnce_ = true;
    return;
  }
  planned_ = steady;
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled || (!s.Jobs.on() && st.NextJob.Job.empty())) return;
  std::vector<std::string> problems;
  const std::vector<jobStart> jobs = readJobStarts(env, s.Jobs, now, problems);
  cycle_.jobsRead(problems, jobs);
  const jobAlarm plan = planJobAlarm(now.UnixNano, st.OffAt, st.WakeAt, jobs, 0);
  const int64_t want = plan.Kind == jobAlarm::kind::job ? plan.AlarmAt : 0;
  if (want == st.NextJob.AlarmAt) return;
  // An alarm more than a day ahead is what a one-day RTC refuses: the arming
  // that set the cycle's own alarm tried it already.
  if (want != 0 && want > now.UnixNano + kOneDayReach && st.NextJob.AlarmAt == 0) return;
  // Once per wanted alarm and power-off: an RTC that refuses it keeps the
  // cycle's own alarm instead of being asked every few minutes.
  if (tried_ == want && triedGen_ == st.Generation) return;
  tried_ = want;
  rearmPending(s, st);
  triedGen_ = cycle_.get().Generation;
}

void jobWatcher::rearmPending(const dailySchedule& s, const cycleState& st) {
  if (st.WakeAt == 0) return;
  const hostEnv& env = cycle_.env();
  const instant now = env.Now();
  // The pending power-off, not the rule's next one: it may be moved for
  // use, or follow a job; its cycle's wake stays. A failed step leaves the
  // host up, and the keeper arms the next cycle once the off instant has passed.
  const instant off{st.OffAt, now.Local};
  const instant wake{st.WakeAt, now.Local};
  if (error e = cycle_.cancelShutdown()) {
    return recordFailure(env, "恢复每日计划失败：取消旧关机计划失败：" + e.text());
  }
  jobWake next;
  if (!armJobAlarm(cycle_, s, now, off, wake, armSource::keeper, next)) {
    auto [armed, err] = setReachingAlarm(cycle_, s, now, off, wake, armSource::keeper);
    if (err) return recordFailure(env, "恢复每日计划失败：" + err.text());
    if (armed.Reach == armedCycle::reach::deferred && env.Now().UnixNano >= st.OffAt - kDeferredDeadline) {
      return recordFailure(env, "恢复每日计划失败：RTC 闹钟未能在关机前设置，已取消本次关机：" +
                                    std::string(kDeferredTooFar));
    }
  }
  const int64_t alarm = cycle_.get().AlarmAt;
  if (error e = cycle_.scheduleShutdown(off, armSource::keeper)) {
    return recordFailure(env, "恢复每日计划失败：RTC 闹钟已设置，但关机计划失败：" + e.text());
  }
  if (st.AfterJob) {
    (void)appendHistory(env, jobOffEvent(now, off, wake, instant{alarm, now.Local}, next.Job,
                                         instant{next.JobAt, now.Local}));
  } else {
    (void)appendHistory(env, next.Job.empty() ? armEvent(now, off, wake, armSource::keeper)
                                              : armJobEvent(now, off, wake, armSource::keeper, next.Job,
                                                            instant{next.JobAt, now.Local},
                                                            instant{next.AlarmAt, now.Local}));
  }
}

void jobWatcher::watchUp(const cycleState& st) {
  const hostEnv& env = cycle_.env();
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) {
    cycle_.jobOver();
    return;
  }
  const instant now = env.Now();
  jobStart job = upForStart(s, st.UpFor);
  bool done = job.Name.empty();  // no longer named: nothing to wait for
  std::string state = "done";
  if (!done && job.Timer) {
    error unread;
    auto [t, err] = readTimer(env, job.Name);
    unread = err;
    const bool loaded = !err && t.LoadState == "loaded";
    // The unit the timer starts, kept for this wake: it may run on after
    // its timer is removed.
    if (unitFor_ != st.UpFor) {
      unitFor_ = st.UpFor;
      unit_.clear();
    }
    if (loaded && !t.Unit.empty()) unit_ = t.Unit;
    if (!err && unit_.empty()) {
      done = !loaded;  // the timer vanished before naming a unit: nothing left to run
    } else if (!err) {
      auto [u, uerr] = readUnit(env, unit_);
      unread = uerr;
      // Without its timer: done once the unit no longer runs. With it:
      // started since the host woke and over; or the timer has moved past
      // the elapse woken for without starting it (its unit ran quickly
      // before a reading, or the timer was changed). A start still queued
      // counts as running.
      const int64_t since = st.UpFor.AlarmAt / kSecond - 60;
      done = !uerr && !unitRunning(u) &&
             (!loaded || unitRanSince(u, since) ||
              (t.NextElapse * kSecond > job.At && now.UnixNano > job.At + kMinute));
    }
    if (unread) {
      cycle_.jobProblems({unread.text()});
      if (unreadSince_ == 0) unreadSince_ = now.UnixNano;
      if (now.UnixNano - unreadSince_ < kJobUnreadLimit) return;
      done = true;
      state = "unread";
    } else {
      unreadSince_ = 0;
      cycle_.jobProblems({});
    }
  } else if (!done) {
    done = now.UnixNano >= jobLimit(job);
  }
  if (job.Name.empty()) job = {st.UpFor.Job, false, st.UpFor.JobAt, 0};
  bool busy = false;
  if (done && s.WhenBusy.on()) busy = checkBusy(s.WhenBusy, busyEnv{env.ProcDir, env.BusyTimeLimit}).busy();
  switch (decideAfterJob(now.UnixNano, job, done, busy, st.UpForWake)) {
    case afterJob::running:
    case afterJob::busy:
      return;
    case afterJob::overLimit:
      logLine("任务 " + job.Name + " 到时限仍在运行，不关机，主机保持开机");
      (void)appendHistory(env, jobEndEvent(now, job.Name, "limit"));
      cycle_.jobOver();
      unreadSince_ = 0;
      return rearm();
    case afterJob::stayUp:
      (void)appendHistory(env, jobEndEvent(now, job.Name, state));
      cycle_.jobOver();
      unreadSince_ = 0;
      return rearm();
    case afterJob::powerOff:
      (void)appendHistory(env, jobEndEvent(now, job.Name, state));
      unreadSince_ = 0;
      return powerOffAfter(s, st);
  }
}

void jobWatcher::powerOffAfter(const dailySchedule& s, const cycleState& st) {
  const hostEnv& env = cycle_.env();
  const instant now = env.Now();
  const instant off{now.UnixNano + kOffAfterJob, now.Local};
  const instant wake{st.UpForWake, now.Local};
  cycle_.jobOver();
  // Should a step fail, the keeper arms the next cycle once this off instant has passed.
  cycle_.beginCycle(off, true);
  if (error e = cycle_.cancelShutdown()) return recordFailure(env, "任务结束后关机失败：" + e.text());
  jobWake next;
  if (!armJobAlarm(cycle_, s, now, off, wake, armSource::keeper, next)) {
    auto [armed, err] = setReachingAlarm(cycle_, s, now, off, wake, armSource::keeper);
    if (err) return recordFailure(env, "任务结束后关机失败：" + err.text());
    // No alarm the RTC can hold yet: no power-off without its wake. The
    // keeper arms the cycle as usual once this off instant has passed.
    if (armed.Reach == armedCycle::reach::deferred) {
      return recordFailure(env, "任务结束后未关机：开机时间超出 RTC 闹钟可设置的范围");
    }
    // A pass-through alarm comes before the cycle's wake: the 30 minutes
    // hold for it too, or the host may still be powering off when it is due.
    if (armed.AlarmAt < off.UnixNano + kMorningMargin) {
      logLine("任务结束后未关机：RTC 闹钟距关机不足 30 分钟，主机保持开机");
      return;
    }
  }
  const int64_t alarm = cycle_.get().AlarmAt;
  if (error e = cycle_.scheduleShutdown(off, armSource::keeper)) {
    return recordFailure(env, "任务结束后关机失败：RTC 闹钟已设置，但关机计划失败：" + e.text());
  }
  (void)appendHistory(env, jobOffEvent(now, off, wake, instant{alarm, now.Local}, next.Job,
                                       instant{next.JobAt, now.Local}));
}

std::function<void()> jobWatcherLook(cycle& c, hostQueue& queue) {
  auto* w = new jobWatcher(c, [&queue](int64_t pause, std::function<void()> fn) {
    queue.postAfter(std::chrono::nanoseconds(pause), std::move(fn));
  });
  return [w] { w->tick(); };
}

}  // namespace noctwake
