/*
 * Checks what a cycle records about the host's power-off and wake alarm, using fake command-line
 * tools and a fixed clock. Each row of the first test runs a series of steps on its own cycle,
 * breaks a chosen tool for a single step, then compares the resulting state with the expected
 * times and failure. The remaining tests need no fixture: they check state values built by hand
 * and the names of the steps.
 */
#include "keeper/cycle.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// 2026-06-01T12:00:00Z.
constexpr int64_t kNoon = 1'780'315'200 * kSecond;
// 23:00 UTC on the same day; kWake, eight hours on, is 07:00 the next morning.
constexpr int64_t kOff = kNoon + 11 * kHour;
constexpr int64_t kWake = kOff + 8 * kHour;

// Fake tools that fail while bin/<name>.fail exists.
class cycleTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dev");
    std::ofstream(root_ / "dev/rtc0").put('\n');
    env_.DevDir = (root_ / "dev").string();
    env_.SearchPath = (root_ / "bin").string();
    // The clock stands still, so a failure recorded at any step must carry exactly kNoon.
    env_.Now = [] { return instant{kNoon, true}; };
    for (const char* name : {"nsenter", "rtcwake"}) {
      const std::string fail = (root_ / "bin" / name).string() + ".fail";
      // The script looks for the .fail file on each run, so failing() can break or mend a tool
      // without rewriting it.
      writeFakeTool((root_ / "bin" / name).string(), (root_ / "calls").string(),
                    "[ -e '" + fail + "' ] && { echo boom; exit 3; }\nexit 0");
    }
  }
  void failing(const char* name, bool on) {
    const fs::path p = root_ / "bin" / (std::string(name) + ".fail");
    if (on) {
      std::ofstream(p).put('\n');
    } else {
      fs::remove(p);
    }
  }

  // Members are initialised in declaration order: root_ reads tmp_.path() and c_ takes env_, so
  // neither may move above its source.
  tempDir tmp_{"noctwake-cycle"};
  fs::path root_{tmp_.path()};
  hostEnv env_;
  cycle c_{env_};
};

// Only what succeeded counts; a failure is named until it is made good.
TEST_F(cycleTest, RecordsWhatTheStepsDid) {
  using step = std::function<error(cycle&)>;
  const step alarm = [](cycle& c) {
    return c.setWakeAlarm("rtc0", instant{kWake, true}, instant{kWake, true}, armedCycle::reach::exact,
                          armSource::page);
  };
  const step off = [](cycle& c) { return c.scheduleShutdown(instant{kOff, true}, armSource::page); };
  const step cancel = [](cycle& c) { return c.cancelShutdown(); };
  const step clear = [](cycle& c) { return c.clearWakeAlarms(); };
  const struct {
    const char* name;
    std::vector<std::pair<step, const char*>> steps;  // each with the tool failing, or ""
    // 0 means none is recorded. A failed cancel keeps offAt at kOff, but a failed clear still
    // expects alarmAt 0.
    int64_t offAt, alarmAt;
    std::optional<hostStep> failed;
  } cases[] = {
      {"armed", {{cancel, ""}, {alarm, ""}, {off, ""}}, kOff, kWake, std::nullopt},
      {"the alarm failed", {{cancel, ""}, {alarm, "rtcwake"}}, 0, 0, hostStep::setWakeAlarm},
      {"the power-off failed", {{cancel, ""}, {alarm, ""}, {off, "nsenter"}}, 0, kWake, hostStep::scheduleShutdown},
      // A cancel that failed leaves the power-off pending as far as anyone knows.
      {"a failed cancel", {{alarm, ""}, {off, ""}, {cancel, "nsenter"}}, kOff, kWake, hostStep::cancelShutdown},
      {"cancelled", {{alarm, ""}, {off, ""}, {cancel, ""}, {clear, ""}}, 0, 0, std::nullopt},
      {"clearing failed", {{alarm, ""}, {off, ""}, {cancel, ""}, {clear, "rtcwake"}}, 0, 0,
       hostStep::clearWakeAlarms},
      // The same step working again makes good its failure; a whole arming any.
      {"the alarm again", {{alarm, "rtcwake"}, {alarm, ""}}, 0, kWake, std::nullopt},
      {"armed after a failed cancel", {{cancel, "nsenter"}, {alarm, ""}, {off, ""}}, kOff, kWake, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cycle fresh(env_);
    for (const auto& [run, tool] : c.steps) {
      // The tool is broken for this step alone and mended below, so a later step in the row can
      // succeed.
      if (*tool) failing(tool, true);
      const error err = run(fresh);
      EXPECT_EQ(static_cast<bool>(err), *tool != '\0') << err.text();
      if (*tool) failing(tool, false);
    }
    const cycleState st = fresh.get();
    EXPECT_EQ(st.OffAt, c.offAt);
    EXPECT_EQ(st.AlarmAt, c.alarmAt);
    EXPECT_EQ(st.Failed.has_value(), c.failed.has_value());
    // EXPECT_EQ does not stop the test on a mismatch, so both optionals are checked before they
    // are read.
    if (st.Failed && c.failed) {
      EXPECT_EQ(st.Failed->Step, *c.failed);
      EXPECT_EQ(st.Failed->At, kNoon);
    }
  }
}

TEST(cycleState, TheWakeIsCoveredByTheAlarmOrAFutureDeadline) {
  // With the off at 23:00 the deadline falls at 22:50: a deferred alarm still covers the wake one
  // nanosecond earlier, but no longer at 22:50 itself.
  const int64_t deadline = 10 * kMinute;
  const struct {
    cycleState s;
    int64_t now;
    bool covered;
  } cases[] = {
      {{}, kNoon, true},  // nothing pending
      {{.OffAt = kOff, .AlarmAt = kWake}, kNoon, true},
      {{.OffAt = kOff}, kNoon, false},
      {{.OffAt = kOff, .WakeAt = kWake, .Reach = armedCycle::reach::deferred}, kOff - deadline - 1, true},
      {{.OffAt = kOff, .WakeAt = kWake, .Reach = armedCycle::reach::deferred}, kOff - deadline, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.wakeCovered(c.now, deadline), c.covered) << c.now;
}

TEST(hostStep, Names) {
  EXPECT_EQ(hostStepName(hostStep::cancelShutdown), "cancelShutdown");
  EXPECT_EQ(hostStepName(hostStep::scheduleShutdown), "scheduleShutdown");
  EXPECT_EQ(hostStepName(hostStep::setWakeAlarm), "setWakeAlarm");
  EXPECT_EQ(hostStepName(hostStep::clearWakeAlarms), "clearWakeAlarms");
}

}  // namespace
}  // namespace noctwake
