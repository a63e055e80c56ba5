/*
 * Checks how systemctl's text becomes a timer or unit reading, and what is concluded from that
 * reading. The TimerShow tests are table-driven and start no process: they pass text to the
 * parsers, or a built reading to timerProblem, and compare the outcome with the row. The
 * TimerReadTest tests go through readTimer and readUnit instead, with a shell script standing in
 * for nsenter, so they also cover the command line, the environment and the wording of failures.
 * Error texts are compared whole, so rewording a message means changing its rows here too.
 */
#include "jobs/timer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// A complete reading with its properties in another order than timerReading declares its fields,
// so a match shows that they are found by key and not by position. The last trigger is exactly one
// day (86400 s) before the next elapse, which makes a swap of the two visible.
constexpr const char* kShown =
    "Unit=borg-backup.service\n"
    "NextElapseUSecRealtime=@1766372100\n"
    "LastTriggerUSec=@1766285700\n"
    "LoadState=loaded\n"
    "ActiveState=active\n"
    "UnitFileState=enabled\n";

TEST(TimerShow, Shapes) {
  // An empty wantErr means that the text must parse and equal want. With wantErr set, want is left
  // at {} and is not compared.
  struct testCase {
    std::string out;
    timerReading want;
    std::string wantErr;
  };
  // Expected readings are positional: LoadState, UnitFileState, ActiveState, Unit, NextElapse,
  // LastTrigger; reordering the struct's fields would silently change what these rows mean. Dates
  // are held to their weekday (2027-04-05 is a Monday, so "Tue" fails), to real days and to
  // two-digit hours. The stamp 36028798816670768 is 2^55 + 1797706800: multiplied by 10^9 it wraps
  // in 64 bits to the nanoseconds of 1797706800, a believable date in 2026, so the range must be
  // checked on the seconds, before any conversion.
  const testCase cases[] = {
      {kShown, {"loaded", "enabled", "active", "borg-backup.service", 1766372100, 1766285700}, ""},
      // No such unit: systemctl still answers 0, with the Unit properties alone.
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", {"not-found", "", "inactive", "", 0, 0}, ""},
      // A stopped timer has no next elapse; "n/a" is none too.
      {"Unit=x.service\nNextElapseUSecRealtime=\nLastTriggerUSec=n/a\nLoadState=loaded\nActiveState=inactive\n"
       "UnitFileState=disabled\n",
       {"loaded", "disabled", "inactive", "x.service", 0, 0}, ""},
      {"\r\nLoadState=loaded\r\n\n", {"loaded", "", "", "", 0, 0}, ""},
      {"", {}, "systemctl show 没有输出"},
      {"\n\n", {}, "systemctl show 没有输出"},
      {"Failed to connect to bus: No such file or directory\n", {}, "systemctl show 的输出无法读取"},
      {"LoadState=loaded\ngarbage\n", {}, "systemctl show 的输出无法读取"},
      {"=x\n", {}, "systemctl show 的输出无法读取"},
      {"Load State=loaded\n", {}, "systemctl show 的输出无法读取"},
      {"\x7f\x45LF\x01\x01\n", {}, "systemctl show 的输出无法读取"},
      // systemd before 259 prints the timer's times as dates whatever
      // --timestamp says, in the zone the reading sets: UTC.
      {"Unit=b.service\nNextElapseUSecRealtime=Mon 2027-04-05 01:00:00 UTC\nLastTriggerUSec=Sun 2026-12-20 "
       "23:59:59 UTC\nLoadState=loaded\nUnitFileState=enabled\n",
       {"loaded", "enabled", "", "b.service", 1806886800, 1797811199}, ""},
      {"NextElapseUSecRealtime=Thu 1970-01-01 00:00:00 UTC\n", {"", "", "", "", 0, 0}, ""},
      // In another zone the date does not name one instant.
      {"NextElapseUSecRealtime=Sun 2026-12-21 03:00:00 CET\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Tue 2027-04-05 01:00:00 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Tue 2027-02-30 01:00:00 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Mon 2027-04-05 24:00:00 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Wed 1969-12-31 23:59:59 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Fri 2262-04-11 23:47:17 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=Mon 2027-04-05 1:00:00 UTC\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"LastTriggerUSec=Mon 2027-04-05 01:00:00 UTC+1\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=@\n", {}, "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=@-5\n", {}, "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=@99999999999999999999\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"LastTriggerUSec=@12x\n", {}, "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      // The latest second an instant in nanoseconds holds, and the next.
      {"LoadState=loaded\nNextElapseUSecRealtime=@9223372036\n", {"loaded", "", "", "", 9223372036, 0}, ""},
      {"NextElapseUSecRealtime=@9223372037\n", {}, "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"NextElapseUSecRealtime=@36028798816670768\n", {},
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）"},
      {"Unit=$(reboot)\n", {}, "systemctl show 给出的单元名不合法"},
      {"Unit=-h\n", {}, "systemctl show 给出的单元名不合法"},
      {"Unit=a b.service\n", {}, "systemctl show 给出的单元名不合法"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.out);
    auto [t, err] = parseTimerShow(c.out);
    EXPECT_EQ(err.text(), c.wantErr);
    // What the reading holds after an error is deliberately not pinned down, only the message.
    if (c.wantErr.empty()) {
      EXPECT_EQ(t, c.want);
    }
  }
}

// Parses each text once and puts the same reading to both predicates, so a row shows that they
// agree: no row expects a unit to be running and to have finished at once.
TEST(TimerShow, UnitShapesAndStates) {
  struct testCase {
    std::string out;
    std::string wantErr;
    bool running;
    bool ranSince100;
  };
  // The stamps sit around the 100 given to unitRanSince below: 150 counts as started since then,
  // 99 does not, and an empty stamp reads as 0, so it does not either. A queued job outweighs the
  // rest: inactive with stamp 150 would count as run, but Job=4711 makes it running and not yet
  // run. 99999999999 is refused because a job number must fit in uint32_t, at most 4294967295.
  const testCase cases[] = {
      {"ActiveState=activating\nSubState=start\nInactiveExitTimestamp=@150\n", "", true, false},
      {"ActiveState=active\nSubState=running\nInactiveExitTimestamp=@150\n", "", true, false},
      {"ActiveState=deactivating\nSubState=stop-sigterm\nInactiveExitTimestamp=@150\n", "", true, false},
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@150\n", "", false, true},
      {"ActiveState=failed\nSubState=failed\nInactiveExitTimestamp=@150\n", "", false, true},
      // A oneshot that remains after exit has run once it shows "exited".
      {"ActiveState=active\nSubState=exited\nInactiveExitTimestamp=@150\n", "", false, true},
      // Ran, but before the wake; or never.
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@99\n", "", false, false},
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=\n", "", false, false},
      {"SubState=dead\n", "systemctl show 没有给出 ActiveState", false, false},
      {"ActiveState=inactive\nInactiveExitTimestamp=Sat 2026-12-19\n",
       "systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）", false, false},
      {"oops", "systemctl show 的输出无法读取", false, false},
      // A start the timer queued, waiting for the unit's ordering: not run yet.
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@150\nJob=4711\n", "", true, false},
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@50\nJob=4711\n", "", true, false},
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@150\nJob=\n", "", false, true},
      {"ActiveState=inactive\nSubState=dead\nInactiveExitTimestamp=@150\nJob=0\n", "", false, true},
      {"ActiveState=inactive\nJob=-1\n", "systemctl show 的输出无法读取", false, false},
      {"ActiveState=inactive\nJob=4711 start\n", "systemctl show 的输出无法读取", false, false},
      {"ActiveState=inactive\nJob=99999999999\n", "systemctl show 的输出无法读取", false, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.out);
    auto [u, err] = parseUnitShow(c.out);
    EXPECT_EQ(err.text(), c.wantErr);
    // A failed parse gives no reading to judge, so the two flags of an error row are not looked
    // at.
    if (!c.wantErr.empty()) continue;
    EXPECT_EQ(unitRunning(u), c.running);
    EXPECT_EQ(unitRanSince(u, 100), c.ranSince100);
  }
}

TEST(TimerShow, Problems) {
  // The baseline has no fault, and LastTrigger is 0 in it: a timer that has never fired is still
  // one to wake for.
  const timerReading good{"loaded", "enabled", "active", "b.service", 1766372100, 0};
  struct testCase {
    timerReading t;
    std::string want;
  };
  // Works on a copy, so good stays intact and each row differs from it by the one change its
  // lambda makes; a message can then be traced to that single field.
  auto with = [&](auto change) {
    timerReading t = good;
    change(t);
    return t;
  };
  // "static" passes although it is not "enabled", and "masked" is reported like a missing timer.
  // An empty Unit gives the same message as no next elapse. The limit itself is accepted:
  // kLatestStamp gives no problem, and one second more does.
  const testCase cases[] = {
      {good, ""},
      {with([](timerReading& t) { t.UnitFileState = "static"; }), ""},
      {with([](timerReading& t) { t.LoadState = "not-found"; }), "定时器 b.timer 不存在"},
      {with([](timerReading& t) { t.LoadState = "masked"; }), "定时器 b.timer 不存在"},
      {with([](timerReading& t) { t.UnitFileState = "disabled"; }), "定时器 b.timer 未启用"},
      // Gone with the power-off: started for this boot only.
      {with([](timerReading& t) { t.UnitFileState = "enabled-runtime"; }), "定时器 b.timer 未启用"},
      {with([](timerReading& t) { t.UnitFileState = "transient"; }), "定时器 b.timer 未启用"},
      {with([](timerReading& t) { t.UnitFileState = ""; }), "定时器 b.timer 未启用"},
      {with([](timerReading& t) { t.NextElapse = 0; }), "定时器 b.timer 没有下次触发时间"},
      {with([](timerReading& t) { t.Unit = ""; }), "定时器 b.timer 没有下次触发时间"},
      // Beyond what an instant holds: no elapse to wake for.
      {with([](timerReading& t) { t.NextElapse = kLatestStamp; }), ""},
      {with([](timerReading& t) { t.NextElapse = kLatestStamp + 1; }), "定时器 b.timer 没有下次触发时间"},
      {with([](timerReading& t) { t.NextElapse = -1; }), "定时器 b.timer 没有下次触发时间"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timerProblem("b.timer", c.t), c.want);
  }
}

// The reading runs through a fake nsenter on an injected search path.
class TimerReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The search path holds this directory alone, so a test cannot reach the machine's real
    // nsenter.
    env_.SearchPath = tmp_.path() + "/bin";
    // Far below both kUnitReadLimit (10 s) and the 30 s sleep in Failures, to keep the hung-tool
    // row short.
    env_.ToolTimeLimit = std::chrono::milliseconds(1500);
  }
  // Installs body as the shell script run for nsenter. It can be called again within a test, as
  // the loop in Failures does, and the next reading then runs the new body. The arguments go to
  // args.log with each one in brackets, so a name that was split or joined to its neighbour would
  // show.
  void nsenter(const std::string& body) {
    writeFakeTool(tmp_.path() + "/bin/nsenter", tmp_.path() + "/args.log", body, argForm::bracketed);
  }

  // GoogleTest builds a new fixture for each test, so every test has its own directory and begins
  // without an argument log.
  tempDir tmp_{"noctwake-timer"};
  hostEnv env_;
};

TEST_F(TimerReadTest, TheNameComesAfterDoubleDash) {
  // The text goes in as an argument to '%s', not as the format, and contains no single quote that
  // could end the shell's quoting.
  nsenter(std::string("printf '%s' '") + kShown + "'");
  auto [t, err] = readTimer(env_, "borg-backup.timer");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(t.Unit, "borg-backup.service");
  EXPECT_EQ(t.NextElapse, 1766372100);
  // The name starts with a dash to show that it arrives as a name. The fake gives the timer's text
  // again, so the unit reading takes ActiveState from it and must tolerate properties it did not
  // ask for.
  auto [u, uerr] = readUnit(env_, "-x.service");
  ASSERT_FALSE(uerr) << uerr.text();
  EXPECT_EQ(u.ActiveState, "active");
  // Both calls are in one log, in order. The property lists are matched exactly, so asking for
  // another property means extending the text here.
  EXPECT_EQ(readText(tmp_.path() + "/args.log"),
            "nsenter [-t] [1] [-m] [-u] [-i] [-n] [-p] [--] [/bin/systemctl] [show] [--timestamp=unix] [-p] "
            "[LoadState,UnitFileState,ActiveState,NextElapseUSecRealtime,LastTriggerUSec,Unit] [--] "
            "[borg-backup.timer]\n"
            "nsenter [-t] [1] [-m] [-u] [-i] [-n] [-p] [--] [/bin/systemctl] [show] [--timestamp=unix] [-p] "
            "[ActiveState,SubState,InactiveExitTimestamp,Job] [--] [-x.service]\n");
}

// The host's systemctl writes the dates in UTC, whatever the service's zone.
TEST_F(TimerReadTest, TheProgramsZoneIsUTC) {
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  // The fake formats the instant in whatever zone it inherits. With Berlin's it would print
  // 03:00:00 CEST, which the parser refuses; only TZ=UTC in the child's environment gives 01:00:00
  // UTC and the expected 1806886800.
  nsenter("printf 'LoadState=loaded\\nUnit=b.service\\nNextElapseUSecRealtime=%s\\n' "
          "\"$(date -d @1806886800 '+%a %Y-%m-%d %H:%M:%S %Z')\"");
  auto [t, err] = readTimer(env_, "b.timer");
  // Comes before the assertion because a failed ASSERT leaves the test at once, and the Berlin
  // zone would then stay set for later tests in this process.
  unsetenv("TZ");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(t.NextElapse, 1806886800);
}

TEST_F(TimerReadTest, Failures) {
  struct testCase {
    std::string body;
    std::string want;
  };
  // A tool that fails is reported by its exit status and then what it printed; one that exits 0
  // with unusable text gives the parser's message behind the same prefix. In the last row the
  // output would parse by itself, yet the kill makes the reading fail. Its exec replaces the shell
  // with sleep, so the kill reaches the sleeping process itself and no child is left holding the
  // output open.
  const testCase cases[] = {
      {"echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2; exit 1",
       "读取定时器 a.timer 失败：exit status 1: System has not been booted with systemd as init system (PID 1). "
       "Can't operate."},
      {"echo \"systemctl: unrecognized option '--timestamp=unix'\" >&2; exit 1",
       "读取定时器 a.timer 失败：exit status 1: systemctl: unrecognized option '--timestamp=unix'"},
      {"echo 'nsenter: reassociate to namespace '\\''ns/mnt'\\'' failed: Operation not permitted' >&2; exit 1",
       "读取定时器 a.timer 失败：exit status 1: nsenter: reassociate to namespace 'ns/mnt' failed: Operation not "
       "permitted"},
      {"echo '{\"json\": true}'", "读取定时器 a.timer 失败：systemctl show 的输出无法读取"},
      {"true", "读取定时器 a.timer 失败：systemctl show 没有输出"},
      // A hung tool is killed at the limit, and the reading fails instead of holding the queue.
      {"echo LoadState=loaded; exec sleep 30", "读取定时器 a.timer 失败：signal: killed: LoadState=loaded"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    nsenter(c.body);
    auto [t, err] = readTimer(env_, "a.timer");
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST_F(TimerReadTest, NoNSEnter) {
  // The directory exists but stays empty, so the lookup fails for want of the tool and not of the
  // path.
  std::filesystem::create_directories(tmp_.path() + "/bin");
  auto [t, err] = readTimer(env_, "a.timer");
  // The message ends in a colon and a space because the tool's output would follow there, and
  // nothing ran to print any.
  EXPECT_EQ(err.text(), "读取定时器 a.timer 失败：exec: \"nsenter\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace noctwake
