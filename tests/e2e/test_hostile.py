"""Odd bytes and hostile things end to end: schedule files and request bodies
holding text that is not UTF-8, lone surrogate escapes and huge numbers; NUL
bytes in a stored RTC name; a FIFO in the schedule file's place; links planted
where a save writes; and host tools that never exit."""

import json
import os
import shlex
import signal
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


JOURNAL_ERROR = "无法写入开关机记录：open /qorvix/var/history.jsonl: "
LINE_MAX = 4096  # a history line's bytes, its line feed included


def history_reply():
    r = sandbox.request("GET", "/api/history", timeout=30)
    assert r.status == 200, r
    r.body.decode("utf-8")  # strictly: nothing unchecked is copied
    return r.json()


class JournalTest(HostileTest):
    """Whatever lies at /qorvix/var/history.jsonl, nothing waits on it, nothing
    follows it, nothing dies of it, and the journal keeps its bounds."""

    def setUp(self):
        super().setUp()
        self.journal = os.path.join(self.sb.var, "history.jsonl")

    def journal_bytes(self):
        with open(self.journal, "rb") as f:
            return f.read()

    def assertJournalBounded(self):
        data = self.journal_bytes()
        self.assertLessEqual(len(data), 1 << 20)
        lines = data.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertLessEqual(len(lines) - 1, 1000)
        for line in lines[:-1]:
            self.assertLessEqual(len(line) + 1, LINE_MAX)
        return [json.loads(l.decode("utf-8")) for l in lines[:-1]]

    def stop_in_order(self):
        os.kill(self.sb.pid, signal.SIGTERM)
        self.assertEqual(self.sb.wait(15), 0)

    def test_a_fifo_there_at_start(self):
        os.mkfifo(self.journal)
        self.sb.write_schedule(NIGHTLY)
        # The restore runs its three steps; cancel answers; SIGTERM stops the service.
        self.start(restore_runs=3)
        s = status()
        self.assertEqual(s["historyError"], JOURNAL_ERROR + "not a regular file")
        self.assertEqual(s["schedule"], NIGHTLY)
        self.assertEqual(history_reply(), {"events": [], "historyError": JOURNAL_ERROR + "not a regular file", "nights": []})
        self.assertEqual(post("/api/cancel").status, 204)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.journal).st_mode))
        self.stop_in_order()
        self.assertEqual(self.sb.stderr_text(), "")

    def test_a_fifo_made_while_running_with_a_reader_beside_it(self):
        self.start()
        self.assertEqual(post("/api/schedule", body()).status, 200)
        self.assertNotIn("historyError", status())
        os.unlink(self.journal)
        os.mkfifo(self.journal)
        self.assertEqual(post("/api/schedule", body()).status, 200)
        self.assertEqual(status()["historyError"], JOURNAL_ERROR + "not a regular file")
        # A reader holds the FIFO open while events come and the history is read.
        reader = os.open(self.journal, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        replies = []
        threads = [threading.Thread(target=lambda: replies.append(history_reply())) for _ in range(4)]
        for t in threads:
            t.start()
        self.assertEqual(post("/api/schedule", body()).status, 200)
        self.assertEqual(post("/api/cancel").status, 204)
        for t in threads:
            t.join()
        self.assertEqual(len(replies), 4)
        self.assertTrue(self.sb.running())
        self.assertEqual(os.read(reader, 4096), b"")  # nothing was written into it
        self.assertEqual(status()["schedule"], EMPTY)
        # Once a file can be made there again, events are recorded again.
        os.unlink(self.journal)
        self.assertEqual(post("/api/cancel").status, 204)
        self.assertEqual([e["event"] for e in history_reply()["events"]], ["cancel"])
        self.stop_in_order()

    def test_a_link_is_never_followed(self):
        target = os.path.join(self.sb.workdir, "elsewhere.jsonl")
        lines = b"".join(b'{"at":"2026-12-15T00:00:%02dZ","event":"cancel"}\n' % (i % 60) for i in range(1200))
        with open(target, "wb") as f:
            f.write(lines)
        os.symlink(target, self.journal)
        self.start()
        self.assertEqual(post("/api/cancel").status, 204)
        self.assertEqual(post("/api/schedule", body()).status, 200)
        want = JOURNAL_ERROR + "too many levels of symbolic links"
        self.assertEqual(status()["historyError"], want)
        self.assertEqual(history_reply(), {"events": [], "historyError": want, "nights": []})
        self.assertTrue(os.path.islink(self.journal))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), lines)

    def test_a_failing_tools_output_is_bounded_everywhere(self):
        # 64 KiB of output with odd bytes, at the restore and at a submission.
        out = (b"\xff\xe4\xb8 <x>\x01 " + "确认".encode()) * 4000
        self.sb.set_tool("nsenter", exit=1)
        with open(os.path.join(self.sb.tools, "nsenter.out"), "wb") as f:
            f.write(out)
        self.sb.write_schedule(NIGHTLY)
        self.sb.start()
        sandbox.wait_for(lambda: "恢复每日计划失败" in self.sb.stderr_text(), "the restore's failure in the log")
        r = post("/api/schedule", body())
        self.assertEqual(r.status, 500, r)
        self.assertLessEqual(len(r.body), 200 * 1024)
        with open(self.sb.stderr_path, "rb") as f:
            log = f.read().decode("utf-8")  # strictly
        self.assertIn("\ufffd", log)
        self.assertLess(len(log.encode()), 400 * 1024)
        events = self.assertJournalBounded()
        failures = [e for e in events if e["event"] == "failure"]
        self.assertGreaterEqual(len(failures), 2)
        for e in failures:
            self.assertRegex(e["message"], r"\[\.\.\. \d+ bytes dropped \.\.\.\]$")
        self.assertTrue(failures[-1]["message"].startswith("取消旧关机计划失败：exit status 1: \ufffd\ufffd\ufffd <x>\x01 "))

    def test_over_the_read_limit_it_is_read_from_its_tail_and_cut(self):
        # What older versions left: three failure lines of some 393 KB, then 1,100 events.
        now = int(time.time())
        big = b'{"at":"%s","event":"failure","message":"%s"}\n'
        data = b"".join(big % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 7200)).encode(), b"x" * 393000)
                        for _ in range(3))
        data += b"".join(b'{"at":"%s","event":"cancel"}\n' % time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                        time.gmtime(now - 3600 + i)).encode()
                         for i in range(1100))
        self.assertGreater(len(data), 1 << 20)
        with open(self.journal, "wb") as f:
            f.write(data)
        self.start()
        # The start's event cut the file to its newest lines.
        sandbox.wait_for(lambda: len(self.journal_bytes()) < 1 << 20, "the journal cut")
        events = self.assertJournalBounded()
        self.assertEqual(len(events), 800)
        self.assertEqual(events[-1]["event"], "start")
        self.assertEqual(events[-2]["at"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3600 + 1099)))
        self.assertEqual(history_reply()["events"], events)
        self.assertFalse(os.path.exists(self.journal + ".bad"))

    def test_a_file_that_is_no_journal_is_kept_aside(self):
        junk = b"x" * (10 << 20)
        with open(self.journal, "wb") as f:
            f.write(junk)
        self.start()
        sandbox.wait_for(lambda: os.path.exists(self.journal + ".bad"), "the copy kept")
        with open(self.journal + ".bad", "rb") as f:
            self.assertEqual(f.read(), junk)
        events = self.assertJournalBounded()
        self.assertEqual([e["event"] for e in events], ["reset", "start"])
        self.assertEqual(events[0]["kept"], "/qorvix/var/history.jsonl.bad")
        self.assertEqual(post("/api/cancel").status, 204)
        self.assertEqual([e["event"] for e in history_reply()["events"]], ["reset", "start", "cancel"])

    def test_a_hand_edited_journal_is_written_again(self):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60)).encode()
        with open(self.journal, "wb") as f:
            f.write(b'{"at":"%s","event":"failure","message":"a\xff\xe4\xb8<b>\xe2\x80\xa8"}\n' % stamp)
            f.write(b'{ "at" : "%s" , "event" : "cancel" , "note\xc0" : [1, 2e3] }\n' % stamp)
        self.start()
        r = sandbox.request("GET", "/api/history")
        text = r.body.decode("utf-8")  # strictly
        self.assertIn("\\u003cb\\u003e\\u2028", text)
        events = r.json()["events"]
        self.assertEqual(events[0]["message"], "a\ufffd\ufffd\ufffd<b>\u2028")
        self.assertEqual(events[1], {"at": stamp.decode(), "event": "cancel", "note\ufffd": [1, 2000.0]})
        self.assertIn(b'"note\xef\xbf\xbd":[1,2e3]', r.body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
