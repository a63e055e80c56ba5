#include "keeper/keeper.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/log.h"
#include "history/history.h"
#include "schedule/clock_text.h"
#include "schedule/schedule_file.h"

namespace noctwake {

keeper::keeper(cycle& c, runLater later, std::vector<int64_t> pauses)
    : cycle_(c), later_(std::move(later)), pauses_(std::move(pauses)), zone_(c.env().ZoneGeneration()) {}

void keeper::tick() {
  const hostEnv& env = cycle_.env();
  const instant now = env.Now();
  const int64_t offset = now.UnixNano - env.Steady();
  const bool stepped = seen_ && std::llabs(offset - offset_) > kClockStep;
  const uint64_t zone = env.ZoneGeneration();
  const bool rezoned = zone != zone_;
  seen_ = true;
  offset_ = offset;
  zone_ = zone;

  const cycleState armed = cycle_.get();
  // A cancel or a pause wins until a request arms again; while the host is
  // up for a job, the job watcher arms what follows.
  if (armed.Hold != cycleHold::none || !armed.UpFor.Job.empty()) return;
  if (stepped || rezoned) {
    // The off instant and the alarm were placed by the old clock, or by the
    // old zone's reading of the wall times.
    rearm();
    return;
  }
  if (armed.CycleOff == 0) return;
  if (now.UnixNano >= armed.CycleOff + kKeeperGrace) {
    if (lapseDone_ == armed.CycleOff) return;
    lapseDone_ = armed.CycleOff;
    rearm();
    return;
  }
  // An arming that failed leaves nothing of its own pending, but maybe what
  // was there before (a cancel that failed, an earlier process's): tried
  // again while it keeps failing.
  if (armed.Failed && armed.OffAt == 0) {
    const int64_t steady = env.Steady();
    if (retryAt_ == 0) {
      retryAt_ = steady + kFailedRetry;
    } else if (steady >= retryAt_) {
      retryAt_ = steady + kFailedRetry;
      rearm();
      return;
    }
  } else {
    retryAt_ = 0;
  }
  if (armed.OffAt == 0 || armed.Reach != armedCycle::reach::deferred || now.UnixNano >= armed.OffAt) return;
  if (now.UnixNano >= armed.OffAt - kDeferredDeadline) {
    if (deadlineDone_ == armed.Generation) return;
    deadlineDone_ = armed.Generation;
    setDeferredAlarm(armed);
    return;
  }
  // The first wake after the power-off, counted back by the one-day reach.
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  const instant first = nextWake(s, instant{armed.OffAt, now.Local}, kEveryDay);
  if (now.UnixNano < first.UnixNano - kOneDayReach || reachDone_ == armed.Generation) return;
  reachDone_ = armed.Generation;
  rearm();
}

void keeper::rearm() { restoreSchedule(cycle_, later_, pauses_, armSource::keeper); }

void keeper::setDeferredAlarm(const cycleState& armed) {
  const hostEnv& env = cycle_.env();
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  const instant now = env.Now();
  auto [alarm, err] = setReachingAlarm(cycle_, s, now, instant{armed.OffAt, now.Local},
                                       instant{armed.WakeAt, now.Local}, armSource::keeper);
  if (!err && alarm.Reach != armedCycle::reach::deferred) return;
  // The host must never be left off without its wake.
  const std::string why = err ? err.text() : std::string(kDeferredTooFar);
  if (error e = cycle_.cancelShutdown()) {
    const std::string text = "RTC 闹钟未能在关机前设置（" + why + "），取消关机也失败：" + e.text();
    logLine(text);
    (void)appendHistory(env, failureEvent(env.Now(), text));
    // Tried again at the next tick: the power-off must not stay without its wake.
    deadlineDone_ = 0;
    return;
  }
  const std::string text = "RTC 闹钟未能在关机前设置，已取消本次关机：" + why;
  logLine(text);
  (void)appendHistory(env, failureEvent(env.Now(), text));
}

std::function<void()> keeperLook(cycle& c, hostQueue& queue) {
  auto* k = new keeper(c, [&queue](int64_t pause, std::function<void()> fn) {
    queue.postAfter(std::chrono::nanoseconds(pause), std::move(fn));
  });
  return [k] { k->tick(); };
}

void startTicks(hostQueue& queue, std::vector<std::function<void()>> looks) {
  // Each tick queues the next, so ticks never pile up behind a slow
  // operation. What is queued holds the one loop, not a copy of it: a look
  // may keep state between ticks (the notice's last off instant told). The
  // queued tick is the loop's only owner, so a queue that drops it frees it.
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [looks = std::move(looks), &queue, self = std::weak_ptr(loop)] {
    for (const auto& look : looks) look();
    if (auto again = self.lock()) queue.postAfter(std::chrono::nanoseconds(kKeeperTick), [again] { (*again)(); });
  };
  queue.post([loop] { (*loop)(); });
}

}  // namespace noctwake
