// GET /api/status: the RTCs, the time, the stored schedule and the live alarm.
#include <errno.h>
#include <time.h>

#include <charconv>

#include "base/clock.h"
#include "json/json.h"
#include "http/http_path.h"
#include "base/read_file.h"
#include "proc/subprocess.h"
#include "power/rtc.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/reply.h"

namespace noctwake {

namespace {

// A signed 64-bit decimal: an optional sign, then decimal digits only.
bool parseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes "-" but not "+"
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// True when the adjtime file's third line says LOCAL: the RTC keeps local
// wall-clock time. A missing file or any other content means UTC.
bool rtcKeepsLocalTime(const hostEnv& env) {
  auto [data, err] = readFile(env.AdjtimeFile);
  if (err) return false;
  std::string_view rest = data;
  for (int skip = 0; skip < 2; ++skip) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
  return trimSpace(rest.substr(0, rest.find('\n'))) == "LOCAL";
}

// The kernel reads such an RTC as if it kept UTC, so wakealarm holds local
// wall-clock seconds: the instant is that wall time in the local zone.
bool localWallTime(int64_t wall, int64_t& out) {
  const time_t w = static_cast<time_t>(wall);
  tm parts{};
  if (gmtime_r(&w, &parts) == nullptr) return false;
  parts.tm_isdst = -1;  // the zone's rules decide, as for any local time
  errno = 0;
  const time_t t = mktime(&parts);
  if (t == -1 && errno != 0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

std::string toJSON(const liveStatus& l) {
  std::string out;
  appendJSON(out, l);
  return out;
}

void appendJSON(std::string& out, const liveStatus& l) {
  jsonObject(out)
      .boolean("alarmSet", l.AlarmSet)
      .textOmitEmpty("alarmAt", l.AlarmAt)
      .textOmitEmpty("message", l.Message)
      .textOmitEmpty("offAt", l.OffAt)
      .textOmitEmpty("alarmReach", l.AlarmReach)
      .close();
}

liveStatus liveAlarm(const hostEnv& env, const dailySchedule& s) {
  if (!s.Enabled || s.RTC.empty()) return {};
  std::string path = env.RTCClassDir;
  path += '/';
  path += s.RTC;
  path += "/wakealarm";
  if (!isCleanPath(path)) path = cleanPath(path);
  auto [data, err] = readFile(path);
  if (err) return {false, "", "无法读取 RTC 闹钟状态：" + err.text(), "", ""};
  std::string_view text = trimSpace(data);
  if (text.empty()) return {};
  int64_t secs = 0;
  std::string at;
  // An instant the timestamp form cannot express is as unreadable as text.
  if (!parseInt64(text, secs) || (rtcKeepsLocalTime(env) && !localWallTime(secs, secs)) ||
      !formatTimestampSeconds(secs, true, at)) {
    return {false, "", "RTC 闹钟状态解析失败", "", ""};
  }
  return {true, std::move(at), "", "", ""};
}

std::string pendingPowerOff(const hostEnv& env) {
  auto [data, err] = readFile(env.ScheduledShutdownFile);
  if (err) return "";
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.substr(0, 5) != "USEC=") continue;
    int64_t usec = 0;
    std::string at;
    if (!parseInt64(trimSpace(line.substr(5)), usec) || usec <= 0 ||
        !formatTimestampSeconds(usec / 1'000'000, true, at)) {
      return "";
    }
    return at;
  }
  return "";
}

void status(reply& r, const request& req, const hostEnv& env) {
  if (req.Method != "GET") {
    writePlainError(r, "method not allowed", 405);
    return;
  }
  auto [rtcs, err] = listRTCs(env);
  if (err) {
    writeError(r, err, 500);
    return;
  }
  dailySchedule s = loadSchedule(env);
  const instant now = env.Now();
  liveStatus live = liveAlarm(env, s);
  live.OffAt = pendingPowerOff(env);
  if (s.Enabled) {
    const armedCycle armed = env.Armed->get();
    if (armed.Reach == armedCycle::reach::passThrough) live.AlarmReach = "passThrough";
    if (armed.Reach == armedCycle::reach::deferred) live.AlarmReach = "deferred";
  }
  char nowText[kTimestampSize];
  const std::size_t nowSize = formatTimestampTo(nowText, unixSeconds(now), now.Local);

  // Written straight into the reply in one allocation, members in ascending
  // byte order as in every map the service writes.
  r.ContentType = kJSONContentType;
  r.Status = 200;
  r.Body.clear();
  r.Body.reserve(512);
  jsonObject report(r.Body);
  appendJSON(report.value("live"), live);
  report.text("now", std::string_view(nowText, nowSize));
  appendJSON(report.value("rtcs"), rtcs);
  appendJSON(report.value("schedule"), s);
  report.close();
  r.Body += '\n';
}

}  // namespace noctwake
