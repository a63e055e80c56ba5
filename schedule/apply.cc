#include "schedule/apply.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "power/rtc.h"
#include "power/shutdown.h"
#include "schedule/clock_text.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

// offAt - now, held at the int64 limits for clocks far apart.
int64_t remaining(const instant& offAt, const instant& now) {
  int64_t d;
  if (!__builtin_sub_overflow(offAt.UnixNano, now.UnixNano, &d)) return d;
  return offAt.UnixNano > now.UnixNano ? std::numeric_limits<int64_t>::max()
                                       : std::numeric_limits<int64_t>::min();
}

struct restoreRun {
  const hostEnv* Env;
  runLater Later;
  std::vector<int64_t> Pauses;
  uint64_t Requests;  // the count of host requests when the restore began
};

// Attempt number `done` + 1 of the restore.
void attemptRestore(std::shared_ptr<const restoreRun> run, size_t done) {
  const hostEnv& env = *run->Env;
  // A request has since put in place, or cancelled, what the user wants.
  if (env.HostRequests->load() != run->Requests) return;
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  const error err = applySchedule(env, s);
  if (!err) return;
  logLine("恢复每日计划失败：" + err.text());
  if (done >= run->Pauses.size()) return;
  // A malformed name or a missing device does not pass with time.
  if (wakeAlarmPath(env, s.RTC).err) return;
  const int64_t pause = run->Pauses[done];
  run->Later(pause, [run, done] { attemptRestore(run, done + 1); });
}

}  // namespace

int64_t shutdownMinutes(const hostEnv& env, const instant& offAt) {
  // Whole minutes, cut toward zero; |m| * kMinute <= |first|, so no overflow below.
  int64_t m = remaining(offAt, env.Now()) / kMinute;
  // Any part of a minute left counts as a whole one: the host must not power
  // off before offAt.
  if (remaining(offAt, env.Now()) > m * kMinute) ++m;
  if (m <= 0) m = 1;
  return m;
}

error applySchedule(const hostEnv& env, const dailySchedule& s) {
  const events next = nextEvents(s, env.Now());
  if (error err = hostShutdown(env, {"-c"})) return wrapf("取消旧关机计划失败：", err);
  if (error err = setWakeAlarm(env, s.RTC, next.WakeAt)) return err;
  // Measured only now: the runs above may have taken a while.
  const int64_t minutes = shutdownMinutes(env, next.OffAt);
  if (error err = hostShutdown(env, {"-h", "+" + std::to_string(minutes)})) {
    return wrapf("RTC 闹钟已设置，但关机计划失败：", err);
  }
  return error();
}

void restoreSchedule(const hostEnv& env, runLater later, std::vector<int64_t> pauses) {
  auto run = std::make_shared<const restoreRun>(
      restoreRun{&env, std::move(later), std::move(pauses), env.HostRequests->load()});
  attemptRestore(std::move(run), 0);
}

}  // namespace noctwake
