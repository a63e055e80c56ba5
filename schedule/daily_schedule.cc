/*
 * Renders a daily schedule as one JSON object. The device, both times and the enabled flag are
 * written unconditionally; other members appear only when they differ from the default, so a plain
 * rule stays four keys long.
 */
#include "schedule/daily_schedule.h"

#include "base/clock.h"
#include "json/json.h"

namespace noctwake {

// An empty entry means the day has no time of its own; with seven of them appendJSON omits the
// key.
bool anyDayClock(const dayClocks& times) {
  for (const std::string& t : times) {
    if (!t.empty()) return true;
  }
  return false;
}

void appendDayClocks(std::string& out, const dayClocks& times) {
  jsonObject o(out);
  // With only Saturday set to 01:00, this yields the single member "sat": "01:00".
  for (int day = 0; day < 7; ++day) {
    if (!times[day].empty()) o.text(kWeekdayNames[day], times[day]);
  }
  o.close();
}

std::string toJSON(const dailySchedule& s) {
  std::string out;
  appendJSON(out, s);
  return out;
}

void appendJSON(std::string& out, const dailySchedule& s) {
  jsonObject o(out);
  o.text("rtc", s.RTC).text("wakeTime", s.WakeTime).text("offTime", s.OffTime).boolean("enabled", s.Enabled);
  if (s.OffDays != kEveryDay) appendWeekdays(o.value("offDays"), s.OffDays);
  if (s.WakeDays != kEveryDay) appendWeekdays(o.value("wakeDays"), s.WakeDays);
  if (s.WhenBusy.on()) appendJSON(o.value("whenBusy"), s.WhenBusy);
  if (anyDayClock(s.OffTimes)) appendDayClocks(o.value("offTimes"), s.OffTimes);
  if (anyDayClock(s.WakeTimes)) appendDayClocks(o.value("wakeTimes"), s.WakeTimes);
  if (s.Jobs.on()) appendJSON(o.value("jobs"), s.Jobs);
  if (s.NextOff.on()) {
    jsonObject n(o.value("nextOff"));
    n.text("offAt", formatTimestamp(instant{s.NextOff.OffAt, true}));
    // Either skip or until is written, so Until is ignored when Skip is set.
    if (s.NextOff.Skip) {
      n.boolean("skip", true);
    } else {
      n.text("until", formatTimestamp(instant{s.NextOff.Until, true}));
    }
    // The nested object must end before o takes further members.
    n.close();
  }
  if (s.Paused) o.boolean("paused", true);
  if (!s.AwayUntil.empty()) o.text("awayUntil", s.AwayUntil);
  o.close();
}

}  // namespace noctwake
