#include "schedule/day_clocks.h"

#include <string>

#include "schedule/clock_text.h"
#include "schedule/weekdays.h"

namespace noctwake {

namespace {

inline constexpr std::string_view kDayLabels[7] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

// Reads the object; false when it is not one of day names to texts. With
// given, a day whose value is present (not null) is marked.
bool readDayClocks(std::string_view encoded, dayClocks& out, unknownMembers unknown, bool* given = nullptr) {
  // Only an object: a top-level null would read as no times at all.
  const size_t start = encoded.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || encoded[start] != '{') return false;
  jsonRaw raw[7];
  jsonField fields[7];
  for (int day = 0; day < 7; ++day) fields[day] = {kWeekdayNames[day], &raw[day]};
  if (readJSONRecord(encoded, fields, unknown, afterValue::onlySpace)) return false;
  for (int day = 0; day < 7; ++day) {
    if (raw[day].Text.empty() || raw[day].Text == "null") continue;
    if (readJSONText(raw[day].Text, out[day])) return false;
    if (given != nullptr) given[day] = true;
  }
  return true;
}

}  // namespace

result<dayClocks> parseDayClocks(const jsonRaw& member, clockKind kind) {
  const bool off = kind == clockKind::off;
  if (member.Text.empty() || member.Text == "null") return {dayClocks{}, {}};
  dayClocks times;
  bool given[7] = {};
  if (!readDayClocks(member.Text, times, unknownMembers::reject, given)) {
    return {dayClocks{}, newError(off ? "每日关机时间不合法：offTimes 必须是对象，键为 mon、tue、wed、thu、fri、sat、sun，值为 HH:MM 格式的时间"
                                      : "每日开机时间不合法：wakeTimes 必须是对象，键为 mon、tue、wed、thu、fri、sat、sun，值为 HH:MM 格式的时间")};
  }
  for (int day = 0; day < 7; ++day) {
    // A null value leaves the day with the rule's time.
    if (!given[day]) continue;
    std::string label(kDayLabels[day]);
    label += off ? "的关机时间（offTimes." : "的开机时间（wakeTimes.";
    label += kWeekdayNames[day];
    label += "）";
    if (error e = parseClock(times[day], label).err) return {dayClocks{}, e};
  }
  return {times, {}};
}

dayClocks storedDayClocks(const jsonRaw& member) {
  dayClocks times;
  if (member.Text.empty() || !readDayClocks(member.Text, times, unknownMembers::skip)) return {};
  return times;
}

}  // namespace noctwake
