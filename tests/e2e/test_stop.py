"""An orderly stop: SIGTERM or SIGINT (a container engine's stop, Ctrl-C)
ends the service with exit status 0 and nothing logged; a host operation under
way finishes first, so the schedule file is the old or the new record."""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

OLD = {"rtc": "rtc0", "wakeTime": "06:00", "offTime": "22:00", "enabled": True}
NEW_TEXT = sandbox.record("rtc0", "07:30", "23:00")
# A stop takes milliseconds; this is ten times what a loaded machine under a
# sanitizer needs, and below the 15 s retry pause a stop must not wait out.
STOP_LIMIT = 10
LOG_LINE = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def setUpModule():
    sandbox.enter_netns()


def stop_signals_blocked(pid, name):
    """Whether the process runs the program `name` (the shell that starts it
    blocks every signal for a moment) and blocks SIGTERM and SIGINT."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Name:") and line.split(None, 1)[1].strip() != name[:15]:
                    return False
                if line.startswith("SigBlk:"):
                    mask = int(line.split()[1], 16)
                    return all(mask & (1 << (s - 1)) for s in (signal.SIGTERM, signal.SIGINT))
    except OSError:
        pass
    return False


def attempt(send, outcome, key):
    """Runs send() and puts its reply, or the error that ended it, in
    outcome[key]."""
    try:
        outcome[key] = send()
    except (ConnectionError, OSError) as e:
        outcome[key] = e


class StopTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.sb.add_rtc("rtc0")

    def tearDown(self):
        self.sb.stop()
        self.sb.cleanup()

    def test_an_idle_service_stops_at_once(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.sb.start()
                # Served once, so every thread is up.
                self.assertEqual(sandbox.request("GET", "/healthz").status, 204)
                os.kill(self.sb.pid, sig)
                self.assertEqual(self.sb.wait(timeout=STOP_LIMIT), 0, self.sb.stderr_text())
                self.assertEqual(self.sb.stderr_text(), "")
                self.assertEqual(self.sb.commands(), [])

    def test_a_stop_at_the_earliest_moment_is_orderly(self):
        # The first thing the service does is block the stop signals; one sent
        # right after that, before it has read its settings or opened the
        # port, must still end it in order.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.sb.start(wait=False)
                pid = self.sb.pid
                deadline = time.monotonic() + 20
                while not stop_signals_blocked(pid, os.path.basename(self.sb.bin)):
                    self.assertLess(time.monotonic(), deadline, "the stop signals were never blocked")
                os.kill(pid, sig)
                self.assertEqual(self.sb.wait(timeout=STOP_LIMIT), 0, self.sb.stderr_text())
                self.assertEqual(self.sb.stderr_text(), "")
                self.assertEqual(self.sb.commands(), [])

    def test_a_stop_lets_the_host_operation_under_way_end_and_serves_nothing_after(self):
        self.sb.write_schedule({"rtc": "", "wakeTime": "", "offTime": "", "enabled": False})
        self.sb.hold("rtcwake")
        self.addCleanup(self.sb.release, "rtcwake")
        self.sb.start()
        outcome = {}
        first = threading.Thread(target=attempt, args=(sandbox.submit, outcome, "submission"))
        first.start()
        sandbox.wait_for(lambda: any(c[0] == "rtcwake" for c in self.sb.commands()), "rtcwake running")
        self.sb.stop_signal()
        # Requests sent after the stop: the kernel may still take the
        # connection, but the service answers none of them.
        late = [threading.Thread(target=attempt, args=(lambda: sandbox.request("GET", "/healthz"), outcome, "page")),
                threading.Thread(target=attempt, args=(sandbox.cancel, outcome, "cancel"))]
        for t in late:
            t.start()
        self.sb.release("rtcwake")
        self.assertEqual(self.sb.wait(timeout=30), 0, self.sb.stderr_text())
        for t in [first] + late:
            t.join(30)
        self.assertEqual(self.sb.stderr_text(), "")
        # The submission's reply may or may not have gone out before the end.
        if isinstance(outcome["submission"], sandbox.Reply):
            self.assertEqual(outcome["submission"].status, 200, outcome["submission"])
        for key in ("page", "cancel"):
            self.assertIsInstance(outcome[key], OSError, (key, outcome[key]))
        # The operation ran to its end, the shutdown after the alarm and the
        # save; the cancellation never reached the host.
        self.assertEqual([c[0] for c in self.sb.commands()], ["nsenter", "rtcwake", "nsenter"], self.sb.commands())
        self.assertEqual(self.sb.commands()[-1][:-1], sandbox.NSENTER + ["-h"])
        self.assertEqual(self.sb.schedule_text(), NEW_TEXT)

    def test_nothing_new_reaches_the_host_after_a_stop(self):
        # A stored schedule whose re-arm hangs; a submission queued behind
        # it, then a stop: the submission must never run.
        self.sb.write_schedule(OLD)
        self.sb.hold("rtcwake")
        self.addCleanup(self.sb.release, "rtcwake")
        self.sb.start()
        sandbox.wait_for(lambda: any(c[0] == "rtcwake" for c in self.sb.commands()), "the re-arm's rtcwake")
        outcome = {}
        queued = threading.Thread(target=attempt, args=(sandbox.submit, outcome, "submission"))
        queued.start()
        sandbox.wait_for(lambda: sandbox.unread_requests() and not any(sandbox.unread_requests()),
                         "the service to read the submission")
        self.sb.stop_signal()
        self.sb.release("rtcwake")
        code = self.sb.wait(timeout=30)
        queued.join(30)
        self.assertEqual(code, 0, self.sb.stderr_text())
        self.assertIsInstance(outcome["submission"], OSError, outcome)
        self.assertEqual([c[0] for c in self.sb.commands()], ["nsenter", "rtcwake", "nsenter"])
        self.assertEqual(self.sb.schedule_text(), sandbox.record("rtc0", "06:00", "22:00"))

    def test_a_stop_during_the_restores_pause_ends_it_at_once(self):
        busy = "rtcwake: /dev/rtc0: Device or resource busy"
        self.sb.write_schedule(OLD)
        self.sb.set_tool("rtcwake", exit=1, out=busy + "\n")
        self.sb.start()
        # The second pause is 15 s: a stop that waited for it would miss STOP_LIMIT.
        sandbox.wait_for(lambda: self.sb.stderr_text().count("\n") == 2 and self.sb.host_queue_wait() == "delayed",
                         "the restore's second pause", timeout=60)
        os.kill(self.sb.pid, signal.SIGTERM)
        self.assertEqual(self.sb.wait(timeout=STOP_LIMIT), 0, self.sb.stderr_text())
        self.assertEqual([c[0] for c in self.sb.commands()], ["nsenter", "rtcwake"] * 2)
        lines = self.sb.stderr_text().splitlines()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertRegex(line, LOG_LINE + "恢复每日计划失败：rtcwake 失败：exit status 1: " + busy + "$")


if __name__ == "__main__":
    unittest.main()
