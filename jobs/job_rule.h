// The host's own jobs the owner wants the host woken for ("jobs"): systemd
// timers on the host, named by unit, and fixed windows for work no timer
// describes. A rule that names nothing is off; a writer then leaves the
// member out, so a schedule without jobs reads and writes as it always has.
#ifndef NOCTWAKE_JOBS_JOB_RULE_H_
#define NOCTWAKE_JOBS_JOB_RULE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "schedule/weekdays.h"

namespace noctwake {

// Sunday 03:00 for 90 minutes: {"days":["sun"],"time":"03:00","minutes":90}.
struct jobWindow {
  weekdays Days = kEveryDay;  // "days": left out or null means every day
  std::string Time;           // "time": H:MM or HH:MM, kept as submitted
  int Minutes = 0;            // "minutes": 1 to kMaxWindowMinutes

  bool operator==(const jobWindow&) const = default;
};

// {"timers": ["borg-backup.timer"], "windows": [...]}
struct jobRule {
  std::vector<std::string> Timers;  // "timers": unit names, distinct
  std::vector<jobWindow> Windows;   // "windows"

  bool on() const { return !Timers.empty() || !Windows.empty(); }
  size_t size() const { return Timers.size() + Windows.size(); }
  bool operator==(const jobRule&) const = default;
};

// Timers and windows together.
constexpr size_t kMaxJobs = 16;
constexpr int kMaxWindowMinutes = 24 * 60;
// systemd's limit on a unit name, in bytes.
constexpr size_t kMaxUnitName = 255;

// The rule's JSON form: both members, windows with all three of theirs.
void appendJSON(std::string& out, const jobRule& r);

// The rule from the encoded JSON value of "jobs", or the owner's message
// saying which member is wrong.
result<jobRule> parseJobRule(std::string_view encoded);

// Whether name is a timer's unit name as systemd accepts one: at most 255
// bytes of ASCII letters, digits and ":-_.\", with at most one "@" that has
// text on both sides, ending in ".timer" with a name before it.
bool validTimerName(std::string_view name);

// A window's label in messages and the history: "任务时段 03:00（90 分钟）".
std::string windowLabel(const jobWindow& w);

}  // namespace noctwake

#endif  // NOCTWAKE_JOBS_JOB_RULE_H_
