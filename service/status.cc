// GET /api/status: the RTCs, the time, the stored schedule and the live alarm.
#include "base/clock.h"
#include "history/history.h"
#include "history/nights.h"
#include "hostfile/host_files.h"
#include "json/json.h"
#include "http/http_path.h"
#include "base/read_file.h"
#include "proc/subprocess.h"
#include "power/rtc.h"
#include "schedule/plan.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/reply.h"
#include "service/status_cache.h"
#include "zone/local_zone.h"

namespace noctwake {

// Answers the status request with one JSON object and the history request with a ready-made body.
// status() takes one lease, reads the RTC list, schedule, wake alarm and pending power-off through
// it, adds what the cycle's state holds, and writes the result into the reply. liveAlarm() and
// pendingPowerOff() use the same lease without a cache, so they read the host's files afresh. The
// appendJSON functions write into the caller's string, so nested parts need no strings of their
// own.
std::string toJSON(const liveStatus& l) {
  std::string out;
  appendJSON(out, l);
  return out;
}

void appendJSON(std::string& out, const liveStatus& l) {
  jsonObject o(out);
  o.boolean("alarmSet", l.AlarmSet)
      .textOmitEmpty("alarmAt", l.AlarmAt)
      .textOmitEmpty("message", l.Message)
      .textOmitEmpty("offAt", l.OffAt)
      .textOmitEmpty("alarmReach", l.AlarmReach);
  if (!l.PostponedUntil.empty()) {
    jsonObject(o.value("postponed")).text("until", l.PostponedUntil).text("reason", l.PostponedReason).close();
  }
  if (!l.BusyUnreadable.empty()) {
    // value() hands back the string the object is being written to, so the brackets and commas are
    // written here by hand, and the array must be closed before the next member.
    std::string& list = o.value("busyUnreadable");
    list += '[';
    for (size_t i = 0; i < l.BusyUnreadable.size(); ++i) {
      if (i > 0) list += ',';
      appendJSONString(list, l.BusyUnreadable[i]);
    }
    list += ']';
  }
  if (!l.FailedStep.empty()) {
    jsonObject(o.value("failedStep"))
        .text("step", l.FailedStep)
        .text("message", l.FailedMessage)
        .text("at", l.FailedAt)
        .close();
  }
  if (!l.JobWakeAt.empty()) jsonObject(o.value("jobWake")).text("at", l.JobWakeAt).text("job", l.JobWakeJob).close();
  if (!l.UpForJob.empty()) {
    jsonObject(o.value("upForJob")).text("job", l.UpForJob).text("wakeAt", l.UpForWakeAt).close();
  }
  if (!l.JobProblems.empty()) {
    std::string& list = o.value("jobProblems");
    list += '[';
    for (size_t i = 0; i < l.JobProblems.size(); ++i) {
      if (i > 0) list += ',';
      appendJSONString(list, l.JobProblems[i]);
    }
    list += ']';
  }
  o.close();
}

namespace {

// Every failure to read or parse becomes a message in an otherwise normal status, so a bad alarm
// file does not fail the report. The braces fill liveStatus by position: set, time, message, off
// time, reach, seconds.
liveStatus liveAlarmFrom(const hostEnv& env, const dailySchedule& s, statusCache::lease& readings) {
  if (!s.Enabled || s.RTC.empty()) return {};
  std::string path = env.RTCClassDir;
  path += '/';
  path += s.RTC;
  path += "/wakealarm";
  if (!isCleanPath(path)) path = cleanPath(path);
  auto [data, err] = readings.wakealarm(path);
  if (err) return {false, "", "无法读取 RTC 闹钟状态：" + err.text(), "", "", 0};
  const wakealarmFile alarm = parseWakealarm(data);
  // No alarm set is an ordinary state: alarmSet is false and no message is given.
  if (alarm.Kind == wakealarmFile::kind::none) return {};
  // The file's number depends on the RTC's scale. In Asia/Shanghai, 86400 becomes
  // 1970-01-02T08:00:00+08:00 when the RTC keeps UTC, but 1970-01-02T00:00:00+08:00 when it keeps
  // local time.
  int64_t secs = 0;
  std::string at;
  // An instant the timestamp form cannot express is as unreadable as text.
  if (alarm.Kind != wakealarmFile::kind::pending || !alarmInstant(alarm.Seconds, readings.keepsLocalTime(), secs) ||
      !formatTimestampSeconds(secs, true, at)) {
    return {false, "", "RTC 闹钟状态解析失败", "", "", 0};
  }
  return {true, std::move(at), "", "", "", secs};
}

}  // namespace

liveStatus liveAlarm(const hostEnv& env, const dailySchedule& s) {
  statusCache::lease fresh(nullptr, env);
  return liveAlarmFrom(env, s, fresh);
}

std::string pendingPowerOff(const hostEnv& env) {
  statusCache::lease fresh(nullptr, env);
  return fresh.pendingPowerOff();
}

void status(reply& r, const request& req, cycle& c) { status(r, req, c, nullptr); }

void status(reply& r, const request& req, cycle& c, statusCache* cache) {
  const hostEnv& env = c.env();
  if (req.Method != "GET") {
    writePlainError(r, "method not allowed", 405);
    return;
  }
  // Must live until the reply is written: rtcs points at a list that is valid only while the lease
  // lasts.
  statusCache::lease readings(cache, env);
  const std::vector<rtc>* rtcs = nullptr;
  // The only reading whose failure ends the request; the others are told within a 200 reply.
  if (error err = readings.rtcs(rtcs)) {
    writeError(r, err, 500);
    return;
  }
  std::string scheduleError;
  // A copy of the stored schedule, so dropPassed() trims this report alone and leaves the kept one
  // whole.
  dailySchedule s = readings.schedule(scheduleError);
  const instant now = env.Now();
  // Tonight's exception and days away are reported until they have passed.
  dropPassed(s, now);
  liveStatus live = liveAlarmFrom(env, s, readings);
  live.OffAt = readings.pendingPowerOff();
  // Taken once, so that the instants compared below come from the same state.
  const cycleState armed = c.get();
  // While the schedule is disabled these members stay empty and are left out, though offAt and a
  // failed step still show.
  if (s.Enabled) {
    if (armed.Reach == armedCycle::reach::passThrough) live.AlarmReach = "passThrough";
    if (armed.Reach == armedCycle::reach::deferred) live.AlarmReach = "deferred";
    // Only a postponement of the power-off still pending.
    if (armed.Postponed.Until != 0 && armed.Postponed.Until == armed.OffAt) {
      live.PostponedUntil = formatTimestamp(instant{armed.Postponed.Until, now.Local});
      live.PostponedReason = armed.Postponed.Reason;
    }
    // Only what the last check left for the cycle's off instant.
    if (armed.CheckedOff != 0 && armed.CheckedOff == armed.CycleOff) live.BusyUnreadable = armed.BusyUnreadable;
    // The jobs: the alarm set for one, the one the host is up for, what did not read.
    if (!armed.NextJob.Job.empty() && armed.NextJob.AlarmAt == armed.AlarmAt) {
      live.JobWakeAt = formatTimestamp(instant{armed.NextJob.AlarmAt, now.Local});
      live.JobWakeJob = armed.NextJob.Job;
    }
    if (!armed.UpFor.Job.empty()) {
      live.UpForJob = armed.UpFor.Job;
      live.UpForWakeAt = formatTimestamp(instant{armed.UpForWake, now.Local});
    }
    if (s.Jobs.on()) live.JobProblems = armed.JobProblems;
  }
  // A failure shows whether a schedule is enabled or not: a cancel whose
  // clearing failed leaves alarms behind.
  if (armed.Failed) {
    live.FailedStep = hostStepName(armed.Failed->Step);
    live.FailedMessage = armed.Failed->Message;
    live.FailedAt = formatTimestamp(instant{armed.Failed->At, now.Local});
  }
  char nowText[kTimestampSize];
  const std::size_t nowSize = formatTimestampTo(nowText, unixSeconds(now), now.Local);

  // Written straight into the reply in one allocation, members in ascending
  // byte order as in every map the service writes.
  r.ContentType = kJSONContentType;
  r.Status = 200;
  r.Body.clear();
  // A starting size and not a limit: long lists make the body grow past it.
  r.Body.reserve(512);
  jsonObject report(r.Body);
  // A new member must go in at its sorted place; "schedule" comes before "scheduleError" because a
  // prefix sorts first.
  report.textOmitEmpty("historyError", readings.historyProblem());
  appendJSON(report.value("live"), live);
  report.text("now", std::string_view(nowText, nowSize));
  appendJSON(report.value("rtcs"), *rtcs);
  appendJSON(report.value("schedule"), s);
  report.textOmitEmpty("scheduleError", scheduleError);
  const std::string zoneError = localZoneError();
  // A zone that did not load is only a warning, and the report's times are then in UTC.
  if (!zoneError.empty()) report.text("zoneError", "无法读取本地时区，时间按 UTC 计：" + zoneError);
  report.close();
  r.Body += '\n';
}

void history(reply& r, const request& req, const hostEnv& env) {
  if (req.Method != "GET") {
    writePlainError(r, "method not allowed", 405);
    return;
  }
  r.ContentType = kJSONContentType;
  r.Status = 200;
  // Built anew at each request, as no lease or cache is involved.
  r.Body = historyAndNightsReply(env);
}

}  // namespace noctwake
