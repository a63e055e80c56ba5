// A schedule submission's body through decodeSchedule and the checks of the
// schedule handler, up to the host step (not run: the HTTP target runs it).
// What is accepted, and the exact message of each refusal in the order the
// checks run, come from a reference written apart from the handler.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "busy/busy.h"
#include "jobs/job_rule.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_reference.h"
#include "keeper/cycle.h"
#include "schedule/day_clocks.h"
#include "schedule/weekdays.h"
#include "service/api.h"

namespace noctwake {
namespace {

bool sameRequest(const scheduleRequest& a, const scheduleRequest& b) {
  return a.RTC == b.RTC && a.WakeTime == b.WakeTime && a.OffTime == b.OffTime && a.Confirm == b.Confirm &&
         a.OffDays == b.OffDays && a.WakeDays == b.WakeDays && a.OffTimes.Text == b.OffTimes.Text &&
         a.WakeTimes.Text == b.WakeTimes.Text;
}

// A day member as read from a parsed value: an array of strings, or Bad.
jsonTextList dayList(const nlohmann::json& value) {
  jsonTextList list{true, false, {}};
  if (!value.is_array()) {
    list.Bad = true;
    return list;
  }
  for (const auto& item : value) {
    if (!item.is_string()) return jsonTextList{true, true, {}};
    list.Items.push_back(item.get<std::string>());
  }
  return list;
}

// For a body that is one JSON object of distinct, exactly named members with
// text values, what the decoder must give; false for any other body.
bool plainExpectation(std::string_view body, scheduleRequest& want) {
  // nlohmann skips a leading byte order mark, which the service refuses.
  if (body.substr(0, 3) == "\xEF\xBB\xBF" || !nlohmann::json::accept(body)) return false;
  // A repeated name is left to the reader's own rules (a wrong type counts
  // even when a later value would do); nlohmann keeps only the last.
  std::set<std::string> seen;
  bool repeated = false;
  auto noteKey = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(body, noteKey);
  if (repeated || !v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (key == "offDays" || key == "wakeDays") {
      if (!value.is_null()) (key == "offDays" ? want.OffDays : want.WakeDays) = dayList(value);
      continue;
    }
    if (!value.is_string()) return false;
    std::string* target = key == "rtc"        ? &want.RTC
                          : key == "wakeTime" ? &want.WakeTime
                          : key == "offTime"  ? &want.OffTime
                          : key == "confirm"  ? &want.Confirm
                                              : nullptr;
    if (target == nullptr) return false;
    *target = value.get<std::string>();
  }
  return true;
}

// An independent reading of a clock text: H:MM or HH:MM, hour 0-23,
// minute 0-59, nothing else.
bool clockText(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t hourDigits = t.size() >= 1 && digit(t[0]) ? (t.size() >= 2 && digit(t[1]) ? 2 : 1) : 0;
  if (hourDigits == 0 || t.size() != hourDigits + 3 || t[hourDigits] != ':' || !digit(t[hourDigits + 1]) ||
      !digit(t[hourDigits + 2])) {
    return false;
  }
  const int hour = hourDigits == 1 ? t[0] - '0' : (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[hourDigits + 1] - '0') * 10 + (t[hourDigits + 2] - '0');
  return hour <= 23 && minute <= 59;
}

// "rtc" and a decimal integer of the signed 64-bit range: an optional sign,
// one or more digits (leading zeros allowed).
bool rtcName(std::string_view n) {
  if (n.substr(0, 3) != "rtc") return false;
  std::string_view rest = n.substr(3);
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  return rest.size() < limit.size() || (rest.size() == limit.size() && rest <= limit);
}

// The refusal of a decoded request, checks in the documented order (the
// phrase, the wake time, the off time, the RTC name, its device); empty when
// it passes them all.
std::string refusal(const scheduleRequest& sr, const std::string& devDir) {
  if (sr.Confirm != "确认定时开关机") return "请填写“确认定时开关机”后再提交";
  if (!clockText(sr.WakeTime)) return "开机时间必须是 HH:MM 格式";
  if (!clockText(sr.OffTime)) return "关机时间必须是 HH:MM 格式";
  if (!rtcName(sr.RTC)) return "RTC 名称不合法";
  struct stat st;
  if (::stat((devDir + "/" + sr.RTC).c_str(), &st) != 0) return "RTC " + sr.RTC + " 不支持 wakealarm";
  // The day lists come last; their reader's own message (no reference of them here yet).
  if (error e = parseWeekdays(sr.OffDays, kOffDaysRule).err) return e.text();
  if (error e = parseWeekdays(sr.WakeDays, kWakeDaysRule).err) return e.text();
  if (error e = parseDayClocks(sr.OffTimes, clockKind::off).err) return e.text();
  if (error e = parseDayClocks(sr.WakeTimes, clockKind::wake).err) return e.text();
  // Then the rule for postponing while in use, when one is given.
  if (!sr.WhenBusy.Text.empty() && sr.WhenBusy.Text != "null") {
    if (error e = parseBusyRule(sr.WhenBusy.Text).err) return e.text();
  }
  // Then the jobs to wake for.
  if (!sr.Jobs.Text.empty() && sr.Jobs.Text != "null") {
    if (error e = parseJobRule(sr.Jobs.Text).err) return e.text();
  }
  return "";
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  const hostEnv& env = fuzzEnv().Env;
  static cycle powerCycle(env);
  std::string_view body = asText(data, size);

  request req;
  req.Method = "POST";
  req.Target = req.Path = "/api/schedule";
  reply r;
  schedule(r, req, powerCycle);
  FUZZ_CHECK(r.ReadBody && !r.HostStep && r.Status == 200 && r.Body.empty(), "the handler answered before the body");
  req.Body = body;
  auto readBody = std::move(r.ReadBody);
  r.ReadBody = nullptr;
  readBody(r, req);

  auto [sr, err] = decodeSchedule(req);
  // Only the first kBodyKeep bytes count.
  auto [prefix, prefixErr] = decodeSchedule(request{.Body = body.substr(0, kBodyKeep)});
  FUZZ_CHECK(bool(err) == bool(prefixErr) && sameRequest(sr, prefix), "bytes past %zu changed the decoding", kBodyKeep);
  if (!err) {
    FUZZ_CHECK(!sr.RTC.empty() && !sr.WakeTime.empty() && !sr.OffTime.empty(), "a required member is empty");
  }

  // The decoding agrees with the reference reading of the kept bytes: odd
  // text reads as U+FFFD, and what is read is valid UTF-8.
  static const std::vector<referenceField> kFields = {
      {"rtc", true}, {"wakeTime", true}, {"offTime", true}, {"confirm", true},
      {"offDays", false, true}, {"wakeDays", false, true}, {"whenBusy", false, true},
      {"offTimes", false, true}, {"wakeTimes", false, true}, {"jobs", false, true}};
  const referenceResult ref =
      referenceRead(body.substr(0, kBodyKeep), kFields, unknownMembers::reject, afterValue::ignore);
  if (ref.Comparable) {
    scheduleRequest refReq;
    std::string* texts[] = {&refReq.RTC, &refReq.WakeTime, &refReq.OffTime, &refReq.Confirm};
    for (size_t i = 0; i < 4; ++i) {
      if (ref.Values[i]) *texts[i] = std::get<std::string>(*ref.Values[i]);
    }
    const char* wantErr = !ref.Ok ? "请求格式不正确"
                          : refReq.RTC.empty() || refReq.WakeTime.empty() || refReq.OffTime.empty()
                              ? "RTC、开机时间和关机时间均为必填"
                              : "";
    FUZZ_CHECK(err.text() == wantErr, "decoding gave \"%s\", the reference \"%s\"", err.text().c_str(), wantErr);
    refReq.OffDays = sr.OffDays;  // the reference keeps no lists; the plain bodies below check them
    refReq.WakeDays = sr.WakeDays;
    refReq.OffTimes = sr.OffTimes;
    refReq.WakeTimes = sr.WakeTimes;
    if (!err) FUZZ_CHECK(sameRequest(sr, refReq), "decoded values differ from the reference's");
  }
  if (!err) {
    FUZZ_CHECK(validUTF8(sr.RTC) && validUTF8(sr.WakeTime) && validUTF8(sr.OffTime) && validUTF8(sr.Confirm),
               "invalid UTF-8 read");
  }

  // An object that names the members plainly decodes to their values.
  scheduleRequest want;
  if (body.size() <= kBodyKeep && plainExpectation(body, want)) {
    bool complete = !want.RTC.empty() && !want.WakeTime.empty() && !want.OffTime.empty();
    FUZZ_CHECK(bool(err) != complete, "decoding %s: %s", complete ? "failed" : "passed", err.text().c_str());
    if (complete) FUZZ_CHECK(sameRequest(sr, want), "decoded values differ from the body's");
  }

  // Decoding errors were checked against the reference above; then the
  // request's own checks, in order.
  const std::string wantRefusal = err ? err.text() : refusal(sr, env.DevDir);
  if (wantRefusal.empty()) {
    FUZZ_CHECK(r.HostStep && r.Status == 200 && r.Body.empty(), "a valid submission was refused: %s", r.Body.c_str());
  } else {
    FUZZ_CHECK(!r.HostStep && r.Status == 400, "an invalid submission got status %u", r.Status);
    FUZZ_CHECK(r.ContentType == "application/json; charset=utf-8" && !r.Body.empty() && r.Body.back() == '\n',
               "not an error reply");
    std::string_view json(r.Body.data(), r.Body.size() - 1);
    FUZZ_CHECK(nlohmann::json::accept(json), "invalid JSON: %s", r.Body.c_str());
    nlohmann::json v = nlohmann::json::parse(json);
    FUZZ_CHECK(v.size() == 1 && v["error"].is_string() && v["error"].get<std::string>() == wantRefusal,
               "error reply %s, not \"%s\"", r.Body.c_str(), wantRefusal.c_str());
  }
  return 0;
}
