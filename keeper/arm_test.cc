#include "keeper/arm.h"
#include "schedule/plan.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// 2026-06-01T12:00:00Z; 07:00 the next day is 1780383600, 23:00 today 11 h away.
constexpr int64_t kNoonUTC = 1'780'315'200 * kSecond;
constexpr const char* kCancel = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c";

// A clock that answers the given readings in turn, then repeats the last.
std::function<instant()> clockOf(std::vector<instant> readings,
                                 std::shared_ptr<int> count = std::make_shared<int>(0)) {
  return [readings = std::move(readings), count] {
    const size_t i = static_cast<size_t>((*count)++);
    return readings[i < readings.size() ? i : readings.size() - 1];
  };
}

// A temporary host: fake rtcwake and nsenter that record their arguments,
// a device directory holding rtc0, and a directory for the schedule file.
class applyTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "var");
    std::ofstream(root_ / "dev" / "rtc0").put('\n');
    env_.SearchPath = (root_ / "bin").string();
    env_.DevDir = (root_ / "dev").string();
    env_.RTCClassDir = (root_ / "sys").string();
    env_.VarDir = (root_ / "var").string();
    env_.Now = clockOf({instant{kNoonUTC, false}});
    env_.UptimeFile = (root_ / "uptime").string();  // missing unless a test writes it
    writeTool("nsenter", "");
    writeTool("rtcwake", "");
  }
  // Writes bin/<name>: it records "name arg1 arg2 ..." as one line and, when
  // its arguments contain failOn, prints padded output and exits with status 3;
  // with times >= 0, only its first `times` such runs fail.
  void writeTool(const std::string& name, const std::string& failOn, int times = -1) {
    const std::string left = (root_ / (name + ".left")).string();
    fs::remove(left);
    if (times >= 0) std::ofstream(left) << times;
    std::ostringstream out;
    if (!failOn.empty()) {
      out << "case \"$*\" in *'" << failOn << "'*)\n"
          << "  if [ -f '" << left << "' ]; then n=$(cat '" << left << "'); [ \"$n\" -gt 0 ] || exit 0; "
          << "echo $((n - 1)) > '" << left << "'; fi\n"
          << "  printf '  boom\\n\\n'; exit 3;;\nesac\n";
    }
    out << "exit 0";
    writeFakeTool((root_ / "bin" / name).string(), (root_ / "calls").string(), out.str());
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string rtcwakeSet(int64_t unixSecs) const {
    return "rtcwake -d " + (root_ / "dev" / "rtc0").string() + " -m no -t " +
           std::to_string(unixSecs);
  }

  tempDir tmp_{"noctwake-apply"};
  fs::path root_{tmp_.path()};
  hostEnv env_;
  cycle cycle_{env_};
};

TEST_F(applyTest, CancelsSetsTheAlarmThenSchedulesTheShutdown) {
  struct {
    dailySchedule s;
    instant now;
    int64_t wakeSecs;
    const char* shutdown;
  } cases[] = {
      {{"rtc0", "07:00", "23:00", true}, {kNoonUTC, false}, 1'780'383'600, "-h +660"},
      // Enabled is not looked at.
      {{"rtc0", "07:00", "23:00", false}, {kNoonUTC, false}, 1'780'383'600, "-h +660"},
      // Part of a minute left rounds up.
      {{"rtc0", "7:00", "12:10", true}, {kNoonUTC + 500'000'000, false}, 1'780'383'600, "-h +10"},
      // The off time 30 s ahead is tomorrow's: 24 h later, and the wake follows it.
      {{"rtc0", "6:00", "12:00", true}, {kNoonUTC - 30 * kSecond, false}, 1'780'466'400, "-h +1441"},
      // The alarm never comes before the power-off: the same time wakes a day after it.
      {{"rtc0", "12:01", "12:01", true}, {kNoonUTC, false}, 1'780'401'660, "-h +1"},
      {{"rtc0", "12:30", "13:00", true}, {kNoonUTC, false}, 1'780'403'400, "-h +60"},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls");
    env_.Now = clockOf({c.now});
    const error err = armSchedule(cycle_, c.s).err;
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(calls(), (std::vector<std::string>{kCancel, rtcwakeSet(c.wakeSecs),
                                                 std::string("nsenter -t 1 -m -u -i -n -p -- "
                                                             "/sbin/shutdown ") +
                                                     c.shutdown}))
        << c.s.WakeTime << " " << c.s.OffTime;
  }
}

TEST_F(applyTest, MinutesAreCountedAfterTheAlarmIsSet) {
  // The first reading places the events; the runs then take 20 minutes.
  auto count = std::make_shared<int>(0);
  env_.Now = clockOf({instant{kNoonUTC, false}, instant{kNoonUTC + 20 * kMinute, false}}, count);
  EXPECT_FALSE(armSchedule(cycle_, {"rtc0", "07:00", "23:00", true}).err);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         kCancel, rtcwakeSet(1'780'383'600),
                         "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +640"}));
  EXPECT_EQ(*count, 3);
}

TEST_F(applyTest, FirstFailureEndsIt) {
  const std::string shutdownH = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660";
  struct {
    const char* name;
    const char* failingTool;
    const char* failOn;
    const char* rtcName;
    std::string want;
    const char* wantCause;  // the attached hostShutdown error, when wrapped here
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"cancel", "nsenter", "shutdown -c", "rtc0", "取消旧关机计划失败：exit status 3: boom", "exit status 3: boom",
       {kCancel}},
      {"alarm", "rtcwake", "-m no", "rtc0", "rtcwake 失败：exit status 3: boom", nullptr,
       {kCancel, rtcwakeSet(1'780'383'600)}},
      {"missing rtc", "", "", "rtc9", "RTC rtc9 不支持 wakealarm", nullptr, {kCancel}},
      {"bad rtc name", "", "", "RTC0", "RTC 名称不合法", nullptr, {kCancel}},
      {"schedule", "nsenter", "shutdown -h", "rtc0", "RTC 闹钟已设置，但关机计划失败：exit status 3: boom",
       "exit status 3: boom", {kCancel, rtcwakeSet(1'780'383'600), shutdownH}},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls");
    writeTool("nsenter", "");
    writeTool("rtcwake", "");
    if (*c.failingTool) writeTool(c.failingTool, c.failOn);
    const error err = armSchedule(cycle_, {c.rtcName, "07:00", "23:00", true}).err;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
    if (c.wantCause) {
      EXPECT_EQ(err.cause().text(), c.wantCause) << c.name;
    }
    EXPECT_EQ(calls(), c.wantCalls) << c.name;
  }
}

TEST_F(applyTest, MissingNSEnterStartsNothing) {
  fs::remove(root_ / "bin" / "nsenter");
  const error err = armSchedule(cycle_, {"rtc0", "07:00", "23:00", true}).err;
  EXPECT_EQ(err.text(),
            "取消旧关机计划失败：exec: \"nsenter\": executable file not found in $PATH: ");
  EXPECT_TRUE(calls().empty());
}

// A one-day RTC: rtcwake refuses an alarm more than a day minus a second
// after kNoonUTC (Monday 2026-06-01, 12:00 UTC), as the kernel does.
TEST_F(applyTest, AlarmsBeyondReachPassThroughOrWait) {
  const int64_t day = 86400;
  const int64_t noon = kNoonUTC / kSecond;
  const int64_t off = noon + 11 * 3600;  // Monday 23:00
  struct {
    const char* name;
    const char* wakeTime;
    int64_t offSecs, wakeSecs;
    const char* failOn;  // rtcwake fails on any run holding this
    std::vector<int64_t> tried;
    armedCycle::reach reach;
    int64_t alarmSecs;  // 0: none set
    const char* err;
  } cases[] = {
      {"within a day", "07:00", off, off + 8 * 3600, "", {off + 8 * 3600}, armedCycle::reach::exact, off + 8 * 3600, ""},
      // Wake days: Thursday's wake; Tuesday's is the latest within reach.
      {"pass-through", "07:00", off, off + 2 * day + 8 * 3600, "", {off + 2 * day + 8 * 3600, off + 8 * 3600},
       armedCycle::reach::passThrough, off + 8 * 3600, ""},
      {"latest of several", "11:00", noon + 5 * 60, noon + 2 * day - 3600, "",
       {noon + 2 * day - 3600, noon + day - 3600}, armedCycle::reach::passThrough, noon + day - 3600, ""},
      // Tuesday 12:30 is a day and 30 minutes away: the alarm waits.
      {"deferred", "12:30", off, off + 13 * 3600 + 1800, "", {off + 13 * 3600 + 1800}, armedCycle::reach::deferred,
       0, ""},
      {"a day less a second", "11:59", off, noon + day - 60, "", {noon + day - 60}, armedCycle::reach::exact,
       noon + day - 60, ""},
      {"failing within reach", "07:00", off, off + 8 * 3600, "-m no", {off + 8 * 3600}, armedCycle::reach::exact, 0,
       "rtcwake 失败：exit status 3: boom"},
      // A refusal for another cause than the reach (a busy device) is the error.
      {"failing beyond a day", "07:00", off, off + 2 * day + 8 * 3600, "-m no", {off + 2 * day + 8 * 3600},
       armedCycle::reach::exact, 0, "rtcwake 失败：exit status 3: boom"},
      {"failing, nothing within reach", "12:30", off, off + 13 * 3600 + 1800, "-m no", {off + 13 * 3600 + 1800},
       armedCycle::reach::exact, 0, "rtcwake 失败：exit status 3: boom"},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls");
    const fs::path tool = root_ / "bin" / "rtcwake";
    {
      std::ofstream out(tool);
      out << "#!/bin/sh\n{ printf rtcwake; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '"
          << (root_ / "calls").string() << "'\nfor t; do :; done\n";
      if (*c.failOn) out << "echo '  boom'; exit 3\n";
      out << "[ \"$t\" -le " << noon + day - 1 << " ] || { echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1; }\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    const dailySchedule s{"rtc0", c.wakeTime, "23:00", true};
    auto [got, err] = setReachingAlarm(cycle_, s, instant{kNoonUTC, false}, instant{c.offSecs * kSecond, false},
                                       instant{c.wakeSecs * kSecond, false});
    EXPECT_EQ(err.text(), c.err) << c.name;
    std::vector<std::string> want;
    for (int64_t t : c.tried) want.push_back(rtcwakeSet(t));
    EXPECT_EQ(calls(), want) << c.name;
    EXPECT_EQ(got.Reach, c.reach) << c.name;
    EXPECT_EQ(got.AlarmAt, c.alarmSecs * kSecond) << c.name;
    EXPECT_EQ(got.OffAt, c.offSecs * kSecond) << c.name;
    EXPECT_EQ(got.WakeAt, c.wakeSecs * kSecond) << c.name;
  }
  EXPECT_EQ(setReachingAlarm(cycle_, {"rtc9", "07:00", "23:00", true}, instant{kNoonUTC, false},
                             instant{off * kSecond, false}, instant{(off + 3 * day) * kSecond, false})
                .err.text(),
            "RTC rtc9 不支持 wakealarm");
}

// A wake still beyond a one-day RTC's reach when the deadline for its alarm
// has come already (the off less than 10 minutes away): no power-off at all.
TEST_F(applyTest, ADeferredAlarmPastItsDeadlineArmsNoPowerOff) {
  {
    std::ofstream out(root_ / "bin" / "rtcwake");
    out << "#!/bin/sh\n{ printf rtcwake; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '"
        << (root_ / "calls").string() << "'\nfor t; do :; done\n[ \"$t\" -le " << kNoonUTC / kSecond + 86399
        << " ] || { echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1; }\n";
  }
  const struct {
    const char* offTime;
    const char* wakeTime;
    std::string err;
    size_t runs;
  } cases[] = {
      // 12:09: the deadline was a minute ago; the first wake after it, 12:05 tomorrow, is out of reach.
      {"12:09", "12:05", "RTC 闹钟未能在关机前设置，已取消本次关机：RTC 无法提前这么久设置闹钟", 2},
      // 12:11: the deadline is a minute ahead: deferred, the power-off scheduled.
      {"12:11", "12:05", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offTime);
    fs::remove(root_ / "calls");
    auto [armed, err] = armSchedule(cycle_, {"rtc0", c.wakeTime, c.offTime, true});
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(calls().size(), c.runs);
    EXPECT_EQ(cycle_.get().OffAt != 0, c.err.empty());
  }
}

// A start within 10 minutes after the wake time on a day that is no wake day
// was a wake on the way: the host powers off again a minute later, and the
// alarm goes on towards the next wake day. Any other start arms as usual.
TEST_F(applyTest, AStartOnTheWayPowersOffAgain) {
  const int64_t monday0700 = kNoonUTC - 5 * kHour;
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  s.WakeDays = kWorkDays;
  struct {
    const char* name;
    int64_t now;       // days and time from Monday 07:00
    int64_t uptime;    // seconds; -1: no uptime file
    armSource source;
    bool passThrough;
  } cases[] = {
      {"saturday, 1 minute up", 5 * kDay + 2 * kMinute, 60, armSource::start, true},
      {"sunday, started at 07:00", 6 * kDay + 3 * kMinute, 180, armSource::start, true},
      {"started 10 minutes after", 5 * kDay + 11 * kMinute, 60, armSource::start, true},
      {"started 10 minutes and a second after", 5 * kDay + 11 * kMinute + kSecond, 60, armSource::start, false},
      {"started before the wake time", 5 * kDay - kSecond + kMinute, 60, armSource::start, false},
      {"a wake day", 4 * kDay + 2 * kMinute, 60, armSource::start, false},
      {"up since long before", 5 * kDay + 2 * kMinute, 3600, armSource::start, false},
      {"no uptime", 5 * kDay + 2 * kMinute, -1, armSource::start, false},
      {"not at start", 5 * kDay + 2 * kMinute, 60, armSource::keeper, false},
  };
  for (const auto& c : cases) {
    fs::remove(env_.UptimeFile);
    if (c.uptime >= 0) std::ofstream(env_.UptimeFile) << c.uptime << ".42 1234.56\n";
    const instant now{monday0700 + c.now, false};
    const events got = cycleToArm(env_, s, now, c.source);
    const events usual = nextEvents(s, now);
    SCOPED_TRACE(c.name);
    if (c.passThrough) {
      EXPECT_EQ(got.OffAt.UnixNano, now.UnixNano + kMinute) << c.name;
      EXPECT_EQ(got.WakeAt.UnixNano, monday0700 + 7 * kDay) << c.name;  // the next Monday
    } else {
      EXPECT_EQ(got.OffAt.UnixNano, usual.OffAt.UnixNano) << c.name;
      EXPECT_EQ(got.WakeAt.UnixNano, usual.WakeAt.UnixNano) << c.name;
    }
  }
  // Applied at start: the alarm for Sunday, within a one-day reach, and a
  // power-off a minute away.
  std::ofstream(env_.UptimeFile) << "60.00 1.00\n";
  env_.Now = clockOf({instant{monday0700 + 5 * kDay + 2 * kMinute, false}});
  {
    // Next Monday 07:00 is out of reach.
    std::ofstream out(root_ / "bin" / "rtcwake");
    out << "#!/bin/sh\n{ printf rtcwake; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '"
        << (root_ / "calls").string() << "'\ncase \"$*\" in *1780902000*) "
        << "echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1;; esac\n";
  }
  auto [armed, err] = armSchedule(cycle_, s, armSource::start);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(calls(), (std::vector<std::string>{kCancel, rtcwakeSet(1'780'902'000), rtcwakeSet(1'780'815'600),
                                               "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1"}));
  EXPECT_EQ(armed.Reach, armedCycle::reach::passThrough);
  EXPECT_EQ(armed.Source, armSource::start);
}

// A one-day RTC with a day's own wake times: the pass-through alarm is the
// latest wake within reach, each date at its own time, and a start on the way
// is recognised by that date's own time.
TEST_F(applyTest, OneDayReachWithEachDaysOwnWake) {
  const int64_t day = 86400;
  const int64_t noon = kNoonUTC / kSecond;  // Monday
  const int64_t off = noon + 11 * 3600;     // Monday 23:00
  {
    std::ofstream out(root_ / "bin" / "rtcwake");
    out << "#!/bin/sh\n{ printf rtcwake; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '"
        << (root_ / "calls").string() << "'\nfor t; do :; done\n"
        << "[ \"$t\" -le " << noon + day - 1 << " ] || { echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1; }\n";
  }
  fs::permissions(root_ / "bin" / "rtcwake", fs::perms::owner_all);
  struct {
    const char* name;
    const char* tuesdayWake;  // Tuesday's own wake time, or "" for the rule's 07:00
    armedCycle::reach reach;
    int64_t alarmSecs;
  } cases[] = {
      {"Tuesday's own, within reach", "05:30", armedCycle::reach::passThrough, off + 6 * 3600 + 1800},
      {"the rule's time on Tuesday", "", armedCycle::reach::passThrough, off + 8 * 3600},
      // Tuesday 11:59 is within a day less a second of Monday noon; 12:30 is not.
      {"Tuesday's own at the edge", "11:59", armedCycle::reach::passThrough, noon + day - 60},
      {"Tuesday's own beyond reach", "12:30", armedCycle::reach::deferred, 0},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls");
    dailySchedule s{"rtc0", "07:00", "23:00", true};
    s.WakeDays = 1u << 3;  // Thursday
    s.WakeTimes[1] = c.tuesdayWake;
    s.WakeTimes[3] = "09:00";
    const events next = nextEvents(s, instant{kNoonUTC, false});
    ASSERT_EQ(next.OffAt.UnixNano, off * kSecond) << c.name;
    ASSERT_EQ(next.WakeAt.UnixNano, (off + 2 * day + 10 * 3600) * kSecond) << c.name;  // Thursday 09:00
    auto [got, err] = setReachingAlarm(cycle_, s, instant{kNoonUTC, false}, next.OffAt, next.WakeAt, armSource::page);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(got.Reach, c.reach) << c.name;
    EXPECT_EQ(got.AlarmAt, c.alarmSecs * kSecond) << c.name;
  }

  // Saturday wakes at 09:00 of its own and is no wake day.
  const int64_t monday0700 = kNoonUTC - 5 * kHour;
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  s.WakeDays = kWorkDays;
  s.WakeTimes[5] = "09:00";
  struct {
    const char* name;
    int64_t now;
    bool passThrough;
  } starts[] = {
      {"Saturday 09:02", 5 * kDay + 2 * kHour + 2 * kMinute, true},
      {"Saturday 07:02, not Saturday's time", 5 * kDay + 2 * kMinute, false},
      {"Sunday 07:02, the rule's time", 6 * kDay + 2 * kMinute, true},
  };
  std::ofstream(env_.UptimeFile) << "60.00 1.00\n";
  for (const auto& c : starts) {
    const instant now{monday0700 + c.now, false};
    const events got = cycleToArm(env_, s, now, armSource::start);
    if (c.passThrough) {
      EXPECT_EQ(got.OffAt.UnixNano, now.UnixNano + kMinute) << c.name;
    } else {
      EXPECT_EQ(got.OffAt.UnixNano, nextEvents(s, now).OffAt.UnixNano) << c.name;
    }
  }
}

// Days away on a one-day RTC: each start at a wake time before the last
// day's is one on the way, and powers off again towards the last day's wake.
TEST_F(applyTest, DaysAwayPassThroughToTheirLastWake) {
  const int64_t monday0700 = kNoonUTC - 5 * kHour;
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  s.AwayUntil = "2026-06-04";  // Thursday
  struct {
    const char* name;
    int64_t now;
    bool passThrough;
  } starts[] = {
      {"Tuesday 07:02", kDay + 2 * kMinute, true},
      {"Wednesday 07:05", 2 * kDay + 5 * kMinute, true},
      {"Wednesday 09:00, by hand", 2 * kDay + 2 * kHour, false},
      {"Thursday 07:02, the last day's wake", 3 * kDay + 2 * kMinute, false},
  };
  std::ofstream(env_.UptimeFile) << "60.00 1.00\n";
  for (const auto& c : starts) {
    const instant now{monday0700 + c.now, false};
    const events got = cycleToArm(env_, s, now, armSource::start);
    if (c.passThrough) {
      EXPECT_EQ(got.OffAt.UnixNano, now.UnixNano + kMinute) << c.name;
      EXPECT_EQ(got.WakeAt.UnixNano, monday0700 + 3 * kDay) << c.name;
    } else {
      EXPECT_EQ(got.OffAt.UnixNano, plannedEvents(s, now)->OffAt.UnixNano) << c.name;
      EXPECT_EQ(got.WakeAt.UnixNano, plannedEvents(s, now)->WakeAt.UnixNano) << c.name;
    }
  }
  // By hand on Wednesday: off that night, up on Thursday's wake.
  const events byHand = cycleToArm(env_, s, instant{monday0700 + 2 * kDay + 2 * kHour, false}, armSource::start);
  EXPECT_EQ(byHand.OffAt.UnixNano, monday0700 + 2 * kDay + 16 * kHour);
  EXPECT_EQ(byHand.WakeAt.UnixNano, monday0700 + 3 * kDay);
}

TEST(ShutdownMinutes, RemainingTimeRoundedUpAtLeastOne) {
  const int64_t offAt = kNoonUTC;
  struct {
    int64_t first, second;  // time left at the two readings
    int64_t want;
  } cases[] = {
      {10 * kMinute, 10 * kMinute, 10},
      {10 * kMinute + 1, 10 * kMinute + 1, 11},
      {10 * kMinute + 59 * kSecond, 10 * kMinute + 59 * kSecond, 11},
      {10 * kMinute - 1, 10 * kMinute - 1, 10},
      {kMinute, kMinute, 1},
      {kMinute + 1, kMinute + 1, 2},
      {1, 1, 1},
      {0, 0, 1},
      {-1, -1, 1},
      {-30 * kSecond, -30 * kSecond, 1},
      {-5 * kMinute, -5 * kMinute, 1},
      {24 * kHour + 30 * kSecond, 24 * kHour + 30 * kSecond, 1441},
      // The clock moves on between the readings: the second decides the rounding.
      {10 * kMinute + 1, 10 * kMinute, 10},
      {10 * kMinute + 30 * kSecond, 9 * kMinute + 59 * kSecond, 10},
      {30 * kSecond, 0, 1},
      // ...or is set back.
      {10 * kMinute, 10 * kMinute + kSecond, 11},
      // Clocks absurdly far from offAt neither overflow nor go below 1.
      {INT64_MIN / 2, INT64_MIN / 2, 1},
  };
  for (const auto& c : cases) {
    hostEnv env;
    auto count = std::make_shared<int>(0);
    env.Now = clockOf({instant{offAt - c.first, true}, instant{offAt - c.second, true}}, count);
    EXPECT_EQ(shutdownMinutes(env, instant{offAt, true}), c.want)
        << "first=" << c.first << " second=" << c.second;
    EXPECT_EQ(*count, 2);
  }
}

class restoreTest : public applyTest {
 protected:
  // Starts the restore with the pauses given; what it asks to run later
  // waits in later_. Returns the log.
  std::string restore(std::vector<int64_t> pauses = kRestorePauses) {
    return captureStderr([&] {
      restoreSchedule(
          cycle_, [this](int64_t pause, std::function<void()> fn) { later_.push_back({pause, std::move(fn)}); },
          std::move(pauses));
    });
  }

  // Runs the one waiting retry; returns the log it writes.
  std::string runLater() {
    EXPECT_EQ(later_.size(), 1u);
    if (later_.empty()) return "";
    auto fn = std::move(later_.front().second);
    later_.erase(later_.begin());
    return captureStderr(fn);
  }

  std::vector<std::pair<int64_t, std::function<void()>>> later_;

  fs::path file() const { return root_ / "var" / "daily-schedule.json"; }

  void store(const std::string& content) {
    std::ofstream(file(), std::ios::binary) << content;
    // Far in the past, so any rewrite would show.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }

  // The file as it was stored and untouched, or absent when none was stored.
  void expectFileUnchanged(const char* stored) const {
    EXPECT_FALSE(fs::exists(root_ / "var" / "daily-schedule.json.tmp"));
    if (stored == nullptr) {
      EXPECT_FALSE(fs::exists(file()));
      return;
    }
    std::ifstream in(file(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), stored);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  }
};

TEST_F(restoreTest, NoEnabledScheduleDoesNothing) {
  const char* contents[] = {
      nullptr,
      R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":false})",
      R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":"true"})",
      R"({"rtc":"rtc0","wakeTime":"07:00")",
      "",
  };
  for (const char* content : contents) {
    fs::remove(file());
    if (content) store(content);
    const std::string log = restore();
    const char* name = content ? content : "(no file)";
    EXPECT_EQ(log, "") << name;
    EXPECT_TRUE(later_.empty()) << name;
    EXPECT_TRUE(calls().empty()) << name;
    expectFileUnchanged(content);
  }
}

TEST_F(restoreTest, AppliesAnEnabledSchedule) {
  const char* content = R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true})";
  store(content);
  const std::string log = restore();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(later_.empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         kCancel, rtcwakeSet(1'780'383'600),
                         "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660"}));
  expectFileUnchanged(content);
}

// The log line's message, after checking its date and time prefix.
std::string logMessage(const std::string& line) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (line.size() < 20 || !std::regex_match(line.substr(0, 20), stamp)) {
    ADD_FAILURE() << "not a log line: " << line;
    return line;
  }
  return line.substr(20);
}

// An RTC that fails the name or device check stays wrong: one attempt, one line.
TEST_F(restoreTest, ABadRTCIsLoggedOnceAndNotRetried) {
  struct {
    const char* content;
    const char* failOn;  // for nsenter
    std::string wantMessage;
  } cases[] = {
      {R"({"rtc":"rtc9","wakeTime":"07:00","offTime":"23:00","enabled":true})", "",
       "恢复每日计划失败：RTC rtc9 不支持 wakealarm\n"},
      {R"({"rtc":"RTC0","wakeTime":"07:00","offTime":"23:00","enabled":true})", "",
       "恢复每日计划失败：RTC 名称不合法\n"},
      // Even when the cancel before the check failed too.
      {R"({"rtc":"rtc","wakeTime":"07:00","offTime":"23:00","enabled":true})", "shutdown -c",
       "恢复每日计划失败：取消旧关机计划失败：exit status 3: boom\n"},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "calls");
    writeTool("nsenter", c.failOn);
    store(c.content);
    EXPECT_EQ(logMessage(restore()), c.wantMessage);
    EXPECT_EQ(calls(), std::vector<std::string>{kCancel}) << c.content;
    EXPECT_TRUE(later_.empty()) << c.content;
    later_.clear();
    expectFileUnchanged(c.content);
  }
}

// A failed outside program is retried, the whole restore each time, after
// the pauses in turn; every failed attempt logs its line.
TEST_F(restoreTest, RetriesWhileAnOutsideProgramFails) {
  const char* content = R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true})";
  const std::string shutdownH = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660";
  const std::string alarm = rtcwakeSet(1'780'383'600);
  struct {
    const char* tool;
    const char* failOn;
    std::string message;
    std::vector<std::string> attemptCalls;  // of one failed attempt
  } steps[] = {
      {"nsenter", "shutdown -c", "恢复每日计划失败：取消旧关机计划失败：exit status 3: boom\n", {kCancel}},
      {"rtcwake", "-m no", "恢复每日计划失败：rtcwake 失败：exit status 3: boom\n", {kCancel, alarm}},
      {"nsenter", "shutdown -h", "恢复每日计划失败：RTC 闹钟已设置，但关机计划失败：exit status 3: boom\n",
       {kCancel, alarm, shutdownH}},
  };
  const std::vector<int64_t> pauses = {5 * kSecond, 15 * kSecond, 30 * kSecond, 60 * kSecond, 120 * kSecond};
  EXPECT_EQ(kRestorePauses, pauses);
  for (const auto& step : steps) {
    // Failing twice, then working; and failing every time.
    for (int failures : {2, 6}) {
      SCOPED_TRACE(std::string(step.failOn) + " failing " + std::to_string(failures) + " times");
      fs::remove(root_ / "calls");
      writeTool("nsenter", "");
      writeTool("rtcwake", "");
      writeTool(step.tool, step.failOn, failures);
      store(content);
      std::vector<std::string> logs = {restore()};
      std::vector<int64_t> waited;
      while (!later_.empty() && waited.size() < 10) {
        waited.push_back(later_.front().first);
        logs.push_back(runLater());
      }
      const size_t attempts = std::min(failures + 1, 6);
      EXPECT_EQ(waited, std::vector<int64_t>(pauses.begin(), pauses.begin() + (attempts - 1)));
      std::vector<std::string> wantCalls;
      for (int i = 0; i < failures; ++i) {
        wantCalls.insert(wantCalls.end(), step.attemptCalls.begin(), step.attemptCalls.end());
      }
      if (failures < 6) wantCalls.insert(wantCalls.end(), {kCancel, alarm, shutdownH});
      EXPECT_EQ(calls(), wantCalls);
      ASSERT_EQ(logs.size(), attempts);
      for (size_t i = 0; i < logs.size(); ++i) {
        if (i < static_cast<size_t>(failures)) {
          EXPECT_EQ(logMessage(logs[i]), step.message) << "attempt " << i + 1;
        } else {
          EXPECT_EQ(logs[i], "") << "attempt " << i + 1;
        }
      }
      expectFileUnchanged(content);
    }
  }
}

// A request that reaches the host meanwhile ends the retries: it has put in
// place or cancelled what the user wants. So does a cancelled stored schedule.
TEST_F(restoreTest, RetriesGiveWayToRequests) {
  const char* content = R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true})";
  writeTool("rtcwake", "-m no");
  for (int ending : {0, 1}) {
    fs::remove(root_ / "calls");
    store(content);
    EXPECT_EQ(logMessage(restore({kSecond, kSecond})), "恢复每日计划失败：rtcwake 失败：exit status 3: boom\n");
    EXPECT_EQ(logMessage(runLater()), "恢复每日计划失败：rtcwake 失败：exit status 3: boom\n");
    if (ending == 0) {
      cycle_.countRequest();
    } else {
      store(R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})");
    }
    fs::remove(root_ / "calls");
    EXPECT_EQ(runLater(), "") << ending;
    EXPECT_TRUE(calls().empty()) << ending;
    EXPECT_TRUE(later_.empty()) << ending;
  }
}

}  // namespace
}  // namespace noctwake
