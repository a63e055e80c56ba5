/*
 * Runs the postponer against a fake host: shell scripts stand in for nsenter and rtcwake, a
 * temporary directory for the proc tree, and the wall clock is a field the test sets. SetUp arms a
 * cycle with the off at 23:00 and the wake at 07:00, and each test then moves the clock through
 * one or more looks. The tests compare the commands run, the cycle's state, the log and the
 * history.
 */
#include "keeper/postpone.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_file.h"
#include "base/test_support.h"
#include "history/history.h"
#include "keeper/keeper.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// 2026-06-01T12:00:00Z, a Monday.
constexpr int64_t kNoon = 1'780'315'200 * kSecond;
constexpr int64_t kOff = kNoon + 11 * kHour;        // 23:00
constexpr int64_t kWake = kNoon + 19 * kHour;       // 07:00 the next day
constexpr const char* kCancel = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c";
constexpr const char* kRule =
    R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true,)"
    R"("whenBusy":{"sessions":true,"ports":[445],"processes":["rsync"]}})";

class postponeTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "var");
    // An empty sessions directory reads as no session. No TCP table is written under proc, which
    // is why the checks list "TCP 连接" as unread.
    fs::create_directories(root_ / "proc/1/root/run/systemd/sessions");
    env_.SearchPath = (root_ / "bin").string();
    env_.VarDir = (root_ / "var").string();
    env_.ProcDir = (root_ / "proc").string();
    env_.Now = [this] { return instant{wall_, true}; };
    std::ofstream(env_.scheduleFile()) << kRule;
    const fs::path nsenter = root_ / "bin" / "nsenter";
    // Logs its arguments before it looks for the fail file, so a refused call is recorded too.
    // Creating that file makes every later call exit with 3.
    std::ofstream(nsenter) << "#!/bin/sh\necho \"nsenter $*\" >> '" << (root_ / "calls").string()
                           << "'\n[ -e '" << (root_ / "fail").string() << "' ] && { echo boom; exit 3; }\nexit 0\n";
    fs::permissions(nsenter, fs::perms::owner_all);
    fs::create_directories(root_ / "dev");
    std::ofstream(root_ / "dev" / "rtc0").put('\n');
    env_.DevDir = (root_ / "dev").string();
    writeFakeTool((root_ / "bin" / "rtcwake").string(), (root_ / "rtcwake.log").string());
    arm(kOff, kWake, kWake, armedCycle::reach::exact);
  }

  // A cycle armed by the cycle's own steps; their calls dropped.
  void arm(int64_t off, int64_t wake, int64_t alarm, armedCycle::reach reach) {
    cycle_.beginCycle(instant{off, true});
    ASSERT_FALSE(cycle_.setWakeAlarm("rtc0", instant{alarm, true}, instant{wake, true}, reach, armSource::start));
    ASSERT_FALSE(cycle_.scheduleShutdown(instant{off, true}, armSource::start));
    takeCalls();
  }
  // The cycle's record of the last check: the off instant checked, the
  // postponement's instant and reason, the sources not read.
  struct lastSeen {
    int64_t CheckedOff;
    int64_t Until;
    std::string Reason;
    std::vector<std::string> Unreadable;
    bool operator==(const lastSeen&) const = default;
  };
  lastSeen lastCheck() const {
    const cycleState st = cycle_.get();
    return {st.CheckedOff, st.Postponed.Until, st.Postponed.Reason, st.BusyUnreadable};
  }

  void session(bool on) {
    const fs::path p = root_ / "proc/1/root/run/systemd/sessions/2";
    if (on) {
      std::ofstream(p) << "STATE=active\nREMOTE=1\nCLASS=user\nSERVICE=sshd\n";
    } else {
      fs::remove(p);
    }
  }
  // Returns the nsenter calls since the last take and forgets them. With no log file the result is
  // empty, and removing a missing file is no error.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> lines;
    {
      std::ifstream in(root_ / "calls");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    fs::remove(root_ / "calls");
    return lines;
  }
  std::string tickAt(int64_t wall) {
    wall_ = wall;
    return captureStderr([this] { p_.tick(); });
  }
  static std::string shutdownIn(int minutes) {
    return "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +" + std::to_string(minutes);
  }

  scopedZone zone_{"UTC"};
  tempDir tmp_{"noctwake-postpone"};
  fs::path root_;
  hostEnv env_;
  // Built before SetUp fills env_, so the cycle has to see env_ itself and its later changes; env_
  // must stay declared above it.
  cycle cycle_{env_};
  int64_t wall_ = kNoon;
  postponer p_{cycle_};
};

TEST_F(postponeTest, NotBusyNothingDone) {
  EXPECT_EQ(tickAt(kOff - 3 * kMinute), "");  // too early
  EXPECT_EQ(tickAt(kOff - 2 * kMinute), "");  // checked: nothing in use
  session(true);
  // The session would move the power-off if it were checked, but this generation was checked a
  // minute earlier, so the look returns at once.
  EXPECT_EQ(tickAt(kOff - kMinute), "");      // checked once per off instant
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(cycle_.get().OffAt, kOff);
  // Two of the three sources could not be read, and are named.
  EXPECT_EQ(lastCheck(), (lastSeen{kOff, 0, "", {"TCP 连接"}}));
}

TEST_F(postponeTest, OffWhenTheRuleAsksForNothing) {
  std::ofstream(env_.scheduleFile()) << R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","enabled":true})";
  session(true);
  EXPECT_EQ(tickAt(kOff - kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
  // The look ends in checked(0, {}) before it reads any source, so the session leaves no trace.
  EXPECT_EQ(lastCheck(), (lastSeen{0, 0, "", {}}));
}

// Busy at each check: 15 minutes at a time until the next move would come
// within 30 minutes of the wake; then tonight's power-off is cancelled.
TEST_F(postponeTest, PostponesUntilTheLimitThenSkips) {
  session(true);
  fs::create_directories(root_ / "proc/4242");
  std::ofstream(root_ / "proc/4242/comm") << "rsync\n";
  int64_t off = kOff;
  int moves = 0;
  for (;;) {
    const int64_t check = off - 2 * kMinute + 10 * kSecond;
    const std::string log = tickAt(check);
    // The same limit as in tick(). Landing exactly 30 minutes ahead is allowed: from 06:15 the off
    // moves to 06:30, but from 06:30 it would go to 06:45, so that check cancels.
    if (off + 15 * kMinute > kWake - 30 * kMinute) {
      EXPECT_NE(log.find("正在使用（SSH 会话、进程 rsync），已取消今晚的关机"), std::string::npos) << log;
      EXPECT_EQ(takeCalls(), std::vector<std::string>{kCancel});
      break;
    }
    EXPECT_EQ(log, "");
    // 16 minutes 50 seconds ahead: 17 whole minutes.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, shutdownIn(17)}));
    off += 15 * kMinute;
    ++moves;
    EXPECT_EQ(cycle_.get().OffAt, off);
    // The record already shows the new off as checked, yet the next round checks it again, because
    // the moved power-off has a generation of its own.
    EXPECT_EQ(lastCheck(), (lastSeen{off, off, "SSH 会话、进程 rsync", {"TCP 连接"}}));
    ASSERT_LT(moves, 100);
  }
  // 23:00 to 06:30 in steps of 15 minutes.
  EXPECT_EQ(moves, 30);
  EXPECT_EQ(off, kWake - 30 * kMinute);
  // Nothing more tonight; the keeper arms the next night after the off instant.
  EXPECT_EQ(tickAt(off - kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(lastCheck(), (lastSeen{off, 0, "", {"TCP 连接"}}));

  const std::vector<std::string> events = readHistory(env_, 0);
  ASSERT_EQ(events.size(), 31u);
  EXPECT_EQ(events[0], postponeEvent(instant{kOff - 2 * kMinute + 10 * kSecond, true},
                                     instant{kOff + 15 * kMinute, true}, "SSH 会话、进程 rsync"));
  EXPECT_EQ(events[30], skipEvent(instant{off - 2 * kMinute + 10 * kSecond, true}, "SSH 会话、进程 rsync"));
}

// A pass-through alarm before the cycle's wake is the wake that counts.
TEST_F(postponeTest, TheLimitCountsFromTheAlarmSet) {
  // The alarm is at 23:45. At 22:59 the move to 23:15 leaves exactly 30 minutes and goes ahead; at
  // 23:14 a move to 23:30 would leave 15, so the power-off is cancelled. Counted from the cycle's
  // wake, both moves would fit.
  arm(kOff, kWake + kDay, kOff + 45 * kMinute, armedCycle::reach::passThrough);
  session(true);
  EXPECT_EQ(tickAt(kOff - kMinute), "");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{kCancel, shutdownIn(16)}));
  EXPECT_NE(tickAt(kOff + 14 * kMinute), "");
  EXPECT_EQ(takeCalls(), std::vector<std::string>{kCancel});
}

TEST_F(postponeTest, BusyNoLongerAtTheNextCheck) {
  session(true);
  tickAt(kOff - kMinute);
  takeCalls();
  session(false);
  // 23:14 is inside the window of the moved power-off, so this is a second full check, which finds
  // nothing in use and runs no command.
  EXPECT_EQ(tickAt(kOff + 14 * kMinute), "");
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(cycle_.get().OffAt, kOff + 15 * kMinute);
  // No longer postponed at this check: the power-off at 23:15 stands.
  EXPECT_EQ(lastCheck(), (lastSeen{kOff + 15 * kMinute, 0, "", {"TCP 连接"}}));
}

TEST_F(postponeTest, FailuresAreLoggedAndRecorded) {
  session(true);
  // Created after SetUp has armed the cycle, so the first call to fail is the cancel.
  std::ofstream(root_ / "fail") << "";
  const std::string log = tickAt(kOff - kMinute);
  EXPECT_NE(log.find("正在使用（SSH 会话），但推迟关机失败：exit status 3: boom"), std::string::npos) << log;
  // A failed cancel ends the look before anything is scheduled, so the 23:00 power-off stays
  // pending.
  EXPECT_EQ(cycle_.get().OffAt, kOff);
  const std::vector<std::string> events = readHistory(env_, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"event\":\"failure\""), std::string::npos) << events[0];
}

}  // namespace
}  // namespace noctwake
