/*
 * Turns a JSON list of day names into a 7-bit mask and back. Reading goes through parseWeekdays,
 * and storedWeekdays drops its error. Writing walks the bits from Monday up, so the order of the
 * input is lost.
 */
#include "schedule/weekdays.h"

namespace noctwake {

result<weekdays> parseWeekdays(const jsonTextList& member, std::string_view message) {
  // No day listed, like all seven, means every day.
  if (!member.Present || (!member.Bad && member.Items.empty())) return {kEveryDay, {}};
  weekdays set = 0;
  bool ok = !member.Bad;
  for (size_t i = 0; ok && i < member.Items.size(); ++i) {
    int day = 0;
    while (day < 7 && kWeekdayNames[day] != member.Items[i]) ++day;
    // day is 7 when no name matched exactly. With "mon","mon" the second finds bit 0 already set
    // and ends the loop.
    if (day == 7 || contains(set, day)) {
      ok = false;
    } else {
      set = static_cast<weekdays>(set | 1u << day);
    }
  }
  if (!ok) return {kEveryDay, newError(std::string(message))};
  return {set, {}};
}

weekdays storedWeekdays(const jsonTextList& member) {
  auto [set, err] = parseWeekdays(member, "");
  return err ? kEveryDay : set;
}

// Zero gives [], which parseWeekdays would read back as kEveryDay.
void appendWeekdays(std::string& out, weekdays set) {
  out += '[';
  bool first = true;
  for (int day = 0; day < 7; ++day) {
    if (!contains(set, day)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += kWeekdayNames[day];
    out += '"';
  }
  out += ']';
}

std::string weekdaysJSON(weekdays set) {
  std::string out;
  appendWeekdays(out, set);
  return out;
}

}  // namespace noctwake
