"""Odd bytes and hostile things end to end: schedule files and request bodies
holding text that is not UTF-8, lone surrogate escapes and huge numbers; NUL
bytes in a stored RTC name; a FIFO in the schedule file's place; links planted
where a save writes; and host tools that never exit."""

import json
import os
import shlex
import stat
import threading
import time
import unittest

import sandbox
from sandbox import PHRASE, status

EMPTY = {"rtc": "", "wakeTime": "", "offTime": "", "enabled": False}
NIGHTLY = {"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True}
R = "\ufffd"
# The end-to-end tests' hook for the outside programs' time limit (60 s as
# shipped): ten times what a loaded machine needs to start the lean tools
# below and have them write their line, which must come before the kill.
TIME_LIMIT_MS = 5000
# Lean tools that hang, after writing tools/NAME.out, while tools/NAME.hang exists.
HANG = 't=%s/${0##*/}\nif [ -f "$t.hang" ]; then cat "$t.out" 2>/dev/null; exec sleep 1000; fi'


def setUpModule():
    sandbox.enter_netns()


def post(path, body=b""):
    return sandbox.request("POST", path, body, {"Content-Type": "application/json"}, timeout=30)


def body(rtc=b"rtc0", wake=b"07:30", off=b"23:00", confirm=PHRASE.encode()):
    return b'{"rtc":"%s","wakeTime":"%s","offTime":"%s","confirm":"%s"}' % (rtc, wake, off, confirm)


class HostileTest(unittest.TestCase, sandbox.Asserts):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0", wakealarm="86400\n")

    def start(self, restore_runs=0, env=None):
        self.sb.start_settled(restore_runs, env=env)

    def write_bytes(self, data):
        with open(self.sb.schedule_file, "wb") as f:
            f.write(data)


class OddJSONTest(HostileTest):
    def test_stored_file(self):
        self.start()
        rec = b'"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true'
        # (file bytes, the schedule the status report shows)
        cases = [
            (b'{"size":1e400,' + rec + b"}", NIGHTLY),
            (b'{"size":-1e-99999,"n":123456789012345678901234567890,' + rec + b"}", NIGHTLY),
            (b'{"note":"\xff\xfe","more":["\\ud800",{"x":"\xe4\xb8"}],' + rec + b"}", NIGHTLY),
            (b'{' + rec + b',"rtc":"rtc\xe4\xb8"}', dict(NIGHTLY, rtc="rtc" + R + R)),
            (b'{' + rec + b',"wakeTime":"\\udc00"}', dict(NIGHTLY, wakeTime=R)),
            (b'{' + rec + b',"offTime":"\\ud83d\\ude00\\ud800x"}', dict(NIGHTLY, offTime="\U0001F600" + R + "x")),
            (b'{' + rec + b',"offTime":"\\ud800\\ue000"}', dict(NIGHTLY, offTime=R + "\ue000")),
            (b'{"rtc\xff":"rtc9",' + rec + b"}", NIGHTLY),
            (b'{' + rec + b"}\n", NIGHTLY),
            # Still refused: bad bytes outside a string, a malformed number, trailing text.
            (b'{' + rec + b"}\xff", EMPTY),
            (b'{"size":1.e4,' + rec + b"}", EMPTY),
            (b'{"size":01,' + rec + b"}", EMPTY),
            (b'{' + rec + b"}{}", EMPTY),
            (b'{' + rec + b',"enabled":"\xff"}', EMPTY),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.write_bytes(data)
                self.assertEqual(status()["schedule"], want)

    def test_restore_reads_a_file_with_a_huge_number(self):
        self.write_bytes(b'{"size":1e400,"note":"\xff\\ud800","rtc":"rtc0","wakeTime":"07:30",'
                         b'"offTime":"23:00","enabled":true}')
        self.start(restore_runs=3)
        self.assertEqual(status()["live"], {"alarmSet": True, "alarmAt": "1970-01-02T00:00:00Z"})

    def test_request_bodies(self):
        self.start()
        p = PHRASE.encode()
        cases = [
            (body(confirm=b"\\ud800"), 400, "请填写“确认定时开关机”后再提交"),
            (body(confirm=p + b"\xff"), 400, "请填写“确认定时开关机”后再提交"),
            (body(confirm=p[:-1]), 400, "请填写“确认定时开关机”后再提交"),
            (body(rtc=b"", confirm=b"\\udc00"), 400, "RTC、开机时间和关机时间均为必填"),
            (body(wake=b"07:3\xff"), 400, "开机时间必须是 HH:MM 格式"),
            (body(off=b"\\ud83d23:00"), 400, "关机时间必须是 HH:MM 格式"),
            (body(rtc=b"rtc0\xff"), 400, "RTC 名称不合法"),
            (body(rtc=b"rtc\\ud800"), 400, "RTC 名称不合法"),
            (body(rtc=b"rtc0\\u0000"), 400, "RTC 名称不合法"),
            (b'{"rtc\xff":"rtc0","wakeTime":"07:30","offTime":"23:00","confirm":"%s"}' % p, 400, "请求格式不正确"),
            (b'{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","confirm":"%s","n":1e400}' % p, 400,
             "请求格式不正确"),
            (b'{"rtc":1e400,"wakeTime":"07:30","offTime":"23:00","confirm":"%s"}' % p, 400, "请求格式不正确"),
            (body(rtc=b"rtc0\xc0") + b"\xff", 400, "RTC 名称不合法"),
            (body() + b"\xff\xfe\\ud800", 200, None),
        ]
        for data, code, text in cases:
            with self.subTest(data=data):
                r = post("/api/schedule", data)
                if text is None:
                    self.assertEqual(r.status, code, r)
                else:
                    self.assertError(r, code, text)
        self.assertEqual(status()["schedule"], NIGHTLY)


class NULPathTest(HostileTest):
    def test_stored_name_with_a_nul_reads_no_other_file(self):
        self.start()
        for name in ("rtc0/wakealarm\0", "\0", "rtc0\0"):
            with self.subTest(name=name):
                self.sb.write_schedule(dict(NIGHTLY, rtc=name))
                s = status()
                self.assertEqual(s["schedule"]["rtc"], name)
                self.assertEqual(s["live"], {
                    "alarmSet": False,
                    "message": "无法读取 RTC 闹钟状态：open /sys/class/rtc/%s/wakealarm: invalid argument" % name})
        # The name is refused before any tool runs.
        r = post("/api/schedule", body(rtc=b"rtc0\\u0000"))
        self.assertError(r, 400, "RTC 名称不合法")
        self.assertEqual(self.sb.commands(), [])


class FIFOTest(HostileTest):
    def test_fifo_at_the_schedule_path_blocks_nothing(self):
        os.mkfifo(self.sb.schedule_file)
        self.start()
        # More status requests than the service has threads, one after another
        # and at once: each reads no schedule and answers.
        for _ in range(3):
            self.assertEqual(status()["schedule"], EMPTY)
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(status())) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([s["schedule"] for s in replies], [EMPTY] * 6)
        self.assertEqual(sandbox.request("GET", "/healthz", timeout=5).status, 204)
        self.assertEqual(sandbox.request("GET", "/", timeout=5).status, 200)

        # A save puts a regular file in its place.
        r = post("/api/schedule", body())
        self.assertEqual(r.status, 200, r)
        self.assertTrue(stat.S_ISREG(os.lstat(self.sb.schedule_file).st_mode))
        self.assertEqual(status()["schedule"], NIGHTLY)

    def test_start_with_a_fifo_restores_nothing(self):
        os.mkfifo(self.sb.schedule_file)
        self.start(restore_runs=0)
        self.assertEqual(status()["schedule"], EMPTY)
        self.assertEqual(self.sb.stderr_text(), "")


class PlantedLinkTest(HostileTest):
    def test_a_link_in_the_schedules_place_restores_nothing_and_the_status_says_why(self):
        target = os.path.join(self.sb.workdir, "elsewhere")
        with open(target, "w") as f:
            f.write(json.dumps(NIGHTLY))
        os.symlink(target, self.sb.schedule_file)
        self.start(restore_runs=0)
        s = status()
        self.assertEqual(s["schedule"], EMPTY)
        self.assertEqual(s["scheduleError"], "无法读取已保存的计划：open /qorvix/var/daily-schedule.json: "
                                            "too many levels of symbolic links")
        self.assertEqual(self.sb.commands(), [])
        # Without a file there is nothing to say; with a file, the record.
        os.unlink(self.sb.schedule_file)
        self.assertNotIn("scheduleError", status())
        self.sb.write_schedule(NIGHTLY)
        s = status()
        self.assertEqual(s["schedule"], NIGHTLY)
        self.assertNotIn("scheduleError", s)

    def test_save_never_writes_through_a_link(self):
        target = os.path.join(self.sb.workdir, "precious")
        tmp = self.sb.schedule_file + ".tmp"
        self.start()
        for where in ("temporary", "file", "both"):
            with self.subTest(where=where):
                with open(target, "w") as f:
                    f.write("precious")
                os.chmod(target, 0o644)
                for path in (tmp, self.sb.schedule_file):
                    if os.path.lexists(path):
                        os.unlink(path)
                if where in ("temporary", "both"):
                    os.symlink(target, tmp)
                if where in ("file", "both"):
                    os.symlink(target, self.sb.schedule_file)
                for send, want in ((lambda: post("/api/schedule", body()), NIGHTLY),
                                   (lambda: post("/api/cancel"), EMPTY)):
                    r = send()
                    self.assertIn(r.status, (200, 204), r)
                    st = os.lstat(self.sb.schedule_file)
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                    self.assertFalse(os.path.lexists(tmp))
                    self.assertEqual(status()["schedule"], want)
                with open(target) as f:
                    self.assertEqual(f.read(), "precious")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)


class ToolTimeLimitTest(HostileTest):
    def sleeping(self):
        """Whether a fake tool has reached its sleep."""
        for pid in sandbox.session_members(self.sb.pid):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "sleep":
                        return True
            except OSError:
                pass
        return False

    def test_hung_tool_is_killed_and_the_queue_moves_on(self):
        self.sb.lean_tools(HANG % shlex.quote(self.sb.tools))
        self.start(env={"NOCTWAKE_TEST_TOOL_TIMEOUT_MS": str(TIME_LIMIT_MS)})
        cases = [
            ("nsenter", None, "取消旧关机计划失败：signal: killed: ", ["nsenter"]),
            ("rtcwake", "half a line\n", "rtcwake 失败：signal: killed: half a line", ["nsenter", "rtcwake"]),
        ]
        for tool, out, text, runs in cases:
            with self.subTest(tool=tool):
                self.sb.clear_commands()
                self.sb.set_tool(tool, out=out)
                open(os.path.join(self.sb.tools, tool + ".hang"), "w").close()
                replies = {}
                first = threading.Thread(target=lambda: replies.update(first=post("/api/schedule", body())))
                first.start()
                sandbox.wait_for(lambda: any(c[0] == tool for c in self.sb.commands()) and self.sleeping(),
                                 "the hung " + tool)
                # Only the run already going hangs; the cancellation queued behind it runs normally.
                os.unlink(os.path.join(self.sb.tools, tool + ".hang"))
                second = threading.Thread(target=lambda: replies.update(cancel=post("/api/cancel")))
                second.start()
                first.join()
                second.join()
                self.assertError(replies["first"], 500, text)
                self.assertEqual(replies["cancel"].status, 204, replies["cancel"])
                self.assertEqual([c[0] for c in self.sb.commands()], runs + ["nsenter", "rtcwake"])
                self.assertEqual(self.sb.commands()[-1], ["rtcwake", "-d", "/dev/rtc0", "-m", "disable"])
                # The tool and the sleep it started are gone.
                sandbox.wait_for(lambda: sandbox.session_members(self.sb.pid) == [self.sb.pid], "no tool left")
                self.assertEqual(status()["schedule"], EMPTY)
        self.assertEqual(self.sb.stderr_text(), "")


def marker(dropped):
    return "\n[... %d bytes dropped ...]\n" % dropped


def capped(out, keep=64 * 1024):
    """What the service keeps of a tool's output: all of it up to keep bytes,
    else its first half, the marker and as much of the end as fits."""
    if len(out) <= keep:
        return out
    head, length = keep // 2, 0
    while True:
        tail = keep - head - length
        m = marker(len(out) - head - tail)
        if len(m) == length:
            return out[:head] + m + out[len(out) - tail:]
        length = len(m)


class HostileToolTest(HostileTest):
    """Fake host tools that fight the time limit or flood their output: each
    run ends within about the limit, everything it started ends with it, and
    the operation queued behind it runs."""

    def tool(self, name, script):
        path = os.path.join(self.sb.workdir, "bin", name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, 0o755)

    def alive(self, pid):
        """Whether pid exists, zombies included (an unreaped orphan counts)."""
        return os.path.exists("/proc/%d" % pid)

    def test_tools_that_hang_escape_or_flood(self):
        self.start(env={"NOCTWAKE_TEST_TOOL_TIMEOUT_MS": str(TIME_LIMIT_MS)})
        pid_file = os.path.join(self.sb.workdir, "left.pid")
        flood = "x" * (16 << 20) + "end"
        cases = [
            # (what, nsenter's script, the first reply's error, its output as kept)
            ("closes its output and hangs",
             'echo "$$" > %s; echo bye; exec >/dev/null 2>&1; exec sleep 1000' % pid_file,
             "signal: killed", "bye"),
            ("leaves its group and session, its parent waiting",
             "echo bye; exec setsid -w sh -c 'echo \"$$\" > %s; exec sleep 1000'" % pid_file,
             "signal: killed", "bye"),
            ("orphans a process in a session of its own, which holds the output",
             "(setsid sh -c 'echo \"$$\" > %s; exec sleep 1000' &); exit 0" % pid_file,
             None, ""),
            ("floods its output, then fails",
             'echo "$$" > %s; python3 -c "import sys; sys.stdout.buffer.write(b\'x\' * %d)"; printf end; exit 1'
             % (pid_file, 16 << 20),
             "exit status 1", capped(flood)),
            ("keeps its pipe full",
             'echo "$$" > %s; exec yes full' % pid_file,
             "signal: killed", None),
        ]
        with open(os.path.join(self.sb.workdir, "bin", "nsenter")) as f:
            fake = f.read()
        for what, script, err, out in cases:
            with self.subTest(what=what):
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                self.sb.clear_commands()
                self.tool("nsenter", script)
                first = post("/api/schedule", body())
                # A queued cancel runs as soon as the run has ended; the real tools answer it.
                self.tool("nsenter", fake[len("#!/bin/sh\n"):])
                cancel = post("/api/cancel")
                self.assertEqual(cancel.status, 204, cancel)
                if err is None:
                    # The run's own program succeeded; the apply went on.
                    self.assertEqual(first.status, 200, first)
                else:
                    self.assertEqual(first.status, 500, first)
                    text = first.json()["error"]
                    self.assertTrue(text.startswith("取消旧关机计划失败：" + err + ": "), text[:200])
                    kept = text[len("取消旧关机计划失败：" + err + ": "):]
                    if out is not None:
                        self.assertEqual(kept, out.strip())
                    else:
                        self.assertLessEqual(len(kept.encode()), 64 * 1024)
                        self.assertTrue(kept.startswith("full\nfull\n"), kept[:100])
                        self.assertIn(" bytes dropped ...]\n", kept)
                # Everything the run started is gone, reaped too: nothing left in
                # the service's session, no zombie under it, the escaped process dead.
                with open(pid_file) as f:
                    left = int(f.read())
                sandbox.wait_for(lambda: not self.alive(left), "the run's process %d to end" % left)
                sandbox.wait_for(lambda: sandbox.children(self.sb.pid) == [], "no child left")
                sandbox.wait_for(lambda: sandbox.session_members(self.sb.pid) == [self.sb.pid], "no tool left")
                self.assertEqual(status()["schedule"], EMPTY)
        log = self.sb.stderr_text()
        # The 16 MiB failure logs what it keeps, not more.
        self.assertLess(len(log), 1 << 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
