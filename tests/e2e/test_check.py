"""`noctwake check` end to end: the real executable over the sandbox's fake
host, in the namespaces the service gets. Every requirement is shown passing
and failing, and every run is shown to change nothing: the only program it
starts is `nsenter -t 1 ... -- test -x /sbin/shutdown` (never rtcwake, never
shutdown), and the schedule file and the wake alarm stay as they were."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

UTC_ADJTIME = "0.0 0 0.0\n0\nUTC\n"
PROBE = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "test", "-x", "/sbin/shutdown"]
STORED = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false}'
KMSG = ("6,331,1002,-;rtc_cmos 00:01: registered as rtc0\n"
        "6,333,1004,-;rtc_cmos 00:01: alarms up to one day, y3k, 242 bytes nvram\n")
SHOW = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n"
SYSTEMCTL = ["systemctl", "show", "noctwake.service", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState"]
NO_SCHEDULE = "tonight: no schedule is set, so the host stays on"
NO_PASSWORD = ("password: none, and the service listens on every address: anyone on your network can power "
               "this machine off")


def setUpModule():
    sandbox.enter_netns()


HEADER = "noctwake check: what this machine offers the service (nothing is changed)"


def summary(failed):
    """The report's last line for that many ✗ lines."""
    if failed == 0:
        return "No ✗: the service has what it needs here; the ? lines need a look by hand."
    return "%d ✗ %s to fix before the first night; see the README's troubleshooting." % (
        failed, "line" if failed == 1 else "lines")


def lines(stdout):
    """{mark: [text, ...]} of a report, hints dropped."""
    out = {"✓": [], "✗": [], "?": []}
    for line in stdout.splitlines():
        if line[:2] in ("✓ ", "✗ ", "? "):
            out[line[0]].append(line[2:])
    return out


class Listener:
    """A program that is not the service holding port 3000: it answers every
    request with reply, or with nothing."""

    def __init__(self, reply):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.sock.bind(("::", sandbox.PORT))
        self.sock.listen(4)
        self.reply, self.conns = reply, []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            c.recv(4096)
            if self.reply:
                c.sendall(self.reply)

    def close(self):
        # shutdown wakes the accept in the thread; close alone would leave
        # the port held until it returns.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for c in self.conns:
            c.close()


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        # A host that meets every requirement; each test spoils one.
        self.sb.add_rtc("rtc0", wakealarm="")
        self.sb.set_wakeup("rtc0", "enabled\n")
        self.sb.write_schedule(STORED)
        with open(os.path.join(self.sb.dev, "kmsg"), "w") as f:
            f.write(KMSG)
        self.adjtime = UTC_ADJTIME
        self.var_readonly = False
        self.run = {}  # more of run_check's arguments

    def check(self):
        """Runs the check; its report as {mark: lines}, after proving that it
        changed nothing and ran nothing but the namespace probe."""
        alarm = os.path.join(self.sb.rtc_class, "rtc0", "wakealarm")

        def state():
            text = None
            if os.path.exists(alarm):
                with open(alarm) as f:
                    text = f.read()
            return (self.sb.schedule_text(), text,
                    sorted(os.listdir(self.sb.var)) if os.path.isdir(self.sb.var) else None)
        before = state()
        self.sb.clear_commands()
        p = self.sb.run_check(adjtime=self.adjtime, var_readonly=self.var_readonly, **self.run)
        self.assertEqual(p.stderr, "")
        self.assertIn(p.returncode, (0, 1), p.stdout)
        ran = [c for c in self.sb.commands() if c != SYSTEMCTL]
        self.assertIn(ran, ([], [PROBE]), "the check ran more than the namespace probe and systemctl show")
        self.assertEqual(state(), before, "the check changed the schedule file, the alarm or the folder")
        report = lines(p.stdout)
        self.assertEqual(p.returncode, 1 if report["✗"] else 0, p.stdout)
        self.assertIn("firmware wake: cannot be seen from software", report["?"])
        # The header first, then the privileges; after a blank line the
        # summary, which counts the ✗ lines, and tonight's verdict last.
        out = p.stdout.split("\n")
        self.assertEqual(out[0], HEADER, p.stdout)
        self.assertTrue(out[1].startswith(("✓ privileges: ", "✗ privileges: ")), p.stdout)
        report["tonight"] = out[-2]
        self.assertTrue(report["tonight"].startswith("tonight: "), p.stdout)
        self.assertEqual(out[-4:-2], ["", summary(len(report["✗"]))], p.stdout)
        return report, p.stdout

    def test_a_host_that_meets_every_requirement(self):
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertEqual(report["?"], [NO_PASSWORD, "firmware wake: cannot be seen from software"])
        self.assertEqual([t.split(":")[0] for t in report["✓"]],
                         ["privileges", "RTC devices", "rtc0", "rtc0", "rtc0", "rtcwake", "/etc/adjtime", "local zone",
                          "/qorvix/var", "process 1's namespaces", "port 3000"])
        self.assertIn("privileges: root, with SYS_ADMIN, SYS_CHROOT and SYS_PTRACE", report["✓"])
        self.assertIn("rtc0: alarms up to one day (kernel: rtc_cmos 00:01)", report["✓"])
        self.assertIn("port 3000: free", report["✓"])
        self.assertEqual(report["tonight"], NO_SCHEDULE)
        self.assertIn("/qorvix/var: writable (a probe file was created and removed); a schedule is stored",
                      report["✓"])
        self.assertEqual(self.sb.commands(), [PROBE])

    def test_a_running_instance_holds_the_port(self):
        self.sb.start()
        # The instance writes its start into the history after it answers;
        # the check must not see that as its own change of the folder.
        journal = os.path.join(self.sb.var, "history.jsonl")
        sandbox.wait_for(lambda: os.path.exists(journal), "the start's line in history.jsonl")
        report, out = self.check()
        self.assertIn("port 3000: served by a running instance (/healthz answers 204)", report["✓"], out)
        self.assertEqual(report["✗"], [], out)

    def test_each_failure_has_its_line_and_fix(self):
        # (name, spoil the host, the ✗ line's beginning, a part of its fix)
        cases = [
            ("no RTC", lambda: self.sb.remove_rtc("rtc0"),
             "RTC devices: none under /dev", "under `devices:` in compose.yaml"),
            ("no wake alarm", lambda: self.sb.set_wakealarm("rtc0", None),
             "rtc0: no wake alarm to read (open /sys/class/rtc/rtc0/wakealarm: no such file or directory)",
             "bind /sys/class/rtc"),
            ("wakeup disabled", lambda: self.sb.set_wakeup("rtc0", "disabled\n"),
             'rtc0: wakeup is "disabled"', "echo enabled > /sys/class/rtc/rtc0/device/power/wakeup"),
            ("adjtime a directory", lambda: setattr(self, "adjtime", sandbox.ADJTIME_DIR),
             "/etc/adjtime: a directory, not a file", "rmdir /etc/adjtime"),
            ("adjtime odd", lambda: setattr(self, "adjtime", "0.0 0 0.0\n0\nGMT\n"),
             '/etc/adjtime: third line is "GMT"', "UTC or LOCAL"),
            ("var missing", lambda: (self.sb.write_schedule(None), os.rmdir(self.sb.var)),
             "/qorvix/var: does not exist", "./data:/qorvix/var"),
            ("var read-only", lambda: setattr(self, "var_readonly", True),
             "/qorvix/var: not writable (open /qorvix/var/.noctwake-check-", "ReadWritePaths="),
            ("no shutdown in process 1's namespaces", lambda: self.sb.set_tool("nsenter", exit=1),
             "process 1's namespaces: entered, but there is no executable /sbin/shutdown", "`pid: host`"),
            ("ptrace refused",
             lambda: self.sb.set_tool("nsenter", exit=1, out="nsenter: cannot open /proc/1/ns/ipc: Permission denied\n"),
             "process 1's namespaces: nsenter -t 1 -m -u -i -n -p -- test -x /sbin/shutdown failed: exit status 1: "
             "nsenter: cannot open /proc/1/ns/ipc: Permission denied", "SYS_PTRACE"),
            ("setns refused",
             lambda: self.sb.set_tool("nsenter", exit=1,
                                      out="nsenter: reassociate to namespace 'ns/ipc' failed: Operation not permitted"),
             "process 1's namespaces: nsenter -t 1", "SYS_ADMIN and SYS_CHROOT"),
            ("no RTC at all", lambda: (self.sb.remove_rtc("rtc0"), os.unlink(os.path.join(self.sb.dev, "kmsg"))),
             "RTC devices: none under /dev", "modprobe rtc_cmos"),
            ("without SYS_PTRACE",
             lambda: self.run.update(prefix=["setpriv", "--inh-caps=-all", "--bounding-set=-sys_ptrace"]),
             "privileges: root, but without SYS_PTRACE", "cap_add"),
            ("unit disabled", lambda: (self.run.update(systemd=True), self.sb.set_tool(
                "systemctl", out="LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n")),
             "noctwake.service: disabled, inactive, so it does not start at boot", "systemctl enable --now noctwake"),
            ("unit failed", lambda: (self.run.update(systemd=True), self.sb.set_tool(
                "systemctl", out="LoadState=loaded\nActiveState=failed\nUnitFileState=enabled\n")),
             "noctwake.service: enabled, but failed", "journalctl -u noctwake"),
            ("RTC without alarms", lambda: self.kmsg("6,333,1004,-;rtc_cmos 00:01: no alarms, 242 bytes nvram\n"
                                                     "6,331,1002,-;rtc_cmos 00:01: registered as rtc0\n"),
             "rtc0: no alarms (kernel: rtc_cmos 00:01)", "no alarm interrupt"),
            ("bad NOCTWAKE_LISTEN", lambda: self.run.update(env={"NOCTWAKE_LISTEN": "nas:3000"}),
             'NOCTWAKE_LISTEN "nas:3000": not an IP address', "NOCTWAKE_LISTEN=127.0.0.1"),
        ]
        for name, spoil, line, fix in cases:
            with self.subTest(name):
                self.setUp()
                spoil()
                report, out = self.check()
                self.assertEqual(len(report["✗"]), 1, out)
                self.assertTrue(report["✗"][0].startswith(line), out)
                fix_line = out.split("✗ " + report["✗"][0] + "\n", 1)[1].splitlines()[0]
                self.assertTrue(fix_line.startswith("    fix: "), out)
                self.assertIn(fix, fix_line)
                self.doCleanups()

    def kmsg(self, text):
        with open(os.path.join(self.sb.dev, "kmsg"), "w") as f:
            f.write(text)

    def test_missing_adjtime_is_a_question(self):
        self.adjtime = None
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertEqual(report["?"][0], "/etc/adjtime: absent, so rtcwake takes the RTC to keep UTC")

    def test_unit_enabled_and_active_under_systemd(self):
        self.sb.set_tool("systemctl", out=SHOW)
        self.run = {"systemd": True}
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertEqual(out.splitlines()[2], "✓ noctwake.service: enabled and active")
        self.assertIn(SYSTEMCTL, self.sb.commands())

    def test_without_systemd_there_is_no_unit_line(self):
        report, out = self.check()
        self.assertNotIn("noctwake.service", out)
        self.assertNotIn(SYSTEMCTL, self.sb.commands())

    def test_no_kernel_statement_is_a_question(self):
        os.unlink(os.path.join(self.sb.dev, "kmsg"))
        report, out = self.check()
        self.assertEqual(report["?"][0], "RTC alarm reach: not stated in the kernel log "
                                         "(open /dev/kmsg: no such file or directory)")

    def tonight(self):
        """An enabled schedule whose off time is about two hours ahead and
        whose wake is eight hours after it, in UTC: (offTime, wakeTime, off,
        wake) with the instants in Unix seconds."""
        off = (int(time.time()) + 2 * 3600) // 60 * 60
        wake = off + 8 * 3600
        hm = lambda t: time.strftime("%H:%M", time.gmtime(t))  # noqa: E731
        self.sb.write_schedule('{"rtc":"rtc0","wakeTime":"%s","offTime":"%s","enabled":true}' % (hm(wake), hm(off)))
        return hm(off), hm(wake), off, wake

    def test_tonight_armed(self):
        off_time, wake_time, off, wake = self.tonight()
        self.sb.set_wakealarm("rtc0", "%d\n" % wake)
        self.sb.set_tool("systemctl", out=SHOW)
        # shutdown -h +N: whole minutes, so a little after the off time.
        self.run = {"systemd": True, "scheduled": "USEC=%d\nWARN_WALL=1\nMODE=poweroff\n" % ((off + 20) * 10**6)}
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))  # noqa: E731
        self.assertEqual(report["✓"][-2:], ["power-off: pending at %s" % stamp(off + 20),
                                            "rtc0: alarm set for %s" % stamp(wake)], out)
        self.assertEqual(report["tonight"], "tonight: off %s, wake %s — armed" % (off_time, wake_time))

    def test_tonight_not_armed(self):
        off_time, wake_time, off, wake = self.tonight()
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))  # noqa: E731
        # (name, run_check's arguments, the alarm, the ✗ lines)
        cases = [
            ("nothing pending", {"systemd": True}, "",
             ["power-off: none pending, though the off time is %s" % stamp(off),
              "rtc0: no alarm set, though the wake is %s" % stamp(wake)]),
            ("yesterday's cycle", {"systemd": True, "scheduled": "USEC=%d\nMODE=poweroff\n" % ((off - 86400) * 10**6)},
             "%d\n" % (wake - 86400),
             ["power-off: pending at %s, not at the off time %s" % (stamp(off - 86400), stamp(off)),
              "rtc0: alarm set for %s, not for the wake at %s" % (stamp(wake - 86400), stamp(wake))]),
        ]
        for name, run, alarm, failed in cases:
            with self.subTest(name):
                self.sb.set_wakealarm("rtc0", alarm)
                self.sb.set_tool("systemctl", out=SHOW)
                self.run = run
                report, out = self.check()
                self.assertEqual(report["✗"], failed, out)
                self.assertIn("    fix: Submit the schedule again on the page, or restart the service", out)
                self.assertEqual(report["tonight"], "tonight: off %s, wake %s — not armed" % (off_time, wake_time))

    def test_tonight_without_systemd_is_a_question(self):
        off_time, wake_time, off, wake = self.tonight()
        self.sb.set_wakealarm("rtc0", "%d\n" % wake)
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertIn("power-off: process 1 is not systemd, so its pending shutdown cannot be read here", report["?"])
        self.assertEqual(report["tonight"],
                         "tonight: off %s, wake %s — not confirmed (see the ? lines)" % (off_time, wake_time))

    def test_another_program_on_the_port(self):
        for reply, seen in [(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET /healthz: HTTP/1.1 200 OK"),
                            (b"", "GET /healthz: no answer within 3 s")]:
            with self.subTest(seen):
                listener = Listener(reply)
                try:
                    report, out = self.check()
                finally:
                    listener.close()
                self.assertEqual(report["✗"], ["port 3000: taken by another program (%s)" % seen], out)

    def test_other_arguments_get_the_usage(self):
        for args in (["--helpx"], ["check", "now"], ["status"]):
            with self.subTest(args=args):
                p = self.sb.run_check(args=args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")
                self.assertIn('noctwake: unknown argument "%s"' % args[-1], p.stderr)
                self.assertIn("noctwake check", p.stderr)
                self.assertEqual(self.sb.commands(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
