// Where the service finds the host: fixed in the shipped program, injected by tests.
#ifndef NOCTWAKE_PROC_HOST_ENV_H_
#define NOCTWAKE_PROC_HOST_ENV_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "proc/subprocess.h"

namespace noctwake {

struct hostEnv {
  std::string DevDir = "/dev";                 // RTC device nodes
  std::string RTCClassDir = "/sys/class/rtc";  // <name>/wakealarm
  std::string VarDir = "/qorvix/var";          // the schedule file's directory
  std::string AdjtimeFile = "/etc/adjtime";    // rtcwake's RTC mode: UTC or LOCAL
  std::string LocaltimeFile = "/etc/localtime";  // the local zone, when TZ is unset
  // The kernel's boot time (stat); through process 1, the host's init, login
  // records and connections; the host's processes.
  std::string ProcDir = "/proc";
  std::string RTCWake = "rtcwake";             // program names, looked up on the search path
  std::string NSEnter = "nsenter";
  // The search path; unset means the PATH variable, read at every run.
  std::optional<std::string> SearchPath;
  // The current time in the service's local zone.
  std::function<instant()> Now = nowLocal;
  // How long one run of an outside program may take.
  std::chrono::milliseconds ToolTimeLimit = kToolTimeLimit;
  // Counts the schedule and cancel requests that reached the host: a restore
  // still retrying at start-up gives way to them. Copies share the count.
  std::shared_ptr<std::atomic<std::uint64_t>> HostRequests =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Host names, beyond a home network's, that may change the host
  // (NOCTWAKE_ALLOWED_HOSTS).
  std::vector<std::string> AllowedHosts;

  std::string scheduleFile() const { return VarDir + "/daily-schedule.json"; }
  std::string scheduleTempFile() const { return scheduleFile() + ".tmp"; }
  std::string historyFile() const { return VarDir + "/history.jsonl"; }
  std::string historyTempFile() const { return historyFile() + ".tmp"; }
};

// The running service's host: the fixed paths and programs above, and the
// names of NOCTWAKE_ALLOWED_HOSTS. The other
// exception is a test hook, NOCTWAKE_TEST_TOOL_TIMEOUT_MS (a positive number
// of milliseconds), which the end-to-end tests use to lower ToolTimeLimit so
// a hung fake tool is killed in seconds; it is no setting for users.
hostEnv serviceHostEnv();

// The names a comma-separated list holds, blanks around them dropped.
std::vector<std::string> parseAllowedHosts(std::string_view list);

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_HOST_ENV_H_
