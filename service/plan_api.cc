// The owner's changes to the coming nights that keep the rule: tonight's
// exception, a pause, days away; and the next cycles as the host will run
// them. Every change passes the same checks as a submission (method, site,
// host name, the phrase), then runs on the host queue: the cycle is armed
// or disarmed first, then the file is stored, as for a submission.
#include <array>
#include <optional>
#include <string>

#include "history/history.h"
#include "jobs/job_plan.h"
#include "json/json.h"
#include "json/json_read.h"
#include "keeper/arm.h"
#include "keeper/cycle.h"
#include "schedule/clock_text.h"
#include "schedule/plan.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/reply.h"

namespace noctwake {

namespace {

const char kNoSchedule[] = "尚未设置每日计划，无法更改下次的关机";
const char kPaused[] = "计划已暂停：请先恢复";
const char kTonightShape[] = "今晚的例外必须是以下之一：{\"skip\":true}（跳过下次关机）、{\"until\":\"HH:MM\"}（推迟下次关机到该时间）或 {\"undo\":true}（撤销）";

struct planRequest {
  std::string Confirm;
  std::string Until;
  bool Skip = false;
  bool Undo = false;
};

// Decodes the body with the members given; the phrase is checked here too.
// An error is the reply's message, for a 400.
error decodePlan(const request& req, planRequest& pr, bool withUntil, bool withFlags) {
  std::vector<jsonField> fields{{"confirm", &pr.Confirm}};
  if (withUntil) fields.push_back({"until", &pr.Until});
  if (withFlags) {
    fields.push_back({"skip", &pr.Skip});
    fields.push_back({"undo", &pr.Undo});
  }
  std::string_view body = req.Body.substr(0, kBodyKeep);
  if (readJSONRecord(body, fields, unknownMembers::reject, afterValue::ignore)) return newError("请求格式不正确");
  if (pr.Confirm != kConfirmPhrase) return newError("请填写“确认定时开关机”后再提交");
  return {};
}

void writeCycle(reply& done, const armedCycle& armed, bool local) {
  writeJSON(done, 200,
            jsonMap{{"offAt", jsonString(formatTimestamp(instant{armed.OffAt, local}))},
                    {"wakeAt", jsonString(formatTimestamp(instant{armed.WakeAt, local}))}});
}

// Arms s as a request does and stores it: the reply is the cycle armed.
// False when a step failed (the reply says which).
bool armAndStore(reply& done, cycle& c, const dailySchedule& s) {
  const hostEnv& env = c.env();
  c.countRequest();
  auto [armed, err] = armSchedule(c, s);
  if (err) {
    failed(done, env, err);
    return false;
  }
  if (error e = saveSchedule(env, s)) {
    failed(done, env, wrapf("计划已设置，但保存配置失败：", e));
    return false;
  }
  writeCycle(done, armed, env.Now().Local);
  return true;
}

// The schedule the change applies to, with what has passed dropped; an
// error for a 400 when there is none or it is paused (unless allowed).
error current(const hostEnv& env, dailySchedule& s, bool allowPaused) {
  s = loadSchedule(env);
  if (!s.Enabled) return newError(kNoSchedule);
  if (s.Paused && !allowPaused) return newError(kPaused);
  dropPassed(s, env.Now());
  return {};
}

}  // namespace

void tonight(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.ReadBody = [&c, &env](reply& out, const request& body) {
    planRequest pr;
    if (error e = decodePlan(body, pr, true, true)) return writeError(out, e, 400);
    const int actions = (pr.Skip ? 1 : 0) + (pr.Undo ? 1 : 0) + (pr.Until.empty() ? 0 : 1);
    if (actions != 1) return writeError(out, newError(kTonightShape), 400);
    int64_t untilOffset = 0;
    if (!pr.Until.empty()) {
      auto [offset, e] = parseClock(pr.Until, "推迟到的时间（until）");
      if (e) return writeError(out, e, 400);
      untilOffset = offset;
    }
    out.HostStep = [&c, &env, pr, untilOffset](reply& done) {
      dailySchedule s;
      if (error e = current(env, s, false)) return writeError(done, e, 400);
      const instant now = env.Now();
      if (pr.Undo) {
        s.NextOff = {};
        (void)armAndStore(done, c, s);
        return;
      }
      if (!s.AwayUntil.empty()) return writeError(done, newError("离开期间没有今晚的例外：恢复后再设置"), 400);
      // The night it is for: the one an earlier exception is for while that
      // still holds (past the rule's off time after a move), else the rule's next.
      dailySchedule rule = s;
      rule.NextOff = {};
      int64_t offAt = nextEvents(rule, now).OffAt.UnixNano;
      if (s.NextOff.on()) offAt = s.NextOff.OffAt;
      const instant off{offAt, now.Local};
      if (pr.Skip) {
        s.NextOff = nextOffException{offAt, true, 0};
        (void)armAndStore(done, c, s);
        return;
      }
      const instant wake = nextWake(s, off, s.WakeDays);
      const instant until = nextOccurrence(untilOffset, off);
      if (until.UnixNano > wake.UnixNano - kMoveMargin) {
        return writeError(done,
                          newError("推迟到的时间（until）最晚为下次开机（" + formatTimestamp(wake) + "）前 30 分钟"),
                          400);
      }
      s.NextOff = nextOffException{offAt, false, until.UnixNano};
      (void)armAndStore(done, c, s);
    };
  };
}

void pause(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.ReadBody = [&c, &env](reply& out, const request& body) {
    planRequest pr;
    if (error e = decodePlan(body, pr, false, false)) return writeError(out, e, 400);
    out.HostStep = [&c, &env](reply& done) {
      dailySchedule s;
      if (error e = current(env, s, true)) return writeError(done, e, 400);
      c.countRequest();
      // The rule stays; nothing arms until a resume or a new schedule.
      c.hold(cycleHold::paused);
      if (error e = c.cancelShutdown()) return failed(done, env, wrapf("取消宿主机关机计划失败：", e));
      if (error e = c.clearWakeAlarms()) {
        return failed(done, env, wrapf("已取消关机计划，但清除 RTC 闹钟失败：", e));
      }
      s.Paused = true;
      s.NextOff = {};
      s.AwayUntil.clear();
      if (error e = saveSchedule(env, s)) return failed(done, env, wrapf("已暂停，但保存配置失败：", e));
      (void)appendHistory(env, pauseEvent(env.Now()));
      done.Status = 204;
    };
  };
}

void resume(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.ReadBody = [&c, &env](reply& out, const request& body) {
    planRequest pr;
    if (error e = decodePlan(body, pr, false, false)) return writeError(out, e, 400);
    out.HostStep = [&c, &env](reply& done) {
      dailySchedule s;
      if (error e = current(env, s, true)) return writeError(done, e, 400);
      // Back to the rule: no pause, no days away, no exception.
      const bool wasPaused = s.Paused;
      s.Paused = false;
      s.AwayUntil.clear();
      s.NextOff = {};
      if (armAndStore(done, c, s) && wasPaused) (void)appendHistory(env, resumeEvent(env.Now()));
    };
  };
}

void away(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.ReadBody = [&c, &env](reply& out, const request& body) {
    planRequest pr;
    if (error e = decodePlan(body, pr, true, false)) return writeError(out, e, 400);
    int64_t days = 0;
    if (!parseDate(pr.Until, days)) {
      return writeError(out, newError("离开至的日期（until）必须是 YYYY-MM-DD 格式的日期"), 400);
    }
    out.HostStep = [&c, &env, pr, days](reply& done) {
      dailySchedule s;
      if (error e = current(env, s, false)) return writeError(done, e, 400);
      const instant now = env.Now();
      dailySchedule rule = s;
      rule.NextOff = {};
      rule.AwayUntil.clear();
      const instant off = nextEvents(rule, now).OffAt;
      const instant wake = wakeOnDate(s, days, now.Local);
      if (wake.UnixNano <= off.UnixNano) {
        return writeError(done, newError("离开至的日期（until）必须晚于下次关机（" + formatTimestamp(off) + "）"), 400);
      }
      if (days - dateOf(now) > kMaxAwayDays) {
        return writeError(done, newError("离开至的日期（until）最多为一年以后"), 400);
      }
      s.AwayUntil = pr.Until;
      s.NextOff = {};
      (void)armAndStore(done, c, s);
    };
  };
}

void cycles(reply& r, const request& req, cycle& c) {
  if (req.Method != "GET") return writePlainError(r, "method not allowed", 405);
  const hostEnv& env = c.env();
  const dailySchedule s = loadSchedule(env);
  const instant now = env.Now();
  std::string list = "[";
  if (s.Enabled) {
    const std::vector<events> next = nextCycles(s, now, 3);
    const std::vector<jobStart> timers = s.Jobs.on() ? c.get().JobTimers : std::vector<jobStart>{};
    // A timer shows in the night of its next elapse, the only one the host tells.
    for (size_t i = 0; i < next.size(); ++i) {
      if (i > 0) list += ',';
      jsonObject o(list);
      o.text("offAt", formatTimestamp(next[i].OffAt)).text("wakeAt", formatTimestamp(next[i].WakeAt));
      if (s.Jobs.on()) {
        const std::optional<jobStart> job = nightJobWake(s.Jobs, timers, next[i].OffAt, next[i].WakeAt);
        if (job) {
          jsonObject(o.value("jobWake"))
              .text("at", formatTimestamp(instant{job->At - kJobLead, now.Local}))
              .text("job", job->Name)
              .close();
        }
      }
      o.close();
    }
  }
  list += ']';
  writeJSON(r, 200, jsonMap{{"cycles", list}});
}

}  // namespace noctwake
