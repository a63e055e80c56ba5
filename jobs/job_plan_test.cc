/*
 * Checks the planning against tables of fixed times, so that no case needs the real clock or
 * systemctl. Times are written as text with an offset, turned into Unix nanoseconds by at() and
 * back into text by stamp(), in the zone a scopedZone has set. The plan cases run two steps in a
 * row: a rule and timer readings become starts through jobStarts, and planJobAlarm picks one alarm
 * from them. The decision after a job is tested apart, with done and busy given as flags.
 */
#include "jobs/job_plan.h"

#include <time.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// Unix nanoseconds of "YYYY-MM-DDTHH:MM" followed by Z or ±HH:MM.
int64_t at(const char* text) {
  int y, mo, d, h, mi, n = 0;
  // %n stores the number of characters read, 16 for a full stamp, so text + n is where the zone
  // begins. sscanf does not count it in its result, hence the 5.
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d%n", &y, &mo, &d, &h, &mi, &n) != 5) {
    ADD_FAILURE() << "bad stamp " << text;
    return 0;
  }
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  // timegm reads the fields as UTC whatever zone a scopedZone has set; mktime would use the local
  // zone.
  int64_t secs = timegm(&parts);
  const char* zone = text + n;
  if (zone[0] != 'Z') {
    int oh, om;
    if (std::sscanf(zone + 1, "%2d:%2d", &oh, &om) != 2) ADD_FAILURE() << "bad zone " << text;
    const int64_t offset = oh * 3600 + om * 60;
    // A zone east of UTC is ahead of it, so a plus offset is subtracted: 21:00+08:00 becomes
    // 13:00Z.
    secs += zone[0] == '-' ? offset : -offset;
  }
  return secs * kSecond;
}

std::string stamp(int64_t nanos) { return formatTimestamp(instant{nanos, true}); }

// Loaded, enabled and with a unit to run, so only the next elapse decides the outcome. Readings
// hold whole seconds and at() gives nanoseconds, hence the division.
timerResult timer(const char* name, const char* next) {
  return {name, {"loaded", "enabled", "active", "x.service", at(next) / kSecond, 0}, {}};
}

constexpr int64_t kNoLimit = 0;
// From 21:00 on Friday this reaches 20:59:59 on Saturday: an alarm at 02:55 on Saturday is within
// it, one at 02:55 on Sunday, 29 h 55 min ahead, is not.
constexpr int64_t kOneDay = 24 * kHour - kSecond;
using kind = jobAlarm::kind;

// Several cases sit on the two sides of a limit. With the power-off at 23:00, a timer at 23:14 has
// its lead at 23:09, nine minutes later and under kMinOffSpan, so the host stays up; 23:15 gives
// 23:10, exactly ten minutes, and the alarm is set. At the other end, 07:35 puts the lead at
// 07:30, the morning wake itself, which then serves for both.
TEST(JobPlan, AlarmForTheOffPeriod) {
  struct testCase {
    const char* what;
    const char* zone;
    const char* now;
    const char* off;
    const char* wake;
    jobRule rule;
    std::vector<timerResult> timers;
    int64_t reach;
    kind want;
    const char* wantAlarm;
    // Index into what jobStarts returns, where timers come before windows: in the case with both,
    // the window at 03:00 is job 1 and wins over the timer at 03:30, which is job 0.
    int wantJob;
  };
  const jobRule oneTimer{{"borg-backup.timer"}, {}};
  const jobRule twoTimers{{"a.timer", "b.timer"}, {}};
  const char* sh = "Asia/Shanghai";
  const char* now = "2026-12-19T21:00+08:00";  // a Saturday
  const char* off = "2026-12-19T23:00+08:00";
  const char* wake = "2026-12-20T07:30+08:00";
  auto t = [](const char* next) { return std::vector<timerResult>{timer("borg-backup.timer", next)}; };
  // A window's end decides whether it matters at the off: 22:30 for 60 minutes runs to 23:30 and
  // keeps the host up, while 21:30 for 90 minutes ends at 23:00 exactly and counts as over. The
  // day mask 0x40 is Sunday, so the 0:30 window falls in the night that begins on Saturday.
  const testCase cases[] = {
      {"inside", sh, now, off, wake, oneTimer, t("2026-12-20T03:00+08:00"), kNoLimit, kind::job,
       "2026-12-20T02:55:00+08:00", 0},
      {"after the wake", sh, now, off, wake, oneTimer, t("2026-12-20T12:00+08:00"), kNoLimit, kind::morning,
       "2026-12-20T07:30:00+08:00", -1},
      {"its lead at the wake", sh, now, off, wake, oneTimer, t("2026-12-20T07:35+08:00"), kNoLimit, kind::morning,
       "2026-12-20T07:30:00+08:00", -1},
      {"just before the wake", sh, now, off, wake, oneTimer, t("2026-12-20T07:20+08:00"), kNoLimit, kind::job,
       "2026-12-20T07:15:00+08:00", 0},
      {"before the off: the check for use sees its unit", sh, now, off, wake, oneTimer,
       t("2026-12-19T22:00+08:00"), kNoLimit, kind::morning, "2026-12-20T07:30:00+08:00", -1},
      {"at the off", sh, now, off, wake, oneTimer, t("2026-12-19T23:00+08:00"), kNoLimit, kind::stayUp,
       "2026-12-20T07:30:00+08:00", 0},
      {"its lead before the host is off", sh, now, off, wake, oneTimer, t("2026-12-19T23:14+08:00"), kNoLimit,
       kind::stayUp, "2026-12-20T07:30:00+08:00", 0},
      {"its lead just late enough", sh, now, off, wake, oneTimer, t("2026-12-19T23:15+08:00"), kNoLimit, kind::job,
       "2026-12-19T23:10:00+08:00", 0},
      {"the first of two", sh, now, off, wake, twoTimers,
       {timer("a.timer", "2026-12-20T04:00+08:00"), timer("b.timer", "2026-12-20T02:00+08:00")}, kNoLimit,
       kind::job, "2026-12-20T01:55:00+08:00", 1},
      {"a vanished timer", sh, now, off, wake, oneTimer,
       {{"borg-backup.timer", {"not-found", "", "inactive", "", 0, 0}, {}}}, kNoLimit, kind::morning,
       "2026-12-20T07:30:00+08:00", -1},
      {"a timer that did not read", sh, now, off, wake, oneTimer,
       {{"borg-backup.timer", {}, newError("读取定时器 borg-backup.timer 失败：signal: killed: ")}}, kNoLimit,
       kind::morning, "2026-12-20T07:30:00+08:00", -1},
      {"a window across midnight", sh, now, off, wake, {{}, {{0x40, "0:30", 60}}}, {}, kNoLimit, kind::job,
       "2026-12-20T00:25:00+08:00", 0},
      {"a window on another day", sh, now, off, wake, {{}, {{0x01, "3:00", 60}}}, {}, kNoLimit, kind::morning,
       "2026-12-20T07:30:00+08:00", -1},
      {"a window running at the off", sh, now, off, wake, {{}, {{kEveryDay, "22:30", 60}}}, {}, kNoLimit,
       kind::stayUp, "2026-12-20T07:30:00+08:00", 0},
      {"a window over before the off", sh, now, off, wake, {{}, {{kEveryDay, "21:30", 90}}}, {}, kNoLimit,
       kind::morning, "2026-12-20T07:30:00+08:00", -1},
      {"a window and a timer", sh, now, off, wake, {{"borg-backup.timer"}, {{0x40, "3:00", 90}}},
       t("2026-12-20T03:30+08:00"), kNoLimit, kind::job, "2026-12-20T02:55:00+08:00", 1},
      // The clocks go back at 03:00 CEST: 02:30 comes twice, the first counts.
      {"the clocks going back", "Europe/Berlin", "2026-10-24T21:00+02:00", "2026-10-24T23:00+02:00",
       "2026-10-25T07:30+01:00", {{}, {{kEveryDay, "2:30", 30}}}, {}, kNoLimit, kind::job,
       "2026-10-25T02:25:00+02:00", 0},
      // They go forward at 02:00 CET: 02:30 falls at the jump.
      {"the clocks going forward", "Europe/Berlin", "2026-03-28T21:00+01:00", "2026-03-28T23:00+01:00",
       "2026-03-29T07:30+02:00", {{}, {{kEveryDay, "2:30", 30}}}, {}, kNoLimit, kind::job,
       "2026-03-29T01:55:00+01:00", 0},
      {"a timer's elapse across the change", "Europe/Berlin", "2026-10-24T21:00+02:00", "2026-10-24T23:00+02:00",
       "2026-10-25T07:30+01:00", oneTimer, t("2026-10-25T02:30+01:00"), kNoLimit, kind::job,
       "2026-10-25T02:25:00+01:00", 0},
      // Off on Friday, wake on Monday; the RTC holds a day.
      {"within a one-day RTC's reach", sh, "2026-12-18T21:00+08:00", "2026-12-18T23:00+08:00",
       "2026-12-21T07:30+08:00", oneTimer, t("2026-12-19T03:00+08:00"), kOneDay, kind::job,
       "2026-12-19T02:55:00+08:00", 0},
      {"beyond a one-day RTC's reach", sh, "2026-12-18T21:00+08:00", "2026-12-18T23:00+08:00",
       "2026-12-21T07:30+08:00", oneTimer, t("2026-12-20T03:00+08:00"), kOneDay, kind::outOfReach,
       "2026-12-21T07:30:00+08:00", 0},
      {"the same RTC a day later", sh, "2026-12-19T21:00+08:00", "2026-12-19T23:00+08:00",
       "2026-12-21T07:30+08:00", oneTimer, t("2026-12-20T03:00+08:00"), kOneDay, kind::job,
       "2026-12-20T02:55:00+08:00", 0},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed before jobStarts and stamp run, since the windows' clock times and the expected texts
    // both depend on the local zone.
    scopedZone zone(c.zone);
    std::vector<std::string> problems;
    const std::vector<jobStart> jobs = jobStarts(c.rule, c.timers, instant{at(c.now), true}, problems);
    const jobAlarm plan = planJobAlarm(at(c.now), at(c.off), at(c.wake), jobs, c.reach);
    EXPECT_EQ(plan.Kind, c.want);
    EXPECT_EQ(stamp(plan.AlarmAt), c.wantAlarm);
    EXPECT_EQ(plan.Job, c.wantJob);
  }
}

// Four of the five timers are unusable, each in a different way. They must give no start, and
// their messages must come in the order of the readings; the error of the unread one passes
// through word for word.
TEST(JobPlan, JobStartsAndProblems) {
  scopedZone zone("Asia/Shanghai");
  const jobRule rule{{"a.timer", "gone.timer", "off.timer", "bad.timer", "unread.timer"}, {{0x40, "3:00", 90}}};
  const std::vector<timerResult> timers = {
      timer("a.timer", "2026-12-20T03:00+08:00"),
      {"gone.timer", {"not-found", "", "inactive", "", 0, 0}, {}},
      {"off.timer", {"loaded", "disabled", "inactive", "off.service", 0, 0}, {}},
      {"bad.timer", {"loaded", "enabled", "active", "bad.service", 0, 0}, {}},
      {"unread.timer", {}, newError("读取定时器 unread.timer 失败：exit status 1: ")},
  };
  std::vector<std::string> problems;
  // Sunday 03:40: the window that began at 03:00 still runs.
  const std::vector<jobStart> jobs = jobStarts(rule, timers, instant{at("2026-12-20T03:40+08:00"), true}, problems);
  ASSERT_EQ(jobs.size(), 2u);
  // This elapse is 40 minutes before now and is still kept: jobStarts passes it on as read.
  EXPECT_EQ(jobs[0], (jobStart{"a.timer", true, at("2026-12-20T03:00+08:00"), 0}));
  EXPECT_EQ(jobs[1], (jobStart{"任务时段 3:00（90 分钟）", false, at("2026-12-20T03:00+08:00"), 90 * kMinute}));
  EXPECT_EQ(jobLimit(jobs[0]), at("2026-12-20T07:00+08:00"));
  EXPECT_EQ(jobLimit(jobs[1]), at("2026-12-20T04:30+08:00"));
  EXPECT_EQ(problems, (std::vector<std::string>{"定时器 gone.timer 不存在", "定时器 off.timer 未启用",
                                                "定时器 bad.timer 没有下次触发时间",
                                                "读取定时器 unread.timer 失败：exit status 1: "}));
  // Once it has ended, the next Sunday's.
  problems.clear();
  // 04:30 is the window's exact end and already counts as over, so the start moves on a week.
  const auto later = jobStarts({{}, rule.Windows}, {}, instant{at("2026-12-20T04:30+08:00"), true}, problems);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(stamp(later[0].At), "2026-12-27T03:00:00+08:00");
}

// The margin is measured from the power-off, one minute after now: done at 06:58 means off at
// 06:59, 31 minutes before the wake, which is allowed; done at 06:59 means off at 07:00, exactly
// 30 minutes, and the host stays up. At 07:00 a host in use gives stayUp, not busy, so the margin
// outranks use.
TEST(JobPlan, AfterTheJob) {
  const jobStart timerJob{"borg-backup.timer", true, at("2026-12-20T03:00Z"), 0};
  const jobStart window{"任务时段 3:00（90 分钟）", false, at("2026-12-20T03:00Z"), 90 * kMinute};
  // Half an hour after the timer's limit of 07:00, so limit and margin meet in the same minute and
  // only done tells overLimit from stayUp there.
  const int64_t wake = at("2026-12-20T07:30Z");
  struct testCase {
    const char* what;
    jobStart job;
    const char* now;
    bool done;
    bool busy;
    afterJob want;
  };
  const testCase cases[] = {
      {"its unit runs", timerJob, "2026-12-20T03:10Z", false, false, afterJob::running},
      {"its unit has run", timerJob, "2026-12-20T03:10Z", true, false, afterJob::powerOff},
      {"in use", timerJob, "2026-12-20T03:10Z", true, true, afterJob::busy},
      {"runs a minute before the limit", timerJob, "2026-12-20T06:59Z", false, false, afterJob::running},
      {"runs at the limit", timerJob, "2026-12-20T07:00Z", false, false, afterJob::overLimit},
      {"runs at the limit, in use", timerJob, "2026-12-20T07:00Z", false, true, afterJob::overLimit},
      // The power-off comes a minute after the job is seen done.
      {"done 32 minutes before the wake", timerJob, "2026-12-20T06:58Z", true, false, afterJob::powerOff},
      {"done 31 minutes before the wake", timerJob, "2026-12-20T06:59Z", true, false, afterJob::stayUp},
      {"done 30 minutes before the wake", timerJob, "2026-12-20T07:00Z", true, false, afterJob::stayUp},
      {"in use 30 minutes before the wake", timerJob, "2026-12-20T07:00Z", true, true, afterJob::stayUp},
      {"after the wake", timerJob, "2026-12-20T08:00Z", true, false, afterJob::stayUp},
      {"the window runs", window, "2026-12-20T04:00Z", false, false, afterJob::running},
      {"the window ended", window, "2026-12-20T04:30Z", true, false, afterJob::powerOff},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decideAfterJob(at(c.now), c.job, c.done, c.busy, wake), c.want);
  }
}


// A next elapse no instant holds (seconds times 10^9 past int64) is no start:
// "@36028798816670768" would wrap to exactly 03:00 and set a job's alarm for a
// run the timer never announced.
TEST(JobPlan, AnElapseBeyondWhatAnInstantHoldsIsNoStart) {
  scopedZone zone("Asia/Shanghai");
  const jobRule rule{{"borg-backup.timer"}, {}};
  // The first wraps round to a believable time, the second is the largest int64_t, and the third
  // is past the 9223372036 whole seconds that fit in int64_t nanoseconds.
  for (const int64_t seconds : {int64_t{36028798816670768}, int64_t{9223372036854775807}, int64_t{9999999999}}) {
    SCOPED_TRACE(seconds);
    // Built by hand because timer() goes through at(), whose nanoseconds could not hold these
    // values.
    const std::vector<timerResult> timers = {
        {"borg-backup.timer", {"loaded", "enabled", "active", "x.service", seconds, 0}, {}}};
    std::vector<std::string> problems;
    const std::vector<jobStart> jobs = jobStarts(rule, timers, instant{at("2026-12-19T21:00+08:00"), true}, problems);
    const jobAlarm plan =
        planJobAlarm(at("2026-12-19T21:00+08:00"), at("2026-12-19T23:00+08:00"), at("2026-12-20T07:30+08:00"), jobs,
                     kNoLimit);
    EXPECT_EQ(plan.Kind, kind::morning) << stamp(plan.AlarmAt);
  }
}

}  // namespace
}  // namespace noctwake
