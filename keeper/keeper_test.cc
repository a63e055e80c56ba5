#include "keeper/keeper.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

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
        env_, [this](int64_t pause, std::function<void()> fn) { later_.emplace_back(pause, std::move(fn)); });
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
  env_.Armed->set({kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start});
  for (int64_t at : {kNoon, kOff, kOff + kKeeperGrace - kSecond}) {
    EXPECT_EQ(tickAt(at), "");
    EXPECT_TRUE(takeCalls().empty()) << at;
  }
  EXPECT_EQ(tickAt(kOff + kKeeperGrace), "");
  const int64_t nextOff = kOff + kDay;
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(nextOff + 8 * kHour), shutdownIn(1435)}));
  EXPECT_EQ(env_.Armed->get(), (armedCycle{nextOff, nextOff + 8 * kHour, nextOff + 8 * kHour,
                                           armedCycle::reach::exact, armSource::keeper}));
  EXPECT_EQ(tickAt(kOff + kKeeperGrace + kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());
}

// It arms the way the restore does: retries after the pauses, one log line
// per failure; a failed re-arm is not started again by every tick.
TEST_F(keeperTest, RearmRetriesAsTheRestoreDoes) {
  env_.Armed->set({kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start});
  tool("nsenter", "shutdown -h");
  const std::string log = tickAt(kOff + kKeeperGrace);
  EXPECT_EQ(log.substr(20), "恢复每日计划失败：RTC 闹钟已设置，但关机计划失败：exit status 3: boom\n");
  ASSERT_EQ(later_.size(), 1u);
  EXPECT_EQ(later_[0].first, kRestorePauses[0]);
  takeCalls();
  // The meant cycle is watched now: tomorrow's off.
  EXPECT_EQ(env_.Armed->get().OffAt, kOff + kDay);
  EXPECT_EQ(tickAt(kOff + kKeeperGrace + kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());
  tool("nsenter", "");
  auto retry = std::move(later_[0].second);
  later_.clear();
  EXPECT_EQ(captureStderr(retry), "");
  EXPECT_EQ(takeCalls().size(), 3u);
}

TEST_F(keeperTest, ACancelledScheduleIsNotArmed) {
  env_.Armed->set({kOff, kOff + 8 * kHour, kOff + 8 * kHour, armedCycle::reach::exact, armSource::start});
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
    keeper_ = std::make_unique<keeper>(env_, [](int64_t, std::function<void()>) {});
  }
}

// A new local zone re-arms: the stored wall times name other instants in it.
TEST_F(keeperTest, AZoneChangeRearmsInTheNewZone) {
  uint64_t generation = 7;
  env_.ZoneGeneration = [&generation] { return generation; };
  keeper_ = std::make_unique<keeper>(env_, [](int64_t, std::function<void()>) {});
  EXPECT_EQ(tickAt(kNoon), "");
  EXPECT_EQ(tickAt(kNoon + kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
  // 12:01 UTC is 20:01 in Shanghai: the off at 23:00 there comes 2 h 59 min on.
  scopedZone shanghai("Asia/Shanghai");
  ++generation;
  EXPECT_EQ(tickAt(kNoon + 2 * kMinute), "");
  const int64_t off = kNoon + 3 * kHour;  // 23:00 +08:00
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(off + 8 * kHour), shutdownIn(178)}));
  EXPECT_EQ(env_.Armed->get().OffAt, off);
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
  EXPECT_EQ(captureStderr([this] { restoreSchedule(env_, [](int64_t, std::function<void()>) {}); }), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(wake), shutdownIn(660)}));
  EXPECT_EQ(env_.Armed->get(), (armedCycle{kOff, wake, 0, armedCycle::reach::deferred, armSource::start}));

  EXPECT_EQ(tickAt(kNoon + 30 * kMinute), "");  // a day before the wake, to the second: not yet
  EXPECT_TRUE(takeCalls().empty());
  tool("rtcwake", "", (kNoon + 30 * kMinute + kSecond) / kSecond + 86399);
  EXPECT_EQ(tickAt(kNoon + 30 * kMinute + kSecond), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, alarm(wake), shutdownIn(630)}));
  EXPECT_EQ(env_.Armed->get(), (armedCycle{kOff, wake, wake, armedCycle::reach::exact, armSource::keeper}));
}

// When the alarm still cannot be set 10 minutes before the off, the power-off
// is cancelled: the host is never left off without its wake.
TEST_F(keeperTest, CancelsThePowerOffWhenTheDeferredAlarmCannotBeSet) {
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"rtc0","wakeTime":"12:30","offTime":"23:00","enabled":true})";
  const int64_t wake = kOff + 13 * kHour + 30 * kMinute;
  env_.Armed->set({kOff, wake, 0, armedCycle::reach::deferred, armSource::page});
  tool("rtcwake", "-m no");
  // Within reach: the re-arm fails and keeps retrying on its own.
  EXPECT_NE(tickAt(kOff - kHour).find("恢复每日计划失败："), std::string::npos);
  takeCalls();
  later_.clear();
  env_.Armed->set({kOff, wake, 0, armedCycle::reach::deferred, armSource::page});
  EXPECT_EQ(tickAt(kOff - kDeferredDeadline - kSecond), "");
  EXPECT_TRUE(takeCalls().empty());
  const std::string log = tickAt(kOff - kDeferredDeadline);
  EXPECT_EQ(log.substr(20), "RTC 闹钟未能在关机前设置，已取消本次关机：rtcwake 失败：exit status 3: boom\n");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{alarm(wake), kCancel}));
  EXPECT_EQ(tickAt(kOff - kDeferredDeadline + kKeeperTick), "");
  EXPECT_TRUE(takeCalls().empty());

  // Set in time, the alarm takes its place and the power-off stays.
  keeper_ = std::make_unique<keeper>(env_, [](int64_t, std::function<void()>) {});
  tool("rtcwake", "");
  EXPECT_EQ(tickAt(kOff - kDeferredDeadline + 2 * kKeeperTick), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{alarm(wake)}));
  EXPECT_EQ(env_.Armed->get(), (armedCycle{kOff, wake, wake, armedCycle::reach::exact, armSource::keeper}));
}

}  // namespace
}  // namespace noctwake
