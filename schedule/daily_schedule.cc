#include "schedule/daily_schedule.h"

#include "base/json.h"

namespace noctwake {

std::string toJSON(const dailySchedule& s) {
  std::string out;
  jsonObject(out)
      .text("rtc", s.RTC)
      .text("wakeTime", s.WakeTime)
      .text("offTime", s.OffTime)
      .boolean("enabled", s.Enabled)
      .close();
  return out;
}

}  // namespace noctwake
