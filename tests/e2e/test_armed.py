"""What is armed is what the host steps did, end to end: the real executable
on the test clock of NOCTWAKE_TEST_CLOCK_FILE ("<advance> <step>" in seconds),
failing and slow fake tools, and a process of a listed name as the use."""

import datetime
import json
import os
import shutil
import subprocess
import time
import unittest

import sandbox

NSENTER = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"]
BUSY = "nwarmedtest"  # the process name the rule lists


def hhmm(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M")


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def live():
    return sandbox.request("GET", "/api/status").json()["live"]


class ArmedTest(sandbox.SandboxTest):
    def setUp(self):
        super().setUp()
        self.at_advance(0)
        now = int(time.time()) // 60 * 60
        self.off_at = now + 2 * 3600
        self.wake_at = self.off_at + 8 * 3600
        self.rule = {"rtc": "rtc0", "wakeTime": hhmm(self.wake_at), "offTime": hhmm(self.off_at)}
        self.busy_rule = {"sessions": False, "ports": [], "processes": [BUSY]}

    def at_advance(self, advance, step=0):
        self.advance = advance
        self.sb.set_test_clock(advance, step)

    def at(self, t, step=0):
        """Moves the service's clock to the instant t (plus a wall clock step)."""
        self.at_advance(t - int(time.time()), step)

    def start(self, runs):
        self.sb.write_schedule(dict(self.rule, enabled=True, whenBusy=self.busy_rule))
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.sb.clock_file})
        return self.wait_runs(runs, "the arming at start")

    def submit(self):
        body = dict(self.rule, confirm="确认定时开关机", whenBusy={"processes": [BUSY]})
        return sandbox.request("POST", "/api/schedule", json.dumps(body), {"Content-Type": "application/json"})

    def busy_process(self):
        exe = os.path.join(self.sb.workdir, BUSY)
        shutil.copy("/bin/sleep", exe)
        p = subprocess.Popen([exe, "600"])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)

    def wait_runs(self, n, what):
        sandbox.wait_for(lambda: len(self.sb.commands()) >= n, what, timeout=30)
        runs = self.sb.commands()
        self.sb.clear_commands()
        return runs

    def quiet_for(self, seconds):
        """The runs within the given time: two keeper ticks and more."""
        time.sleep(seconds)
        return self.sb.commands()

    def test_a_failed_arming_is_not_moved_into_a_power_off(self):
        self.sb.set_tool("rtcwake", exit=1, out="rtcwake: Device or resource busy")
        self.assertEqual(self.start(2)[0], NSENTER + ["-c"])
        r = self.submit()
        self.assertEqual(r.status, 500)
        self.assertEqual(r.json(), {"error": "rtcwake 失败：exit status 1: rtcwake: Device or resource busy"})
        self.assertEqual(live()["failedStep"]["step"], "setWakeAlarm")
        # Nothing is pending, so the use moves nothing (the keeper's retries
        # of the arming stop at the alarm, still failing).
        self.busy_process()
        self.sb.clear_commands()
        self.at(self.off_at - 100)
        runs = self.quiet_for(25)
        self.assertFalse([run for run in runs if run[:len(NSENTER)] == NSENTER and "-h" in run], runs)
        self.assertNotIn("postponed", live())

    def test_a_cancel_whose_clearing_failed_stays_cancelled(self):
        self.start(3)
        self.busy_process()
        self.sb.set_tool("rtcwake", exit=1, out="rtcwake: Device or resource busy")
        r = sandbox.request("POST", "/api/cancel")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.json(), {"error": "已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：exit status 1: rtcwake: "
                                             "Device or resource busy"})
        self.assertEqual(live()["failedStep"]["step"], "clearWakeAlarms")
        self.sb.set_tool("rtcwake")
        self.sb.clear_commands()
        # Neither the postponer, in use before the off, nor the keeper after it arms again.
        self.at(self.off_at - 100)
        self.assertEqual(self.quiet_for(25), [])
        self.at(self.off_at + 5 * 60 + 5)
        self.assertEqual(self.quiet_for(25), [])

    def test_a_postponement_holds_across_a_clock_step_and_a_resubmission(self):
        self.start(3)
        self.busy_process()
        until = self.off_at + 15 * 60
        self.at(self.off_at - 90)
        runs = self.wait_runs(2, "the postponement")
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertIn(runs[1][-1], ("+17", "+16"))
        want = {"until": stamp(until), "reason": "进程 " + BUSY}
        sandbox.wait_for(lambda: live().get("postponed") == want, "the postponement in the status")
        # The wall clock set back 3 minutes: the keeper re-arms, towards the postponed instant.
        self.sb.set_test_clock(self.advance, -180)
        runs = self.wait_runs(3, "the re-arming after the step")
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(self.wake_at)])
        self.assertIn(runs[2][-1], ("+20", "+19"))
        # A tool logs its run as it starts: the status follows once it has returned.
        sandbox.wait_for(lambda: live().get("postponed") == want, "the postponement after the step")
        # The same rule sent again arms the same postponed instant.
        r = self.submit()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"offAt": stamp(until), "wakeAt": stamp(self.wake_at)})
        runs = self.wait_runs(3, "the resubmission's arming")
        self.assertIn(runs[2][-1], ("+20", "+19"))
        self.assertEqual(live().get("postponed"), want)
        self.assertEqual(self.sb.stderr_text(), "")

    def test_the_reply_is_what_the_steps_armed(self):
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.sb.clock_file})
        # The off 33 s ahead; the alarm takes 6 s to set.
        self.at(self.off_at - 33)
        self.sb.set_tool("rtcwake", sleep=6)
        self.rule["wakeTime"] = hhmm(self.off_at + 8 * 3600 + 30 * 60)
        body = dict(self.rule, confirm="确认定时开关机")
        r = sandbox.request("POST", "/api/schedule", json.dumps(body), {"Content-Type": "application/json"})
        self.assertEqual(r.status, 200)
        wake = self.off_at + 8 * 3600 + 30 * 60
        self.assertEqual(r.json(), {"offAt": stamp(self.off_at), "wakeAt": stamp(wake)})
        runs = self.sb.commands()
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake)])
        self.assertEqual(runs[2], NSENTER + ["-h", "+1"])


if __name__ == "__main__":
    unittest.main()
