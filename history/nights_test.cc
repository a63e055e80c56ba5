/*
 * Builds histories out of the project's own event makers, feeds them to nightsOf with a chosen
 * present time, and compares the nights that come back. The helpers at the top turn offsets from
 * one off time and one wake into event lines and expected nights, so a case reads as a timeline.
 * Tables cover ordinary nights, nights with jobs and the two clock changes; a separate sequence
 * covers wakes further away than the alarm can reach. The later tests take finished nights to
 * their text, then run the path through files on disk, from recordBoot to the JSON reply. Tests
 * that depend on local time set a scopedZone first.
 */
#include "history/nights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_support.h"
#include "history/history.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// Seconds, like the other instants and offsets here; at() does the scaling to the unit of instant.
constexpr int64_t kMin = 60;
constexpr int64_t kDay = 86400;
// 2026-12-15T23:00:00Z, a Tuesday; the wake is 07:30 the next morning.
constexpr int64_t kOff = 1797375600;
// 8.5 hours after the off time, which is 07:30 UTC on the 16th. Cases move away from these two
// instants by small offsets, so the windows in nights.h can be checked by hand.
constexpr int64_t kWake = kOff + 8 * 3600 + 30 * kMin;

instant at(int64_t secs) { return instant{secs * kSecond, true}; }

// The first argument is when the line was written, the next two are the plan it records. The cases
// often repeat the plan with a later writing time, which is how a renewed arming looks.
std::string arm(int64_t atS, int64_t off, int64_t wake, armSource src = armSource::page) {
  return armEvent(at(atS), at(off), at(wake), src);
}
std::string powerOff(int64_t atS) { return stopEvent(at(atS), true); }
// The line is written 20 seconds after the boot, so the instant of the record and the boot it
// carries differ: a boot at kWake + 40 is recorded at kWake + 60. A night's BootAt has to come
// from the boot.
std::string start(int64_t boot, bool pending = false) {
  std::string e = startEvent(at(boot + 20), boot, false);
  // Drops the closing brace so that alarmPending can be added as the last member. This needs
  // startEvent to end in "}" with no line break after it.
  e.pop_back();
  return e + ",\"alarmPending\":" + (pending ? "true}" : "false}");
}

// The same events can give another result at another now: a power-off with no boot is still
// planned at kWake - 60, but noRecord at kWake + 3600.
struct nightCase {
  const char* name;
  std::vector<std::string> events;
  int64_t now;
  std::vector<night> want;
};

// Leaves the remaining fields at their defaults. As night compares field by field, a case also
// asserts that what it doesn't set, such as LateSeconds or Why, comes back as zero or empty.
night N(int64_t off, int64_t wake, nightOutcome o) {
  night n;
  n.OffAt = off;
  n.WakeAt = wake;
  n.Outcome = o;
  return n;
}
// Takes the night by value and hands back the changed copy, so an expected night can be written as
// one expression inside the table.
template <class F>
night with(night n, F f) {
  f(n);
  return n;
}

TEST(nightsTest, Table) {
  scopedZone zone("UTC");
  const int64_t a = kOff - 3600;  // armed an hour before the off time
  // Arming again does not always add a night. A second plan written at a + 60, before the first
  // off time, replaces the first and leaves one night. A plan written at kOff + 600, after the off
  // time and its 300 seconds of grace, leaves the old night as notOff with an empty Why and adds a
  // second one.
  const std::vector<nightCase> cases = {
      {"nothing recorded", {}, kWake, {}},
      {"armed, ahead", {arm(a, kOff, kWake)}, kOff - 60, {N(kOff, kWake, nightOutcome::planned)}},
      {"on time",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kWake + 40)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // 40 seconds after the wake is inside kOnTimeLate (120), so LateSeconds stays 0 although
         // the boot came after the wake.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake + 40;
       })}},
      {"on time: the computed boot a minute before the wake",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kWake - 60)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // Exactly kOnTimeEarly before the wake: the limit itself still counts as on time.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake - 60;
       })}},
      {"late by five minutes",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kWake + 300)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::late), [](night& n) {
         // 300 seconds is past the 120 of on time and within the 600 of kLateLimit, and
         // LateSeconds holds the whole distance from the wake, not the part beyond the window.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake + 300;
         n.LateSeconds = 300;
       })}},
      {"late window, but the alarm still pending: not the alarm",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kWake + 300, true)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::missed), [](night& n) {
         // The same boot as in the case before, with only alarmPending changed. An alarm still set
         // cannot have caused the boot, so the flag overrules the window, and LateSeconds stays 0.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake + 300;
       })}},
      {"missed: powered on by hand at 09:12",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kWake + 102 * kMin)},
       kWake + 3 * 3600,
       {with(N(kOff, kWake, nightOutcome::missed), [](night& n) {
         // 102 minutes are 6120 seconds, far past kLateLimit, so the alarm is ruled out even
         // though it is no longer pending.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake + 102 * kMin;
       })}},
      {"early: a button at 03:00, the alarm still pending",
       {arm(a, kOff, kWake), powerOff(kOff + 5), start(kOff + 4 * 3600, true)},
       kWake,
       {with(N(kOff, kWake, nightOutcome::early), [](night& n) {
         // Four hours after the off time is 4.5 hours before the wake.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kOff + 4 * 3600;
       })}},
      {"killed with the host: no stop recorded, the boot past the off time counts",
       {arm(a, kOff, kWake), start(kWake + 30)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // With no stop line the moment of power-off is unknown, so the boot's instant fills
         // PoweredOffAt too. The boot proves that the host went down because it lies after the off
         // time.
         n.PoweredOffAt = kWake + 30;
         n.BootAt = kWake + 30;
       })}},
      {"a service restart before the off time leaves the plan",
       {arm(a, kOff, kWake), start(a - 3 * kDay), arm(a + 60, kOff, kWake, armSource::start)},
       kOff - 60,
       {N(kOff, kWake, nightOutcome::planned)}},
      {"powered off, no boot recorded long after the wake",
       {arm(a, kOff, kWake), powerOff(kOff + 5)},
       kWake + 3600,
       {with(N(kOff, kWake, nightOutcome::noRecord), [](night& n) { n.PoweredOffAt = kOff + 5; })}},
      {"powered off, the wake still ahead",
       {arm(a, kOff, kWake), powerOff(kOff + 5)},
       kWake - 60,
       {with(N(kOff, kWake, nightOutcome::planned), [](night& n) { n.PoweredOffAt = kOff + 5; })}},
      {"postponed, then powered off and on time",
       {arm(a, kOff, kWake), postponeEvent(at(kOff - 120), at(kOff + 900), "SSH 会话"), powerOff(kOff + 905),
        start(kWake + 10)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // The postponement moves PostponedUntil, not OffAt, which keeps the instant first armed.
         // Its message stays on the night even though the host did power off in the end.
         n.PostponedUntil = kOff + 900;
         n.Message = "SSH 会话";
         n.PoweredOffAt = kOff + 905;
         n.BootAt = kWake + 10;
       })}},
      {"postponed, then skipped: did not power off",
       {arm(a, kOff, kWake), postponeEvent(at(kOff - 120), at(kOff + 900), "SSH 会话"),
        skipEvent(at(kOff + 780), "进程 rsync"), arm(kOff + 1200, kOff + kDay, kWake + kDay, armSource::keeper)},
       kOff + 1300,
       {with(N(kOff, kWake, nightOutcome::notOff),
             [](night& n) {
               // The skip comes last, so its reason and message replace those of the postponement,
               // while PostponedUntil remains. The arming for the next day then opens a second
               // night.
               n.PostponedUntil = kOff + 900;
               n.Why = "skipped";
               n.Message = "进程 rsync";
             }),
        N(kOff + kDay, kWake + kDay, nightOutcome::planned)}},
      {"postponed, and the host stayed up with nothing recorded",
       {arm(a, kOff, kWake), postponeEvent(at(kOff - 120), at(kOff + 900), "SSH 会话")},
       kOff + 900 + kPowerOffGrace,
       {with(N(kOff, kWake, nightOutcome::notOff), [](night& n) {
         // The grace runs from the postponed instant, not from OffAt: now is kOff + 900 + 300, and
         // at exactly that limit the night is already judged as not powered off.
         n.PostponedUntil = kOff + 900;
         n.Why = "postponed";
         n.Message = "SSH 会话";
       })}},
      {"a failure after arming and no power-off",
       {arm(a, kOff, kWake), failureEvent(at(kOff - 60), "RTC 闹钟未能在关机前设置，已取消本次关机：rtcwake 失败：busy")},
       kOff + 3600,
       {with(N(kOff, kWake, nightOutcome::notOff), [](night& n) {
         // FailedAt stays 0 here, since the failure belongs to an armed night that already has an
         // OffAt to date it.
         n.Why = "failed";
         n.Message = "RTC 闹钟未能在关机前设置，已取消本次关机：rtcwake 失败：busy";
       })}},
      {"a failure mended by arming the same cycle again",
       {arm(a, kOff, kWake), failureEvent(at(a + 60), "rtcwake 失败：busy"),
        arm(a + 120, kOff, kWake, armSource::keeper), powerOff(kOff), start(kWake)},
       kWake + 60,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // Why and Message are expected empty: arming the same off time and wake after the failure
         // clears it, so that it cannot colour a night that went well.
         n.PoweredOffAt = kOff;
         n.BootAt = kWake;
       })}},
      {"arming failed at start with nothing armed",
       {failureEvent(at(a), "恢复每日计划失败：rtcwake 失败：Device or resource busy"),
        failureEvent(at(a + 30), "恢复每日计划失败：rtcwake 失败：Device or resource busy")},
       a + 60,
       {with(night{}, [&](night& n) {
         // Two failures with no plan between them make one night, not two, and the later one sets
         // FailedAt. OffAt and WakeAt stay 0, and a later successful arming would remove this
         // night altogether, as the next case shows.
         n.Outcome = nightOutcome::notOff;
         n.Why = "failed";
         n.Message = "恢复每日计划失败：rtcwake 失败：Device or resource busy";
         n.FailedAt = a + 30;
       })}},
      {"a failed start mended by a later arming",
       {failureEvent(at(a), "恢复每日计划失败：x"), arm(a + 30, kOff, kWake, armSource::start)},
       a + 60,
       {N(kOff, kWake, nightOutcome::planned)}},
      {"cancelled before the off time",
       {arm(a, kOff, kWake), cancelEvent(at(a + 60))},
       kWake,
       {with(N(kOff, kWake, nightOutcome::notOff), [](night& n) { n.Why = "cancelled"; })}},
      {"paused before the off time",
       {arm(a, kOff, kWake), pauseEvent(at(a + 60))},
       kWake,
       {with(N(kOff, kWake, nightOutcome::notOff), [](night& n) { n.Why = "paused"; })}},
      // Nothing is armed while paused: no nights; the resume's arming starts one.
      {"paused, then resumed a day later",
       {arm(a, kOff, kWake), pauseEvent(at(a + 60)), arm(a + kDay, kOff + kDay, kWake + kDay),
        resumeEvent(at(a + kDay)), powerOff(kOff + kDay + 5), start(kWake + kDay + 30)},
       kWake + kDay + 600,
       {with(N(kOff, kWake, nightOutcome::notOff), [](night& n) { n.Why = "paused"; }),
        with(N(kOff + kDay, kWake + kDay, nightOutcome::onTime), [](night& n) {
          // The arming is written before the resume line with the same instant, so the night must
          // start from the arming. The pause closes only the first night, and nothing stands for
          // the time between.
          n.PoweredOffAt = kOff + kDay + 5;
          n.BootAt = kWake + kDay + 30;
        })}},
      {"paused after the power-off: the night stands",
       {arm(a, kOff, kWake), powerOff(kOff + 5), pauseEvent(at(kOff + 3600)), start(kWake + 30)},
       kWake + 600,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
          // The pause is recorded an hour after the power-off, when the night's course is already
          // settled, so Why stays empty and the boot still decides.
          n.PoweredOffAt = kOff + 5;
          n.BootAt = kWake + 30;
        })}},
      {"replaced before its off time by another submission",
       {arm(a, kOff, kWake), arm(a + 60, kOff + 3600, kWake)},
       a + 120,
       {N(kOff + 3600, kWake, nightOutcome::planned)}},
      {"the off time passed and nothing is recorded",
       {arm(a, kOff, kWake), arm(kOff + 600, kOff + kDay, kWake + kDay, armSource::keeper)},
       kOff + 700,
       {N(kOff, kWake, nightOutcome::notOff), N(kOff + kDay, kWake + kDay, nightOutcome::planned)}},
      {"a torn line is passed over",
       {arm(a, kOff, kWake), "{\"at\":\"2026-12-15T00:00:00Z\",\"ev", powerOff(kOff + 5), start(kWake)},
       kWake + 60,
       {with(N(kOff, kWake, nightOutcome::onTime), [](night& n) {
         // The broken line sits between good ones, so reading has to go on after it rather than
         // stop there.
         n.PoweredOffAt = kOff + 5;
         n.BootAt = kWake;
       })}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the name tells which
  // one failed.
  for (const nightCase& c : cases) {
    EXPECT_EQ(nightsOf(c.events, c.now), c.want) << c.name;
  }
}

// A one-day RTC and a wake two days on: the alarm wakes the host on each
// day between, and the start powers it off again a minute later.
TEST(nightsTest, PassThroughNights) {
  scopedZone zone("UTC");
  // The wake is two days after kWake, so the alarm has to go off at 07:30 on two earlier days
  // before the real one.
  const int64_t wake = kWake + 2 * kDay;  // Thursday 07:30
  // Boots 20 and 25 seconds after 07:30 on the days between. Each is followed by a start arming
  // whose off time is 60 seconds after it is written, for the same distant wake.
  const int64_t b1 = kWake + 20, b2 = kWake + kDay + 25;
  const std::vector<std::string> events = {
      arm(kOff - 3600, kOff, wake),
      powerOff(kOff + 3),
      start(b1),
      arm(b1 + 15, b1 + 15 + 60, wake, armSource::start),
      powerOff(b1 + 80),
      start(b2),
      arm(b2 + 15, b2 + 15 + 60, wake, armSource::start),
      powerOff(b2 + 80),
      start(wake + 30),
      arm(wake + 45, kOff + 3 * kDay, kWake + 3 * kDay, armSource::start),
  };
  const std::vector<night> got = nightsOf(events, wake + 600);
  // Two nights passed through, the one that reaches the wake, and the plan armed after it. ASSERT
  // stops here on another count, since the lines below index up to 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Outcome, nightOutcome::passThrough);
  EXPECT_EQ(got[0].BootAt, b1);
  EXPECT_EQ(got[1].Outcome, nightOutcome::passThrough);
  // Armed at b1 + 15 to go off 60 seconds later, hence 75: every short stay up is a night of its
  // own, with its own off time.
  EXPECT_EQ(got[1].OffAt, b1 + 75);
  EXPECT_EQ(got[2].Outcome, nightOutcome::onTime);
  EXPECT_EQ(got[2].WakeAt, wake);
  EXPECT_EQ(got[3].Outcome, nightOutcome::planned);
  // A manual boot between two wakes, followed by an ordinary arming, stays early.
  const std::vector<std::string> manual = {
      arm(kOff - 3600, kOff, wake), powerOff(kOff + 3), start(b1, true),
      arm(b1 + 15, kOff + kDay, wake, armSource::start)};
  // Here the alarm was still pending at the boot and the next off time is the following evening,
  // not a minute away, so the boot is not taken for a step on the way. The newer plan is the
  // second night, hence front().
  EXPECT_EQ(nightsOf(manual, b1 + 60).front().Outcome, nightOutcome::early);
}

// A night with a wake for a job: the job's boot is no early boot; the
// morning's boot, or the host left up after the job, decides.
TEST(nightsTest, JobNights) {
  scopedZone zone("UTC");
  const int64_t a = kOff - 3600;
  // The job is due at 03:00 and its alarm is set five minutes earlier, at 02:55. A boot has to be
  // measured against that alarm, because against the 07:30 wake it would look early.
  const int64_t job = kOff + 4 * 3600, alarm = job - 5 * kMin;  // 03:00, its alarm 02:55
  // The host is up at 02:55:50 and is to go off again at 03:41.
  const int64_t boot = alarm + 50, off = job + 41 * kMin;
  const std::string armed =
      armJobEvent(at(a), at(kOff), at(kWake), armSource::page, "borg-backup.timer", at(job), at(alarm));
  const std::string woken = jobWakeEvent(at(boot + 30), "borg-backup.timer", at(alarm));
  const std::string ended = jobEndEvent(at(off - 60), "borg-backup.timer", "done");
  // Recorded at 03:40 with the off time a minute later. The last argument is the alarm now set:
  // passing kWake twice means the morning's own alarm, with no further job before it. Cases with
  // another job pass an earlier alarm, its name and its time.
  const std::string offAgain = jobOffEvent(at(off - 60), at(off), at(kWake), at(kWake));
  // A bootAt of 0 means the night must not show a boot yet, even when the job's boot is among the
  // events, because the morning is still open.
  struct jobCase {
    const char* name;
    std::vector<std::string> events;
    int64_t now;
    nightOutcome want;
    int64_t bootAt;
  };
  // The job's boot becomes the night's boot only when the host stays up until the wake has passed;
  // after another power-off the next boot decides. Two cases keep the job's boot out by changing
  // one thing each: an hour too soon for the alarm, at 01:55, or on time with the alarm still
  // pending.
  const std::vector<jobCase> cases = {
      {"off again after the job, woken by the morning's alarm",
       {armed, powerOff(kOff + 5), start(boot), woken, ended, offAgain, powerOff(off + 5), start(kWake + 40)},
       kWake + 600, nightOutcome::onTime, kWake + 40},
      {"the service restarted while the host was up for the job",
       {armed, powerOff(kOff + 5), start(boot), woken, start(boot), ended, offAgain, powerOff(off + 5),
        start(kWake + 300)},
       kWake + 600, nightOutcome::late, kWake + 300},
      {"two jobs in the night",
       {armed, powerOff(kOff + 5), start(boot), woken, ended,
        jobOffEvent(at(off - 60), at(off), at(kWake), at(off + 3600), "other.timer", at(off + 3600 + 5 * kMin)),
        powerOff(off + 5), start(off + 3600 + 20), start(off + 3600 + 20), offAgain, powerOff(off + 3700),
        start(kWake + 30)},
       kWake + 600, nightOutcome::onTime, kWake + 30},
      // scrub, due 5 minutes after the off, held it until 23:15; the
      // postponed power-off was armed again with the backup's alarm.
      {"a job held the power-off, then the next job's alarm",
       {arm(a, kOff, kWake), postponeEvent(at(kOff - 120), at(kOff + 15 * kMin), "任务 scrub.timer"),
        armJobEvent(at(kOff - 110), at(kOff + 15 * kMin), at(kWake), armSource::keeper, "borg-backup.timer", at(job),
                    at(alarm)),
        powerOff(kOff + 15 * kMin + 5), start(boot), woken, ended, offAgain, powerOff(off + 5), start(kWake + 40)},
       kWake + 600, nightOutcome::onTime, kWake + 40},
      // After the backup the power-off waited for scrub, then was armed
      // again with the 05:00 window's alarm.
      {"after the job another held the power-off, then the next job's alarm",
       {armed, powerOff(kOff + 5), start(boot), woken, ended, offAgain,
        postponeEvent(at(off - 50), at(off + 15 * kMin), "任务 scrub.timer"),
        jobOffEvent(at(off + 5 * kMin), at(off + 15 * kMin), at(kWake), at(job + 2 * 3600 - 5 * kMin), "任务时段 5:00（30 分钟）",
                    at(job + 2 * 3600)),
        powerOff(off + 15 * kMin + 5), start(job + 2 * 3600 - 5 * kMin + 30),
        jobOffEvent(at(job + 2 * 3600 + 31 * kMin), at(job + 2 * 3600 + 32 * kMin), at(kWake), at(kWake)),
        powerOff(job + 2 * 3600 + 32 * kMin + 5), start(kWake + 30)},
       kWake + 600, nightOutcome::onTime, kWake + 30},
      {"off again after the job, the morning's wake ahead", {armed, powerOff(kOff + 5), start(boot), woken, ended,
       offAgain, powerOff(off + 5)}, kWake - 60, nightOutcome::planned, 0},
      {"left up after the job, the next cycle armed: up for the wake",
       {armed, powerOff(kOff + 5), start(boot), woken, jobEndEvent(at(kWake - 600), "borg-backup.timer", "done"),
        arm(kWake - 590, kOff + kDay, kWake + kDay, armSource::keeper)},
       kWake + 600, nightOutcome::onTime, boot},
      {"up for the job past the wake", {armed, powerOff(kOff + 5), start(boot), woken}, kWake + 60,
       nightOutcome::onTime, boot},
      {"up for the job, the wake ahead", {armed, powerOff(kOff + 5), start(boot), woken}, kWake - 60,
       nightOutcome::planned, 0},
      {"killed with the host: no stop recorded, the job's boot counts",
       {armed, start(boot), woken, ended, offAgain, powerOff(off + 5), start(kWake + 40)}, kWake + 600,
       nightOutcome::onTime, kWake + 40},
      {"a boot long before the job's alarm stays early", {armed, powerOff(kOff + 5), start(alarm - 3600)},
       kWake, nightOutcome::early, alarm - 3600},
      {"a boot at the job's time with its alarm still pending stays early",
       {armed, powerOff(kOff + 5), start(boot, true)}, kWake, nightOutcome::early, boot},
  };
  for (const jobCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<night> got = nightsOf(c.events, c.now);
    // Guards the front() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(got.empty());
    // The first night keeps its evening off time and morning wake throughout, although the later
    // lines carry others, such as 03:41 after the job. Otherwise one night with a job would fall
    // apart into several.
    EXPECT_EQ(got.front().OffAt, kOff);
    EXPECT_EQ(got.front().WakeAt, kWake);
    // Comparing the names makes a failure print the outcome in words.
    EXPECT_EQ(nightOutcomeName(got.front().Outcome), nightOutcomeName(c.want));
    EXPECT_EQ(got.front().BootAt, c.bootAt);
  }
}

// The nights across the changes of daylight saving time: the wake instant
// decides, whatever the clock showed, and the texts read the local clock.
TEST(nightsTest, DaylightSavingNights) {
  scopedZone zone("Europe/Berlin");
  struct dstCase {
    const char* name;
    int64_t off, wake;  // 23:00 local the evening before, 07:30 local
  };
  // 2026-03-29 springs forward at 02:00 CET; 2026-10-25 falls back at 03:00 CEST.
  const dstCase cases[] = {
      {"spring: a night of 7.5 hours", 1774735200, 1774762200},
      {"autumn: a night of 9.5 hours", 1792875600, 1792909800},
  };
  // The spring instants are 27000 seconds apart and the autumn ones 34200, against 30600 on an
  // ordinary night, yet both must give the same outcome and the same text.
  for (const dstCase& c : cases) {
    const std::vector<std::string> onTime = {arm(c.off - 3600, c.off, c.wake), powerOff(c.off + 4), start(c.wake + 50)};
    const std::vector<night> got = nightsOf(onTime, c.wake + 600);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Outcome, nightOutcome::onTime) << c.name;
    EXPECT_EQ(describeNight(got[0], c.wake + 600), "昨晚 23:00 关机，今早 07:30 按时开机") << c.name;
    // A boot an hour off, as a clock read in the wrong offset would give.
    const std::vector<std::string> hourOff = {arm(c.off - 3600, c.off, c.wake), powerOff(c.off + 4), start(c.wake + 3600)};
    // 3600 seconds is beyond kLateLimit, so an error of one hour in the offset cannot pass as
    // merely late.
    EXPECT_EQ(nightsOf(hourOff, c.wake + 7200)[0].Outcome, nightOutcome::missed) << c.name;
  }
}

TEST(nightsTest, Descriptions) {
  // Shanghai is eight hours ahead of UTC, so both instants move back by that much to show the same
  // clock times. now is 10:30 on the morning of the wake, which makes the evening read as "昨晚" and
  // the wake as "今早".
  scopedZone zone("Asia/Shanghai");
  // 23:00 and 07:30 in Shanghai.
  const int64_t off = kOff - 8 * 3600, wake = kWake - 8 * 3600, now = wake + 3 * 3600;
  auto n = [&](nightOutcome o, auto f) {
    night x = N(off, wake, o);
    // Most outcomes described here imply a power-off, so it is set beforehand; the notOff cases
    // set it back to 0.
    x.PoweredOffAt = off + 5;
    f(x);
    return describeNight(x, now);
  };
  auto none = [](night&) {};
  EXPECT_EQ(n(nightOutcome::onTime, [&](night& x) { x.BootAt = wake; }), "昨晚 23:00 关机，今早 07:30 按时开机");
  EXPECT_EQ(n(nightOutcome::missed, [&](night& x) { x.BootAt = wake + 102 * kMin; }),
            "⚠️ 今早 07:30 的闹钟没有唤醒主机（09:12 手动开机）");
  EXPECT_EQ(n(nightOutcome::late,
              [&](night& x) {
                // 290 seconds is 4 minutes 50: the delay is rounded to 5 minutes, while the clock
                // time is cut to the minute, 07:34. The value is chosen so that the two differ.
                x.BootAt = wake + 290;
                x.LateSeconds = 290;
              }),
            "⚠️ 昨晚 23:00 关机，今早 07:30 的闹钟晚了 5 分钟才开机（07:34）");
  EXPECT_EQ(n(nightOutcome::notOff,
              [](night& x) {
                x.PoweredOffAt = 0;
                x.Why = "failed";
                x.Message = "rtcwake 失败：Device or resource busy";
              }),
            "⚠️ 昨晚 23:00 没有关机：rtcwake 失败：Device or resource busy");
  EXPECT_EQ(n(nightOutcome::notOff,
              [](night& x) {
                x.PoweredOffAt = 0;
                x.Why = "skipped";
                x.Message = "SSH 会话";
              }),
            "⚠️ 昨晚 23:00 没有关机：主机正在使用（SSH 会话）");
  EXPECT_EQ(n(nightOutcome::noRecord, none), "⚠️ 昨晚 23:00 关机后没有开机记录");
  // The owner's own pause is no fault of the plan, so the text has no warning sign and
  // nightWentWrong is false, unlike the skipped and failed nights above.
  night paused = N(off, wake, nightOutcome::notOff);
  paused.Why = "paused";
  EXPECT_EQ(describeNight(paused, now), "计划已暂停，昨晚 23:00 没有关机");
  EXPECT_FALSE(nightWentWrong(paused));
  // Older nights carry their date.
  night old = N(off - 3 * kDay, wake - 3 * kDay, nightOutcome::onTime);
  // BootAt is left at 0 here, so the 07:30 in the text follows from WakeAt.
  EXPECT_EQ(describeNight(old, now), "12月12日 23:00 关机，12月13日 07:30 按时开机");
}

TEST(nightsTest, ReplyAndBootRecord) {
  scopedZone zone("UTC");
  tempDir tmp("noctwake-nights");
  hostEnv env;
  env.VarDir = tmp.path() + "/var";
  env.ProcDir = tmp.path() + "/proc";
  env.RTCClassDir = tmp.path() + "/rtc";
  fs::create_directories(env.VarDir);
  fs::create_directories(env.ProcDir);
  fs::create_directories(env.RTCClassDir + "/rtc0");
  int64_t now = kOff - 3600;
  // Captures now by reference, so assigning to it later moves the clock that env reports.
  env.Now = [&] { return at(now); };
  // The schedule names rtc0, the same device whose wakealarm file is written below. Each unnamed
  // stream closes at the end of its statement, so the contents are on disk before recordBoot runs.
  std::ofstream(env.scheduleFile()) << R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})";
  ASSERT_FALSE(appendHistory(env, arm(now, kOff, kWake)));
  ASSERT_FALSE(appendHistory(env, powerOff(kOff + 5)));
  // Booted by hand at 03:00 with the alarm still set for 07:30.
  std::ofstream(env.ProcDir + "/stat") << "cpu 1 2 3\nbtime " << kOff + 4 * 3600 << "\n";
  // The alarm lies 4.5 hours after the boot given by btime, which is what makes it pending and the
  // boot an early one.
  std::ofstream(env.RTCClassDir + "/rtc0/wakealarm") << kWake << "\n";
  now = kOff + 4 * 3600 + 30;
  recordBoot(env);
  const std::string reply = historyAndNightsReply(env);
  EXPECT_NE(reply.find(R"("alarmPending":true})"), std::string::npos) << reply;
  // The members come in alphabetical order, and those without a value, such as why and
  // lateSeconds, are left out. The instants are UTC while the text uses the local clock, which
  // agree here because the zone is UTC.
  EXPECT_NE(reply.find(R"("nights":[{"bootAt":"2026-12-16T03:00:00Z","offAt":"2026-12-15T23:00:00Z",)"
                       R"("outcome":"early","poweredOffAt":"2026-12-15T23:00:05Z",)"
                       R"("text":"昨晚 23:00 关机，今早 03:00 手动开机（早于 07:30 的闹钟）","wakeAt":"2026-12-16T07:30:00Z"}]})"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.back(), '\n');
}

}  // namespace
}  // namespace noctwake
