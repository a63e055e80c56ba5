// The keeper: while the service runs, it keeps the stored daily cycle armed.
// The re-arm at start arms one cycle; the keeper arms the next one when the
// host is still up 5 minutes after the cycle's off instant (a `shutdown -c`
// on the host, an inhibitor, a failed power-off, tonight skipped), again
// after the wall clock steps by more than 2 minutes or the local zone
// changes, every 10 minutes while the last arming failed and left nothing
// pending, and sets a deferred wake alarm before the power-off once the RTC
// can hold it.
//
// It runs on the host queue, one look (tick) every kKeeperTick of the steady
// clock: each tick compares env.Now() with env.Steady() for clock steps and
// reads the cycle for the instants; it reads the schedule file only when it
// acts. Every arming goes through restoreSchedule with armSource::keeper:
// the same steps, pauses and log lines as at start, giving way to a request.
// While a cancel holds the cycle it does nothing.
#ifndef NOCTWAKE_KEEPER_KEEPER_H_
#define NOCTWAKE_KEEPER_KEEPER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "keeper/arm.h"
#include "keeper/cycle.h"
#include "proc/host_queue.h"

namespace noctwake {

constexpr int64_t kKeeperTick = 10 * kSecond;
// How long after the cycle's off instant a host still up is armed again.
constexpr int64_t kKeeperGrace = 5 * kMinute;
// A wall clock set by more than this re-arms the cycle.
constexpr int64_t kClockStep = 2 * kMinute;
// How often an arming that failed, with nothing pending, is tried again once
// the restore's own attempts are over.
constexpr int64_t kFailedRetry = 10 * kMinute;

class keeper {
 public:
  // c must outlive the keeper; `later` runs restore retries (the host queue's postAfter).
  keeper(cycle& c, runLater later, std::vector<int64_t> pauses = kRestorePauses);

  // One look at the clocks and the cycle; acts when due. Run it on the
  // thread of host operations.
  void tick();

 private:
  void rearm();
  void setDeferredAlarm(const cycleState& armed);

  cycle& cycle_;
  runLater later_;
  std::vector<int64_t> pauses_;
  bool seen_ = false;
  int64_t offset_ = 0;       // Now - Steady at the last tick
  uint64_t zone_;            // the local zone's generation at the last tick (or at the start,
                             // before the first arming)
  int64_t lapseDone_ = 0;    // the cycle's off instant last re-armed for being past
  uint64_t reachDone_ = 0;   // the pending power-off (generation) whose deferred alarm came within reach
  uint64_t deadlineDone_ = 0; // the pending power-off (generation) whose deferred alarm met its deadline
  int64_t retryAt_ = 0;      // steady clock: when a failed arming is tried again; 0: none failed
};

// The keeper's look, for startTicks; the keeper lives until the process ends.
std::function<void()> keeperLook(cycle& c, hostQueue& queue);

// Runs the looks on the queue, one after the other in one tick: a tick now
// and one every kKeeperTick after. One tick for all, so the queue's thread
// wakes once per tick rather than once per look.
void startTicks(hostQueue& queue, std::vector<std::function<void()>> looks);

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_KEEPER_H_
