"""The owner's week end to end: a day's own times, tonight's exception, the
pause and days away through the API, and the file across a restart."""

import datetime
import json
import unittest

import sandbox
from sandbox import NSENTER, PHRASE, status, submit

UTC = datetime.timezone.utc


def parse_ts(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def post(path, members=None, confirm=PHRASE, headers=None):
    body = {"confirm": confirm}
    body.update(members or {})
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return sandbox.request("POST", path, json.dumps(body, ensure_ascii=False).encode(), h)


def next_at(hour, minute, after):
    """The next hour:minute in UTC more than 30 seconds after `after`."""
    t = after.replace(hour=hour, minute=minute, second=0, microsecond=0)
    if t <= after + datetime.timedelta(seconds=30):
        t += datetime.timedelta(days=1)
    return t


RULE = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'


class WeekTest(sandbox.SandboxTest):
    def armed(self):
        """The off and wake instants the last three runs armed: -c, the alarm, -h +N."""
        runs = self.sb.commands()
        self.assertEqual(len(runs), 3, runs)
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertEqual(runs[1][:6], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t"])
        self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
        now = datetime.datetime.now(UTC)
        off = now + datetime.timedelta(minutes=int(runs[2][-1].lstrip("+")))
        return off, datetime.datetime.fromtimestamp(int(runs[1][6]), UTC)

    def restart(self, runs):
        """Stops and starts the service; the restore's runs are kept for a look."""
        self.sb.stop()
        self.sb.clear_commands()
        self.sb.start(tz="UTC")
        sandbox.wait_for(lambda: len(self.sb.commands()) >= runs and self.sb.host_queue_wait() is not None,
                         "the restore")
        self.assertEqual(len(self.sb.commands()), runs, self.sb.commands())

    def test_a_days_own_times(self):
        self.sb.start_settled(0, tz="UTC")
        shape_off = ("每日关机时间不合法：offTimes 必须是对象，键为 mon、tue、wed、thu、fri、sat、sun，"
                     "值为 HH:MM 格式的时间")
        bad = [
            ({"offTimes": "01:00"}, shape_off),
            ({"offTimes": {"saturday": "01:00"}}, shape_off),
            ({"offTimes": {"sat": 1}}, shape_off),
            ({"wakeTimes": ["09:30"]}, shape_off.replace("关机", "开机").replace("offTimes", "wakeTimes")),
            ({"offTimes": {"sat": "25:00"}}, "周六的关机时间（offTimes.sat）必须是 HH:MM 格式"),
            ({"wakeTimes": {"sun": ""}}, "周日的开机时间（wakeTimes.sun）必须是 HH:MM 格式"),
        ]
        for extra, text in bad:
            with self.subTest(extra=extra):
                self.assertError(submit(extra=extra), 400, text)
        self.assertEqual(self.sb.commands(), [])

        # Every day its own times, one minute apart from the rule's: today's off and tomorrow's wake.
        now = datetime.datetime.now(UTC)
        keys = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
        offs = {k: "22:%02d" % i for i, k in enumerate(keys)}
        wakes = {k: "06:%02d" % i for i, k in enumerate(keys)}
        r = submit(extra={"offTimes": offs, "wakeTimes": wakes})
        self.assertEqual(r.status, 200, r)
        reply = r.json()
        off, wake = parse_ts(reply["offAt"]), parse_ts(reply["wakeAt"])
        self.assertEqual((off.hour, off.minute), (22, off.weekday()))
        self.assertEqual((wake.hour, wake.minute), (6, wake.weekday()))
        self.assertEqual(wake.date() - off.date(), datetime.timedelta(days=1))
        self.assertLessEqual(off - now, datetime.timedelta(days=1, minutes=1))
        stored = self.sb.schedule_text()
        self.assertTrue(stored.startswith(RULE[:-1] + ',"offTimes":{"mon":"22:00","tue":"22:01",'), stored)
        self.assertEqual(status()["schedule"]["wakeTimes"], wakes)
        runs = self.sb.commands()
        # The restore arms the same cycle from the file.
        self.restart(3)
        self.assertEqual(self.sb.commands()[1], runs[1])
        self.assertEqual(self.sb.schedule_text(), stored)

    def test_tonight_skip_move_and_undo_through_a_restart(self):
        self.sb.start_settled(0, tz="UTC")
        self.assertEqual(submit().status, 200)
        plain = self.sb.schedule_text()
        self.assertEqual(plain, RULE)
        off0 = parse_ts(submit().json()["offAt"])
        self.sb.clear_commands()

        # Bad input for each member changes nothing.
        for members, text in [
            ({}, "今晚的例外必须是以下之一：{\"skip\":true}（跳过下次关机）、{\"until\":\"HH:MM\"}"
                 "（推迟下次关机到该时间）或 {\"undo\":true}（撤销）"),
            ({"until": "25:00"}, "推迟到的时间（until）必须是 HH:MM 格式"),
            ({"until": "07:01"}, "推迟到的时间（until）最晚为下次开机（%s）前 30 分钟"
             % (off0 + datetime.timedelta(hours=8, minutes=30)).strftime("%Y-%m-%dT%H:%M:%SZ")),
        ]:
            with self.subTest(members=members):
                self.assertError(post("/api/tonight", members), 400, text)
        self.assertError(post("/api/tonight", {"skip": 1}), 400, "请求格式不正确")
        self.assertError(post("/api/tonight", {"skip": True}, confirm="x"), 400, "请填写“确认定时开关机”后再提交")
        self.assertError(post("/api/tonight", {"skip": True}, headers={"Sec-Fetch-Site": "cross-site"}), 403,
                         "已拒绝跨站请求")
        self.assertEqual(self.sb.commands(), [])
        self.assertEqual(self.sb.schedule_text(), plain)

        # Skip: the next cycle after tonight's is armed.
        r = post("/api/tonight", {"skip": True})
        self.assertEqual(r.status, 200, r)
        off, wake = parse_ts(r.json()["offAt"]), parse_ts(r.json()["wakeAt"])
        self.assertEqual(off, off0 + datetime.timedelta(days=1))
        armed_off, armed_wake = self.armed()
        self.assertEqual(armed_wake, wake)
        self.assertAlmostEqual(armed_off.timestamp(), off.timestamp(), delta=90)
        skipped = self.sb.schedule_text()
        self.assertEqual(skipped, RULE[:-1] + ',"nextOff":{"offAt":"%s","skip":true}}'
                         % off0.strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(status()["schedule"]["nextOff"], {"offAt": off0.strftime("%Y-%m-%dT%H:%M:%SZ"), "skip": True})
        cycles = sandbox.request("GET", "/api/cycles").json()["cycles"]
        self.assertEqual(len(cycles), 3)
        self.assertEqual(cycles[0], {"offAt": r.json()["offAt"], "wakeAt": r.json()["wakeAt"]})

        # Across a restart the skip holds.
        self.restart(3)
        self.assertEqual(self.sb.commands()[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(int(wake.timestamp()))])
        self.assertEqual(self.sb.schedule_text(), skipped)

        # Move instead, until 01:30; then undo: the rule's file byte for byte.
        self.sb.clear_commands()
        r = post("/api/tonight", {"until": "01:30"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(parse_ts(r.json()["offAt"]), off0 + datetime.timedelta(hours=2, minutes=30))
        self.assertEqual(parse_ts(r.json()["wakeAt"]), off0 + datetime.timedelta(hours=8, minutes=30))
        armed_off, _ = self.armed()
        self.assertAlmostEqual(armed_off.timestamp(), (off0 + datetime.timedelta(hours=2, minutes=30)).timestamp(),
                               delta=90)
        self.sb.clear_commands()
        r = post("/api/tonight", {"undo": True})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(parse_ts(r.json()["offAt"]), off0)
        self.assertEqual(self.sb.schedule_text(), plain)
        self.assertNotIn("nextOff", status()["schedule"])

    def test_a_passed_exception_leaves_the_file_at_the_restore(self):
        # Last night's skip and days away that ended this morning.
        yesterday = (datetime.datetime.now(UTC) - datetime.timedelta(days=1)).strftime("%Y-%m-%d")
        for passed in ['"nextOff":{"offAt":"%sT23:00:00Z","skip":true}' % yesterday,
                       '"awayUntil":"%s"' % yesterday]:
            with self.subTest(passed=passed):
                self.sb.stop()
                self.sb.write_schedule(RULE[:-1] + "," + passed + "}")
                self.restart(3)
                self.assertEqual(self.sb.schedule_text(), RULE)

    def test_pause_survives_a_restart_and_resume_arms(self):
        self.sb.start_settled(0, tz="UTC")
        self.assertEqual(submit().status, 200)
        first = self.sb.commands()[1]
        self.sb.clear_commands()
        self.assertError(post("/api/pause", {"until": "x"}), 400, "请求格式不正确")
        self.assertError(post("/api/pause", {}, headers={"Host": "evil.example.com"}), 403,
                         "主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS")
        self.assertEqual(self.sb.commands(), [])
        r = post("/api/pause")
        self.assertEqual(r.status, 204, r)
        self.assertEqual(self.sb.commands(), [NSENTER + ["-c"], ["rtcwake", "-d", "/dev/rtc0", "-m", "disable"]])
        paused = RULE[:-1] + ',"paused":true}'
        self.assertEqual(self.sb.schedule_text(), paused)
        self.assertEqual(status()["schedule"]["paused"], True)
        self.assertEqual(sandbox.request("GET", "/api/cycles").json(), {"cycles": []})
        self.assertError(post("/api/tonight", {"skip": True}), 400, "计划已暂停：请先恢复")
        # The history has the pause, and the night it cut short did not power off, by the owner's choice.
        history = sandbox.request("GET", "/api/history").json()
        self.assertEqual([e["event"] for e in history["events"]][-2:], ["arm", "pause"])
        self.assertEqual((history["nights"][-1]["outcome"], history["nights"][-1]["why"]), ("notOff", "paused"))
        self.assertTrue(history["nights"][-1]["text"].startswith("计划已暂停，"), history["nights"][-1])

        # Restarted, it stays paused: the restore runs nothing.
        self.sb.stop()
        self.sb.start_settled(0, tz="UTC")
        self.assertEqual(self.sb.schedule_text(), paused)

        r = post("/api/resume")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.sb.commands()[1], first)
        self.assertEqual(self.sb.schedule_text(), RULE)
        events = sandbox.request("GET", "/api/history").json()["events"]
        self.assertEqual([e["event"] for e in events][-2:], ["arm", "resume"])

    def test_away_until_a_date(self):
        self.sb.start_settled(0, tz="UTC")
        self.assertEqual(submit().status, 200)
        off0 = parse_ts(submit().json()["offAt"])
        self.sb.clear_commands()
        for members, text in [
            ({"until": "tomorrow"}, "离开至的日期（until）必须是 YYYY-MM-DD 格式的日期"),
            ({}, "离开至的日期（until）必须是 YYYY-MM-DD 格式的日期"),
            ({"until": (off0 - datetime.timedelta(days=1)).strftime("%Y-%m-%d")},
             "离开至的日期（until）必须晚于下次关机（%s）" % off0.strftime("%Y-%m-%dT%H:%M:%SZ")),
            ({"until": (off0 + datetime.timedelta(days=400)).strftime("%Y-%m-%d")}, "离开至的日期（until）最多为一年以后"),
        ]:
            with self.subTest(members=members):
                self.assertError(post("/api/away", members), 400, text)
        self.assertEqual(self.sb.commands(), [])

        day = (off0 + datetime.timedelta(days=4)).date()
        r = post("/api/away", {"until": day.isoformat()})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(parse_ts(r.json()["offAt"]), off0)
        wake = datetime.datetime(day.year, day.month, day.day, 7, 30, tzinfo=UTC)
        self.assertEqual(parse_ts(r.json()["wakeAt"]), wake)
        _, armed_wake = self.armed()
        self.assertEqual(armed_wake, wake)
        stored = RULE[:-1] + ',"awayUntil":"%s"}' % day.isoformat()
        self.assertEqual(self.sb.schedule_text(), stored)
        self.restart(3)
        self.assertEqual(self.sb.commands()[1][-1], str(int(wake.timestamp())))
        # Resuming ends it.
        self.sb.clear_commands()
        self.assertEqual(post("/api/resume").status, 200)
        self.assertEqual(self.sb.schedule_text(), RULE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
