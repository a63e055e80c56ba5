// The one stored daily schedule.
#ifndef NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
#define NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_

#include <string>

namespace noctwake {

// The empty record (three empty texts, Enabled false) means no schedule.
struct dailySchedule {
  std::string RTC;       // "rtc"
  std::string WakeTime;  // "wakeTime"
  std::string OffTime;   // "offTime"
  bool Enabled = false;  // "enabled"

  bool operator==(const dailySchedule&) const = default;
};

// Its JSON form: all four members, in declaration order.
std::string toJSON(const dailySchedule& s);
void appendJSON(std::string& out, const dailySchedule& s);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_DAILY_SCHEDULE_H_
