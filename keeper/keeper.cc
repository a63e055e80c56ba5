#include "keeper/keeper.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/log.h"
#include "history/history.h"
#include "power/shutdown.h"
#include "schedule/clock_text.h"
#include "schedule/schedule_file.h"

namespace noctwake {

keeper::keeper(const hostEnv& env, runLater later, std::vector<int64_t> pauses)
    : env_(env), later_(std::move(later)), pauses_(std::move(pauses)), zone_(env.ZoneGeneration()) {}

void keeper::tick() {
  const instant now = env_.Now();
  const int64_t offset = now.UnixNano - env_.Steady();
  const bool stepped = seen_ && std::llabs(offset - offset_) > kClockStep;
  const uint64_t zone = env_.ZoneGeneration();
  const bool rezoned = zone != zone_;
  seen_ = true;
  offset_ = offset;
  zone_ = zone;

  const armedCycle armed = env_.Armed->get();
  if (stepped || rezoned) {
    // The off instant and the alarm were placed by the old clock, or by the
    // old zone's reading of the wall times.
    rearm();
    return;
  }
  if (armed.OffAt == 0) return;
  if (now.UnixNano >= armed.OffAt + kKeeperGrace) {
    if (lapseDone_ == armed.OffAt) return;
    lapseDone_ = armed.OffAt;
    rearm();
    return;
  }
  if (armed.Reach != armedCycle::reach::deferred || now.UnixNano >= armed.OffAt) return;
  if (now.UnixNano >= armed.OffAt - kDeferredDeadline) {
    if (deadlineDone_ == armed.OffAt) return;
    deadlineDone_ = armed.OffAt;
    setDeferredAlarm(armed);
    return;
  }
  // The first wake after the power-off, counted back by the one-day reach.
  const dailySchedule s = loadSchedule(env_);
  if (!s.Enabled) return;
  const int64_t wake = parseClock(s.WakeTime, "开机时间").value;
  const instant first = nextOccurrence(wake, instant{armed.OffAt, now.Local});
  if (now.UnixNano < first.UnixNano - kOneDayReach || reachDone_ == armed.OffAt) return;
  reachDone_ = armed.OffAt;
  rearm();
}

void keeper::rearm() { restoreSchedule(env_, later_, pauses_, armSource::keeper); }

void keeper::setDeferredAlarm(const armedCycle& armed) {
  const dailySchedule s = loadSchedule(env_);
  if (!s.Enabled) return;
  const instant now = env_.Now();
  auto [alarm, err] = setReachingAlarm(env_, s, now, instant{armed.OffAt, now.Local},
                                       instant{armed.WakeAt, now.Local});
  if (!err && alarm.Reach != armedCycle::reach::deferred) {
    alarm.Source = armSource::keeper;
    env_.Armed->set(alarm);
    return;
  }
  // The host must never be left off without its wake.
  const std::string why = err ? err.text() : "RTC 无法提前这么久设置闹钟";
  if (error e = hostShutdown(env_, {"-c"})) {
    const std::string text = "RTC 闹钟未能在关机前设置（" + why + "），取消关机也失败：" + e.text();
    logLine(text);
    (void)appendHistory(env_, failureEvent(env_.Now(), text));
    return;
  }
  const std::string text = "RTC 闹钟未能在关机前设置，已取消本次关机：" + why;
  logLine(text);
  (void)appendHistory(env_, failureEvent(env_.Now(), text));
}

void startKeeper(const hostEnv& env, hostQueue& queue) {
  auto* k = new keeper(env, [&queue](int64_t pause, std::function<void()> fn) {
    queue.postAfter(std::chrono::nanoseconds(pause), std::move(fn));
  });
  // Each tick queues the next, so ticks never pile up behind a slow operation.
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [k, &queue, loop] {
    k->tick();
    queue.postAfter(std::chrono::nanoseconds(kKeeperTick), *loop);
  };
  queue.post(*loop);
}

}  // namespace noctwake
