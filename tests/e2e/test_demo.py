"""The demo's fake host: rtcwake keeps the alarm and the host's shutdown its
pending power-off, so the status shows the armed state; the demo history
gives the timeline a night of each kind, marked as demo data."""

import json
import os
import time
import unittest

import sandbox


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0", wakealarm="")

    def test_armed_after_a_submission_and_clear_after_a_cancel(self):
        self.sb.start(host=True)
        live = sandbox.status()["live"]
        self.assertEqual(live, {"alarmSet": False})
        r = sandbox.submit(off="23:00", wake="07:30")
        self.assertEqual(r.status, 200, r)
        sent = r.json()
        live = sandbox.status()["live"]
        self.assertTrue(live["alarmSet"], live)
        self.assertEqual(live["alarmAt"], sent["wakeAt"])
        # shutdown -h +N: the power-off within a minute after the off time.
        offAt = time.mktime(time.strptime(live["offAt"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
        want = time.mktime(time.strptime(sent["offAt"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
        self.assertTrue(0 <= offAt - want < 60, (live, sent))
        self.assertEqual(sandbox.cancel().status, 204)
        self.assertEqual(sandbox.status()["live"], {"alarmSet": False})

    def test_demo_history(self):
        lines = sandbox.demo_history("Asia/Shanghai")
        self.assertTrue(all(json.loads(l)["demo"] is True for l in lines))
        with open(os.path.join(self.sb.var, "history.jsonl"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.sb.start(tz="Asia/Shanghai")
        h = sandbox.request("GET", "/api/history").json()
        kinds = {n["outcome"] + ("/" + n["why"] if "why" in n else "") for n in h["nights"]}
        for want in ["onTime", "late", "missed", "notOff/failed", "notOff/skipped", "notOff/cancelled"]:
            self.assertIn(want, kinds)
        self.assertTrue(any("postponedUntil" in n and n["outcome"] == "onTime" for n in h["nights"]))
        self.assertGreaterEqual(len(h["nights"]), 12)


if __name__ == "__main__":
    unittest.main()
