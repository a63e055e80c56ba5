"""The keeper end to end: the real executable re-arms the stored cycle while it
runs, on the test clock of NOCTWAKE_TEST_CLOCK_FILE ("<advance> <step>" in
seconds: advance is time passing, step is the wall clock being set)."""

import datetime
import os
import time
import unittest

import sandbox

NSENTER = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"]


def hhmm(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M")


class KeeperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")
        self.clock = self.sb.clock_file
        self.set_clock(0, 0)
        # Whole minutes, two and four hours ahead, in UTC (no clock changes).
        now = int(time.time()) // 60 * 60
        self.off_at, self.wake_at = now + 2 * 3600, now + 4 * 3600
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": hhmm(self.wake_at), "offTime": hhmm(self.off_at),
                                "enabled": True})
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.clock})
        self.wait_arming(self.wake_at)

    def set_clock(self, advance, step):
        self.sb.set_test_clock(advance, step)

    def wait_arming(self, wake_at):
        """Waits for the three runs of one arming; checks the alarm and clears the log."""
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 3, "an arming", timeout=60)
        runs = self.sb.commands()
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)])
        self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
        self.assertEqual(len(runs), 3, runs)
        self.sb.clear_commands()
        return int(runs[2][-1][1:])

    def test_a_lapsed_off_is_armed_again_five_minutes_later(self):
        # The host is still up 5 minutes and a few seconds after the off.
        self.set_clock(self.off_at - int(time.time()) + 5 * 60 + 5, 0)
        minutes = self.wait_arming(self.wake_at + 86400)
        self.assertIn(minutes, (1435, 1434))
        self.assertEqual(self.sb.stderr_text(), "")

    def test_a_clock_step_rearms(self):
        # The wall clock set 3 hours ahead: past the off, within 5 minutes of nothing.
        self.set_clock(0, 3 * 3600)
        self.wait_arming(self.wake_at + 86400)
        # Set back: today's cycle again.
        self.set_clock(0, 0)
        self.wait_arming(self.wake_at)
        self.assertEqual(self.sb.stderr_text(), "")


if __name__ == "__main__":
    unittest.main()
