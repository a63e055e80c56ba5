"""The JSON API end to end: the real executable in the sandbox, fake host tools."""

import datetime
import json
import os
import stat
import subprocess
import time
import unittest

import sandbox
from sandbox import NSENTER, cancel, status, submit


def parse_ts(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class ApiTest(unittest.TestCase, sandbox.Asserts):
    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()
        # Mounts made by these tests stay in a mount namespace of their own.
        sandbox.enter_mountns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")

    def start(self, tz="Asia/Shanghai", restore_runs=0):
        self.sb.start_settled(restore_runs, tz=tz)

    def test_submission_arms_the_host_and_stores_the_record(self):
        os.rmdir(self.sb.var)  # the first save creates the folder
        self.start()
        before = time.time()
        r = submit(wake="7:05", off="23:00")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertTrue(r.body.endswith(b"}\n"))
        reply = r.json()
        self.assertEqual(list(reply), ["offAt", "wakeAt"])
        for key in ("offAt", "wakeAt"):
            self.assertRegex(reply[key], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00\+08:00$")
        wake, off = parse_ts(reply["wakeAt"]), parse_ts(reply["offAt"])
        self.assertEqual((wake.hour, wake.minute), (7, 5))
        self.assertEqual((off.hour, off.minute), (23, 0))
        self.assertGreater(off.timestamp(), before + 30)
        self.assertLessEqual(off.timestamp(), before + 86400 + 31)
        # The wake is the first one after the power-off.
        self.assertGreater(wake.timestamp(), off.timestamp())
        self.assertLessEqual(wake.timestamp(), off.timestamp() + 86400)

        runs = self.sb.commands()
        self.assertEqual(len(runs), 3, runs)
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(int(wake.timestamp()))])
        self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
        minutes = int(runs[2][-1].lstrip("+"))
        self.assertEqual(runs[2][-1], "+%d" % minutes)
        self.assertAlmostEqual(minutes, (off.timestamp() - before) / 60, delta=1.5)

        with open(self.sb.schedule_file, "rb") as f:
            self.assertEqual(f.read(), b'{"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true}')
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.schedule_file).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.var).st_mode), 0o755)
        self.assertFalse(os.path.exists(self.sb.schedule_file + ".tmp"))

        self.sb.set_wakealarm("rtc0", "%d\n" % int(wake.timestamp()))
        s = status()
        self.assertEqual(list(s), ["live", "now", "rtcs", "schedule"])
        self.assertEqual(s["schedule"], {"rtc": "rtc0", "wakeTime": "7:05", "offTime": "23:00", "enabled": True})
        self.assertEqual(s["live"], {"alarmSet": True, "alarmAt": reply["wakeAt"]})
        self.assertEqual(s["rtcs"], [{"name": "rtc0", "wakeAlarm": ""}])
        self.assertRegex(s["now"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00$")

    def test_host_tool_failures_are_reported_and_keep_the_file(self):
        previous = '{"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true}'
        self.sb.write_schedule(previous)
        self.start(restore_runs=3)
        cases = [
            ("nsenter", dict(exit=1, out="\n  nsenter: reassociate to namespace 'ns/mnt' failed: Operation not permitted\n\n"),
             "取消旧关机计划失败：exit status 1: nsenter: reassociate to namespace 'ns/mnt' failed: Operation not permitted", 1),
            ("rtcwake", dict(exit=1, out="rtcwake: /dev/rtc0: Device or resource busy\n"),
             "rtcwake 失败：exit status 1: rtcwake: /dev/rtc0: Device or resource busy", 2),
            ("rtcwake", dict(signal="KILL"), "rtcwake 失败：signal: killed: ", 2),
            ("rtcwake", dict(out="\xff\xfe<x>&\n", exit=2), "rtcwake 失败：exit status 2: \ufffd\ufffd<x>&", 2),
        ]
        for tool, behaviour, text, runs in cases:
            with self.subTest(tool=tool, behaviour=behaviour):
                self.sb.reset_tools()
                self.sb.clear_commands()
                binary = behaviour.get("out", "").startswith("\xff")
                self.sb.set_tool(tool, **dict(behaviour, out=None) if binary else behaviour)
                if binary:  # bytes that are not UTF-8
                    with open(os.path.join(self.sb.tools, tool + ".out"), "wb") as f:
                        f.write(b"\xff\xfe<x>&\n")
                r = submit()
                self.assertError(r, 500, text)
                if binary:
                    self.assertIn(b"\\ufffd\\ufffd\\u003cx\\u003e\\u0026", r.body)
                self.assertEqual(len(self.sb.commands()), runs)
                self.assertEqual(self.sb.schedule_text(), previous)

        # The shutdown itself fails: the alarm is set, nothing is saved.
        self.sb.reset_tools()
        self.sb.clear_commands()
        script = os.path.join(self.sb.workdir, "bin", "nsenter")
        with open(script) as f:
            original = f.read()
        with open(script, "w") as f:
            f.write(original.replace("exit 0\n", 'case "$*" in *-h*) echo "shutdown: busy"; exit 4;; esac\nexit 0\n'))
        r = submit()
        self.assertError(r, 500, "RTC 闹钟已设置，但关机计划失败：exit status 4: shutdown: busy")
        self.assertEqual([c[0] for c in self.sb.commands()], ["nsenter", "rtcwake", "nsenter"])
        self.assertEqual(self.sb.schedule_text(), previous)

    def test_save_failures(self):
        previous = '{"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true}'
        self.start()
        # /qorvix/var is a regular file (once the start has left its line in
        # the history there, which the host queue writes after the listener opens).
        journal = os.path.join(self.sb.var, "history.jsonl")
        sandbox.wait_for(lambda: os.path.exists(journal), "the start's line in history.jsonl")
        os.unlink(journal)
        os.rmdir(self.sb.var)
        with open(self.sb.var, "w") as f:
            f.write("x")
        self.assertError(submit(), 500, "计划已设置，但保存配置失败：mkdir /qorvix/var: not a directory")
        self.assertError(cancel(), 500, "已取消计划，但保存配置失败：mkdir /qorvix/var: not a directory")
        self.sb.stop()
        # /qorvix/var is read-only: the previous file stays as it was.
        os.unlink(self.sb.var)
        self.sb.write_schedule(previous)
        subprocess.run(["mount", "--bind", self.sb.var, self.sb.var], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.sb.var], check=True)
        self.addCleanup(subprocess.run, ["umount", self.sb.var])
        self.start(restore_runs=3)
        self.assertError(submit(), 500,
                         "计划已设置，但保存配置失败：open /qorvix/var/daily-schedule.json.tmp: read-only file system")
        self.assertEqual(self.sb.schedule_text(), previous)

    def test_cancellation_disarms_and_stores_the_empty_record(self):
        self.sb.add_rtc("rtc", kind="symlink", target="rtc0")
        self.sb.add_rtc("rtc1")
        self.sb.add_rtc("rtc7", kind="symlink", target="missing")
        self.sb.add_rtc("rtc5", kind="dir")
        self.sb.write_schedule('{"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true}')
        self.start(restore_runs=3)
        r = cancel()
        self.assertEqual(r.status, 204, r)
        self.assertEqual(r.body, b"")
        self.assertIsNone(r.header("Content-Type"))
        self.assertEqual(self.sb.commands(), [
            NSENTER + ["-c"],
            ["rtcwake", "-d", "/dev/rtc0", "-m", "disable"],
            ["rtcwake", "-d", "/dev/rtc1", "-m", "disable"],
        ])
        with open(self.sb.schedule_file, "rb") as f:
            self.assertEqual(f.read(), b'{"rtc":"","wakeTime":"","offTime":"","enabled":false}')
        s = status()
        self.assertEqual(s["schedule"], {"rtc": "", "wakeTime": "", "offTime": "", "enabled": False})
        self.assertEqual(s["live"], {"alarmSet": False})
        self.assertEqual([x["name"] for x in s["rtcs"]], ["rtc", "rtc0", "rtc1", "rtc7"])

        # The first failing run stops the clearing.
        self.sb.clear_commands()
        self.sb.set_tool("rtcwake", exit=1, out="busy")
        self.assertError(cancel(), 500, "已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：exit status 1: busy")
        self.assertEqual([c[0] for c in self.sb.commands()], ["nsenter", "rtcwake"])
        self.sb.set_tool("rtcwake")
        self.sb.set_tool("nsenter", exit=1)
        self.assertError(cancel(), 500, "取消宿主机关机计划失败：exit status 1: ")

    def test_cross_site_requests_change_nothing(self):
        self.start()
        for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Origin": "http://evil.example"}):
            self.assertError(submit(headers=headers), 403, "已拒绝跨站请求")
            self.assertError(cancel(headers), 403, "已拒绝跨站请求")
        self.assertEqual(self.sb.commands(), [])
        self.assertIsNone(self.sb.schedule_text())
        same = {"Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:3000"}
        self.assertEqual(submit(headers=same).status, 200)

    def test_allowed_host_names_come_from_the_environment(self):
        refused = "主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS"
        # (NOCTWAKE_ALLOWED_HOSTS, Host header, allowed)
        cases = (
            (None, "nas.example.com:3000", False),
            (" nas.example.com , Other.Example ", "nas.example.com:3000", True),
            (" nas.example.com , Other.Example ", "NAS.Example.COM", True),
            (" nas.example.com , Other.Example ", "other.example", True),
            (" nas.example.com , Other.Example ", "example.com", False),
            (" nas.example.com , Other.Example ", "nas.example.com.evil.example", False),
            ("", "nas.example.com", False),
        )
        for allowed, host, ok in cases:
            with self.subTest(allowed=allowed, host=host):
                self.sb.stop()
                self.sb.write_schedule(None)
                self.sb.start_settled(env={"NOCTWAKE_ALLOWED_HOSTS": allowed})
                for send, answer in ((lambda h: submit(headers=h), 200), (cancel, 204)):
                    self.sb.clear_commands()
                    r = send({"Host": host})
                    if ok:
                        self.assertEqual(r.status, answer, r)
                        self.assertNotEqual(self.sb.commands(), [])
                    else:
                        self.assertError(r, 403, refused)
                        self.assertEqual(self.sb.commands(), [])
                # A name that is always allowed stays allowed.
                self.assertEqual(cancel({"Host": "127.0.0.1:3000"}).status, 204)

    def test_refusals_come_in_order(self):
        """The method first, then where the request comes from, then the body."""
        self.start()
        cross = {"Sec-Fetch-Site": "cross-site"}
        rebound = {"Host": "evil.example.com"}
        for path in ("/api/schedule", "/api/cancel"):
            for headers in (cross, rebound, dict(cross, **rebound)):
                with self.subTest(path=path, headers=headers):
                    r = sandbox.request("GET", path, headers=headers)
                    self.assertEqual((r.status, r.header("Content-Type"), r.body),
                                     (405, "text/plain; charset=utf-8", b"method not allowed\n"))
        bodies = (b"", b"{", b'{"rtc":"rtc0"}', b"null", sandbox.schedule_body(confirm="no"))
        for body in bodies:
            with self.subTest(body=body):
                r = sandbox.request("POST", "/api/schedule", body, dict(cross, **{"Content-Type": "application/json"}))
                self.assertError(r, 403, "已拒绝跨站请求")
                # Where both hold, the cross-site check comes first.
                r = sandbox.request("POST", "/api/schedule", body, dict(cross, **rebound))
                self.assertError(r, 403, "已拒绝跨站请求")
                r = sandbox.request("POST", "/api/schedule", body, rebound)
                self.assertError(r, 403, "主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS")
        self.assertEqual(self.sb.commands(), [])
        self.assertIsNone(self.sb.schedule_text())

    def test_status_forms(self):
        self.sb.write_schedule('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}')
        self.sb.set_wakealarm("rtc0", "86400\n")
        self.start(tz="Asia/Shanghai", restore_runs=3)
        self.assertEqual(status()["live"], {"alarmSet": True, "alarmAt": "1970-01-02T08:00:00+08:00"})
        self.sb.set_wakealarm("rtc0", "99999999999999999\n")
        self.assertEqual(status()["live"], {"alarmSet": False, "message": "RTC 闹钟状态解析失败"})
        self.sb.set_wakealarm("rtc0", None)
        self.assertEqual(status()["live"], {"alarmSet": False,
                                            "message": "无法读取 RTC 闹钟状态：open /sys/class/rtc/rtc0/wakealarm: no such file or directory"})
        head = sandbox.request("HEAD", "/api/status")
        self.assertEqual((head.status, head.body), (405, b""))
        self.assertEqual(sandbox.request("get", "/api/status").status, 405)
        self.sb.remove_rtc("rtc0")
        self.assertEqual(status()["rtcs"], [])

    def test_status_shows_each_change_in_the_next_report(self):
        # The report keeps the RTC list and the stored schedule between
        # requests; a change must show in the very next one, every time.
        def record(wake):
            return {"rtc": "rtc0", "wakeTime": wake, "offTime": "23:00", "enabled": True}

        def rename_over(wake):
            tmp = self.sb.schedule_file + ".by-hand"
            with open(tmp, "w") as f:
                json.dump(record(wake), f)
            os.replace(tmp, self.sb.schedule_file)

        def names(report):
            return [r["name"] for r in report["rtcs"]]

        empty = {"rtc": "", "wakeTime": "", "offTime": "", "enabled": False}
        self.sb.write_schedule(record("07:00"))
        self.start(tz="UTC", restore_runs=3)
        self.assertEqual(status()["schedule"], record("07:00"))
        for n in range(10):  # a race would show only now and then
            wake = "07:%02d" % n
            changes = [
                ("an edit by hand", lambda: self.sb.write_schedule(record(wake)),
                 lambda r: r["schedule"] == record(wake)),
                ("a rename over the file", lambda: rename_over("08:%02d" % n),
                 lambda r: r["schedule"] == record("08:%02d" % n)),
                ("a removed file", lambda: self.sb.write_schedule(None), lambda r: r["schedule"] == empty),
                ("a new file", lambda: self.sb.write_schedule(record(wake)),
                 lambda r: r["schedule"] == record(wake)),
                ("a new /dev/rtc1", lambda: self.sb.add_rtc("rtc1"), lambda r: names(r) == ["rtc0", "rtc1"]),
                ("a removed /dev/rtc1", lambda: self.sb.remove_rtc("rtc1"), lambda r: names(r) == ["rtc0"]),
                ("a removed /dev/rtc0", lambda: self.sb.remove_rtc("rtc0"), lambda r: names(r) == []),
                ("a new /dev/rtc0", lambda: self.sb.add_rtc("rtc0"), lambda r: names(r) == ["rtc0"]),
            ]
            for what, change, shows in changes:
                status()
                change()
                report = status()
                self.assertTrue(shows(report), "%s (round %d): %s" % (what, n, report))

    def test_day_members(self):
        self.start()
        # Bad lists are refused before anything runs.
        off_rule = ("关机日期不合法：offDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组"
                    "（空数组表示每天）")
        wake_rule = off_rule.replace("关机", "开机").replace("offDays", "wakeDays")
        bad = [
            ({"offDays": "mon"}, off_rule),
            ({"offDays": ["mon", "mon"]}, off_rule),
            ({"offDays": ["mon", "monday"]}, off_rule),
            ({"wakeDays": [1]}, wake_rule),
            ({"wakeDays": {"mon": True}}, wake_rule),
            ({"offDays": ["x"], "wakeDays": ["y"]}, off_rule),
        ]
        for extra, text in bad:
            with self.subTest(extra=extra):
                self.assertError(submit(extra=extra), 400, text)
        self.assertError(submit(rtc="rtc7", extra={"offDays": ["x"]}), 400, "RTC rtc7 不支持 wakealarm")
        self.assertEqual(self.sb.commands(), [])
        self.assertFalse(os.path.exists(self.sb.schedule_file))

        # Off on Friday and Saturday nights, wake on work days only.
        r = submit(extra={"wakeDays": ["fri", "thu", "wed", "tue", "mon"], "offDays": ["sat", "fri"]})
        self.assertEqual(r.status, 200, r)
        reply = r.json()
        off, wake = parse_ts(reply["offAt"]), parse_ts(reply["wakeAt"])
        self.assertIn(off.strftime("%a"), ("Fri", "Sat"))
        self.assertEqual((off.hour, off.minute), (23, 0))
        self.assertIn(wake.strftime("%a"), ("Mon", "Tue", "Wed", "Thu", "Fri"))
        self.assertEqual((wake.hour, wake.minute), (7, 30))
        self.assertGreater(wake, off)
        self.assertLessEqual(wake - off, datetime.timedelta(days=3))
        runs = self.sb.commands()
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(int(wake.timestamp()))])
        stored = ('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,'
                  '"offDays":["fri","sat"],"wakeDays":["mon","tue","wed","thu","fri"]}')
        self.assertEqual(self.sb.schedule_text(), stored)
        body = sandbox.request("GET", "/api/status").body
        self.assertTrue(body.endswith(b',"schedule":' + stored.encode() + b"}\n"), body)

        # The restore arms the same cycle from the file.
        self.sb.stop()
        self.sb.clear_commands()
        self.sb.start(tz="Asia/Shanghai")
        sandbox.wait_for(lambda: len(self.sb.commands()) == 3, "the restore")
        self.assertEqual(self.sb.commands()[1], runs[1])

        # Every day listed, or null: no rule, the file byte for byte as without.
        r = submit(extra={"offDays": ["sun", "sat", "fri", "thu", "wed", "tue", "mon"], "wakeDays": None})
        self.assertEqual(r.status, 200, r)
        plain = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'
        self.assertEqual(self.sb.schedule_text(), plain)
        self.assertEqual(submit().json(), r.json())
        self.assertEqual(self.sb.schedule_text(), plain)
        self.assertEqual(status()["schedule"], {"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True})
        # No day listed is every day too, as on the page.
        self.assertEqual(submit(extra={"offDays": [], "wakeDays": []}).json(), r.json())
        self.assertEqual(self.sb.schedule_text(), plain)


if __name__ == "__main__":
    unittest.main(verbosity=2)
