#include "schedule/apply.h"

#include <limits>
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

void restoreSchedule(const hostEnv& env) {
  const dailySchedule s = loadSchedule(env);
  if (!s.Enabled) return;
  if (error err = applySchedule(env, s)) logLine("恢复每日计划失败：" + err.text());
}

}  // namespace noctwake
