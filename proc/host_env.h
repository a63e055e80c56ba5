// Where the service finds the host: fixed in the shipped program, injected by tests.
#ifndef NOCTWAKE_PROC_HOST_ENV_H_
#define NOCTWAKE_PROC_HOST_ENV_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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

// What the last arming put in place, as the keeper and the status see it.
// Instants are Unix nanoseconds; 0 means none.
struct armedCycle {
  // How the wake alarm reaches the cycle's wake.
  enum class reach {
    exact,        // the alarm is the wake itself
    passThrough,  // the alarm is an earlier start that powers off again
    deferred,     // no alarm yet: it is set before the power-off
  };
  int64_t OffAt = 0;    // the off instant armed
  int64_t WakeAt = 0;   // the cycle's wake
  int64_t AlarmAt = 0;  // the alarm set; 0 while deferred
  reach Reach = reach::exact;
  armSource Source = armSource::page;

  bool operator==(const armedCycle&) const = default;
};

// Shared by the host operations, which write it, and the status, which reads
// it: status reports on several I/O threads read it at once without waiting
// for each other.
class armedState {
 public:
  armedCycle get() const {
    std::shared_lock lock(mu_);
    return cycle_;
  }
  void set(const armedCycle& c) {
    std::unique_lock lock(mu_);
    cycle_ = c;
  }

 private:
  mutable std::shared_mutex mu_;
  armedCycle cycle_;
};

// A power-off moved later because the host was in use, and what the last
// check before it could not read. Until and Reason are for the off instant
// now pending; CheckedOff is the armed off instant the check left in place,
// so a later arming makes the whole record stale.
struct postponedOff {
  int64_t CheckedOff = 0;  // Unix nanoseconds; 0: no check yet
  int64_t Until = 0;       // the power-off moved to; 0: not postponed
  std::string Reason;      // what was in use
  std::vector<std::string> Unreadable;  // sources that could not be read

  bool operator==(const postponedOff&) const = default;
};

class postponedState {
 public:
  postponedOff get() const {
    std::shared_lock lock(mu_);
    return off_;
  }
  void set(const postponedOff& p) {
    std::unique_lock lock(mu_);
    off_ = p;
  }

 private:
  mutable std::shared_mutex mu_;
  postponedOff off_;
};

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
  // Counts the schedule and cancel requests that reached the host: a restore
  // still retrying at start-up gives way to them. Copies share the count.
  std::shared_ptr<std::atomic<std::uint64_t>> HostRequests =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Host names, beyond a home network's, that may change the host
  // (NOCTWAKE_ALLOWED_HOSTS).
  std::vector<std::string> AllowedHosts;
  // The cycle armed last. Copies share it.
  std::shared_ptr<armedState> Armed = std::make_shared<armedState>();

  std::string scheduleFile() const { return VarDir + "/daily-schedule.json"; }
  std::string scheduleTempFile() const { return scheduleFile() + ".tmp"; }
  // The last check for use before a power-off. Copies share it.
  std::shared_ptr<postponedState> Postponed = std::make_shared<postponedState>();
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
