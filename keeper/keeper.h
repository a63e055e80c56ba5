// The keeper: while the service runs, it keeps the stored daily cycle armed.
// The re-arm at start arms one cycle; the keeper arms the next one when the
// host is still up 5 minutes after the armed off instant (a `shutdown -c` on
// the host, an inhibitor, a failed power-off), again after the wall clock
// steps by more than 2 minutes or the local zone changes, and sets a deferred wake alarm before the
// power-off once the RTC can hold it.
//
// It runs on the host queue, one look (tick) every kKeeperTick of the steady
// clock: each tick compares env.Now() with env.Steady() for clock steps and
// reads env.Armed for the instants; it reads the schedule file only when it
// acts. Every arming goes through restoreSchedule with armSource::keeper:
// the same steps, pauses and log lines as at start, giving way to a request.
#ifndef NOCTWAKE_KEEPER_KEEPER_H_
#define NOCTWAKE_KEEPER_KEEPER_H_

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "proc/host_env.h"
#include "proc/host_queue.h"
#include "schedule/apply.h"

namespace noctwake {

constexpr int64_t kKeeperTick = 10 * kSecond;
// How long after the armed off instant a host still up is armed again.
constexpr int64_t kKeeperGrace = 5 * kMinute;
// A wall clock set by more than this re-arms the cycle.
constexpr int64_t kClockStep = 2 * kMinute;
// The last moment, before the off instant, to set a deferred alarm.
constexpr int64_t kDeferredDeadline = 10 * kMinute;

class keeper {
 public:
  // env must outlive the keeper; `later` runs restore retries (the host queue's postAfter).
  keeper(const hostEnv& env, runLater later, std::vector<int64_t> pauses = kRestorePauses);

  // One look at the clocks and the armed cycle; acts when due. Run it on the
  // thread of host operations.
  void tick();

 private:
  void rearm();
  void setDeferredAlarm(const armedCycle& armed);

  const hostEnv& env_;
  runLater later_;
  std::vector<int64_t> pauses_;
  bool seen_ = false;
  int64_t offset_ = 0;       // Now - Steady at the last tick
  uint64_t zone_;            // the local zone's generation at the last tick (or at the start,
                             // before the first arming)
  int64_t lapseDone_ = 0;    // the off instant last re-armed for being past
  int64_t reachDone_ = 0;    // the off instant whose deferred alarm came within reach
  int64_t deadlineDone_ = 0; // the off instant whose deferred alarm met its deadline
};

// Starts ticking on the queue: a tick now and one every kKeeperTick after.
// The keeper lives until the process ends.
void startKeeper(const hostEnv& env, hostQueue& queue);

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_KEEPER_H_
