"""The daily cycle end to end: the wake alarm always follows the power-off,
in submissions and in the re-arm at start."""

import datetime
import time
import unittest
import zoneinfo

import sandbox
from sandbox import NSENTER, submit

TZ = "Asia/Shanghai"
ZONE = zoneinfo.ZoneInfo(TZ)


def clock(t):
    """The zone's HH:MM of a Unix time."""
    return datetime.datetime.fromtimestamp(t, ZONE).strftime("%H:%M")


def occurrence(text, after):
    """Unix seconds of the first occurrence of text more than 30 s after `after`."""
    h, m = map(int, text.split(":"))
    d = datetime.datetime.fromtimestamp(after, ZONE)
    at = datetime.datetime(d.year, d.month, d.day, tzinfo=ZONE).timestamp() + h * 3600 + m * 60
    return at if at > after + 30 else at + 86400


def stamp(t):
    return datetime.datetime.fromtimestamp(t, ZONE).isoformat()


def relative_cases(now):
    """(name, off, wake) around now; an hour's margin keeps them clear of the
    30-second lead whenever the test runs."""
    return [
        ("wake before off", clock(now + 7200), clock(now + 3600)),
        ("wake after off", clock(now + 3600), clock(now + 7200)),
        ("equal", clock(now + 3600), clock(now + 3600)),
        ("wake a minute after off", clock(now + 3600), clock(now + 3660)),
        ("wake a minute before off", clock(now + 3660), clock(now + 3600)),
        ("off before midnight, wake after", "23:59", "00:00"),
        ("off at midnight, wake before it", "00:00", "23:59"),
    ]


class CycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")

    def test_submissions_wake_after_the_off(self):
        self.sb.start(tz=TZ)
        for name, off, wake in relative_cases(time.time()):
            with self.subTest(name, off=off, wake=wake):
                self.sb.clear_commands()
                now = time.time()
                r = submit(wake=wake, off=off)
                self.assertEqual(r.status, 200, r)
                # The fixed times may pass the 30-second lead during the request.
                if occurrence(off, now) != occurrence(off, time.time()):
                    now = time.time()
                off_at = occurrence(off, now)
                wake_at = occurrence(wake, off_at)
                self.assertEqual(r.json(), {"offAt": stamp(off_at), "wakeAt": stamp(wake_at)})
                runs = self.sb.commands()
                self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(int(wake_at))])
                self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
                self.assertAlmostEqual(int(runs[2][-1]), (off_at - now) / 60, delta=1.5)
                self.assertGreater(wake_at, off_at)

    def test_the_restore_wakes_after_the_off(self):
        # Switched on by hand an hour before the wake time.
        now = time.time()
        off, wake = clock(now + 7200), clock(now + 3600)
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": wake, "offTime": off, "enabled": True})
        self.sb.start(tz=TZ)
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 3, "the restore's runs")
        off_at = occurrence(off, now)
        self.assertEqual(self.sb.commands()[1],
                         ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(int(occurrence(wake, off_at)))])
        self.assertEqual(self.sb.stderr_text(), "")


class RestoreRetryTest(unittest.TestCase):
    """Boot is when other programs hold the RTC: the re-arm at start is tried
    again after 5 s, 15 s, ..."""

    BUSY = "rtcwake: /dev/rtc0: unable to find device: Device or resource busy"

    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True})

    def switches(self, tid):
        """How often the service's thread tid has gone to sleep."""
        with open("/proc/%d/task/%d/status" % (self.sb.pid, tid)) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches:"))

    def log_messages(self):
        lines = self.sb.stderr_text().splitlines(keepends=True)
        for line in lines:
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n$")
        return [line[20:-1] for line in lines]

    def test_a_busy_rtc_is_retried_until_it_works(self):
        self.sb.set_tool("rtcwake", exit=1, out=self.BUSY + "\n", times=2)
        started = time.monotonic()
        self.sb.start(tz=TZ)
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 7, "three attempts", timeout=90)
        self.assertGreaterEqual(time.monotonic() - started, 5 + 15)
        runs = self.sb.commands()
        self.assertEqual([r[0] for r in runs], ["nsenter", "rtcwake"] * 3 + ["nsenter"])
        self.assertEqual(runs[0], runs[2])
        self.assertEqual(runs[1], runs[3])
        self.assertEqual(runs[1], runs[5])
        self.assertEqual(runs[6][:-1], NSENTER + ["-h"])
        self.assertEqual(self.log_messages(), ["恢复每日计划失败：rtcwake 失败：exit status 1: " + self.BUSY] * 2)
        self.assertTrue(self.sb.running())

    def test_a_request_meanwhile_ends_the_retries(self):
        self.sb.set_tool("rtcwake", exit=1, out=self.BUSY + "\n")
        self.sb.start(tz=TZ)
        sandbox.wait_for(lambda: self.sb.host_queue_wait() == "delayed", "the first pause")
        due = time.monotonic() + 5
        self.sb.set_tool("rtcwake")
        self.sb.clear_commands()
        self.assertEqual(submit(wake="06:00", off="22:00").status, 200)
        # Past the pause, the queue's thread wakes at least once more (a
        # retry, or the keeper's tick) and goes back to waiting: any
        # operation due by then has had its turn.
        sandbox.wait_for(lambda: time.monotonic() >= due, "the pause's end", timeout=30)
        host = [tid for tid, (_, nice, _) in self.sb.threads().items()
                if nice == min(self.sb.threads()[self.sb.pid][1] + 10, 19)]
        self.assertEqual(len(host), 1, self.sb.threads())
        woken = self.switches(host[0])
        sandbox.wait_for(lambda: self.switches(host[0]) > woken and self.sb.host_queue_wait() == "delayed",
                         "the queue's next turn", timeout=60)
        self.assertEqual([r[0] for r in self.sb.commands()], ["nsenter", "rtcwake", "nsenter"])
        self.assertEqual(len(self.log_messages()), 1)


class RTCScaleTest(unittest.TestCase):
    """The status reads the alarm on the RTC's own scale, as /etc/adjtime says."""

    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def test_an_rtc_keeping_local_time(self):
        wall = 1797406200  # 2026-12-16T07:30:00, as the kernel reads a local-time RTC
        cases = [
            ("0.0 0 0.0\n0\nLOCAL\n", "2026-12-16T07:30:00+08:00"),
            ("0.0 0 0.0\n0\nUTC\n", "2026-12-16T15:30:00+08:00"),
            (None, "2026-12-16T15:30:00+08:00"),
        ]
        for adjtime, alarm_at in cases:
            with self.subTest(adjtime=adjtime):
                with sandbox.Sandbox() as sb:
                    sb.add_rtc("rtc0", wakealarm="%d\n" % wall)
                    sb.write_schedule({"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True})
                    sb.set_adjtime(adjtime)
                    sb.start(tz=TZ)
                    r = sandbox.request("GET", "/api/status")
                    self.assertEqual(r.json()["live"], {"alarmSet": True, "alarmAt": alarm_at})


if __name__ == "__main__":
    unittest.main()
