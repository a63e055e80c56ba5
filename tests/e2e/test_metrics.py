"""GET /metrics end to end, read by the Prometheus text-format parser of
Debian's python3-prometheus-client."""

import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import sandbox


class MetricsTest(sandbox.SandboxTest):
    def scrape(self):
        r = sandbox.request("GET", "/metrics")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        samples = {}
        for fam in text_string_to_metric_families(r.text()):
            self.assertTrue(fam.name.startswith("noctwake_"), fam.name)
            self.assertTrue(fam.documentation, fam.name)
            for s in fam.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    def test_armed_failed_and_refused(self):
        self.sb.start()
        m = self.scrape()
        self.assertEqual(m[("noctwake_schedule_enabled", ())], 0)
        self.assertEqual(m[("noctwake_next_power_off_timestamp_seconds", ())], 0)
        self.assertEqual(sandbox.submit(off="23:00", wake="07:30").status, 200)
        m = self.scrape()
        off = m[("noctwake_next_power_off_timestamp_seconds", ())]
        wake = m[("noctwake_next_wake_timestamp_seconds", ())]
        self.assertGreater(off, time.time())
        self.assertLess(off, time.time() + 86400 + 60)
        self.assertGreater(wake, off)
        self.assertEqual(time.strftime("%H:%M", time.gmtime(off)), "23:00")
        self.assertEqual(m[("noctwake_arms_14d", ())], 1)
        self.assertEqual(m[("noctwake_rtc_alarm_reach", (("reach", "exact"),))], 1)
        self.sb.set_tool("rtcwake", exit=1, out="busy")
        self.assertEqual(sandbox.submit().status, 500)
        self.assertEqual(self.scrape()[("noctwake_failures_14d", ())], 1)
        # Only GET, like the status.
        r = sandbox.request("POST", "/metrics", body=b"")
        self.assertEqual(r.status, 405)


if __name__ == "__main__":
    unittest.main()
