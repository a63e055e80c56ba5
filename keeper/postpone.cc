#include "keeper/postpone.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "busy/busy.h"
#include "history/history.h"
#include "keeper/keeper.h"
#include "power/shutdown.h"
#include "schedule/apply.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

void recordFailure(const hostEnv& env, const std::string& text) {
  logLine(text);
  (void)appendHistory(env, failureEvent(env.Now(), text));
}

}  // namespace

void postponer::tick() {
  armedCycle armed = env_.Armed->get();
  if (armed.OffAt == 0 || checked_ == armed.OffAt) return;
  const instant now = env_.Now();
  if (now.UnixNano < armed.OffAt - kBusyCheckLead || now.UnixNano >= armed.OffAt) return;
  checked_ = armed.OffAt;
  const dailySchedule s = loadSchedule(env_);
  if (!s.Enabled || !s.WhenBusy.on()) {
    env_.Postponed->set({});
    return;
  }
  const busyReport report = checkBusy(s.WhenBusy, busyEnv{env_.ProcDir, env_.BusyTimeLimit});
  postponedOff state{armed.OffAt, 0, "", report.Unreadable};
  if (!report.busy()) {
    env_.Postponed->set(state);
    return;
  }
  const std::string reason = joinNames(report.Busy);
  // The alarm that will wake the host: a pass-through alarm comes before the cycle's wake.
  const int64_t wake = armed.AlarmAt != 0 ? armed.AlarmAt : armed.WakeAt;
  const instant until{armed.OffAt + kPostponeStep, now.Local};
  if (until.UnixNano > wake - kPostponeMargin) {
    if (error e = hostShutdown(env_, {"-c"})) {
      env_.Postponed->set(state);
      return recordFailure(env_, "正在使用（" + reason + "），但取消今晚的关机失败：" + e.text());
    }
    env_.Postponed->set(state);
    logLine("正在使用（" + reason + "），已取消今晚的关机");
    (void)appendHistory(env_, skipEvent(now, reason));
    return;
  }
  if (error e = hostShutdown(env_, {"-c"})) {
    env_.Postponed->set(state);
    return recordFailure(env_, "正在使用（" + reason + "），但推迟关机失败：" + e.text());
  }
  const int64_t minutes = shutdownMinutes(env_, until);
  if (error e = hostShutdown(env_, {"-h", "+" + std::to_string(minutes)})) {
    // Nothing is pending now; the keeper arms the next cycle after the off instant.
    env_.Postponed->set(state);
    return recordFailure(env_, "正在使用（" + reason + "），但推迟关机失败：" + e.text());
  }
  // The keeper and the next check follow the new off instant.
  armed.OffAt = until.UnixNano;
  env_.Armed->set(armed);
  env_.Postponed->set({until.UnixNano, until.UnixNano, reason, report.Unreadable});
  (void)appendHistory(env_, postponeEvent(now, until, reason));
}

void startPostponer(const hostEnv& env, hostQueue& queue) {
  auto* p = new postponer(env);
  auto loop = std::make_shared<std::function<void()>>();
  *loop = [p, &queue, loop] {
    p->tick();
    queue.postAfter(std::chrono::nanoseconds(kKeeperTick), *loop);
  };
  queue.post(*loop);
}

}  // namespace noctwake
