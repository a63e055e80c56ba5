#include "keeper/postpone.h"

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

}  // namespace

void postponer::tick() {
  const hostEnv& env = cycle_.env();
  const cycleState armed = cycle_.get();
  if (armed.OffAt == 0 || armed.Hold != cycleHold::none || checked_ == armed.Generation) return;
  const instant now = env.Now();
  if (now.UnixNano < armed.OffAt - kBusyCheckLead || now.UnixNano >= armed.OffAt) return;
  // A power-off whose wake is not in place is the keeper's to cancel, not to move.
  if (!armed.wakeCovered(now.UnixNano, kDeferredDeadline)) return;
  checked_ = armed.Generation;
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled || (!s.WhenBusy.on() && !s.Jobs.on())) {
    cycle_.checked(0, {});
    return;
  }
  busyReport report;
  if (s.WhenBusy.on()) report = checkBusy(s.WhenBusy, busyEnv{env.ProcDir, env.BusyTimeLimit});
  // The service never powers off under a running job, nor just before one.
  if (s.Jobs.on()) {
    std::vector<std::string> problems;
    for (std::string& job : jobsHoldingOff(env, s.Jobs, armed.OffAt, now, problems)) report.Busy.push_back(std::move(job));
    cycle_.jobProblems(std::move(problems));
  }
  if (!report.busy()) {
    cycle_.checked(armed.OffAt, report.Unreadable);
    return;
  }
  const std::string reason = joinNames(report.Busy);
  // The alarm that will wake the host: a pass-through alarm comes before the cycle's wake.
  const int64_t wake = armed.AlarmAt != 0 ? armed.AlarmAt : armed.WakeAt;
  const instant until{armed.OffAt + kPostponeStep, now.Local};
  const int64_t from = armed.Postponed.Until == armed.OffAt ? armed.Postponed.From : armed.OffAt;
  if (until.UnixNano > wake - kPostponeMargin) {
    if (error e = cycle_.cancelShutdown()) {
      cycle_.checked(armed.OffAt, report.Unreadable);
      return recordFailure(env, "正在使用（" + reason + "），但取消今晚的关机失败：" + e.text());
    }
    cycle_.postponed({}, armed.OffAt, report.Unreadable);
    logLine("正在使用（" + reason + "），已取消今晚的关机");
    (void)appendHistory(env, skipEvent(now, reason));
    return;
  }
  if (error e = cycle_.cancelShutdown()) {
    cycle_.checked(armed.OffAt, report.Unreadable);
    return recordFailure(env, "正在使用（" + reason + "），但推迟关机失败：" + e.text());
  }
  if (error e = cycle_.scheduleShutdown(until, armed.OffSource)) {
    // Nothing is pending now; the keeper arms the next cycle after the off instant.
    cycle_.checked(armed.OffAt, report.Unreadable);
    return recordFailure(env, "正在使用（" + reason + "），但推迟关机失败：" + e.text());
  }
  // The keeper and the next check follow the new off instant.
  cycle_.postponed({from, until.UnixNano, armed.WakeAt, reason}, until.UnixNano, report.Unreadable);
  (void)appendHistory(env, postponeEvent(now, until, reason));
}

std::function<void()> postponerLook(cycle& c) {
  auto* p = new postponer(c);
  return [p] { p->tick(); };
}

}  // namespace noctwake
