// Where the service finds the host: fixed in the shipped program, injected by tests.
#ifndef NOCTWAKE_PROC_HOST_ENV_H_
#define NOCTWAKE_PROC_HOST_ENV_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "proc/subprocess.h"
#include "zone/local_zone.h"

namespace noctwake {

// Who arms a cycle: a request from the page or API, the re-arm at start, or
// the keeper while the service runs.
enum class armSource { page, start, keeper };

struct hostEnv {
  std::string DevDir = "/dev";                 // RTC device nodes
  std::string RTCClassDir = "/sys/class/rtc";  // <name>/wakealarm
  std::string VarDir = "/qorvix/var";          // the schedule file's directory
  std::string AdjtimeFile = "/etc/adjtime";    // rtcwake's RTC mode: UTC or LOCAL
  std::string LocaltimeFile = "/etc/localtime";  // the local zone, when TZ is unset
  // The pending power-off as the host's init (systemd) records it, read
  // through process 1's root so that a container sees the host's.
  std::string ScheduledShutdownFile = "/proc/1/root/run/systemd/shutdown/scheduled";
  std::string UptimeFile = "/proc/uptime";     // when the host started
  // The kernel's boot time (stat); through process 1, the host's init, login
  // records and connections; the host's processes.
  std::string ProcDir = "/proc";
  std::string RTCWake = "rtcwake";             // program names, looked up on the search path
  std::string NSEnter = "nsenter";
  // The search path; unset means the PATH variable, read at every run.
  std::optional<std::string> SearchPath;
  // The current time in the service's local zone.
  std::function<instant()> Now = nowLocal;
  // Counts the changes of the local zone (localZoneGeneration): wall times
  // name other instants after one.
  std::function<uint64_t()> ZoneGeneration = localZoneGeneration;
  // A clock that no one sets (nanoseconds): set against Now, it shows when
  // the wall clock steps.
  std::function<int64_t()> Steady = steadyNanos;
  // How long one run of an outside program may take.
  std::chrono::milliseconds ToolTimeLimit = kToolTimeLimit;
  // Host names, beyond a home network's, that may change the host
  // (NOCTWAKE_ALLOWED_HOSTS).
  std::vector<std::string> AllowedHosts;
  std::string scheduleFile() const { return VarDir + "/daily-schedule.json"; }
  std::string scheduleTempFile() const { return scheduleFile() + ".tmp"; }
  // How long the check's reads may take in all.
  std::chrono::milliseconds BusyTimeLimit{2000};

  // Told of each history event as it is recorded (the log's lines and the
  // owner's notifications); it must not block. Copies share it.
  std::function<void(std::string_view event)> Recorded;

  std::string historyFile() const { return VarDir + "/history.jsonl"; }
  std::string historyTempFile() const { return historyFile() + ".tmp"; }
};

// The running service's host: the fixed paths and programs above, and the
// names of NOCTWAKE_ALLOWED_HOSTS. The other
// exceptions are test hooks, no settings for users: NOCTWAKE_TEST_TOOL_TIMEOUT_MS
// (a positive number of milliseconds), which the end-to-end tests use to
// lower ToolTimeLimit so a hung fake tool is killed in seconds, and
// NOCTWAKE_TEST_CLOCK_FILE (see testClock).
hostEnv serviceHostEnv();

// The test clock of NOCTWAKE_TEST_CLOCK_FILE: the file holds two whole
// numbers of seconds, "<advance> <step>", read at every reading. Now is the
// real time plus both; Steady is the real steady clock plus advance alone,
// so changing advance is time passing and changing step is the wall clock
// being set. A file that does not read counts as "0 0".
void useTestClock(hostEnv& env, std::string path);

// The names a comma-separated list holds, blanks around them dropped.
std::vector<std::string> parseAllowedHosts(std::string_view list);

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_HOST_ENV_H_
