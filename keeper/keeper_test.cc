#include "keeper/keeper.h"

#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "history/history.h"
#include "notify/notify.h"
#include "proc/host_queue.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// 2026-06-01T12:00:00Z, a Monday.
constexpr int64_t kNoon = 1'780'315'200 * kSecond;
constexpr int64_t kOff = kNoon + 11 * kHour;  // 23:00 that day
constexpr const char* kCancel = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c";
constexpr const char* kStored = R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true})";

// A host of fake tools, a clock the test moves, and retries kept for the test to run.
class keeperTest : public testing::Test {
 protected:
  void SetUp() override {
    scopedTZ_ = std::make_unique<scopedZone>("UTC");
    root_ = tmp_.path();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "var");
    std::ofstream(root_ / "dev" / "rtc0").put('\n');
    env_.SearchPath = (root_ / "bin").string();
    env_.DevDir = (root_ / "dev").string();
    env_.VarDir = (root_ / "var").string();
    env_.UptimeFile = (root_ / "uptime").string();  // missing: no start-up wake to look at
    env_.Now = [this] { return instant{wall_, true}; };
    env_.Steady = [this] { return steady_; };
    tool("nsenter", "");
    tool("rtcwake", "");
    std::ofstream(env_.scheduleFile()) << kStored;
    keeper_ = std::make_unique<keeper>(
        cycle_, [this](int64_t pause, std::function<void()> fn) { later_.emplace_back(pause, std::move(fn)); });
  }

  // bin/<name> records its arguments; with refuseAfter > 0 (rtcwake), it
  // refuses an alarm later than that many Unix seconds as a one-day RTC does;
  // with failOn, it fails whenever its arguments contain it.
  void tool(const std::string& name, const std::string& failOn, int64_t refuseAfter = 0) {
    const fs::path path = root_ / "bin" / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '"
        << (root_ / "calls").string() << "'\n";
    if (refuseAfter > 0) {
      out << "for t; do :; done\ncase \"$*\" in *'-m no'*) [ \"$t\" -le " << refuseAfter
          << " ] || { echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; exit 1; };; esac\n";
    }
    if (!failOn.empty()) out << "case \"$*\" in *'" << failOn << "'*) echo boom; exit 3;; esac\n";
    out << "exit 0\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> takeCalls() {
    std::vector<std::string> lines;
    {
      std::ifstream in(root_ / "calls");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    fs::remove(root_ / "calls");
    return lines;
  }

  std::string alarm(int64_t unixNano) const {
    return "rtcwake -d " + (root_ / "dev" / "rtc0").string() + " -m no -t " + std::to_string(unixNano / kSecond);
  }
  static std::string shutdownIn(int minutes) {
    return "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +" + std::to_string(minutes);
  }

  // A cycle armed by the cycle's own steps (the fake tools run, their calls dropped).
  void arm(int64_t off, int64_t wake, int64_t alarm, armedCycle::reach reach, armSource source) {
    cycle_.beginCycle(instant{off, true});
    if (alarm != 0) {
      ASSERT_FALSE(cycle_.setWakeAlarm("rtc0", instant{alarm, true}, instant{wake, true}, reach, source));
    } else {
      cycle_.deferWakeAlarm("rtc0", instant{wake, true}, source);
    }
    ASSERT_FALSE(cycle_.scheduleShutdown(instant{off, true}, source));
    takeCalls();
  }
  // What the cycle holds, in the shape of one arming.
  armedCycle armed() const {
    const cycleState st = cycle_.get();
    return armedCycle{st.OffAt, st.WakeAt, st.AlarmAt, st.Reach, st.OffSource};
  }

  // One tick at the given wall time, the steady clock moving with it; the log.
  std::string tickAt(int64_t wall) {
    steady_ += wall - wall_;
    wall_ = wall;
    return captureStderr([this] { keeper_->tick(); });
  }

  std::unique_ptr<scopedZone> scopedTZ_;
  tempDir tmp_{"noctwake-keeper"};
  fs::path root_;
  hostEnv env_;
  cycle cycle_{env_};
  int64_t wall_ = kNoon;
  int64_t steady_ = 1000 * kSecond;
  std::vector<std::pair<int64_t, std::function<void()>>> later_;
  std::unique_ptr<keeper> keeper_;
};

TEST_F(keeperTest, NothingArmedNothingDone) {
  EXPECT_EQ(tickAt(kNoon), "");
  EXPECT_EQ(tickAt(kNoon + 3 * kDay), "");
  EXPECT_TRUE(takeCalls().empty());
}

// The host is still up 5 minutes after the armed off instant: the next cycle
// is armed, once.
TEST_F(keeperTest, ArmsTheNextCycleFiveMinutesAfterALapsedOff) {
  arm(kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start);
  for (int64_t at : {kNoon, kOff, kOff + kKeeperGrace - kSecond}) {
    EXPECT_EQ(tickAt(at), "");
    EXPECT_TRUE(takeCalls().empty()) << at;
  }
  EXPECT_EQ(tickAt(kOff + kKeeperGrace), "");
  const int64_t nextOff = kOff + kDay;
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(nextOff + 8 * kHour), shutdownIn(1435)}));
  EXPECT_EQ(armed(), (armedCycle{nextOff, nextOff + 8 * kHour, nextOff + 8 * kHour,
                                           armedCycle::reach::exact, armSource::keeper}));
  EXPECT_EQ(tickAt(kOff + kKeeperGrace + kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());
}

// It arms the way the restore does: retries after the pauses, one log line
// per failure; a failed re-arm is not started again by every tick.
TEST_F(keeperTest, RearmRetriesAsTheRestoreDoes) {
  arm(kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start);
  tool("nsenter", "shutdown -h");
  const std::string log = tickAt(kOff + kKeeperGrace);
  EXPECT_EQ(log.substr(20), "恢复每日计划失败：RTC 闹钟已设置，但关机计划失败：exit status 3: boom\n");
  ASSERT_EQ(later_.size(), 1u);
  EXPECT_EQ(later_[0].first, kRestorePauses[0]);
  takeCalls();
  // Nothing is pending; the cycle aimed at is tomorrow's off.
  EXPECT_EQ(cycle_.get().OffAt, 0);
  EXPECT_EQ(cycle_.get().CycleOff, kOff + kDay);
  EXPECT_EQ(tickAt(kOff + kKeeperGrace + kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());
  tool("nsenter", "");
  auto retry = std::move(later_[0].second);
  later_.clear();
  EXPECT_EQ(captureStderr(retry), "");
  EXPECT_EQ(takeCalls().size(), 3u);
}

TEST_F(keeperTest, ACancelledScheduleIsNotArmed) {
  arm(kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start);
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})";
  EXPECT_EQ(tickAt(kOff + kKeeperGrace), "");
  wall_ += kHour;  // a step, too
  EXPECT_EQ(captureStderr([this] { keeper_->tick(); }), "");
  EXPECT_TRUE(takeCalls().empty());
}

// Set against the steady clock, a wall clock moved by more than 2 minutes
// re-arms at once; time passing or a small correction does not.
TEST_F(keeperTest, ClockStepsOfMoreThanTwoMinutesRearm) {
  const struct {
    int64_t step;
    bool rearms;
  } cases[] = {
      {kClockStep, false}, {-kClockStep, false}, {kClockStep + 1, true},
      {-kClockStep - 1, true}, {3 * kHour, true}, {30 * kSecond, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tickAt(kNoon), "");
    EXPECT_EQ(tickAt(kNoon + kHour), "");  // time passing
    EXPECT_TRUE(takeCalls().empty());
    wall_ += c.step;
    EXPECT_EQ(captureStderr([this] { keeper_->tick(); }), "");
    EXPECT_EQ(takeCalls().size(), c.rearms ? 3u : 0u) << c.step;
    wall_ = kNoon;  // set back for the next case, without a tick in between
    steady_ = 1000 * kSecond;
    keeper_ = std::make_unique<keeper>(cycle_, [](int64_t, std::function<void()>) {});
  }
}

// A new local zone re-arms: the stored wall times name other instants in it.
TEST_F(keeperTest, AZoneChangeRearmsInTheNewZone) {
  uint64_t generation = 7;
  env_.ZoneGeneration = [&generation] { return generation; };
  keeper_ = std::make_unique<keeper>(cycle_, [](int64_t, std::function<void()>) {});
  EXPECT_EQ(tickAt(kNoon), "");
  EXPECT_EQ(tickAt(kNoon + kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
  // 12:01 UTC is 20:01 in Shanghai: the off at 23:00 there comes 2 h 59 min on.
  scopedZone shanghai("Asia/Shanghai");
  ++generation;
  EXPECT_EQ(tickAt(kNoon + 2 * kMinute), "");
  const int64_t off = kNoon + 3 * kHour;  // 23:00 +08:00
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(off + 8 * kHour), shutdownIn(178)}));
  EXPECT_EQ(cycle_.get().OffAt, off);
  // The same zone at the next tick: nothing more.
  EXPECT_EQ(tickAt(kNoon + 3 * kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
}

// A wake beyond a one-day RTC's reach at arming time: nothing is set until the
// first wake after the off comes within a day; then the alarm is set.
TEST_F(keeperTest, SetsADeferredAlarmOnceWithinReach) {
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"rtc0","wakeTime":"12:30","offTime":"23:00","enabled":true})";
  const int64_t wake = kOff + 13 * kHour + 30 * kMinute;  // 12:30 the next day
  tool("rtcwake", "", kNoon / kSecond + 86399);
  EXPECT_EQ(captureStderr([this] { restoreSchedule(cycle_, [](int64_t, std::function<void()>) {}); }), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(wake), shutdownIn(660)}));
  EXPECT_EQ(armed(), (armedCycle{kOff, wake, 0, armedCycle::reach::deferred, armSource::start}));

  EXPECT_EQ(tickAt(kNoon + 30 * kMinute), "");  // a day before the wake, to the second: not yet
  EXPECT_TRUE(takeCalls().empty());
  tool("rtcwake", "", (kNoon + 30 * kMinute + kSecond) / kSecond + 86399);
  EXPECT_EQ(tickAt(kNoon + 30 * kMinute + kSecond), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(wake), shutdownIn(630)}));
  EXPECT_EQ(armed(), (armedCycle{kOff, wake, wake, armedCycle::reach::exact, armSource::keeper}));
}

// When the alarm still cannot be set 10 minutes before the off, the power-off
// is cancelled: the host is never left off without its wake. Off 23:00, wake
// 22:55 the next day: even the first wake after the off is more than 23 h 50
// min away, so the deadline comes before the alarm is within a day.
TEST_F(keeperTest, CancelsThePowerOffWhenTheDeferredAlarmCannotBeSet) {
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"rtc0","wakeTime":"22:55","offTime":"23:00","enabled":true})";
  const int64_t wake = kOff + kDay - 5 * kMinute;
  const int64_t deadline = kOff - kDeferredDeadline;
  const struct {
    const char* name;
    const char* failOn;
    int64_t refuseAfter;  // Unix seconds; 0: any alarm is taken
    std::string log;      // without the stamp; empty: nothing logged
    std::vector<std::string> calls;
    int64_t pending;  // the power-off still pending
  } cases[] = {
      {"rtcwake fails", "-m no", 0,
       "RTC 闹钟未能在关机前设置，已取消本次关机：rtcwake 失败：exit status 3: boom\n", {alarm(wake), kCancel}, 0},
      {"still beyond reach", "", deadline / kSecond + 86399,
       "RTC 闹钟未能在关机前设置，已取消本次关机：RTC 无法提前这么久设置闹钟\n", {alarm(wake), kCancel}, 0},
      {"set in time", "", 0, "", {alarm(wake)}, kOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keeper_ = std::make_unique<keeper>(cycle_, [](int64_t, std::function<void()>) {});
    tool("rtcwake", "");
    wall_ = kNoon;
    arm(kOff, wake, 0, armedCycle::reach::deferred, armSource::page);
    fs::remove(env_.historyFile());
    tool("rtcwake", c.failOn, c.refuseAfter);
    EXPECT_EQ(tickAt(deadline - kSecond), "");
    EXPECT_TRUE(takeCalls().empty());
    const std::string log = tickAt(deadline);
    EXPECT_EQ(log.empty() ? log : log.substr(20), c.log);
    EXPECT_EQ(takeCalls(), c.calls);
    EXPECT_EQ(cycle_.get().OffAt, c.pending);
    // The history says it too.
    EXPECT_EQ(readHistory(env_, 0).size(), c.log.empty() ? 0u : 1u);
    EXPECT_EQ(tickAt(deadline + kKeeperTick), "");
    EXPECT_TRUE(takeCalls().empty());
  }
  EXPECT_EQ(armed(), (armedCycle{kOff, wake, wake, armedCycle::reach::exact, armSource::page}));
  EXPECT_EQ(cycle_.get().AlarmSource, armSource::keeper);
}

// An arming that failed and left nothing pending is tried again every 10
// minutes of the steady clock, whatever the restore's retries did; one that
// left its power-off pending, or a cancel, is not.
TEST_F(keeperTest, AFailedArmingIsTriedAgainEveryTenMinutes) {
  const struct {
    const char* name;
    const char* failOn;  // for rtcwake
    bool cancelled;
    bool retried;
  } cases[] = {
      {"the alarm failed", "-m no", false, true},
      {"armed", "", false, false},
      {"cancelled", "-m no", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cycle_.hold(cycleHold::none);
    keeper_ = std::make_unique<keeper>(cycle_, [](int64_t, std::function<void()>) {});
    tool("rtcwake", c.failOn);
    wall_ = kNoon;
    (void)captureStderr([this] { restoreSchedule(cycle_, [](int64_t, std::function<void()>) {}, {}); });
    if (c.cancelled) cycle_.hold(cycleHold::cancelled);
    takeCalls();
    EXPECT_EQ(tickAt(kNoon + kKeeperTick), "");
    EXPECT_EQ(tickAt(kNoon + kKeeperTick + kFailedRetry - kSecond), "");
    EXPECT_TRUE(takeCalls().empty());
    tickAt(kNoon + kKeeperTick + kFailedRetry);
    EXPECT_EQ(takeCalls().size(), c.retried ? 2u : 0u);
    tickAt(kNoon + kKeeperTick + kFailedRetry + kKeeperTick);
    EXPECT_TRUE(takeCalls().empty());
  }
}

// After a lapse the keeper re-arms once: with the schedule disabled outside
// the service while a cycle is still armed, later ticks neither read the
// file nor arm again.
TEST_F(keeperTest, ALapseIsActedOnOnce) {
  arm(kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start);
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})";
  EXPECT_EQ(tickAt(kOff + kKeeperGrace), "");
  EXPECT_TRUE(takeCalls().empty());
  // Opening the file shows on an inotify watch.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, env_.scheduleFile().c_str(), IN_OPEN), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tickAt(kOff + kKeeperGrace + i * kKeeperTick), "");
  char buf[4096];
  EXPECT_LT(read(fd, buf, sizeof buf), 0) << "the schedule file was opened";
  close(fd);
  // Enabled again behind its back: still nothing until the next cycle.
  std::ofstream(env_.scheduleFile()) << kStored;
  EXPECT_EQ(tickAt(kOff + kKeeperGrace + 4 * kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());
}

// The notice ahead of the power-off, as the service runs it: one look of the
// shared tick. Told once per off instant, however many ticks see it coming.
TEST_F(keeperTest, PowerOffNoticeInTheTickIsSentOnce) {
  arm(kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start);
  wall_ = kOff - 5 * 60 * kSecond;  // five minutes ahead, for every tick of the test
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  std::vector<std::string> sent;
  hostQueue q;
  startTicks(q, {powerOffNoticeLook(cycle_,
                                    [&](const eventReport& r) {
                                      std::lock_guard lock(mu);
                                      sent.push_back(r.Kind);
                                    }),
                 [&] {
                   std::lock_guard lock(mu);
                   ++ticks;
                   cv.notify_all();
                 }});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(25), [&] { return ticks >= 2; }));
  EXPECT_EQ(sent, std::vector<std::string>{"powerOffSoon"}) << "after " << ticks << " ticks";
}

}  // namespace
}  // namespace noctwake
