// The JSON API: the status report, schedule submissions and cancellations.
#ifndef NOCTWAKE_SERVICE_API_H_
#define NOCTWAKE_SERVICE_API_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keeper/cycle.h"
#include "proc/host_env.h"
#include "http/http.h"
#include "json/json_read.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

// The live state of the stored RTC's wake alarm as the kernel reports it.
// Only three shapes occur: nothing known; AlarmSet with AlarmAt; a Message.
struct liveStatus {
  bool AlarmSet = false;  // "alarmSet"
  std::string AlarmAt;    // "alarmAt", omitted when empty
  std::string Message;    // "message", omitted when empty
  std::string OffAt;      // "offAt": the host's pending power-off, omitted when none
  // "alarmReach": "passThrough" or "deferred" when the RTC cannot hold the
  // cycle's wake yet; omitted when the alarm is the wake itself.
  std::string AlarmReach;
  int64_t AlarmUnix = 0;  // with AlarmSet, the alarm in Unix seconds (not in the JSON)
  // "postponed": {"until": <RFC 3339>, "reason": "..."} while the power-off
  // is moved later because the host is in use; omitted otherwise.
  std::string PostponedUntil{};
  std::string PostponedReason{};
  // "busyUnreadable": the sources the last check for use could not read; omitted when none.
  std::vector<std::string> BusyUnreadable{};
  // "failedStep": {"step": <hostStepName>, "message": "...", "at": <RFC 3339>}
  // while the last host step that failed has not been made good; omitted otherwise.
  std::string FailedStep{};
  std::string FailedMessage{};
  std::string FailedAt{};
  // "jobWake": {"at": <RFC 3339>, "job": "..."} while the alarm set wakes the
  // host for a job ahead of the cycle's wake; "upForJob": {"job": "...",
  // "wakeAt": <RFC 3339>} while the host, woken for a job, waits for it to
  // end; "jobProblems": why named jobs give no start. Each omitted when empty.
  std::string JobWakeAt{};
  std::string JobWakeJob{};
  std::string UpForJob{};
  std::string UpForWakeAt{};
  std::vector<std::string> JobProblems{};
};
std::string toJSON(const liveStatus& l);
void appendJSON(std::string& out, const liveStatus& l);

// Reads <RTCClassDir>/<rtc>/wakealarm for an enabled schedule. Never fails.
liveStatus liveAlarm(const hostEnv& env, const dailySchedule& s);

// The pending power-off in env.ScheduledShutdownFile (USEC=<microseconds>),
// as an RFC 3339 local timestamp; empty when there is none or it does not read.
std::string pendingPowerOff(const hostEnv& env);

// The body of a schedule submission.
struct scheduleRequest {
  std::string RTC;       // "rtc"
  std::string WakeTime;  // "wakeTime"
  std::string OffTime;   // "offTime"
  std::string Confirm;   // "confirm"
  jsonTextList OffDays;  // "offDays", optional
  jsonTextList WakeDays; // "wakeDays", optional
  jsonRaw WhenBusy;      // "whenBusy", read by parseBusyRule
  jsonRaw OffTimes;      // "offTimes", read by parseDayClocks
  jsonRaw WakeTimes;     // "wakeTimes"
  jsonRaw Jobs;          // "jobs", read by parseJobRule
};

inline constexpr std::string_view kConfirmPhrase = "确认定时开关机";

// Decodes request.Body (at most its first 4096 bytes).
result<scheduleRequest> decodeSchedule(const request& req);

// Refuses a browser request sent by another site: an error, or none.
error crossSiteCheck(const request& req);

// Refuses a Host header that names neither a home network's host nor one of
// env.AllowedHosts (a rebound name): an error, or none.
error hostNameCheck(const request& req, const hostEnv& env);

class statusCache;
// The status report, every reading made afresh; the host's files are c.env()'s.
void status(reply& r, const request& req, cycle& c);
// The same with what the cache (made for c.env()) may keep; nullptr: none.
void status(reply& r, const request& req, cycle& c, statusCache* cache);
// GET /api/history: the events of the last 14 days.
void history(reply& r, const request& req, const hostEnv& env);
// The two requests that change the host's power plan, through c.
void schedule(reply& r, const request& req, cycle& c);
// The checks every host-changing request makes before reading anything:
// the method, then where the request comes from. True when r is written.
bool refusedEarly(reply& r, const request& req, const hostEnv& env);
// A host step that failed: recorded in the history, answered with 500.
void failed(reply& done, const hostEnv& env, const error& e);
// POST /api/tonight: {"confirm":…,"skip":true}, {"confirm":…,"until":"01:30"}
// or {"confirm":…,"undo":true}: tonight's exception, kept in the file.
void tonight(reply& r, const request& req, cycle& c);
// POST /api/pause and /api/resume: {"confirm":…}.
void pause(reply& r, const request& req, cycle& c);
void resume(reply& r, const request& req, cycle& c);
// POST /api/away: {"confirm":…,"until":"2026-12-27"}.
void away(reply& r, const request& req, cycle& c);
// GET /api/cycles: {"cycles":[{"offAt":…,"wakeAt":…},…]}, the next three, each
// with "jobWake" when its night has a wake for a job.
void cycles(reply& r, const request& req, cycle& c);
void cancel(reply& r, const request& req, cycle& c);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_API_H_
