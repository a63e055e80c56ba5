// POST /api/schedule and POST /api/cancel: the two requests that change the
// host's power plan. Checks run on the HTTP thread; the host steps run on the
// host queue, one operation at a time.
#include <array>

#include "json/json.h"
#include "json/json_read.h"
#include "power/rtc.h"
#include "power/shutdown.h"
#include "schedule/apply.h"
#include "schedule/clock_text.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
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

// The checks both host-changing requests make before reading anything:
// the method, then where the request comes from. True when r is written.
static bool refusedEarly(reply& r, const request& req) {
  if (req.Method != "POST") {
    writePlainError(r, "method not allowed", 405);
    return true;
  }
  if (error err = crossSiteCheck(req)) {
    writeError(r, err, 403);
    return true;
  }
  return false;
}

result<scheduleRequest> decodeSchedule(const request& req) {
  scheduleRequest sr;
  const std::array<jsonField, 4> fields{{
      {"rtc", &sr.RTC},
      {"wakeTime", &sr.WakeTime},
      {"offTime", &sr.OffTime},
      {"confirm", &sr.Confirm},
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

void schedule(reply& r, const request& req, const hostEnv& env) {
  if (refusedEarly(r, req)) return;
  r.ReadBody = [&env](reply& out, const request& body) {
    auto [sr, err] = decodeSchedule(body);
    if (err) return writeError(out, err, 400);
    if (sr.Confirm != kConfirmPhrase) {
      return writeError(out, newError("请填写“确认定时开关机”后再提交"), 400);
    }
    if (error e = parseClock(sr.WakeTime, "开机时间").err) return writeError(out, e, 400);
    if (error e = parseClock(sr.OffTime, "关机时间").err) return writeError(out, e, 400);
    if (error e = wakeAlarmPath(env, sr.RTC).err) return writeError(out, e, 400);

    dailySchedule s{sr.RTC, sr.WakeTime, sr.OffTime, true};
    out.HostStep = [&env, s](reply& done) {
      env.HostRequests->fetch_add(1);
      if (error e = applySchedule(env, s)) return writeError(done, e, 500);
      if (error e = saveSchedule(env, s)) {
        return writeError(done, wrapf("计划已设置，但保存配置失败：", e), 500);
      }
      // The reply's instants come from a reading taken after the save.
      events next = nextEvents(s, env.Now());
      writeJSON(done, 200,
                jsonMap{{"offAt", jsonString(formatTimestamp(next.OffAt))},
                        {"wakeAt", jsonString(formatTimestamp(next.WakeAt))}});
    };
  };
}

void cancel(reply& r, const request& req, const hostEnv& env) {
  if (refusedEarly(r, req)) return;
  r.HostStep = [&env](reply& done) {
    env.HostRequests->fetch_add(1);
    if (error e = hostShutdown(env, {"-c"})) {
      return writeError(done, wrapf("取消宿主机关机计划失败：", e), 500);
    }
    if (error e = clearAllWakeAlarms(env)) {
      return writeError(done, wrapf("已取消关机计划，但清除 RTC 闹钟失败：", e), 500);
    }
    if (error e = saveSchedule(env, dailySchedule{})) {
      return writeError(done, wrapf("已取消计划，但保存配置失败：", e), 500);
    }
    done.Status = 204;
  };
}

}  // namespace noctwake
