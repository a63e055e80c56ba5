// Where the service finds the host: fixed in the shipped program, injected by tests.
#ifndef NOCTWAKE_PROC_HOST_ENV_H_
#define NOCTWAKE_PROC_HOST_ENV_H_

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"

namespace noctwake {

struct hostEnv {
  std::string DevDir = "/dev";                 // RTC device nodes
  std::string RTCClassDir = "/sys/class/rtc";  // <name>/wakealarm
  std::string VarDir = "/qorvix/var";          // the schedule file's directory
  std::string RTCWake = "rtcwake";             // program names, looked up on the search path
  std::string NSEnter = "nsenter";
  // The search path; unset means the PATH variable, read at every run.
  std::optional<std::string> SearchPath;
  // The current time in the service's local zone.
  std::function<instant()> Now = nowLocal;

  std::string scheduleFile() const { return VarDir + "/daily-schedule.json"; }
  std::string scheduleTempFile() const { return scheduleFile() + ".tmp"; }
};

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_HOST_ENV_H_
