"""Waking for the host's jobs end to end: the alarm at a job's lead time, the
host up for the job after its wake, the power-off after it, and the history.
The host's systemctl is the sandbox's fake, behind the fake nsenter."""

import datetime
import json
import os
import time
import unittest

import sandbox
from sandbox import NSENTER, submit

TIMER = "borg-backup.timer"
SYSTEMCTL = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/bin/systemctl", "show", "--timestamp=unix",
             "-p"]
TIMER_PROPS = "LoadState,UnitFileState,ActiveState,NextElapseUSecRealtime,LastTriggerUSec,Unit"


def stamp(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def clock(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M")


def history():
    r = sandbox.request("GET", "/api/history")
    assert r.status == 200, r
    return r.json()["events"]


class JobsTest(sandbox.SandboxTest):
    def timer(self, name, next_elapse, last="", unit="borg-backup.service", enabled="enabled"):
        self.sb.set_unit(name, Unit=unit, NextElapseUSecRealtime="@%d" % next_elapse if next_elapse else "",
                         LastTriggerUSec=last, LoadState="loaded", ActiveState="active", UnitFileState=enabled)

    def test_the_alarm_goes_to_the_jobs_lead_time(self):
        now = time.time()
        # Off in an hour, wake in six; the backup runs three hours from now.
        off, wake = clock(now + 3600), clock(now + 6 * 3600)
        job = int(now) + 3 * 3600
        self.timer(TIMER, job)
        self.sb.start_settled(tz="UTC")
        r = submit(off=off, wake=wake, extra={"jobs": {"timers": [TIMER, "gone.timer"]}})
        self.assertEqual(r.status, 200, r)
        runs = self.sb.commands()
        # The timers are read after the old power-off is cancelled, each name after "--".
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertEqual(runs[1], SYSTEMCTL + [TIMER_PROPS, "--", TIMER])
        self.assertEqual(runs[3], SYSTEMCTL + [TIMER_PROPS, "--", "gone.timer"])
        self.assertEqual(runs[5], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(job - 300)])
        self.assertEqual(runs[6][:-1], NSENTER + ["-h"])
        self.assertEqual(len(runs), 7, runs)
        live = sandbox.status()["live"]
        self.assertEqual(live["jobWake"], {"at": stamp(job - 300), "job": TIMER})
        self.assertEqual(live["jobProblems"], ["定时器 gone.timer 不存在"])
        arm = history()[-1]
        self.assertEqual((arm["event"], arm["job"], arm["jobAt"], arm["jobAlarmAt"]),
                         ("arm", TIMER, stamp(job), stamp(job - 300)))
        # Stored and reported with the schedule, exactly as submitted.
        self.assertEqual(json.loads(self.sb.schedule_text())["jobs"],
                         {"timers": [TIMER, "gone.timer"], "windows": []})

    def test_a_job_outside_the_night_and_an_unreadable_timer_leave_the_morning_wake(self):
        now = time.time()
        off, wake = clock(now + 3600), clock(now + 6 * 3600)
        self.timer(TIMER, int(now) + 8 * 3600)  # after the wake
        self.sb.set_unit("bad.timer", Garbage="x")
        with open(os.path.join(self.sb.workdir, "units", "bad.timer"), "w") as f:
            f.write("Failed to connect to bus\n")
        self.sb.start_settled(tz="UTC")
        r = submit(off=off, wake=wake, extra={"jobs": {"timers": [TIMER, "bad.timer"]}})
        self.assertEqual(r.status, 200, r)
        wake_at = r.json()["wakeAt"]
        rtc = [c for c in self.sb.commands() if c[0] == "rtcwake"]
        self.assertEqual(len(rtc), 1)
        self.assertEqual(stamp(int(rtc[0][-1])), wake_at)
        live = sandbox.status()["live"]
        self.assertNotIn("jobWake", live)
        self.assertEqual(live["jobProblems"], ["读取定时器 bad.timer 失败：systemctl show 的输出无法读取"])
        self.assertNotIn("job", history()[-1])

    def test_bad_timer_names_are_refused_before_anything_runs(self):
        self.sb.start_settled(tz="UTC")
        for name in ("backup.service", "--now.timer x", "a;reboot.timer", "$(reboot).timer"):
            with self.subTest(name):
                r = submit(extra={"jobs": {"timers": [name]}})
                self.assertEqual(r.status, 400)
                self.assertEqual(r.json()["error"],
                                 "“开机任务”的定时器必须是互不重复的 systemd 定时器名（以 .timer 结尾，只含单元名允许的字符）")
        r = submit(extra={"jobs": {"timers": ["t%d.timer" % i for i in range(17)]}})
        self.assertEqual(r.json()["error"], "“开机任务”最多 16 项（定时器与时段合计）")
        self.assertEqual(self.sb.commands(), [])
        self.assertIsNone(self.sb.schedule_text())

    def test_check_lists_each_timer(self):
        next_elapse = int(time.time()) + 3 * 3600
        self.timer(TIMER, next_elapse)
        self.timer("off.timer", next_elapse, unit="off.service", enabled="disabled")
        self.timer("boot.timer", 0, unit="boot.service")
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True,
                                "jobs": {"timers": [TIMER, "gone.timer", "off.timer", "boot.timer"]}})
        out = self.sb.run_check(tz="UTC").stdout
        self.assertIn("✓ borg-backup.timer: next elapse %s, starts borg-backup.service\n" % stamp(next_elapse), out)
        self.assertIn("✗ gone.timer: no such timer on the host (LoadState not-found)\n", out)
        self.assertIn("✗ off.timer: not enabled (disabled), so it does not run after the host wakes\n"
                      "    fix: systemctl enable --now off.timer\n", out)
        self.assertIn("✗ boot.timer: no next elapse on the wall clock (active)\n", out)
        # Read-only: no alarm, no power-off.
        self.assertFalse(any(c[0] == "rtcwake" or "-h" in c or c[-1] == "-c" for c in self.sb.commands()))

    def test_after_the_jobs_wake_it_powers_off_once_the_unit_has_run(self):
        now = int(time.time())
        boot = now - 90
        wake_at = now + 3 * 3600
        # The last cycle armed before this boot set the backup's alarm, and the boot came at it.
        self.sb.set_uptime(90)
        with open(os.path.join(self.sb.var, "history.jsonl"), "w") as f:
            f.write(json.dumps({"at": stamp(now - 4 * 3600), "event": "arm", "offAt": stamp(now - 3 * 3600),
                                "wakeAt": stamp(wake_at), "source": "page", "job": TIMER,
                                "jobAt": stamp(boot + 300), "jobAlarmAt": stamp(boot)}) + "\n")
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": clock(wake_at), "offTime": clock(now - 3 * 3600),
                                "enabled": True, "jobs": {"timers": [TIMER]}})
        self.timer(TIMER, now + 86400, last="@%d" % (now - 30))
        self.sb.set_unit("borg-backup.service", ActiveState="activating", SubState="start",
                         InactiveExitTimestamp="@%d" % (now - 30))
        self.sb.start(tz="UTC")
        sandbox.wait_for(lambda: any(e["event"] == "jobWake" for e in history()), "the job's wake")
        # The restore armed the morning wake and no power-off: the host is up for the job.
        self.assertEqual(self.sb.commands()[:2], [NSENTER + ["-c"],
                                                  ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)]])
        events = history()
        self.assertEqual([e["event"] for e in events[-2:]], ["start", "jobWake"])
        self.assertEqual((events[-1]["job"], events[-1]["alarmAt"]), (TIMER, stamp(boot)))
        live = sandbox.status()["live"]
        self.assertEqual(live["upForJob"], {"job": TIMER, "wakeAt": stamp(wake_at)})
        # While the unit runs, the watcher only reads.
        # (through with it once the host queue sleeps with no tool running).
        sandbox.wait_for(lambda: any(c[0] == "systemctl" and c[-1] == "borg-backup.service"
                                     for c in self.sb.commands())
                         and not sandbox.children(self.sb.pid) and self.sb.host_queue_wait() is not None,
                         "the unit's reading", timeout=30)
        self.assertEqual(history()[-1]["event"], "jobWake")
        self.assertFalse(any(c[0] == "rtcwake" or c[-2:-1] == ["-h"] for c in self.sb.commands()[2:]))
        self.sb.set_unit("borg-backup.service", ActiveState="inactive", SubState="dead",
                         InactiveExitTimestamp="@%d" % (now - 30))
        sandbox.wait_for(lambda: history()[-1]["event"] == "jobOff", "the power-off after the job", timeout=30)
        end, off = history()[-2:]
        self.assertEqual((end["event"], end["job"], end["state"]), ("jobEnd", TIMER, "done"))
        self.assertEqual((off["wakeAt"], off["alarmAt"]), (stamp(wake_at), stamp(wake_at)))
        self.assertNotIn("job", off)
        runs = self.sb.commands()
        self.assertIn(["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)], runs)
        self.assertEqual(runs[-1], NSENTER + ["-h", "+1"])
        self.assertNotIn("upForJob", sandbox.status()["live"])
        self.assertEqual(self.sb.stderr_text(), "")


if __name__ == "__main__":
    unittest.main()
