// The host's systemd timers and the units they start, read through nsenter
// into process 1's namespaces with `systemctl show` (read-only). Every name
// passed comes after "--", so none can be taken for an option.
#ifndef NOCTWAKE_JOBS_TIMER_H_
#define NOCTWAKE_JOBS_TIMER_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "proc/host_env.h"

namespace noctwake {

// The host's systemctl, as the host's own files hold it (as /sbin/shutdown).
inline constexpr std::string_view kHostSystemctl = "/bin/systemctl";
// A reading takes well under a second; a hung systemctl must not hold the
// host queue for the whole tool limit.
inline constexpr std::chrono::milliseconds kUnitReadLimit{10'000};

// The latest Unix second an instant (nanoseconds in int64) holds; a
// timestamp beyond it is no time this service can wake for.
inline constexpr int64_t kLatestStamp = std::numeric_limits<int64_t>::max() / kSecond;

// What `systemctl show` says of a timer. Instants are Unix seconds, 0 for none.
struct timerReading {
  std::string LoadState;      // "loaded"; "not-found" for no such unit
  std::string UnitFileState;  // "enabled", "disabled", "static", ...
  std::string ActiveState;    // "active" while it waits for its next elapse
  std::string Unit;           // the unit it starts, checked as a unit name
  int64_t NextElapse = 0;     // NextElapseUSecRealtime
  int64_t LastTrigger = 0;    // LastTriggerUSec

  bool operator==(const timerReading&) const = default;
};

// What it says of the unit a timer starts.
struct unitReading {
  std::string ActiveState;  // "activating", "active", "deactivating", "inactive", "failed"
  std::string SubState;     // "exited" for a oneshot that remains after exit
  int64_t InactiveExit = 0; // InactiveExitTimestamp: when it last started
  uint32_t Job = 0;         // the job queued for it (Job), 0 for none

  bool operator==(const unitReading&) const = default;
};

// The properties of `systemctl show` output: one "Key=Value" a line, blank
// lines passed over. Anything else, or no property at all, is an error.
result<std::map<std::string, std::string, std::less<>>> parseShowOutput(std::string_view text);

// The readings from that output. Timestamps are "@<seconds>" (from
// --timestamp=unix, at most kLatestStamp), "Www YYYY-MM-DD HH:MM:SS UTC"
// (systemd before 259 prints the timer's two times so, in the zone the
// reading gives it: UTC), or empty ("n/a" too) for none; a Job is its number,
// empty or 0 for none. Anything else, or a Unit that is not a unit name, is
// an error. Properties left out read as empty.
result<timerReading> parseTimerShow(std::string_view text);
result<unitReading> parseUnitShow(std::string_view text);

// Whether name is a unit name systemd accepts: "name.type" of letters,
// digits and ":-_.\", with at most one "@" that has text before it.
bool validUnitName(std::string_view name);

// nsenter -t 1 -m -u -i -n -p -- /bin/systemctl show --timestamp=unix
//   -p <properties> -- <name>, with TZ=UTC in its environment
// Errors read "读取定时器 <name> 失败：%w" ("读取单元 …" for a unit).
result<timerReading> readTimer(const hostEnv& env, std::string_view name);
result<unitReading> readUnit(const hostEnv& env, std::string_view unit);

// Why a timer gives no next elapse to wake for. The host boots on every
// wake, so only a timer started at boot counts as enabled ("enabled-runtime"
// and "transient" end with the power-off).
enum class timerFault { none, missing, notEnabled, noElapse };
timerFault timerFaultOf(const timerReading& t);

// The same in the owner's words; empty for none: "定时器 <name> 不存在",
// "… 未启用", "… 没有下次触发时间".
std::string timerProblem(std::string_view name, const timerReading& t);

// Whether the unit has started at or after `since` (Unix seconds) and is no
// longer running: inactive, failed, or a oneshot that remains after exit.
bool unitRanSince(const unitReading& u, int64_t since);
// Whether it is running now: activating, active (not merely remaining after
// exit), deactivating, reloading; or a job is queued for it (a start the
// timer queued may wait for the unit's ordering, the unit still inactive).
bool unitRunning(const unitReading& u);

}  // namespace noctwake

#endif  // NOCTWAKE_JOBS_TIMER_H_
