// The job watcher: the host's jobs between the arming and the morning.
//
// While a power-off is pending it reads the jobs again every 5 minutes and
// re-arms that power-off, at its instant, when the alarm they call for is
// not the one set (a timer moved, vanished, or came within the RTC's one-day
// reach; a job that held the power-off back is done or under way, so the
// next one's alarm is due). While the host is up
// for a job (woken by its alarm), it looks every tick: once the job is done
// (a timer's unit has run and is no longer active, nor a start queued for
// it, also once the timer is gone; a window has ended) and
// the host is not in use by the rule's whenBusy, it powers the host off
// again with the next wake armed: the next job's alarm inside the same night,
// else the cycle's wake. When the power-off would come within 30 minutes of
// that wake (or of the pass-through alarm an RTC that reaches one day gets
// instead), or when the job is still running at its limit (left alone,
// logged), the host stays up and the cycle is armed as usual.
#ifndef NOCTWAKE_KEEPER_JOB_WATCH_H_
#define NOCTWAKE_KEEPER_JOB_WATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "keeper/arm.h"
#include "keeper/cycle.h"
#include "proc/host_queue.h"

namespace noctwake {

constexpr int64_t kJobReplanEvery = 5 * kMinute;
// A timer or unit that cannot be read this long after the wake counts as done.
constexpr int64_t kJobUnreadLimit = 15 * kMinute;

class jobWatcher {
 public:
  // c must outlive the watcher; `later` runs restore retries.
  jobWatcher(cycle& c, runLater later, std::vector<int64_t> pauses = kRestorePauses);

  // One look; acts when due. Run it on the thread of host operations.
  void tick();

 private:
  void watchUp(const cycleState& st);
  void replan(const cycleState& st);
  void powerOffAfter(const dailySchedule& s, const cycleState& st);
  void rearmPending(const dailySchedule& s, const cycleState& st);
  void rearm();

  cycle& cycle_;
  runLater later_;
  std::vector<int64_t> pauses_;
  int64_t planned_ = 0;     // Steady at the last reading of the jobs
  bool plannedOnce_ = false;
  int64_t tried_ = -1;      // the job alarm last re-armed for (0: none)
  uint64_t triedGen_ = 0;   // for the power-off of this generation
  int64_t unreadSince_ = 0; // when the job's timer or unit stopped reading
  jobWake unitFor_;         // the wake unit_ was read for
  std::string unit_;        // the unit the job's timer starts, as last read
};

// The watcher's look, for startTicks; it lives until the process ends.
std::function<void()> jobWatcherLook(cycle& c, hostQueue& queue);

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_JOB_WATCH_H_
