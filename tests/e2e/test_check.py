"""`noctwake check` end to end: the real executable over the sandbox's fake
host, in the namespaces the service gets. Every requirement is shown passing
and failing, and every run is shown to change nothing: the only program it
starts is `nsenter -t 1 ... -- test -x /sbin/shutdown` (never rtcwake, never
shutdown), and the schedule file and the wake alarm stay as they were."""

import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

UTC_ADJTIME = "0.0 0 0.0\n0\nUTC\n"
PROBE = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "test", "-x", "/sbin/shutdown"]
STORED = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false}'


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
        self.adjtime = UTC_ADJTIME
        self.var_readonly = False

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
        p = self.sb.run_check(adjtime=self.adjtime, var_readonly=self.var_readonly)
        self.assertEqual(p.stderr, "")
        self.assertIn(p.returncode, (0, 1), p.stdout)
        ran = self.sb.commands()
        self.assertIn(ran, ([], [PROBE]), "the check ran more than the namespace probe")
        self.assertEqual(state(), before, "the check changed the schedule file, the alarm or the folder")
        report = lines(p.stdout)
        self.assertEqual(p.returncode, 1 if report["✗"] else 0, p.stdout)
        self.assertEqual(report["?"][-1], "firmware wake: cannot be seen from software")
        # The header first; after a blank line the summary, which counts the ✗ lines.
        out = p.stdout.split("\n")
        self.assertEqual(out[0], HEADER, p.stdout)
        self.assertEqual(out[-3:], ["", summary(len(report["✗"])), ""], p.stdout)
        return report, p.stdout

    def test_a_host_that_meets_every_requirement(self):
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertEqual(report["?"], ["firmware wake: cannot be seen from software"])
        self.assertEqual([t.split(":")[0] for t in report["✓"]],
                         ["RTC devices", "rtc0", "rtc0", "rtcwake", "/etc/adjtime", "local zone", "/qorvix/var",
                          "process 1's namespaces", "port 3000"])
        self.assertIn("port 3000: free", report["✓"])
        self.assertIn("/qorvix/var: writable (a probe file was created and removed); a schedule is stored",
                      report["✓"])
        self.assertEqual(self.sb.commands(), [PROBE])

    def test_a_running_instance_holds_the_port(self):
        self.sb.start()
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

    def test_missing_adjtime_is_a_question(self):
        self.adjtime = None
        report, out = self.check()
        self.assertEqual(report["✗"], [], out)
        self.assertEqual(report["?"][0], "/etc/adjtime: absent, so rtcwake takes the RTC to keep UTC")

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
        for args in (["--help"], ["check", "now"], ["status"]):
            with self.subTest(args=args):
                p = self.sb.run_check(args=args)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")
                self.assertIn('noctwake: unknown argument "%s"' % args[-1], p.stderr)
                self.assertIn("noctwake check", p.stderr)
                self.assertEqual(self.sb.commands(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
