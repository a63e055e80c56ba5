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
NEW_BODY = sandbox.schedule_body()
NEW_TEXT = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'


def setUpModule():
    sandbox.enter_netns()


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
                began = time.monotonic()
                os.kill(self.sb.pid, sig)
                code = self.sb.wait(timeout=10)
                took = time.monotonic() - began
                self.assertEqual(code, 0, self.sb.stderr_text())
                self.assertLess(took, 0.5)
                self.assertEqual(self.sb.stderr_text(), "")
                self.assertEqual(self.sb.commands(), [])

    def test_a_stop_lets_the_host_operation_under_way_end(self):
        self.sb.write_schedule({"rtc": "", "wakeTime": "", "offTime": "", "enabled": False})
        self.sb.set_tool("rtcwake", sleep=2)
        self.sb.start()
        outcome = {}

        def submit():
            try:
                outcome["reply"] = sandbox.request("POST", "/api/schedule", NEW_BODY,
                                                   {"Content-Type": "application/json"}, timeout=30)
            except (ConnectionError, OSError) as e:  # the connection closed: allowed
                outcome["closed"] = e

        t = threading.Thread(target=submit)
        t.start()
        sandbox.wait_for(lambda: any(c[0] == "rtcwake" for c in self.sb.commands()), "rtcwake running")
        os.kill(self.sb.pid, signal.SIGTERM)
        code = self.sb.wait(timeout=30)
        t.join(30)
        self.assertEqual(code, 0, self.sb.stderr_text())
        self.assertEqual(self.sb.stderr_text(), "")
        if "reply" in outcome:
            self.assertEqual(outcome["reply"].status, 200, outcome["reply"].body)
        else:
            self.assertIn("closed", outcome)
        # The operation ran to its end: the shutdown after the alarm, and the save.
        names = [c[0] for c in self.sb.commands()]
        self.assertEqual(names.count("rtcwake"), 1, self.sb.commands())
        self.assertEqual(names[-1], "nsenter", self.sb.commands())
        self.assertEqual(self.sb.schedule_text(), NEW_TEXT)

    @staticmethod
    def submit_ignoring_errors():
        try:
            sandbox.request("POST", "/api/schedule", NEW_BODY, {"Content-Type": "application/json"}, timeout=30)
        except (ConnectionError, OSError):
            pass

    def test_nothing_new_reaches_the_host_after_a_stop(self):
        # A stored schedule whose re-arm is slow; a stop during it, then a
        # submission queued behind it must never run.
        self.sb.write_schedule(OLD)
        self.sb.set_tool("rtcwake", sleep=2)
        self.sb.start()
        sandbox.wait_for(lambda: any(c[0] == "rtcwake" for c in self.sb.commands()), "the re-arm's rtcwake")
        queued = threading.Thread(target=self.submit_ignoring_errors)
        queued.start()
        time.sleep(0.3)  # the submission waits behind the re-arm
        os.kill(self.sb.pid, signal.SIGTERM)
        code = self.sb.wait(timeout=30)
        queued.join(30)
        self.assertEqual(code, 0, self.sb.stderr_text())
        self.assertEqual([c[0] for c in self.sb.commands()].count("rtcwake"), 1)
        stored = self.sb.schedule_text()
        self.assertIn('"wakeTime":"06:00"', stored)


if __name__ == "__main__":
    unittest.main()
