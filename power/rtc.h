// RTC devices under /dev and their wake alarms, set through rtcwake.
#ifndef NOCTWAKE_POWER_RTC_H_
#define NOCTWAKE_POWER_RTC_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "proc/host_env.h"

namespace noctwake {

struct rtc {
  std::string Name;       // "name": the entry under /dev
  std::string WakeAlarm;  // "wakeAlarm": always empty
};

// A JSON array of {"name":...,"wakeAlarm":...} objects.
std::string toJSON(const std::vector<rtc>& list);
void appendJSON(std::string& out, const std::vector<rtc>& list);

// Entries of DevDir that are not directories and begin with "rtc", sorted byte-wise.
result<std::vector<rtc>> listRTCs(const hostEnv& env);
// "/dev/<name>" for a valid name whose device exists.
result<std::string> wakeAlarmPath(const hostEnv& env, std::string_view name);
// rtcwake -d <path> -m no -t <unix seconds>
error setWakeAlarm(const hostEnv& env, std::string_view name, const instant& at);
// rtcwake -d <path> -m disable, for every listed RTC with a valid name and device.
error clearWakeAlarms(const hostEnv& env);
// rtcwake -d <device> <args...>; "rtcwake 失败：%w: %s" on failure.
error runRTCWake(const hostEnv& env, std::string_view device, const std::vector<std::string>& args);

}  // namespace noctwake

#endif  // NOCTWAKE_POWER_RTC_H_
