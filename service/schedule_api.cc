// POST /api/schedule and POST /api/cancel: the two requests that change the
// host's power plan. Checks run on the HTTP thread; the host steps run on the
// host queue, one operation at a time.
#include <array>
#include <optional>

#include "history/history.h"
#include "json/json.h"
#include "json/json_read.h"
#include "power/rtc.h"
#include "keeper/arm.h"
#include "schedule/clock_text.h"
#include "schedule/day_clocks.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/host_name.h"
#include "service/reply.h"

namespace noctwake {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The host (with port) of an origin "scheme://host[:port]"; empty if it has none.
std::string_view originHost(std::string_view origin) {
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return {};
  origin.remove_prefix(p + 3);
  if (origin.find_first_of("/?#@") != std::string_view::npos) return {};
  return origin;
}

}  // namespace

error crossSiteCheck(const request& req) {
  // Browsers label every request with where it came from; trust what they say,
  // and let clients that send neither header (curl, scripts) through.
  if (auto site = req.header("Sec-Fetch-Site")) {
    if (*site == "same-origin" || *site == "none") return {};
    return newError("已拒绝跨站请求");
  }
  if (auto origin = req.header("Origin")) {
    std::string_view host = req.header("Host").value_or("");
    std::string_view from = originHost(*origin);
    if (from.empty() || !equalFoldASCII(from, host)) return newError("已拒绝跨站请求");
  }
  return {};
}

error hostNameCheck(const request& req, const hostEnv& env) {
  // Scripts speaking HTTP/1.0 may send no name; only browsers can be rebound.
  std::optional<std::string_view> host = req.header("Host");
  if (!host || host->empty() || homeHostName(*host, env.AllowedHosts)) return {};
  return newError("主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS");
}

// A host step that failed: the history keeps the message the reply gives.
void failed(reply& done, const hostEnv& env, const error& e) {
  (void)appendHistory(env, failureEvent(env.Now(), e.text()));
  writeError(done, e, 500);
}

// The checks both host-changing requests make before reading anything:
// the method, then where the request comes from. True when r is written.
bool refusedEarly(reply& r, const request& req, const hostEnv& env) {
  if (req.Method != "POST") {
    writePlainError(r, "method not allowed", 405);
    return true;
  }
  error err = crossSiteCheck(req);
  if (!err) err = hostNameCheck(req, env);
  if (err) {
    writeError(r, err, 403);
    return true;
  }
  return false;
}

result<scheduleRequest> decodeSchedule(const request& req) {
  scheduleRequest sr;
  const std::array<jsonField, 10> fields{{
      {"rtc", &sr.RTC},
      {"wakeTime", &sr.WakeTime},
      {"offTime", &sr.OffTime},
      {"confirm", &sr.Confirm},
      {"offDays", &sr.OffDays},
      {"wakeDays", &sr.WakeDays},
      {"whenBusy", &sr.WhenBusy},
      {"offTimes", &sr.OffTimes},
      {"wakeTimes", &sr.WakeTimes},
      {"jobs", &sr.Jobs},
  }};
  std::string_view body = req.Body.substr(0, kBodyKeep);
  if (readJSONRecord(body, fields, unknownMembers::reject, afterValue::ignore)) {
    return {{}, newError("请求格式不正确")};
  }
  if (sr.RTC.empty() || sr.WakeTime.empty() || sr.OffTime.empty()) {
    return {{}, newError("RTC、开机时间和关机时间均为必填")};
  }
  return {std::move(sr), {}};
}

void schedule(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.ReadBody = [&c, &env](reply& out, const request& body) {
    auto [sr, err] = decodeSchedule(body);
    if (err) return writeError(out, err, 400);
    if (sr.Confirm != kConfirmPhrase) {
      return writeError(out, newError("请填写“确认定时开关机”后再提交"), 400);
    }
    if (error e = parseClock(sr.WakeTime, "开机时间").err) return writeError(out, e, 400);
    if (error e = parseClock(sr.OffTime, "关机时间").err) return writeError(out, e, 400);
    if (error e = wakeAlarmPath(env, sr.RTC).err) return writeError(out, e, 400);
    auto [offDays, offErr] = parseWeekdays(sr.OffDays, kOffDaysRule);
    if (offErr) return writeError(out, offErr, 400);
    auto [wakeDays, wakeErr] = parseWeekdays(sr.WakeDays, kWakeDaysRule);
    if (wakeErr) return writeError(out, wakeErr, 400);
    auto [offTimes, offTimesErr] = parseDayClocks(sr.OffTimes, clockKind::off);
    if (offTimesErr) return writeError(out, offTimesErr, 400);
    auto [wakeTimes, wakeTimesErr] = parseDayClocks(sr.WakeTimes, clockKind::wake);
    if (wakeTimesErr) return writeError(out, wakeTimesErr, 400);
    busyRule whenBusy;
    // Absent and null alike mean off.
    if (!sr.WhenBusy.Text.empty() && sr.WhenBusy.Text != "null") {
      auto [rule, e] = parseBusyRule(sr.WhenBusy.Text);
      if (e) return writeError(out, e, 400);
      whenBusy = std::move(rule);
    }
    jobRule jobs;
    if (!sr.Jobs.Text.empty() && sr.Jobs.Text != "null") {
      auto [rule, e] = parseJobRule(sr.Jobs.Text);
      if (e) return writeError(out, e, 400);
      jobs = std::move(rule);
    }

    dailySchedule s{sr.RTC,   sr.WakeTime,         sr.OffTime, true,      offDays,
                    wakeDays, std::move(whenBusy), offTimes,   wakeTimes, std::move(jobs)};
    out.HostStep = [&c, &env, s](reply& done) {
      c.countRequest();
      auto [armed, armErr] = armSchedule(c, s);
      if (armErr) return failed(done, env, armErr);
      if (error e = saveSchedule(env, s)) return failed(done, env, wrapf("计划已设置，但保存配置失败：", e));
      // The instants the steps armed, not a second computation.
      const instant now = env.Now();
      writeJSON(done, 200,
                jsonMap{{"offAt", jsonString(formatTimestamp(instant{armed.OffAt, now.Local}))},
                        {"wakeAt", jsonString(formatTimestamp(instant{armed.WakeAt, now.Local}))}});
    };
  };
}

void cancel(reply& r, const request& req, cycle& c) {
  const hostEnv& env = c.env();
  if (refusedEarly(r, req, env)) return;
  r.HostStep = [&c, &env](reply& done) {
    c.countRequest();
    if (error e = c.cancelShutdown()) return failed(done, env, wrapf("取消宿主机关机计划失败：", e));
    // Nothing pending now: nothing arms again until the owner asks, whatever follows.
    c.hold(cycleHold::cancelled);
    if (error e = c.clearWakeAlarms()) {
      return failed(done, env, wrapf("已取消关机计划，但清除 RTC 闹钟失败：", e));
    }
    if (error e = saveSchedule(env, dailySchedule{})) {
      return failed(done, env, wrapf("已取消计划，但保存配置失败：", e));
    }
    (void)appendHistory(env, cancelEvent(env.Now()));
    done.Status = 204;
  };
}

}  // namespace noctwake
