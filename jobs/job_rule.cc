/*
 * Turns the JSON value of "jobs" into a jobRule and back, and refuses a value that breaks a rule
 * with a message for the owner. Parsing goes from the outside in: the object, then its two lists
 * split into encoded items, then their joint count, and only then the items themselves. A fault at
 * any step returns an empty rule, so a half-filled one never leaves parseJobRule. The writer and
 * the label take a rule as given and check nothing.
 */
#include "jobs/job_rule.h"

#include <algorithm>

#include "json/json.h"
#include "json/json_read.h"
#include "schedule/clock_text.h"

namespace noctwake {

namespace {

constexpr std::string_view kRuleMalformed = "“开机任务”设置格式不正确";
constexpr std::string_view kRuleTimers =
    "“开机任务”的定时器必须是互不重复的 systemd 定时器名（以 .timer 结尾，只含单元名允许的字符）";
constexpr std::string_view kRuleWindows =
    "“开机任务”的时段必须有 HH:MM 格式的时间和 1 到 1440 之间的分钟数，日期为 mon 到 sun 中互不重复的名称";
constexpr std::string_view kRuleCount = "“开机任务”最多 16 项（定时器与时段合计）";

constexpr std::string_view kTimerSuffix = ".timer";

// An absent member leaves the text empty, so absent and null come out the same.
bool isNull(const jsonRaw& r) { return r.Text.empty() || r.Text == "null"; }

bool unitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\';
}

bool readTimers(const std::vector<std::string>& items, std::vector<std::string>& out) {
  for (const std::string& item : items) {
    std::string name;
    if (readJSONText(item, name) || !validTimerName(name)) return false;
    // A linear search is enough, as parseJobRule has already capped the items at kMaxJobs.
    if (std::find(out.begin(), out.end(), name) != out.end()) return false;
    out.push_back(std::move(name));
  }
  return true;
}

// Plain decimal digits, 1 to kMaxWindowMinutes.
bool readMinutes(std::string_view s, int& out) {
  // At most four digits keeps std::stoi from overflowing, and refusing a leading 0 rules out both
  // 0 and 090; 1441 gets past this test and fails the comparison below. A missing member arrives
  // as empty text and is refused too.
  if (s.empty() || s.size() > 4 || s[0] == '0' ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = std::stoi(std::string(s));
  return out <= kMaxWindowMinutes;
}

bool readWindow(const std::string& encoded, jobWindow& w) {
  jsonTextList days;
  jsonRaw minutes;
  const jsonField fields[] = {
      {"days", &days},
      {"time", &w.Time},
      {"minutes", &minutes},
  };
  const size_t start = encoded.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || encoded[start] != '{' ||
      readJSONRecord(encoded, fields, unknownMembers::reject, afterValue::onlySpace)) {
    return false;
  }
  // An empty list, which a schedule's day rule takes for every day, is a
  // window on no day here: refused rather than guessed.
  if (days.Present && !days.Bad && days.Items.empty()) return false;
  auto [set, daysErr] = parseWeekdays(days, "");
  // parseClock only checks here: w.Time stays as submitted, so 3:05 is not rewritten as 03:05.
  if (daysErr || parseClock(w.Time, "").err || !readMinutes(minutes.Text, w.Minutes)) return false;
  w.Days = set;
  return true;
}

bool readWindows(const std::vector<std::string>& items, std::vector<jobWindow>& out) {
  for (const std::string& item : items) {
    jobWindow w;
    if (!readWindow(item, w)) return false;
    out.push_back(std::move(w));
  }
  return true;
}

}  // namespace

bool validTimerName(std::string_view name) {
  // The lengths are tested first because the subtraction would wrap for a name shorter than the
  // suffix.
  if (name.size() > kMaxUnitName || name.size() <= kTimerSuffix.size() ||
      name.substr(name.size() - kTimerSuffix.size()) != kTimerSuffix) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kTimerSuffix.size());
  const size_t at = stem.find('@');
  if (at != std::string_view::npos) {
    // A template's instance: "name@instance.timer", never "name@.timer" or "@x.timer".
    if (at == 0 || at + 1 == stem.size() || stem.find('@', at + 1) != std::string_view::npos) return false;
  }
  // '@' can be let through because the step above has already limited it to one.
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c == '@' || unitChar(c); });
}

void appendJSON(std::string& out, const jobRule& r) {
  jsonObject o(out);
  std::string& timers = o.value("timers");
  timers += '[';
  for (size_t i = 0; i < r.Timers.size(); ++i) {
    if (i > 0) timers += ',';
    // A unit name may hold a backslash, as in dev-disk-by\x2duuid.timer, so it needs escaping.
    appendJSONString(timers, r.Timers[i]);
  }
  timers += ']';
  std::string& windows = o.value("windows");
  windows += '[';
  for (size_t i = 0; i < r.Windows.size(); ++i) {
    if (i > 0) windows += ',';
    jsonObject w(windows);
    appendWeekdays(w.value("days"), r.Windows[i].Days);
    w.text("time", r.Windows[i].Time);
    w.value("minutes") += std::to_string(r.Windows[i].Minutes);
    // Must be closed before the loop adds the next comma to the same string.
    w.close();
  }
  windows += ']';
  o.close();
}

result<jobRule> parseJobRule(std::string_view encoded) {
  jobRule rule;
  jsonRaw timers, windows;
  const jsonField fields[] = {
      {"timers", &timers},
      {"windows", &windows},
  };
  // Only an object: a top-level null would read as an empty rule.
  const size_t start = encoded.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || encoded[start] != '{' ||
      readJSONRecord(encoded, fields, unknownMembers::reject, afterValue::onlySpace)) {
    return {{}, newError(std::string(kRuleMalformed))};
  }
  // A null list is an absent one, as for every member.
  std::vector<std::string> timerItems, windowItems;
  if (!isNull(timers) && readJSONArray(timers.Text, timerItems)) return {{}, newError(std::string(kRuleTimers))};
  if (!isNull(windows) && readJSONArray(windows.Text, windowItems)) {
    return {{}, newError(std::string(kRuleWindows))};
  }
  // Counted before any item is read, so 17 entries get the count message even if some are also
  // malformed.
  if (timerItems.size() + windowItems.size() > kMaxJobs) return {{}, newError(std::string(kRuleCount))};
  if (!readTimers(timerItems, rule.Timers)) return {{}, newError(std::string(kRuleTimers))};
  if (!readWindows(windowItems, rule.Windows)) return {{}, newError(std::string(kRuleWindows))};
  return {std::move(rule), {}};
}

std::string windowLabel(const jobWindow& w) {
  return "任务时段 " + w.Time + "（" + std::to_string(w.Minutes) + " 分钟）";
}

}  // namespace noctwake
