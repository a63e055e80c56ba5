// The power cycle as it stands on the host: the one owner of what this
// process has put in place (the pending power-off, the wake alarm, a
// postponement) and of what may arm next. Every host step that changes the
// power plan runs through it and is recorded as soon as it returns; only the
// steps that succeeded count. Created once in main; the arming, the keeper,
// the postponer, cancel and the status use only its operations.
//
// The host steps run on the host queue, one at a time; get() may be called
// from any thread.
#ifndef NOCTWAKE_KEEPER_CYCLE_H_
#define NOCTWAKE_KEEPER_CYCLE_H_

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "jobs/job_plan.h"
#include "proc/host_env.h"

namespace noctwake {

// What one arming put in place. Instants are Unix nanoseconds; 0 means none.
struct armedCycle {
  // How the wake alarm reaches the cycle's wake.
  enum class reach {
    exact,        // the alarm is the wake itself
    passThrough,  // the alarm is an earlier start that powers off again
    deferred,     // no alarm yet: it is set before the power-off
  };
  int64_t OffAt = 0;    // the off instant armed
  int64_t WakeAt = 0;   // the cycle's wake
  int64_t AlarmAt = 0;  // the alarm set; 0 while deferred
  reach Reach = reach::exact;
  armSource Source = armSource::page;

  bool operator==(const armedCycle&) const = default;
};

// The steps that change the host's power plan.
enum class hostStep { cancelShutdown, scheduleShutdown, setWakeAlarm, clearWakeAlarms };
// "cancelShutdown", "scheduleShutdown", "setWakeAlarm", "clearWakeAlarms".
std::string_view hostStepName(hostStep s);

// Why nothing arms now, whatever the stored schedule says.
enum class cycleHold {
  none,
  cancelled,  // a cancel ran shutdown -c; ends when a request arms again
  paused,     // the owner paused the rule (kept in the file); ends when a resume or a schedule arms
};

// A power-off moved later because the host was in use.
struct postponement {
  int64_t From = 0;    // the off instant before the first move
  int64_t Until = 0;   // the off instant moved to; 0: not postponed
  int64_t WakeAt = 0;  // the wake of the cycle it belongs to
  std::string Reason;  // what was in use

  bool operator==(const postponement&) const = default;
};

// A job the host is woken for, or is up for. Instants are Unix nanoseconds.
struct jobWake {
  std::string Job;      // the timer's unit name or the window's label; empty: none
  int64_t JobAt = 0;    // when it starts
  int64_t AlarmAt = 0;  // the alarm at its lead time

  bool operator==(const jobWake&) const = default;
};

// A host step that failed, and its message.
struct stepFailure {
  hostStep Step = hostStep::cancelShutdown;
  std::string Message;
  int64_t At = 0;  // when it failed

  bool operator==(const stepFailure&) const = default;
};

// What is on the host, as far as this process's steps made it so.
struct cycleState {
  // The pending power-off: the instant the last successful `shutdown -h`
  // was asked for (the host powers off at the first whole minute from then);
  // 0 when none is pending.
  int64_t OffAt = 0;
  armSource OffSource = armSource::page;  // who asked for it
  // The off instant the current cycle is for: the schedule's, or where a
  // postponement moved it; kept when a step failed or tonight was skipped,
  // so the keeper knows when the night is over. 0: no cycle yet.
  int64_t CycleOff = 0;
  // That cycle's power-off follows a job the host was woken for in its night.
  bool AfterJob = false;
  // The wake alarm: AlarmAt is the alarm a successful `rtcwake -m no` set
  // on RTC (0: none); WakeAt the cycle's wake it leads to; Reach how.
  std::string RTC{};
  int64_t AlarmAt = 0;
  int64_t WakeAt = 0;
  armedCycle::reach Reach = armedCycle::reach::exact;
  armSource AlarmSource = armSource::page;
  postponement Postponed{};
  // The off instant the last check for use looked at, and what it could not read.
  int64_t CheckedOff = 0;
  std::vector<std::string> BusyUnreadable{};
  cycleHold Hold = cycleHold::none;
  // The job the alarm set wakes the host for: set only once that alarm is,
  // and gone with any other alarm.
  jobWake NextJob{};
  // The job the host woke for and stays up for until it ends, and the
  // cycle's wake after it.
  jobWake UpFor{};
  int64_t UpForWake = 0;
  // Why some named jobs gave no start the last time they were read (a timer
  // that does not exist, is not enabled, has no next elapse, did not read).
  std::vector<std::string> JobProblems{};
  // The named timers' next elapses as that reading gave them (those that
  // gave one), for the cycles to come.
  std::vector<jobStart> JobTimers{};
  // The last step that failed, until it succeeds or an arming or cancel completes.
  std::optional<stepFailure> Failed{};
  // Counts the successful `shutdown -h` runs: a pending power-off of its own.
  uint64_t Generation = 0;
  // Counts the schedule and cancel requests that reached the host.
  uint64_t Requests = 0;

  // No power-off is pending, or its wake is covered: the alarm is set, or
  // it is deferred and the deadline for setting it (deadline before OffAt)
  // is still ahead of now.
  bool wakeCovered(int64_t now, int64_t deadline) const;
};

// The shutdown delay in whole minutes for offAt, read off env.Now() twice:
// the remaining time rounded up, at least 1.
int64_t shutdownMinutes(const hostEnv& env, const instant& offAt);

class cycle {
 public:
  // env must outlive the cycle.
  explicit cycle(const hostEnv& env) : env_(env) {}
  cycle(const cycle&) = delete;
  cycle& operator=(const cycle&) = delete;

  const hostEnv& env() const { return env_; }
  cycleState get() const;

  // The host steps. Each runs its power step and records the outcome.
  // `shutdown -c`: nothing is pending after it.
  error cancelShutdown();
  // `shutdown -h +N` for offAt, N counted just before the run (see
  // shutdownMinutes). A postponement that does not end at offAt ends. With
  // `shutdown -h` and the alarms' clearing, an arming or a cancel has
  // completed: every earlier failure is over.
  error scheduleShutdown(const instant& offAt, armSource source);
  // `rtcwake -m no` on rtc for the alarm at, leading to wakeAt with reach.
  // A failure leaves no alarm counted.
  error setWakeAlarm(const std::string& rtc, const instant& at, const instant& wakeAt, armedCycle::reach reach,
                     armSource source);
  // `rtcwake -m no` for a job's alarm (j.AlarmAt), ahead of the cycle's
  // wake; the job counts once it is set.
  error setJobAlarm(const std::string& rtc, const jobWake& j, const instant& wakeAt, armSource source);
  // No alarm set yet for wakeAt: it is set before the power-off.
  void deferWakeAlarm(const std::string& rtc, const instant& wakeAt, armSource source);
  // `rtcwake -m disable` on every RTC.
  error clearWakeAlarms();

  // A new cycle starts for the off instant (the arming's target); afterJob:
  // it is the power-off after a job, in the night of the job's wake.
  void beginCycle(const instant& offAt, bool afterJob = false);
  // A schedule or cancel request reached the host; the new count.
  uint64_t countRequest();
  // Holds arming back (cycleHold::none lets it go): a hold drops the cycle
  // and its postponement.
  void hold(cycleHold h);
  // The check for use before offAt found nothing in use (or was not asked
  // for): the postponement ends. unreadable: the sources it could not read.
  void checked(int64_t offAt, std::vector<std::string> unreadable);
  // The power-off has moved to p.Until (already scheduled), or tonight's was
  // cancelled (p.Until 0), because the host is in use.
  void postponed(const postponement& p, int64_t checkedOff, std::vector<std::string> unreadable);
  // The host is up for the job j (woken by its alarm), the cycle's wake
  // after it at wakeAt; jobOver: no longer.
  void upForJob(const jobWake& j, int64_t wakeAt);
  void jobOver();
  // What the last reading of the jobs could not use.
  void jobProblems(std::vector<std::string> problems);
  // A whole reading of the jobs: what it could not use, and the starts it gave.
  void jobsRead(std::vector<std::string> problems, const std::vector<jobStart>& starts);

 private:
  void failed(hostStep step, const error& e);
  void succeeded(hostStep step);

  const hostEnv& env_;
  mutable std::shared_mutex mu_;
  cycleState s_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_CYCLE_H_
