#include "keeper/job_watch.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/test_support.h"
#include "history/history.h"
#include "jobs/job_plan.h"
#include "keeper/postpone.h"
#include "schedule/schedule_file.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 2026-06-01T12:00:00Z, a Monday; the schedule powers off at 23:00 and wakes at 07:00.
constexpr int64_t kNoon = 1'780'315'200 * kSecond;
constexpr int64_t kOff = kNoon + 11 * kHour;
constexpr int64_t kWake = kNoon + 19 * kHour;
constexpr int64_t kJob = kNoon + 15 * kHour;  // 03:00
constexpr const char* kCancel = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c";
constexpr const char* kTimer = "borg-backup.timer";

int64_t secs(int64_t nanos) { return nanos / kSecond; }

// A host whose nsenter answers `systemctl show ... -- NAME` from units/NAME
// (no such unit when it is missing) and records every run, as rtcwake does.
class jobWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "var", "dev", "units", "proc"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "dev" / "rtc0").put('\n');
    env_.SearchPath = (root_ / "bin").string();
    env_.VarDir = (root_ / "var").string();
    env_.DevDir = (root_ / "dev").string();
    env_.RTCClassDir = (root_ / "sys").string();
    env_.ProcDir = (root_ / "proc").string();
    env_.UptimeFile = (root_ / "uptime").string();
    env_.ToolTimeLimit = std::chrono::milliseconds(1000);
    env_.Now = [this] { return instant{wall_, false}; };
    writeFakeTool((root_ / "bin" / "nsenter").string(), log(),
                  "for last; do :; done\n"
                  "case \"$*\" in *' /bin/systemctl '*)\n"
                  "  [ -f '" + (root_ / "hang").string() + "' ] && exec sleep 30\n"
                  "  if [ -f '" + (root_ / "units").string() + "/'\"$last\" ]; then cat '" +
                      (root_ / "units").string() + "/'\"$last\"; "
                  "else printf 'LoadState=not-found\\nActiveState=inactive\\n'; fi;;\n"
                  "esac");
    writeRtcwake("");
    schedule(R"({"timers":["borg-backup.timer"]})");
  }
  std::string log() const { return (root_ / "calls").string(); }
  // rtcwake fails (status 3, "boom") when its arguments hold failOn.
  void writeRtcwake(const std::string& failOn) {
    writeFakeTool((root_ / "bin" / "rtcwake").string(), log(),
                  failOn.empty() ? "exit 0" : "case \"$*\" in *'" + failOn + "'*) echo boom; exit 3;; esac");
  }
  void schedule(const std::string& jobs) {
    writeText(env_.scheduleFile(),
              R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true,"jobs":)" + jobs + "}");
  }
  void unit(const std::string& name, const std::string& text) { writeText((root_ / "units" / name).string(), text); }
  void timer(int64_t next, const std::string& fileState = "enabled") {
    unit(kTimer, "Unit=borg-backup.service\nNextElapseUSecRealtime=@" + std::to_string(secs(next)) +
                     "\nLoadState=loaded\nActiveState=active\nUnitFileState=" + fileState + "\n");
  }
  void service(const std::string& state, int64_t started) {
    unit("borg-backup.service", "ActiveState=" + state + "\nSubState=x\nInactiveExitTimestamp=@" +
                                    std::to_string(secs(started)) + "\n");
  }
  // The runs since the last call, systemctl readings left out.
  std::vector<std::string> hostSteps() {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("/bin/systemctl") == std::string::npos) out.push_back(line);
    }
    std::ofstream(log(), std::ios::trunc).close();
    return out;
  }
  std::string rtcwake(int64_t at) const {
    return "rtcwake -d " + (root_ / "dev" / "rtc0").string() + " -m no -t " + std::to_string(secs(at));
  }
  std::vector<std::string> events() { return readHistory(env_, 0); }
  // Up for the backup, woken at its lead time.
  void upForTimer() {
    cycle_.upForJob(jobWake{kTimer, kJob, kJob - kJobLead}, kWake);
    wall_ = kJob - kJobLead + kMinute;
  }

  tempDir tmp_{"noctwake-jobs"};
  fs::path root_{tmp_.path()};
  hostEnv env_;
  int64_t wall_ = kNoon;
  cycle cycle_{env_};
  std::vector<std::function<void()>> later_;
  jobWatcher watcher_{cycle_, [this](int64_t, std::function<void()> fn) { later_.push_back(std::move(fn)); }, {}};
};

TEST_F(jobWatchTest, ArmingSetsTheJobsAlarmInsteadOfTheWake) {
  timer(kJob);
  auto [armed, err] = armSchedule(cycle_, loadSchedule(env_));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kJob - kJobLead),
                                                   "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660"}));
  EXPECT_EQ(armed.AlarmAt, kJob - kJobLead);
  const cycleState st = cycle_.get();
  EXPECT_EQ(st.NextJob, (jobWake{kTimer, kJob, kJob - kJobLead}));
  EXPECT_EQ(st.AlarmAt, kJob - kJobLead);
  EXPECT_EQ(st.WakeAt, kWake);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_THAT(events()[0], HasSubstr(R"("job":"borg-backup.timer","jobAt":"2026-06-02T03:00:00Z",)"
                                     R"("jobAlarmAt":"2026-06-02T02:55:00Z"})"));
}

// The owner's plan decides which night's jobs count: the one the host will
// run, after a skip or a move, up to the last day away, none while paused.
TEST_F(jobWatchTest, TheJobsOfTheNightThePlanRuns) {
  const std::string shutdownIn = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +";
  struct testCase {
    const char* name;
    const char* plan;  // members after "jobs"
    int64_t timer;
    std::vector<std::string> steps;
  };
  const testCase cases[] = {
      {"tonight skipped: tonight's job needs no alarm, the next night's wake is set",
       R"("nextOff":{"offAt":"2026-06-01T23:00:00Z","skip":true})", kJob,
       {kCancel, rtcwake(kWake + kDay), shutdownIn + "2100"}},
      {"tonight skipped: the next night's job", R"("nextOff":{"offAt":"2026-06-01T23:00:00Z","skip":true})",
       kJob + kDay, {kCancel, rtcwake(kJob + kDay - kJobLead), shutdownIn + "2100"}},
      {"tonight moved to 01:00: the job after it", R"("nextOff":{"offAt":"2026-06-01T23:00:00Z","until":"2026-06-02T01:00:00Z"})",
       kJob, {kCancel, rtcwake(kJob - kJobLead), shutdownIn + "780"}},
      {"away: a job on a later night wakes the host", R"("awayUntil":"2026-06-04")", kJob + kDay,
       {kCancel, rtcwake(kJob + kDay - kJobLead), shutdownIn + "660"}},
      {"paused: nothing", R"("paused":true)", kJob, {}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    cycle_.hold(cycleHold::none);
    writeText(env_.scheduleFile(), std::string(R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true,)"
                                               R"("jobs":{"timers":["borg-backup.timer"]},)") +
                                       c.plan + "}");
    timer(c.timer);
    hostSteps();
    auto [armed, err] = armSchedule(cycle_, loadSchedule(env_), armSource::start);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hostSteps(), c.steps);
  }
  EXPECT_EQ(cycle_.get().Hold, cycleHold::paused);
}

TEST_F(jobWatchTest, TheJobsWakeCountsOnlyOnceItsAlarmIsSet) {
  timer(kJob);
  writeRtcwake("-t " + std::to_string(secs(kJob - kJobLead)));
  auto [armed, err] = armSchedule(cycle_, loadSchedule(env_));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kJob - kJobLead), rtcwake(kWake),
                                                   "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660"}));
  const cycleState st = cycle_.get();
  EXPECT_EQ(st.NextJob, jobWake{});
  EXPECT_EQ(st.AlarmAt, kWake);
  EXPECT_FALSE(st.Failed);
  ASSERT_EQ(st.JobProblems.size(), 1u);
  EXPECT_THAT(st.JobProblems[0], HasSubstr("为任务 borg-backup.timer 设置 RTC 闹钟失败："));
  EXPECT_THAT(events().back(), ::testing::Not(HasSubstr("\"job\"")));
}

// A one-day RTC refuses the job's alarm while the job is more than a day
// ahead: the wake's alarm is set, and the refusal is no problem of the job's.
TEST_F(jobWatchTest, AJobBeyondTheRTCsReachIsNoProblem) {
  wall_ = kOff - 24 * kHour + 10 * kMinute;  // the night before, after its off time
  timer(kJob);
  writeFakeTool((root_ / "bin" / "rtcwake").string(), log(),
                "case \"$*\" in *'-t " + std::to_string(secs(kJob - kJobLead)) +
                    "'*) echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1;; esac");
  auto [armed, err] = armSchedule(cycle_, loadSchedule(env_));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kJob - kJobLead), rtcwake(kWake),
                                                   "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1430"}));
  const cycleState st = cycle_.get();
  EXPECT_EQ(st.NextJob, jobWake{});
  EXPECT_EQ(st.AlarmAt, kWake);
  EXPECT_TRUE(st.JobProblems.empty()) << st.JobProblems[0];
}

TEST_F(jobWatchTest, ATimerThatDoesNotReadNeverBlocksTheCycle) {
  struct testCase {
    const char* what;
    std::function<void()> host;
    const char* problem;
  };
  const testCase cases[] = {
      {"hung", [&] { writeText((root_ / "hang").string(), ""); }, "读取定时器 borg-backup.timer 失败：signal: killed: "},
      {"garbage", [&] { unit(kTimer, "Failed to connect to bus\n"); },
       "读取定时器 borg-backup.timer 失败：systemctl show 的输出无法读取"},
      {"vanished", [&] { fs::remove(root_ / "units" / kTimer); }, "定时器 borg-backup.timer 不存在"},
      {"disabled", [&] { timer(kJob, "disabled"); }, "定时器 borg-backup.timer 未启用"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    timer(kJob);
    fs::remove(root_ / "hang");
    c.host();
    auto [armed, err] = armSchedule(cycle_, loadSchedule(env_));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kWake),
                                                     "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +660"}));
    EXPECT_EQ(cycle_.get().JobProblems, std::vector<std::string>{c.problem});
  }
}

TEST_F(jobWatchTest, TheStartAfterTheJobsAlarmWaitsForTheJob) {
  // Booted 90 s ago, a minute after the alarm set for the backup.
  upForTimer();
  cycle_.jobOver();
  writeText(env_.UptimeFile, "90.00 100.00\n");
  (void)appendHistory(env_, armJobEvent(instant{kNoon}, instant{kOff}, instant{kWake}, armSource::page, kTimer,
                                        instant{kJob}, instant{kJob - kJobLead}));
  wall_ = kJob - kJobLead + 90 * kSecond;
  auto [armed, err] = armSchedule(cycle_, loadSchedule(env_), armSource::start);
  ASSERT_FALSE(err) << err.text();
  // The morning's wake, and no power-off.
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kWake)}));
  EXPECT_EQ(cycle_.get().UpFor, (jobWake{kTimer, kJob, kJob - kJobLead}));
  EXPECT_EQ(cycle_.get().UpForWake, kWake);
  EXPECT_THAT(events().back(), HasSubstr(R"("event":"jobWake","job":"borg-backup.timer")"));
  EXPECT_TRUE(bootByAlarm(env_, secs(wall_) - 90));
  // Meanwhile neither the start nor the keeper arms; a request does.
  EXPECT_EQ(armSchedule(cycle_, loadSchedule(env_), armSource::keeper).value.OffAt, 0);
  EXPECT_EQ(hostSteps(), std::vector<std::string>{});
  ASSERT_FALSE(armSchedule(cycle_, loadSchedule(env_), armSource::page).err);
  EXPECT_EQ(cycle_.get().UpFor, jobWake{});
}

TEST_F(jobWatchTest, AStartAwayFromTheJobsAlarmArmsAsUsual) {
  writeText(env_.UptimeFile, "3600.00 100.00\n");  // booted by hand an hour before it
  (void)appendHistory(env_, armJobEvent(instant{kNoon}, instant{kOff}, instant{kWake}, armSource::page, kTimer,
                                        instant{kJob}, instant{kJob - kJobLead}));
  timer(kJob + kDay);
  wall_ = kJob - kJobLead + 50 * kMinute;
  ASSERT_FALSE(armSchedule(cycle_, loadSchedule(env_), armSource::start).err);
  EXPECT_EQ(cycle_.get().UpFor, jobWake{});
  EXPECT_NE(cycle_.get().OffAt, 0);
}

TEST_F(jobWatchTest, UpForATimerUntilItsUnitHasRun) {
  upForTimer();
  timer(kJob);
  service("inactive", kJob - kDay);  // the run before last
  watcher_.tick();
  EXPECT_EQ(hostSteps(), std::vector<std::string>{});
  wall_ = kJob + 5 * kMinute;
  timer(kJob + kDay);
  service("activating", kJob);
  watcher_.tick();
  EXPECT_EQ(hostSteps(), std::vector<std::string>{});
  EXPECT_EQ(cycle_.get().UpFor.Job, kTimer);
  service("inactive", kJob);
  wall_ = kJob + 20 * kMinute;
  watcher_.tick();
  const instant off{wall_ + kMinute};
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(kWake),
                                                   "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1"}));
  const cycleState st = cycle_.get();
  EXPECT_EQ(st.UpFor, jobWake{});
  EXPECT_EQ(st.OffAt, off.UnixNano);
  EXPECT_EQ(st.AlarmAt, kWake);
  const std::vector<std::string> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[0], HasSubstr(R"("event":"jobEnd","job":"borg-backup.timer","state":"done"})"));
  EXPECT_THAT(ev[1], HasSubstr(R"("event":"jobOff","offAt":"2026-06-02T03:21:00Z","wakeAt":"2026-06-02T07:00:00Z",)"
                               R"("alarmAt":"2026-06-02T07:00:00Z"})"));
}

TEST_F(jobWatchTest, AfterTheJobTheNextJobOfTheNight) {
  schedule(R"({"timers":["borg-backup.timer"],"windows":[{"time":"5:00","minutes":30}]})");
  upForTimer();
  timer(kJob + kDay);
  service("inactive", kJob);
  wall_ = kJob + 20 * kMinute;
  watcher_.tick();
  const int64_t window = kJob + 2 * kHour;
  EXPECT_EQ(hostSteps(), (std::vector<std::string>{kCancel, rtcwake(window - kJobLead),
                                                   "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1"}));
  EXPECT_EQ(cycle_.get().NextJob.Job, "任务时段 5:00（30 分钟）");
  EXPECT_THAT(events().back(), HasSubstr(R"("alarmAt":"2026-06-02T04:55:00Z","job":"任务时段 5:00（30 分钟）",)"
                                         R"("jobAt":"2026-06-02T05:00:00Z"})"));
}

TEST_F(jobWatchTest, WhenTheJobEnds) {
  struct testCase {
    const char* what;
    int64_t now;
    const char* unitState;
    bool timerThere;
    const char* wantEnd;   // the jobEnd's state; "" for none yet
    bool wantPowerOff;
  };
  const testCase cases[] = {
      {"running", kJob + kHour, "active", true, "", false},
      {"ran", kJob + kHour, "failed", true, "done", true},
      {"the timer vanished", kJob + kHour, "inactive", false, "done", true},
      // 06:40 is within 30 minutes of the 07:00 wake: stay up, arm as usual.
      {"done close to the wake", kWake - 20 * kMinute, "inactive", true, "done", false},
      // Still running at 4 hours: left alone, no power-off.
      {"at the limit", kJob + kTimerJobLimit, "active", true, "limit", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_.historyFile());
    upForTimer();
    if (c.timerThere) {
      timer(kJob + kDay);
    } else {
      fs::remove(root_ / "units" / kTimer);
    }
    service(c.unitState, kJob);
    wall_ = c.now;
    hostSteps();
    const std::string err = captureStderr([&] { watcher_.tick(); });
    const std::vector<std::string> steps = hostSteps();
    const std::vector<std::string> ev = events();
    if (!*c.wantEnd) {
      EXPECT_TRUE(ev.empty());
      EXPECT_TRUE(steps.empty());
      EXPECT_EQ(cycle_.get().UpFor.Job, kTimer);
      continue;
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_THAT(ev[0], HasSubstr(std::string("\"state\":\"") + c.wantEnd + "\""));
    EXPECT_EQ(cycle_.get().UpFor, jobWake{});
    EXPECT_EQ(!steps.empty() && steps.back() == "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1",
              c.wantPowerOff);
    if (std::string(c.wantEnd) == "limit") {
      EXPECT_THAT(err, HasSubstr("任务 borg-backup.timer 到时限仍在运行，不关机，主机保持开机"));
    }
    if (!c.wantPowerOff) {
      // The cycle is armed as usual: tonight's power-off, hours away.
      ASSERT_FALSE(steps.empty());
      EXPECT_THAT(steps.back(), HasSubstr("/sbin/shutdown -h +"));
      EXPECT_GT(cycle_.get().OffAt, wall_ + kHour);
    }
  }
}

TEST_F(jobWatchTest, NoPowerOffAfterTheJobWithoutAWakeTheRTCHolds) {
  // The wake time is now's own clock time: its next occurrence after the
  // power-off a minute from now is a whole day ahead, past a one-day RTC,
  // and so is the cycle's wake two days on.
  writeText(env_.scheduleFile(),
            R"({"rtc":"rtc0","wakeTime":"3:20","offTime":"23:00","enabled":true,"jobs":{"timers":["borg-backup.timer"]}})");
  const int64_t wake = kJob + 20 * kMinute + 2 * kDay;
  cycle_.upForJob(jobWake{kTimer, kJob, kJob - kJobLead}, wake);
  wall_ = kJob + 20 * kMinute;
  timer(kJob + kDay);
  service("inactive", kJob);
  writeFakeTool((root_ / "bin" / "rtcwake").string(), log(),
                "echo 'rtcwake: write error: Invalid argument'; exit 1");
  const std::string err = captureStderr([&] { watcher_.tick(); });
  EXPECT_THAT(err, HasSubstr("任务结束后未关机：开机时间超出 RTC 闹钟可设置的范围"));
  for (const std::string& step : hostSteps()) EXPECT_THAT(step, ::testing::Not(HasSubstr("-h +")));
  EXPECT_EQ(cycle_.get().OffAt, 0);
}

TEST_F(jobWatchTest, AWindowKeepsTheHostUpUntilItEnds) {
  schedule(R"({"windows":[{"days":["tue"],"time":"3:00","minutes":90}]})");
  cycle_.upForJob(jobWake{"任务时段 3:00（90 分钟）", kJob, kJob - kJobLead}, kWake);
  wall_ = kJob + 89 * kMinute;
  watcher_.tick();
  EXPECT_EQ(hostSteps(), std::vector<std::string>{});
  wall_ = kJob + 90 * kMinute;
  watcher_.tick();
  EXPECT_EQ(hostSteps().back(), "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1");
}

TEST_F(jobWatchTest, TheOffWaitsForARunningOrImminentJob) {
  struct testCase {
    const char* what;
    std::string jobs;
    int64_t next;
    const char* unitState;
    std::string wantReason;  // empty: not held
  };
  const testCase cases[] = {
      {"its unit runs", R"({"timers":["borg-backup.timer"]})", kJob, "activating", "任务 borg-backup.timer"},
      {"due just after the off", R"({"timers":["borg-backup.timer"]})", kOff + 5 * kMinute, "inactive",
       "任务 borg-backup.timer"},
      {"due later in the night", R"({"timers":["borg-backup.timer"]})", kJob, "inactive", ""},
      {"a window across the off", R"({"windows":[{"time":"22:30","minutes":60}]})", kJob, "inactive",
       "任务 任务时段 22:30（60 分钟）"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    schedule(c.jobs);
    timer(c.next);
    service(c.unitState, kOff - kHour);
    cycle c2(env_);
    c2.beginCycle(instant{kOff});
    ASSERT_FALSE(c2.setWakeAlarm("rtc0", instant{kWake}, instant{kWake}, armedCycle::reach::exact, armSource::page));
    ASSERT_FALSE(c2.scheduleShutdown(instant{kOff}, armSource::page));
    wall_ = kOff - kMinute;
    postponer p(c2);
    p.tick();
    const cycleState st = c2.get();
    if (c.wantReason.empty()) {
      EXPECT_EQ(st.Postponed.Until, 0);
      EXPECT_EQ(st.OffAt, kOff);
    } else {
      EXPECT_EQ(st.Postponed.Reason, c.wantReason);
      EXPECT_EQ(st.Postponed.Until, kOff + kPostponeStep);
    }
  }
}


// On a one-day RTC the power-off after a job may only get a pass-through
// alarm. Woken on Saturday for a 07:00 backup, wake days Monday to Friday at
// 07:30: the Monday wake is out of reach, the only alarm within it is
// Saturday 07:30, four minutes after a power-off at 07:26. The 30 minutes
// hold for that alarm: the host stays up.
TEST_F(jobWatchTest, NoPowerOffAfterAJobJustBeforeAPassThroughAlarm) {
  writeText(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
                                 R"("wakeDays":["mon","tue","wed","thu","fri"],"jobs":{"timers":["borg-backup.timer"]}})");
  const int64_t satJob = kNoon + 4 * kDay + 19 * kHour;         // Saturday 07:00
  const int64_t monWake = kNoon + 6 * kDay + 19 * kHour + 30 * kMinute;  // Monday 07:30
  cycle_.upForJob(jobWake{kTimer, satJob, satJob - kJobLead}, monWake);
  wall_ = satJob + 25 * kMinute;
  timer(satJob + 7 * kDay);
  service("inactive", satJob);
  // A one-day RTC: any alarm more than a day ahead is refused.
  writeFakeTool((root_ / "bin" / "rtcwake").string(), log(),
                "for last; do :; done\n"
                "[ \"$last\" -gt " + std::to_string(secs(wall_ + kOneDayReach)) +
                    " ] && { echo 'rtcwake: write error: Invalid argument'; exit 1; }\nexit 0");
  watcher_.tick();
  const cycleState st = cycle_.get();
  // Either it stays up, or the alarm it powers off with is well clear of the power-off.
  if (st.OffAt != 0) {
    EXPECT_GE(st.AlarmAt, st.OffAt + kPostponeMargin)
        << "power-off at " << secs(st.OffAt) << ", its alarm at " << secs(st.AlarmAt);
  }
  // It stays up: no shutdown asked for, and the job's wait is over.
  EXPECT_EQ(st.OffAt, 0);
  EXPECT_EQ(st.UpFor, jobWake{});
  for (const std::string& step : hostSteps()) EXPECT_THAT(step, ::testing::Not(HasSubstr("-h +")));
}


// The power-off comes a minute after the job is seen done: done at 06:29:30
// before a 07:00 wake, a power-off at 06:30:30 would be within 30 minutes.
TEST_F(jobWatchTest, ThePowerOffAfterAJobKeepsThirtyMinutesFromTheWake) {
  upForTimer();
  timer(kJob + kDay);
  service("inactive", kJob);
  wall_ = kWake - kMorningMargin - 30 * kSecond;
  watcher_.tick();
  const cycleState st = cycle_.get();
  // Staying up arms tonight's power-off, after the wake.
  EXPECT_TRUE(st.OffAt == 0 || st.OffAt <= kWake - kMorningMargin || st.OffAt > kWake)
      << "power-off " << (kWake - st.OffAt) / kSecond << " s before the wake";
  EXPECT_EQ(st.UpFor, jobWake{});
  EXPECT_EQ(st.OffAt, kOff + kDay);
}


// A timer removed mid-run (its file deleted, systemd reloaded) leaves its
// unit running: the host waits for the unit it read at the wake.
TEST_F(jobWatchTest, NoPowerOffUnderTheUnitOfATimerThatVanishedMidRun) {
  upForTimer();
  wall_ = kJob + 10 * kMinute;
  timer(kJob + kDay);
  service("active", kJob);
  watcher_.tick();  // it runs: the host waits
  ASSERT_EQ(cycle_.get().UpFor.Job, kTimer);
  fs::remove(root_ / "units" / kTimer);
  wall_ += kMinute;
  watcher_.tick();
  postponer p(cycle_);
  p.tick();  // the check before the power-off, a minute ahead
  const cycleState st = cycle_.get();
  EXPECT_TRUE(st.OffAt == 0 || st.Postponed.Until == st.OffAt)
      << "the host powers off at " << secs(st.OffAt) << " under borg-backup.service";
  EXPECT_EQ(st.UpFor.Job, kTimer);
  // Once the unit is over, the host powers off after it.
  service("inactive", kJob);
  wall_ += kMinute;
  watcher_.tick();
  EXPECT_EQ(cycle_.get().UpFor, jobWake{});
  EXPECT_EQ(cycle_.get().OffAt, wall_ + kOffAfterJob);
}


// Once the timer has elapsed it shows its next elapse, while the start job
// it queued may still wait for the unit's ordering (After=network-online.target,
// a mount): the unit is still "inactive", with a job pending. Powering off
// then would cancel the backup before it ran.
TEST_F(jobWatchTest, AStartQueuedByTheTimerIsNotDone) {
  upForTimer();
  wall_ = kJob + 2 * kMinute;
  timer(kJob + kDay);
  unit("borg-backup.service", "ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@" +
                                  std::to_string(secs(kJob - kDay)) + "\nJob=4711\n");
  watcher_.tick();
  EXPECT_EQ(cycle_.get().UpFor.Job, kTimer);
  EXPECT_EQ(cycle_.get().OffAt, 0);
  // Once it has run, the host powers off after it.
  service("inactive", kJob + 3 * kMinute);
  wall_ += 2 * kMinute;
  watcher_.tick();
  EXPECT_EQ(cycle_.get().UpFor, jobWake{});
  EXPECT_EQ(cycle_.get().OffAt, wall_ + kOffAfterJob);
}


// A request ends the wait for a job, also across a restart. Woken at 02:55
// for the backup, the owner submits the rule again at 03:10 (the host to stay
// up until tonight's 23:00); the service restarts at 03:20 and arms that
// power-off, not the wait for the job of the arming before the boot.
TEST_F(jobWatchTest, ARestartAfterARequestDoesNotWaitForTheJobAgain) {
  timer(kJob + kDay);
  service("inactive", kJob);
  (void)appendHistory(env_, armJobEvent(instant{kNoon}, instant{kOff}, instant{kWake}, armSource::page, kTimer,
                                        instant{kJob}, instant{kJob - kJobLead}));
  (void)appendHistory(env_, armEvent(instant{kJob + 10 * kMinute}, instant{kOff + kDay}, instant{kWake + kDay},
                                     armSource::page));
  wall_ = kJob + 20 * kMinute;
  writeText(env_.UptimeFile, "1500.00 100.00\n");  // booted at 02:55
  auto [armed, err] = armSchedule(cycle_, loadSchedule(env_), armSource::start);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cycle_.get().UpFor, jobWake{});
  EXPECT_EQ(cycle_.get().OffAt, kOff + kDay);
}

// A job that holds the power-off (running at the off time, or due within 10
// minutes after it plus the lead) keeps the host up; once it is done the
// host powers off, and the alarm is the next job's of the night, else the
// morning wake, as after a job's wake. Each night as the service lives it:
// from the arming at noon, or from the host up for the backup after its
// wake, the postponer and the watcher look every 10 s until the power-off.
TEST_F(jobWatchTest, AfterAJobHeldThePowerOffTheNextJobsAlarm) {
  const std::string window = "任务时段 5:00（30 分钟）";
  const int64_t fiveAM = kJob + 2 * kHour;
  struct testCase {
    const char* what;
    std::string jobs;
    bool upForBackup;  // false: armed at noon
    int64_t elapse;    // scrub.timer's elapse (0: none)
    int64_t ends;      // when scrub.service is done
    int64_t wantOff;
    jobWake wantJob;   // the alarm's job; none: the morning wake
  };
  const jobWake backup{kTimer, kJob, kJob - kJobLead};
  const jobWake fiveAMWindow{window, fiveAM, fiveAM - kJobLead};
  const testCase cases[] = {
      {"a timer due 5 minutes after the off", R"({"timers":["scrub.timer","borg-backup.timer"]})", false,
       kOff + 5 * kMinute, kOff + 8 * kMinute, kOff + 15 * kMinute, backup},
      {"a timer's unit running at the off", R"({"timers":["scrub.timer","borg-backup.timer"]})", false,
       kOff - 30 * kMinute, kOff + 20 * kMinute, kOff + 30 * kMinute, backup},
      {"a window across the off", R"({"timers":["borg-backup.timer"],"windows":[{"time":"22:30","minutes":45}]})",
       false, 0, 0, kOff + 15 * kMinute, backup},
      // The backup is done at 03:20; the power-off a minute later waits for
      // scrub, due at 03:25 and done at 03:55.
      {"after the backup's wake, scrub holds the power-off, then the window's alarm",
       R"({"timers":["borg-backup.timer","scrub.timer"],"windows":[{"time":"5:00","minutes":30}]})", true,
       kJob + 25 * kMinute, kJob + 55 * kMinute, kJob + 66 * kMinute, fiveAMWindow},
      {"after the backup's wake, scrub holds the power-off, then the morning wake",
       R"({"timers":["borg-backup.timer","scrub.timer"]})", true, kJob + 25 * kMinute, kJob + 55 * kMinute,
       kJob + 66 * kMinute, jobWake{}},
  };
  env_.Steady = [this] { return wall_; };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_.historyFile());
    schedule(c.jobs);
    // What the host shows at t: the backup's timer and unit; scrub's next
    // elapse, and its unit running from the elapse until it ends.
    auto host = [&](int64_t t) {
      timer(t < kJob ? kJob : kJob + kDay);
      service(t >= kJob && t < kJob + 20 * kMinute ? "active" : "inactive", t >= kJob ? kJob : kJob - kDay);
      if (c.elapse == 0) return;
      const int64_t next = t < c.elapse ? c.elapse : c.elapse + kDay;
      unit("scrub.timer", "Unit=scrub.service\nNextElapseUSecRealtime=@" + std::to_string(secs(next)) +
                              "\nLoadState=loaded\nActiveState=active\nUnitFileState=enabled\n");
      unit("scrub.service", std::string("ActiveState=") + (t >= c.elapse && t < c.ends ? "active" : "inactive") +
                                "\nSubState=x\nInactiveExitTimestamp=@" +
                                std::to_string(secs(t >= c.elapse ? c.elapse : c.elapse - kDay)) + "\n");
    };
    cycle night(env_);
    if (c.upForBackup) {
      (void)appendHistory(env_, armJobEvent(instant{kNoon}, instant{kOff}, instant{kWake}, armSource::page, kTimer,
                                            instant{kJob}, instant{kJob - kJobLead}));
      night.upForJob(backup, kWake);
      wall_ = kJob - kJobLead + kMinute;
    } else {
      wall_ = kNoon;
      host(wall_);
      ASSERT_FALSE(armSchedule(night, loadSchedule(env_)).err);
      wall_ = kOff - 20 * kMinute;
    }
    postponer p(night);
    jobWatcher w(night, [](int64_t, std::function<void()>) {}, {});
    for (; wall_ < kWake; wall_ += 10 * kSecond) {
      host(wall_);
      const cycleState st = night.get();
      if (st.OffAt != 0 && wall_ >= st.OffAt) break;
      p.tick();
      w.tick();
    }
    const cycleState st = night.get();
    EXPECT_EQ(st.OffAt, c.wantOff);
    EXPECT_EQ(st.AlarmAt, c.wantJob.Job.empty() ? kWake : c.wantJob.AlarmAt);
    EXPECT_EQ(st.NextJob, c.wantJob);
    EXPECT_EQ(st.WakeAt, kWake);
    // The start at that alarm knows it for the job's.
    if (!c.wantJob.Job.empty()) {
      const std::optional<jobAlarmArmed> woken = jobAlarmBefore(env_, secs(c.wantJob.AlarmAt) + 30);
      EXPECT_EQ(woken ? woken->Job : "none", c.wantJob.Job);
      EXPECT_EQ(woken ? woken->WakeAt : 0, kWake);
    }
  }
}

}  // namespace
}  // namespace noctwake
