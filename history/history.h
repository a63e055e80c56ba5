// The power history: <VarDir>/history.jsonl, one JSON object a line, each
// line appended and synced on its own. The file keeps at most
// kHistoryMaxLines lines of at most kHistoryMaxLineBytes; older ones are
// dropped by an atomic replace. Only a regular file there is opened, never
// through a link, and no open or read of it can wait.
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
// The file stays within the read limit (kMaxFileSize): when the next line
// would take it over, it is cut to at most this many bytes.
constexpr size_t kHistoryKeepBytes = 512 << 10;
// A line, its line feed included, holds at most this many bytes: an event's
// free text (a failure's message, a reason) is cut to fit, with a marker
// "[... N bytes dropped ...]"; a longer line found in the file is passed
// over and dropped at the next replace.
constexpr size_t kHistoryMaxLineBytes = 4096;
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
// An arming whose alarm wakes the host for a job: the arm event with "job",
// "jobAt" (its start) and "jobAlarmAt" (the alarm at its lead time).
std::string armJobEvent(const instant& at, const instant& offAt, const instant& wakeAt, armSource source,
                        std::string_view job, const instant& jobAt, const instant& jobAlarmAt);
// The service started from a job's alarm; the job ended ("done": its unit
// has run or its window is over; "limit": still running at its limit, left
// alone; "unread": the timer could not be read); the power-off after it,
// with the alarm it set and, when that is a job's, the job.
std::string jobWakeEvent(const instant& at, std::string_view job, const instant& alarmAt);
std::string jobEndEvent(const instant& at, std::string_view job, std::string_view state);
std::string jobOffEvent(const instant& at, const instant& offAt, const instant& wakeAt, const instant& alarmAt,
                        std::string_view job = {}, const instant& jobAt = {});
std::string postponeEvent(const instant& at, const instant& until, std::string_view reason);
std::string skipEvent(const instant& at, std::string_view reason);
std::string cancelEvent(const instant& at);
// The owner paused the rule (nothing armed, the rule kept), and resumed it.
std::string pauseEvent(const instant& at);
std::string resumeEvent(const instant& at);
std::string failureEvent(const instant& at, std::string_view message);
std::string stopEvent(const instant& at, bool shuttingDown);
// The file found in the history's place read as no history: it was kept at
// `kept` (historyBadFile) and the history starts again with this line.
std::string resetEvent(const instant& at, std::string_view kept);

std::string historyBadFile(const hostEnv& env);

// The instant (Unix seconds) of an event's timestamp text, as the events write it.
bool parseEventTime(std::string_view stamp, int64_t& out);

// Appends one event line. Never fails the caller: the history is a record,
// not a step of any operation, so an error is only returned for the tests.
// Refused unless the history's place holds a regular file or nothing; an
// event that is no line within the limit is refused too. A file over the
// read limit, or holding a line over the line limit, is cut to its newest
// lines; a file in which no line reads as an event is moved to
// historyBadFile and the history starts again with a resetEvent.
error appendHistory(const hostEnv& env, std::string_view event);

// The events of the file whose "at" lies at or after `since`, in file order,
// each written again from what was read (rewriteJSON). A line that does not
// read as an event (a torn last line) or is over the line limit is passed
// over; of a file over the read limit, its last kMaxFileSize bytes are read.
std::vector<std::string> readHistory(const hostEnv& env, int64_t sinceSeconds);

// Why the history's place holds something no event can be written to (a
// link, a FIFO, a folder): "无法写入开关机记录：open <path>: <description>";
// empty when it holds a regular file or nothing.
std::string historyProblem(const hostEnv& env);

// The kernel's boot time, from <ProcDir>/stat's btime line.
std::optional<int64_t> bootTime(const hostEnv& env);

// Whether a boot at bootSeconds came from the alarm of the last cycle armed
// before it, as the history says.
bool bootByAlarm(const hostEnv& env, int64_t bootSeconds);

// The job whose alarm woke the host, when the last cycle armed before the
// boot (Unix seconds) set one and the boot came between a minute before and
// kAlarmBootWindow after it. Instants are Unix nanoseconds.
struct jobAlarmArmed {
  std::string Job;
  int64_t JobAt = 0;
  int64_t AlarmAt = 0;
  int64_t WakeAt = 0;  // the morning wake of that cycle
};
std::optional<jobAlarmArmed> jobAlarmBefore(const hostEnv& env, int64_t bootSeconds);

// Whether the wait for a job woken for at a boot (Unix seconds) is over, as
// the history says: an arming, a cancel, a pause, the job's end or the
// power-off after it recorded at or after the boot.
bool jobWaitOverSince(const hostEnv& env, int64_t bootSeconds);

// Records the service's start: the boot time and whether the alarm woke the host.
void recordStart(const hostEnv& env);

// Whether the host's init says it is powering off: systemd's scheduled
// shutdown (env.ScheduledShutdownFile) is due within a minute.
bool hostShuttingDown(const hostEnv& env);

// GET /api/history: {"events":[...]} for the last 14 days, with
// "historyError" (historyProblem) after them when there is a problem.
std::string historyReply(const hostEnv& env);

}  // namespace noctwake

#endif  // NOCTWAKE_HISTORY_HISTORY_H_
