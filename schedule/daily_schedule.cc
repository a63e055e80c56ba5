#include "schedule/daily_schedule.h"

#include "json/json.h"

namespace noctwake {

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
  if (s.Jobs.on()) appendJSON(o.value("jobs"), s.Jobs);
  o.close();
}

}  // namespace noctwake
