"""The local zone end to end, with TZ unset as under systemd: the service
follows /etc/localtime when it is relinked, replaced or rewritten while it
runs, and nothing found there (a FIFO, a file that is no zone) holds the
service or `noctwake check`: the zone is then UTC, and both say why."""

import datetime
import os
import sys
import time
import unittest
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

ZONES = "/usr/share/zoneinfo/"
NOT_REGULAR = "read /etc/localtime: not a regular file"
STATUS_ERROR = "无法读取本地时区，时间按 UTC 计："


def setUpModule():
    sandbox.enter_netns()


def offset(zone):
    """The zone's offset now, as the timestamp form writes it."""
    if zone == "UTC":
        return "Z"
    z = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).strftime("%z")
    return z[:3] + ":" + z[3:]


def zone_bytes(zone):
    with open(ZONES + zone, "rb") as f:
        return f.read()


class ZoneTest(unittest.TestCase, sandbox.Asserts):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0", wakealarm="")
        self.sb.set_adjtime("0.0 0 0.0\n0\nUTC\n")

    def now_offset(self):
        return sandbox.status()["now"][19:]

    def follows(self, zone, script):
        """After script (run in the service's /etc) the status's now, the
        next reply and the journal are in zone."""
        self.sb.in_service(script)
        want = offset(zone)
        sandbox.wait_for(lambda: self.now_offset() == want, "the status in " + zone)
        self.assertNotIn("zoneError", sandbox.status())
        r = sandbox.submit()
        self.assertEqual(r.status, 200, r.text())
        self.assertEqual(r.json()["offAt"][19:], want)
        self.assertEqual(r.json()["wakeAt"][19:], want)
        events = sandbox.request("GET", "/api/history").json()["events"]
        self.assertEqual(events[-1]["at"][19:], want, events[-1])

    def test_a_changed_zone_is_followed_without_a_restart(self):
        self.sb.set_localtime("Asia/Shanghai")
        self.sb.writable_etc()
        self.sb.lean_tools(then='printf "%s\\n" "${TZ-unset}" >> "$PWD/tz.log"')
        self.sb.start_settled(tz=None)
        self.assertEqual(self.now_offset(), offset("Asia/Shanghai"))
        self.follows("America/New_York", "ln -sfn %sAmerica/New_York /etc/localtime" % ZONES)
        # Replaced by a copy in one rename, then rewritten in place (a file of
        # the overlay, never the machine's).
        self.follows("Asia/Tokyo", "cp %sAsia/Tokyo /etc/localtime.new && mv /etc/localtime.new /etc/localtime"
                     % ZONES)
        self.follows("Europe/Berlin", "cat %sEurope/Berlin > /etc/localtime" % ZONES)
        # The host's tools read the zone themselves: the service's own TZ,
        # which names its private copy, is not passed on.
        with open(os.path.join(self.sb.workdir, "tz.log")) as f:
            self.assertEqual(set(f.read().split()), {"unset"})

        # A FIFO put there while running: UTC, with the reason, and every
        # request still answered.
        self.sb.in_service("rm /etc/localtime && mkfifo /etc/localtime")
        sandbox.wait_for(lambda: self.now_offset() == "Z", "the status in UTC")
        self.assertEqual(sandbox.status()["zoneError"], STATUS_ERROR + NOT_REGULAR)
        self.assertEqual(sandbox.request("GET", "/healthz", timeout=5).status, 204)
        r = sandbox.submit()
        self.assertEqual(r.status, 200, r.text())
        self.assertTrue(r.json()["offAt"].endswith("Z"), r.json())
        self.follows("Asia/Shanghai", "rm /etc/localtime && ln -s %sAsia/Shanghai /etc/localtime" % ZONES)
        self.assertTrue(self.sb.running())

    def test_the_keeper_rearms_in_the_new_zone(self):
        """The stored wall times name other instants in another zone: the
        keeper's next tick arms the cycle again by them."""
        now = int(time.time()) // 60 * 60
        off_at, wake_at = now + 2 * 3600, now + 4 * 3600
        shanghai = datetime.timezone(datetime.timedelta(hours=8))

        def hhmm(t):
            return datetime.datetime.fromtimestamp(t, shanghai).strftime("%H:%M")

        self.sb.set_localtime("Asia/Shanghai")
        self.sb.writable_etc()
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": hhmm(wake_at), "offTime": hhmm(off_at), "enabled": True})
        self.sb.start(tz=None)
        self.assertEqual(self.arming(), ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)])
        # In UTC the same wall times come 8 hours later.
        self.sb.in_service("ln -sfn %sEtc/UTC /etc/localtime" % ZONES)
        self.assertEqual(self.arming(), ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at + 8 * 3600)])

    def arming(self):
        """The alarm run of the next arming (cancel, alarm, power-off); clears the log."""
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 3, "an arming", timeout=60)
        runs = self.sb.commands()
        self.assertEqual(len(runs), 3, runs)
        self.assertEqual(runs[0], sandbox.NSENTER + ["-c"])
        self.assertEqual(runs[2][:-1], sandbox.NSENTER + ["-h"])
        self.sb.clear_commands()
        return runs[1]

    def test_a_fifo_or_a_file_that_is_no_zone_never_blocks(self):
        for name, kw, error in (
                ("fifo", {"fifo": True}, NOT_REGULAR),
                ("not a zone", {"data": b"Asia/Shanghai\n"}, "/etc/localtime: not a zone file (no TZif header)"),
                ("cut short", {"data": zone_bytes("Asia/Shanghai")[:60]},
                 "/etc/localtime: a zone file cut short")):
            with self.subTest(name):
                self.sb.set_localtime(**kw)
                started = time.monotonic()
                try:
                    self.sb.start(tz=None, timeout=5)
                    self.assertEqual(sandbox.request("GET", "/healthz", timeout=5).status, 204)
                    self.assertLess(time.monotonic() - started, 5)
                    s = sandbox.status(timeout=5)
                    self.assertTrue(s["now"].endswith("Z"), s)
                    self.assertEqual(s["zoneError"], STATUS_ERROR + error)
                finally:
                    self.sb.stop()

                # The check ends well within its limit and says the same.
                p = self.sb.run_check(tz=None, timeout=25)
                self.assertIn("✗ local zone: UTC, since /etc/localtime does not read as a zone (%s); time now " % error,
                              p.stdout)
                self.assertRegex(p.stdout, r"time now \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ UTC\n")
                self.assertEqual(p.returncode, 1, p.stdout)

    def test_a_readable_zone_states_no_error(self):
        self.sb.set_localtime("America/New_York")
        self.sb.start(tz=None)
        s = sandbox.status()
        self.assertEqual(s["now"][19:], offset("America/New_York"))
        self.assertNotIn("zoneError", s)
        self.sb.stop()
        p = self.sb.run_check(tz=None)
        self.assertIn("✓ local zone: America/New_York (from /etc/localtime); time now ", p.stdout)


class RTCScaleTest(unittest.TestCase):
    def test_the_check_and_the_status_read_adjtime_alike(self):
        """/etc/adjtime read as rtcwake reads it, by both: the same alarm
        instant in the status, the check's RTC line and its tonight line."""
        sb = sandbox.Sandbox()
        self.addCleanup(sb.cleanup)
        sb.add_rtc("rtc0", wakealarm="1797406200\n")  # 2026-12-16T07:30:00 counted as UTC
        sb.set_wakeup("rtc0", "enabled\n")
        sb.write_schedule({"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True})
        for third, at in (("LOCAL", "2026-12-16T07:30:00+08:00"), ("LOCALTIME", "2026-12-16T07:30:00+08:00"),
                          ("UTC", "2026-12-16T15:30:00+08:00"), (" LOCAL", "2026-12-16T15:30:00+08:00")):
            with self.subTest(third):
                sb.set_adjtime("0.0 0 0.0\n0\n%s\n" % third)
                sb.start_settled(restore_runs=3, tz="Asia/Shanghai")
                try:
                    self.assertEqual(sandbox.status()["live"]["alarmAt"], at)
                finally:
                    sb.stop()
                out = sb.run_check(tz="Asia/Shanghai").stdout
                self.assertIn("✓ rtc0: wake alarm supported, one pending for %s\n" % at, out)
                self.assertIn("rtc0: alarm set for %s" % at, out)


class ScheduledShutdownTest(unittest.TestCase):
    def test_the_check_and_the_status_read_the_pending_power_off_alike(self):
        """systemd's record of the pending power-off, read by both."""
        sb = sandbox.Sandbox()
        self.addCleanup(sb.cleanup)
        sb.add_rtc("rtc0", wakealarm="")
        sb.write_schedule({"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True})
        off = int(time.time()) + 3600
        stamp = datetime.datetime.fromtimestamp(off, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        for text, pending in (("USEC=%d000000\nWARN_WALL=1\nMODE=poweroff\n" % off, True),
                              ("USEC=%d999999 \r\nMODE=poweroff\n" % off, True),
                              ("USEC=1000000\nUSEC=%d000000\nMODE=poweroff\n" % off, True),
                              ("USEC=%d000000abc\nMODE=poweroff\n" % off, False),
                              ("USEC=+%d000000\nMODE=poweroff\n" % off, False),
                              ("MODE=poweroff\n", False)):
            with self.subTest(text):
                with open(os.path.join(sb.workdir, "scheduled"), "w") as f:
                    f.write(text)
                sb.start(init='mkdir -p /run/systemd/shutdown\ncp "$w/scheduled" /run/systemd/shutdown/scheduled')
                try:
                    self.assertEqual(sandbox.status()["live"].get("offAt"), stamp if pending else None)
                finally:
                    sb.stop()
                out = sb.run_check(systemd=True, scheduled=text).stdout
                if pending:
                    self.assertIn("power-off: pending at " + stamp, out)
                else:
                    self.assertIn("? power-off: /proc/1/root/run/systemd/shutdown/scheduled holds no time", out)


class CheckDeadlineTest(unittest.TestCase):
    def test_fifos_at_every_file_it_reads(self):
        """A FIFO at every host file the check reads: each is named, none
        holds it, and the whole report comes out within its limit (20 s)."""
        sb = sandbox.Sandbox()
        self.addCleanup(sb.cleanup)
        sb.add_rtc("rtc0")
        os.makedirs(os.path.join(sb.rtc_class, "rtc0", "device", "power"))
        for path in (os.path.join(sb.rtc_class, "rtc0", "wakealarm"),
                     os.path.join(sb.rtc_class, "rtc0", "device", "power", "wakeup"),
                     os.path.join(sb.dev, "kmsg"), sb.schedule_file):
            os.mkfifo(path)
        sb.set_localtime(fifo=True)
        os.mkfifo(os.path.join(sb.workdir, "etc", "adjtime"))
        p = sb.run_check(tz=None, timeout=25)
        out = p.stdout
        for line in ("✗ rtc0: no wake alarm to read (read /sys/class/rtc/rtc0/wakealarm: not a regular file)",
                     "✗ rtc0: wakeup setting unreadable (read /sys/class/rtc/rtc0/device/power/wakeup: not a regular "
                     "file)",
                     "✗ /etc/adjtime: read /etc/adjtime: not a regular file",
                     "✗ local zone: UTC, since /etc/localtime does not read as a zone (" + NOT_REGULAR + ")",
                     "tonight: no schedule is set, so the host stays on"):
            self.assertIn(line, out)
        self.assertEqual(p.returncode, 1, out)


if __name__ == "__main__":
    unittest.main()
