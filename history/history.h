// The power history: <VarDir>/history.jsonl, one JSON object a line, each
// line appended and synced on its own. The file keeps at most
// kHistoryMaxLines lines; older ones are dropped by an atomic replace.
#ifndef NOCTWAKE_HISTORY_HISTORY_H_
#define NOCTWAKE_HISTORY_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "proc/host_env.h"

namespace noctwake {

constexpr size_t kHistoryMaxLines = 1000;
// When the file is full, it is cut to this many lines before the next one is
// added, so a replace happens once every couple of hundred events.
constexpr size_t kHistoryKeepLines = 800;
constexpr int64_t kHistoryReplySpan = 14 * 24 * kHour;
// A start counts as the alarm's when the boot came this long after the wake
// at most (and at most a minute before it: the kernel's boot time is
// computed, not recorded).
constexpr int64_t kAlarmBootWindow = 10 * kMinute;

// "page", "start" or "keeper".
std::string_view armSourceName(armSource s);

// The events, each one line's JSON object: {"at": <RFC 3339>, "event": <kind>, ...}.
std::string startEvent(const instant& at, int64_t bootSeconds, bool byAlarm);
std::string armEvent(const instant& at, const instant& offAt, const instant& wakeAt, armSource source);
std::string postponeEvent(const instant& at, const instant& until, std::string_view reason);
std::string skipEvent(const instant& at, std::string_view reason);
std::string cancelEvent(const instant& at);
std::string failureEvent(const instant& at, std::string_view message);
std::string stopEvent(const instant& at, bool shuttingDown);

// The instant (Unix seconds) of an event's timestamp text, as the events write it.
bool parseEventTime(std::string_view stamp, int64_t& out);

// Appends one event line. Never fails the caller: the history is a record,
// not a step of any operation, so an error is only returned for the tests.
error appendHistory(const hostEnv& env, std::string_view event);

// The events of the file whose "at" lies at or after `since`, in file order.
// A line that does not read as an event (a torn last line) is passed over.
std::vector<std::string> readHistory(const hostEnv& env, int64_t sinceSeconds);

// The kernel's boot time, from <ProcDir>/stat's btime line.
std::optional<int64_t> bootTime(const hostEnv& env);

// Whether a boot at bootSeconds came from the alarm of the last cycle armed
// before it, as the history says.
bool bootByAlarm(const hostEnv& env, int64_t bootSeconds);

// Records the service's start: the boot time and whether the alarm woke the host.
void recordStart(const hostEnv& env);

// Whether the host's init says it is powering off: systemd's scheduled
// shutdown (env.ScheduledShutdownFile) is due within a minute.
bool hostShuttingDown(const hostEnv& env);

// GET /api/history: {"events":[...]} for the last 14 days.
std::string historyReply(const hostEnv& env);

}  // namespace noctwake

#endif  // NOCTWAKE_HISTORY_HISTORY_H_
