/*
 * Runs the host's shutdown and RTC commands and keeps a record of what they left in place.
 * Host-facing methods run the tool first and take the lock only to store the outcome, so a slow
 * tool does not block get(), which returns a copy of the state. The remaining methods change just
 * the record: the cycle under way, holds, postponements and jobs.
 */
#include "keeper/cycle.h"

#include <limits>
#include <mutex>
#include <utility>

#include "power/rtc.h"
#include "power/shutdown.h"

namespace noctwake {

namespace {

// offAt - now, held at the int64 limits for clocks far apart.
int64_t remaining(const instant& offAt, const instant& now) {
  int64_t d;
  if (!__builtin_sub_overflow(offAt.UnixNano, now.UnixNano, &d)) return d;
  // Subtraction overflows only when the operands differ in sign, so the larger one tells which
  // limit applies.
  return offAt.UnixNano > now.UnixNano ? std::numeric_limits<int64_t>::max()
                                       : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::string_view hostStepName(hostStep s) {
  switch (s) {
    case hostStep::cancelShutdown: return "cancelShutdown";
    case hostStep::scheduleShutdown: return "scheduleShutdown";
    case hostStep::setWakeAlarm: return "setWakeAlarm";
    case hostStep::clearWakeAlarms: return "clearWakeAlarms";
  }
  return "";
}

// True when powering off would not leave the host without a wake: no power-off is pending, an
// alarm is set, or a deferred one still has time. With the off at 12:11 and a deadline of 10
// minutes, a deferral counts at 12:00 but no longer at 12:01.
bool cycleState::wakeCovered(int64_t now, int64_t deadline) const {
  if (OffAt == 0) return true;
  if (AlarmAt != 0) return true;
  return Reach == armedCycle::reach::deferred && WakeAt != 0 && now < OffAt - deadline;
}

int64_t shutdownMinutes(const hostEnv& env, const instant& offAt) {
  // Whole minutes, cut toward zero; |m| * kMinute <= |first|, so no overflow below.
  int64_t m = remaining(offAt, env.Now()) / kMinute;
  // Any part of a minute left counts as a whole one: the host must not power
  // off before offAt.
  if (remaining(offAt, env.Now()) > m * kMinute) ++m;
  // An off time that has come or passed still gets one minute. The clock is read twice above: 10
  // min 30 s left, then 9 min 59 s, gives 10, not 11.
  if (m <= 0) m = 1;
  return m;
}

cycleState cycle::get() const {
  std::shared_lock lock(mu_);
  return s_;
}

// Takes mu_ itself, so callers must have released it.
void cycle::failed(hostStep step, const error& e) {
  const int64_t at = env_.Now().UnixNano;
  std::unique_lock lock(mu_);
  s_.Failed = stepFailure{step, e.text(), at};
}

// The caller holds mu_. A successful cancel or alarm clears only its own step's failure, so a
// failed alarm stays on record through the next attempt's cancel; scheduling a shutdown or
// clearing the alarms wipes any failure.
void cycle::succeeded(hostStep step) {
  if (s_.Failed && (s_.Failed->Step == step || step == hostStep::scheduleShutdown ||
                    step == hostStep::clearWakeAlarms)) {
    s_.Failed.reset();
  }
}

error cycle::cancelShutdown() {
  error err = noctwake::cancelShutdown(env_);
  if (err) {
    // Whatever was pending may still be.
    failed(hostStep::cancelShutdown, err);
    return err;
  }
  std::unique_lock lock(mu_);
  s_.OffAt = 0;
  succeeded(hostStep::cancelShutdown);
  return {};
}

error cycle::scheduleShutdown(const instant& offAt, armSource source) {
  // Counted just before the run, so time spent on earlier steps is deducted: 11 hours ahead gives
  // 660, but 640 if setting the alarm took 20 minutes.
  const int64_t minutes = shutdownMinutes(env_, offAt);
  error err = noctwake::scheduleShutdown(env_, minutes);
  if (err) {
    // A failed run may have replaced the pending power-off or not; one
    // that was there was cancelled before, as every caller does.
    failed(hostStep::scheduleShutdown, err);
    return err;
  }
  std::unique_lock lock(mu_);
  s_.OffAt = offAt.UnixNano;
  s_.OffSource = source;
  ++s_.Generation;
  // A postponement stays on record only while the power-off being scheduled is the one it led to.
  if (s_.Postponed.Until != offAt.UnixNano) s_.Postponed = {};
  succeeded(hostStep::scheduleShutdown);
  return {};
}

error cycle::setWakeAlarm(const std::string& rtc, const instant& at, const instant& wakeAt,
                          armedCycle::reach reach, armSource source) {
  error err = noctwake::setWakeAlarm(env_, rtc, at);
  if (err) {
    {
      // The RTC may hold the old alarm, or none: count none.
      std::unique_lock lock(mu_);
      s_.RTC = rtc;
      s_.AlarmAt = 0;
      s_.NextJob = {};
      s_.WakeAt = wakeAt.UnixNano;
      // Not deferred: otherwise wakeCovered() could take a failed alarm for one that is merely
      // waiting.
      s_.Reach = armedCycle::reach::exact;
      s_.AlarmSource = source;
    }
    failed(hostStep::setWakeAlarm, err);
    return err;
  }
  std::unique_lock lock(mu_);
  s_.RTC = rtc;
  s_.AlarmAt = at.UnixNano;
  s_.WakeAt = wakeAt.UnixNano;
  s_.Reach = reach;
  s_.AlarmSource = source;
  s_.NextJob = {};
  succeeded(hostStep::setWakeAlarm);
  return {};
}

error cycle::setJobAlarm(const std::string& rtc, const jobWake& j, const instant& wakeAt, armSource source) {
  // This call empties NextJob, so the job is stored after it. AlarmAt becomes the job's time,
  // while WakeAt keeps the schedule's wake.
  if (error err = setWakeAlarm(rtc, instant{j.AlarmAt, wakeAt.Local}, wakeAt, armedCycle::reach::exact, source)) {
    return err;
  }
  std::unique_lock lock(mu_);
  s_.NextJob = j;
  return {};
}

// Runs no tool; AlarmAt of 0 together with the deferred reach marks an alarm still to be set.
void cycle::deferWakeAlarm(const std::string& rtc, const instant& wakeAt, armSource source) {
  std::unique_lock lock(mu_);
  s_.RTC = rtc;
  s_.AlarmAt = 0;
  s_.NextJob = {};
  s_.WakeAt = wakeAt.UnixNano;
  s_.Reach = armedCycle::reach::deferred;
  s_.AlarmSource = source;
  // The refusal that led here was the RTC's reach, no failure.
  succeeded(hostStep::setWakeAlarm);
}

error cycle::clearWakeAlarms() {
  error err = noctwake::clearWakeAlarms(env_);
  if (err) {
    // Some alarms may be cleared, others not: count none set, and say so.
    {
      std::unique_lock lock(mu_);
      s_.AlarmAt = 0;
      s_.NextJob = {};
    }
    failed(hostStep::clearWakeAlarms, err);
    return err;
  }
  std::unique_lock lock(mu_);
  s_.AlarmAt = 0;
  s_.NextJob = {};
  s_.WakeAt = 0;
  s_.Reach = armedCycle::reach::exact;
  succeeded(hostStep::clearWakeAlarms);
  return {};
}

void cycle::beginCycle(const instant& offAt, bool afterJob) {
  std::unique_lock lock(mu_);
  s_.CycleOff = offAt.UnixNano;
  s_.AfterJob = afterJob;
}

// Pending restore retries give way once this count has moved.
uint64_t cycle::countRequest() {
  std::unique_lock lock(mu_);
  return ++s_.Requests;
}

void cycle::hold(cycleHold h) {
  std::unique_lock lock(mu_);
  s_.Hold = h;
  // Lifting a hold brings back nothing that setting it cleared.
  if (h != cycleHold::none) {
    s_.CycleOff = 0;
    s_.AfterJob = false;
    s_.Postponed = {};
    s_.UpFor = {};
    s_.UpForWake = 0;
  }
}

void cycle::checked(int64_t offAt, std::vector<std::string> unreadable) {
  std::unique_lock lock(mu_);
  s_.CheckedOff = offAt;
  s_.BusyUnreadable = std::move(unreadable);
  s_.Postponed = {};
}

void cycle::postponed(const postponement& p, int64_t checkedOff, std::vector<std::string> unreadable) {
  std::unique_lock lock(mu_);
  s_.CheckedOff = checkedOff;
  s_.BusyUnreadable = std::move(unreadable);
  s_.Postponed = p;
  // Without a new off time, the cycle keeps the one it had.
  if (p.Until != 0) s_.CycleOff = p.Until;
}

void cycle::upForJob(const jobWake& j, int64_t wakeAt) {
  std::unique_lock lock(mu_);
  s_.UpFor = j;
  s_.UpForWake = wakeAt;
}

void cycle::jobOver() {
  std::unique_lock lock(mu_);
  s_.UpFor = {};
  s_.UpForWake = 0;
}

void cycle::jobProblems(std::vector<std::string> problems) {
  std::unique_lock lock(mu_);
  s_.JobProblems = std::move(problems);
}

void cycle::jobsRead(std::vector<std::string> problems, const std::vector<jobStart>& starts) {
  std::vector<jobStart> timers;
  for (const jobStart& j : starts) {
    if (j.Timer) timers.push_back(j);
  }
  std::unique_lock lock(mu_);
  s_.JobProblems = std::move(problems);
  s_.JobTimers = std::move(timers);
}

}  // namespace noctwake
