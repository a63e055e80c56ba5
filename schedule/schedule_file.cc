#include "schedule/schedule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "json/json_read.h"
#include "base/file_write.h"
#include "base/read_file.h"
#include "schedule/day_clocks.h"
#include "schedule/plan.h"

namespace noctwake {

dailySchedule loadSchedule(const hostEnv& env, error* readError) {
  int readErrno = 0;
  return loadSchedule(env, readErrno, readError);
}

dailySchedule loadSchedule(const hostEnv& env, int& readErrno, error* readError) {
  // A link in the file's place is not opened: opening can act on its own (a
  // watchdog device starts its timer). The folder may be a link.
  auto [content, readErr] = readFile(env.scheduleFile(), readErrno, lastLink::refuse);
  if (readErr) {
    if (readError != nullptr) *readError = std::move(readErr);
    return {};
  }
  dailySchedule s;
  jsonTextList offDays, wakeDays;
  jsonRaw whenBusy, offTimes, wakeTimes, jobs, nextOff;
  const jsonField fields[] = {
      {"rtc", &s.RTC},
      {"wakeTime", &s.WakeTime},
      {"offTime", &s.OffTime},
      {"enabled", &s.Enabled},
      {"offDays", &offDays},
      {"wakeDays", &wakeDays},
      {"whenBusy", &whenBusy},
      {"offTimes", &offTimes},
      {"wakeTimes", &wakeTimes},
      {"jobs", &jobs},
      {"nextOff", &nextOff},
      {"paused", &s.Paused},
      {"awayUntil", &s.AwayUntil},
  };
  if (readJSONRecord(content, fields, unknownMembers::skip, afterValue::onlySpace)) return {};
  if (!s.Enabled) return {};
  // A day member that does not read counts as every day, as a time that
  // does not read counts as 00:00; a rule that does not read counts as off.
  s.OffDays = storedWeekdays(offDays);
  s.WakeDays = storedWeekdays(wakeDays);
  if (!whenBusy.Text.empty()) s.WhenBusy = parseBusyRule(whenBusy.Text).value;
  s.OffTimes = storedDayClocks(offTimes);
  s.WakeTimes = storedDayClocks(wakeTimes);
  if (!jobs.Text.empty()) s.Jobs = parseJobRule(jobs.Text).value;
  // An exception or a date that does not read counts as none.
  s.NextOff = storedNextOff(nextOff);
  int64_t days = 0;
  if (!s.AwayUntil.empty() && !parseDate(s.AwayUntil, days)) s.AwayUntil.clear();
  return s;
}

error saveSchedule(const hostEnv& env, dailySchedule s) {
  // Saves share one temporary path; one at a time keeps them from writing
  // into each other's file or renaming it away mid-write.
  static std::mutex mu;
  std::lock_guard lock(mu);

  if (error err = mkdirAll(env.VarDir, 0755)) return err;
  const std::string data = toJSON(s);
  const std::string tmp = env.scheduleTempFile();
  if (error err = writeTempFile(tmp, data)) return err;
  const std::string file = env.scheduleFile();
  // rename(2) says "is a directory" here; a directory in the file's place is
  // reported as the name being taken.
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return newError("rename " + tmp + " " + file + ": " + errnoText(EEXIST));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return newError("rename " + tmp + " " + file + ": " + errnoText(errno));
  }
  syncDir(env.VarDir);
  return {};
}

}  // namespace noctwake
