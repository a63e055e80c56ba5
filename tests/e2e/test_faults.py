"""Faults end to end, with nothing stored lost: a full disk, an unusable
schedule folder, the service killed at random moments, host tools that hang,
and host tools that fail in every way a run can fail."""

import errno
import http.client
import json
import os
import random
import re
import shlex
import resource
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402
from sandbox import NSENTER, cancel, record, submit  # noqa: E402


def schedule_files(folder):
    """The folder's entries but the power history, which every start and operation adds to."""
    return [n for n in os.listdir(folder) if n != "history.jsonl"]


EMPTY = '{"rtc":"","wakeTime":"","offTime":"","enabled":false}'
PREVIOUS = '{"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true}'
TMP = "/qorvix/var/daily-schedule.json.tmp"
SAVE_FAILED = {"schedule": "计划已设置，但保存配置失败：", "cancel": "已取消计划，但保存配置失败："}
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$", re.S)
KILL_ROUNDS = int(os.environ.get("NOCTWAKE_KILL_ROUNDS", "30"))

# The programs a sandbox start and the fake tools need, for a search path
# that leaves out every folder holding a real host tool or its guard.
UTILS = ("unshare", "mount", "cat", "mv", "readlink", "sleep")



def setUpModule():
    sandbox.enter_netns()
    # Mounts made by these tests stay in a mount namespace of their own.
    sandbox.enter_mountns()


OPERATIONS = {"schedule": submit, "cancel": cancel}


class FaultTest(unittest.TestCase, sandbox.Asserts):
    def setUp(self):
        self.sandboxes = []
        self.sb = self.sandbox()

    def sandbox(self, rtcs=("rtc0",)):
        """A new sandbox; the services of earlier ones are stopped, since
        only one can have the port."""
        for old in self.sandboxes:
            old.stop()
        sb = sandbox.Sandbox()
        self.addCleanup(sb.cleanup)
        self.sandboxes.append(sb)
        for name in rtcs:
            sb.add_rtc(name)
        return sb

    def start(self, sb=None, restore_runs=0, path=None):
        (sb or self.sb).start_settled(restore_runs, path=path)

    def utils(self, sb):
        """A folder holding only UTILS."""
        util = os.path.join(sb.workdir, "util")
        if not os.path.isdir(util):
            os.makedirs(util)
            for name in UTILS:
                os.symlink(shutil.which(name, path="/usr/bin:/bin:/usr/sbin:/sbin"), os.path.join(util, name))
        return util

    def search_path(self, sb, *tools):
        """A search path holding only the named fake tools and UTILS."""
        d = os.path.join(sb.workdir, "path-" + "-".join(tools or ("none",)))
        os.makedirs(d)
        for name in tools:
            os.symlink(os.path.join(sb.workdir, "bin", name), os.path.join(d, name))
        return "%s:%s" % (d, self.utils(sb))

    def assertFileBytes(self, path, data):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data.encode() if isinstance(data, str) else data)

    def assertArms(self, runs, text):
        """runs arm the record's RTC for its wake time (the service's zone is
        UTC), or are none when the record is not an enabled one."""
        s = json.loads(text) if text else {}
        if not s.get("enabled"):
            self.assertEqual(runs, [])
            return
        self.assertEqual(len(runs), 3, runs)
        self.assertEqual(runs[0], NSENTER + ["-c"])
        self.assertEqual(runs[1][:6], ["rtcwake", "-d", "/dev/" + s["rtc"], "-m", "no", "-t"])
        hour, minute = (int(x) for x in s["wakeTime"].split(":"))
        self.assertEqual(int(runs[1][6]) % 86400, hour * 3600 + minute * 60, runs[1])
        self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
        self.assertRegex(runs[2][-1], r"^\+[1-9]\d*$")
        self.assertLessEqual(int(runs[2][-1][1:]), 1441)


class DiskTest(FaultTest):
    def test_full_disk_keeps_the_stored_schedule(self):
        qorvix = os.path.dirname(self.sb.var)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", qorvix], check=True)
        self.addCleanup(subprocess.run, ["umount", qorvix], check=True)
        os.mkdir(self.sb.var)
        self.sb.write_schedule(PREVIOUS)
        self.start(restore_runs=3)

        # Every page of the file system taken.
        filler = os.path.join(qorvix, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC, e)
        finally:
            os.close(fd)

        for op, send in OPERATIONS.items():
            with self.subTest(op=op):
                self.assertError(send(), 500, SAVE_FAILED[op] + "write %s: no space left on device" % TMP)
                self.assertFileBytes(self.sb.schedule_file, PREVIOUS)
                self.assertEqual(sorted(schedule_files(self.sb.var)),
                                 ["daily-schedule.json", "daily-schedule.json.tmp"])

        # A restart re-arms what the file still holds.
        self.sb.stop()
        self.start(restore_runs=3)
        # With room again, the next save reuses the temporary file left behind.
        os.unlink(filler)
        self.assertEqual(submit("rtc0", "6:45", "21:15").status, 200)
        self.assertFileBytes(self.sb.schedule_file, record("rtc0", "6:45", "21:15"))
        self.assertEqual(schedule_files(self.sb.var), ["daily-schedule.json"])

    def test_unusable_schedule_folder(self):
        def read_only(sb):
            sb.write_schedule(PREVIOUS)
            subprocess.run(["mount", "--bind", sb.var, sb.var], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", sb.var], check=True)
            self.addCleanup(subprocess.run, ["umount", sb.var], check=True)

        def file_is_a_folder(sb):
            os.makedirs(os.path.join(sb.schedule_file, "kept"))

        def temporary_is_a_folder(sb):
            sb.write_schedule(PREVIOUS)
            os.mkdir(sb.schedule_file + ".tmp")

        rename = "rename %s /qorvix/var/daily-schedule.json: file exists" % TMP
        # (fault, operation, error after the operation's prefix)
        cases = [
            (read_only, "cancel", "open %s: read-only file system" % TMP),
            (file_is_a_folder, "schedule", rename),
            (file_is_a_folder, "cancel", rename),
            (temporary_is_a_folder, "schedule", "open %s: is a directory" % TMP),
            (temporary_is_a_folder, "cancel", "open %s: is a directory" % TMP),
        ]
        for fault, op, text in cases:
            with self.subTest(fault=fault.__name__, op=op):
                sb = self.sandbox()
                fault(sb)
                before = {n: os.lstat(os.path.join(sb.var, n)).st_mode for n in schedule_files(sb.var)}
                stored = sb.schedule_text() if os.path.isfile(sb.schedule_file) else None
                self.start(sb, restore_runs=3 if stored == PREVIOUS else 0)
                self.assertError(OPERATIONS[op](), 500, SAVE_FAILED[op] + text)
                if stored is not None:
                    self.assertFileBytes(sb.schedule_file, stored)
                else:
                    self.assertEqual(os.listdir(sb.schedule_file), ["kept"])
                after = {n: os.lstat(os.path.join(sb.var, n)).st_mode for n in schedule_files(sb.var)}
                # Nothing went away; at most the temporary file came.
                self.assertEqual({n: m for n, m in after.items() if n in before}, before)
                self.assertLessEqual(set(after) - set(before), {"daily-schedule.json.tmp"})

    def test_cancellation_makes_a_missing_folder(self):
        os.rmdir(self.sb.var)
        self.start()
        self.assertEqual(cancel().status, 204)
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.var).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(self.sb.schedule_file).st_mode), 0o600)
        self.assertFileBytes(self.sb.schedule_file, EMPTY)
        self.assertEqual(schedule_files(self.sb.var), ["daily-schedule.json"])


class DurabilityTest(FaultTest):
    """A save makes the new file's bytes durable before the rename, and the
    rename itself after it: seen in the system calls of the real service."""

    TRACED = "openat,open,fsync,fdatasync,rename,renameat,renameat2,close"
    TMP_OPEN = re.compile(r'^open(?:at)?\((?:AT_FDCWD, )?"%s", [^)]*\) = (\d+)$' % re.escape(TMP))
    RENAME = re.compile(r'^rename(?:at2?)?\((?:AT_FDCWD, )?"%s", (?:AT_FDCWD, )?"%s"(?:, 0)?\) = 0$'
                        % (re.escape(TMP), re.escape(TMP[:-len(".tmp")])))
    DIR_OPEN = re.compile(r'^open(?:at)?\((?:AT_FDCWD, )?"/qorvix/var", O_RDONLY\|[^)]*O_DIRECTORY[^)]*\) = (\d+)$')

    def save_calls(self, trace_dir):
        """The traced calls of the thread that saved, from the temporary
        file's creation on, each as "fsync tmp", "close tmp", "rename",
        "fsync dir" (other calls left out)."""
        saves = []
        for name in sorted(os.listdir(trace_dir)):
            with open(os.path.join(trace_dir, name)) as f:
                # strace pads before " = "; one space is enough here.
                calls = [re.sub(r"\) +=", ") =", line) for line in f.read().splitlines()]
            tmp_fd = dir_fd = None
            in_save = False
            for line in calls:
                m = self.TMP_OPEN.match(line)
                if m:
                    tmp_fd, dir_fd, in_save = m.group(1), None, True
                    saves.append([])
                    continue
                if not in_save:
                    continue
                m = self.DIR_OPEN.match(line)
                if m:
                    dir_fd = m.group(1)
                elif tmp_fd is not None and re.match(r"^f(?:data)?sync\(%s\) = 0$" % tmp_fd, line):
                    saves[-1].append("fsync tmp")
                elif tmp_fd is not None and re.match(r"^close\(%s\) = 0$" % tmp_fd, line):
                    saves[-1].append("close tmp")
                    tmp_fd = None  # the number may come back for the folder
                elif self.RENAME.match(line):
                    saves[-1].append("rename")
                elif dir_fd is not None and re.match(r"^f(?:data)?sync\(%s\) = 0$" % dir_fd, line):
                    saves[-1].append("fsync dir")
                    in_save = False
        return saves

    def test_fsync_before_and_after_the_rename(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is missing (scripts/setup.sh installs it)")
        trace_dir = os.path.join(self.sb.workdir, "trace")
        os.makedirs(trace_dir)
        wrapper = os.path.join(self.sb.workdir, "traced-noctwake")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s -ff -qq -e trace=%s -o %s %s\n"
                    % (strace, self.TRACED, shlex.quote(os.path.join(trace_dir, "t")), shlex.quote(self.sb.bin)))
        os.chmod(wrapper, 0o755)
        self.sb.bin = wrapper
        self.sb.start()  # under strace: the service is the tracer's child
        self.assertTrue(self.sb.running(), self.sb.stderr_text())
        self.assertEqual(submit().status, 200)
        self.assertEqual(cancel().status, 204)
        self.sb.stop()
        whole = ["fsync tmp", "close tmp", "rename", "fsync dir"]
        self.assertEqual(self.save_calls(trace_dir), [whole, whole])
        self.assertFileBytes(self.sb.schedule_file, EMPTY)


class KillTest(FaultTest):
    def test_killed_at_random_moments_loses_nothing(self):
        """Submissions and cancellations one after another, the service killed
        at a random moment: the file is always one whole record, the last
        acknowledged one or the one in flight, and a restart re-arms it."""
        seed = int(os.environ.get("NOCTWAKE_KILL_SEED", str(time.time_ns())))
        rng = random.Random(seed)
        rtcs = ["rtc0", "rtc1", "rtc2"]
        sb = self.sandbox(rtcs)
        sb.lean_tools()
        sb.start()
        disable = [NSENTER + ["-c"]] + [["rtcwake", "-d", "/dev/" + n, "-m", "disable"] for n in rtcs]
        stored = None
        landed = {"acknowledged": 0, "in flight": 0}
        for n in range(KILL_ROUNDS):
            ops = []
            for _ in range(200):
                if rng.random() < 0.3:
                    ops.append(("cancel", EMPTY))
                else:
                    wake, off = ("%d:%02d" % divmod(rng.randrange(1440), 60) for _ in range(2))
                    ops.append(((rng.choice(rtcs), wake, off), None))
            state = {"acked": stored, "flight": None, "bad": None}

            def client():
                for args, text in ops:
                    text = text or record(*args)
                    state["flight"] = text
                    try:
                        r = cancel(timeout=10) if args == "cancel" else submit(*args, timeout=10)
                    except (OSError, http.client.HTTPException):
                        return  # the service is gone
                    if r.status not in (200, 204):
                        state["bad"] = r
                        return
                    state["acked"], state["flight"] = text, None

            t = threading.Thread(target=client)
            t.start()
            time.sleep(rng.uniform(0, 0.3))
            sb.stop()
            t.join()

            where = "round %d, seed %d" % (n, seed)
            self.assertIsNone(state["bad"], where)
            self.assertLessEqual(set(schedule_files(sb.var)), {"daily-schedule.json", "daily-schedule.json.tmp"},
                                 where)
            text = sb.schedule_text()
            allowed = {state["acked"], state["flight"]} if state["flight"] else {state["acked"]}
            self.assertIn(text, allowed, where)
            landed["acknowledged" if text == state["acked"] else "in flight"] += 1

            # A restart re-arms the record; the cancellation that follows
            # waits for the restore, so its runs come last.
            sb.clear_commands()
            sb.start()
            self.assertEqual(cancel().status, 204, where)
            runs = sb.commands()
            self.assertEqual(runs[len(runs) - len(disable):], disable, where)
            self.assertArms(runs[:len(runs) - len(disable)], text)
            stored = EMPTY
        sys.stderr.write("\n%d kills (seed %d): the file held the acknowledged record %d times, the one in "
                         "flight %d times\n" % (KILL_ROUNDS, seed, landed["acknowledged"], landed["in flight"]))


class HungToolTest(FaultTest):
    def hang(self, tool, rtcs=("rtc0",)):
        """A service restored from PREVIOUS whose tool, from now on, waits
        until released."""
        sb = self.sandbox(rtcs)
        sb.write_schedule(PREVIOUS)
        self.start(sb, restore_runs=3)
        sb.hold(tool)
        # A failing test must not leave the operation hanging.
        self.addCleanup(sb.release, tool)
        return sb

    def test_routes_answer_while_a_host_operation_hangs(self):
        with open(os.path.join(sandbox.ROOT, "cmd", "noctwake", "web", "index.html"), "rb") as f:
            page = f.read()
        # (method, path, status, what the body must satisfy)
        routes = (
            ("GET", "/healthz", 204, lambda r: r.body == b""),
            ("GET", "/", 200, lambda r: r.body == page),
            ("GET", "/api/status", 200, lambda r: r.json()["schedule"] == json.loads(PREVIOUS)),
        )
        for op, tool in (("schedule", "nsenter"), ("schedule", "rtcwake"), ("cancel", "nsenter"),
                         ("cancel", "rtcwake")):
            with self.subTest(op=op, tool=tool):
                sb = self.hang(tool)
                replies = []
                worker = threading.Thread(target=lambda: replies.append(OPERATIONS[op]()))
                worker.start()
                sandbox.wait_for(lambda: any(r[0] == tool for r in sb.commands()), "the operation's " + tool)
                for method, path, code, body_ok in routes:
                    r = sandbox.request(method, path, timeout=5)
                    self.assertEqual(r.status, code, (path, r))
                    self.assertTrue(body_ok(r), (path, r))
                # All of them were answered while the operation still hung.
                self.assertEqual(replies, [])
                sb.release(tool)
                worker.join()
                self.assertEqual(replies[0].status, 200 if op == "schedule" else 204, replies[0])

    def test_hung_tool_holds_only_the_host_operations_behind_it(self):
        for tool in sandbox.TOOLS:
            with self.subTest(tool=tool):
                sb = self.hang(tool, ("rtc0", "rtc1"))
                replies = {}

                def run(name, send):
                    replies[name] = send()

                first = threading.Thread(target=run, args=("first", lambda: submit("rtc0", "07:30", "23:00")))
                first.start()
                sandbox.wait_for(lambda: any(r[0] == tool for r in sb.commands()), "the first submission's " + tool)
                # Two more operations queue behind it, in either order.
                later = [threading.Thread(target=run, args=("second", lambda: submit("rtc1", "6:15", "22:45"))),
                         threading.Thread(target=run, args=("cancel", cancel))]
                for t in later:
                    t.start()
                # Nothing behind the hung run reaches the host or answers.
                sandbox.wait_for(lambda: len(sandbox.unread_requests()) >= 3 and not any(sandbox.unread_requests()),
                                 "the service to read the later operations")
                self.assertEqual(replies, {})
                self.assertEqual([r[0] for r in sb.commands()], ["nsenter", "rtcwake"][:1 + (tool == "rtcwake")])

                sb.release(tool)
                for t in [first] + later:
                    t.join()
                self.assertEqual(replies["first"].status, 200, replies["first"])
                self.assertEqual(replies["second"].status, 200, replies["second"])
                self.assertEqual(replies["cancel"].status, 204, replies["cancel"])
                runs = sb.commands()
                self.assertEqual(len(runs), 9, runs)
                self.assertArms(runs[0:3], record("rtc0", "07:30", "23:00"))
                second = record("rtc1", "6:15", "22:45")
                clearing = [NSENTER + ["-c"], ["rtcwake", "-d", "/dev/rtc0", "-m", "disable"],
                            ["rtcwake", "-d", "/dev/rtc1", "-m", "disable"]]
                # Each runs whole, one after the other; the file holds the last one's record.
                if runs[3] == clearing[0] and runs[4][-1] == "disable":
                    self.assertEqual(runs[3:6], clearing)
                    self.assertArms(runs[6:9], second)
                    self.assertFileBytes(sb.schedule_file, second)
                else:
                    self.assertArms(runs[3:6], second)
                    self.assertEqual(runs[6:], clearing)
                    self.assertFileBytes(sb.schedule_file, EMPTY)


class ToolFailureTest(FaultTest):
    # What each operation puts before the failure of each tool.
    PREFIX = {
        ("schedule", "nsenter"): "取消旧关机计划失败：",
        ("schedule", "rtcwake"): "rtcwake 失败：",
        ("cancel", "nsenter"): "取消宿主机关机计划失败：",
        ("cancel", "rtcwake"): "已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：",
    }

    @staticmethod
    def expected_runs(tool, ran):
        """Both operations start with nsenter; a failing rtcwake comes second."""
        names = ["nsenter"] if tool == "nsenter" else ["nsenter", "rtcwake"]
        return names if ran else names[:-1]

    def test_failing_runs(self):
        sb = self.sb
        sb.write_schedule(PREVIOUS)
        self.start(restore_runs=3, path="%s/bin:%s" % (sb.workdir, self.utils(sb)))
        bin_dir = os.path.join(sb.workdir, "bin")

        def replace(tool, data, mode=0o755):
            path = os.path.join(bin_dir, tool)
            with open(path, "rb") as f:
                original = f.read()
            os.unlink(path)
            if data is None:
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, mode)

            def restore():
                if os.path.isdir(path):
                    os.rmdir(path)
                with open(path, "wb") as f:
                    f.write(original)
                os.chmod(path, 0o755)
            return restore

        def behave(tool, out=None, **kw):
            sb.set_tool(tool, **kw)
            if out is not None:
                with open(os.path.join(sb.tools, tool + ".out"), "wb") as f:
                    f.write(out)
            return sb.reset_tools

        def core_limit(soft):
            resource.prlimit(sb.pid, resource.RLIMIT_CORE, (soft, resource.RLIM_INFINITY))
            return lambda: resource.prlimit(sb.pid, resource.RLIMIT_CORE, (0, resource.RLIM_INFINITY))

        def both(*undo):
            return lambda: [u() for u in undo]

        not_found = 'exec: "%s": executable file not found in $PATH: '
        # (label, tool, set-up returning its undo, text after the prefix, whether the tool's run is logged)
        cases = [
            ("exit status and output", "rtcwake",
             lambda: behave("rtcwake", exit=3, out=b"\n  rtcwake: first\n\tsecond  \n\n"),
             "exit status 3: rtcwake: first\n\tsecond", True),
            ("exit status 255, no output", "nsenter", lambda: behave("nsenter", exit=255), "exit status 255: ", True),
            ("signal after output", "rtcwake", lambda: behave("rtcwake", out=b"half a line", signal="TERM"),
             "signal: terminated: half a line", True),
            ("signal", "nsenter", lambda: behave("nsenter", signal="HUP"), "signal: hangup: ", True),
            ("abort without a core", "rtcwake", lambda: both(core_limit(0), behave("rtcwake", signal="ABRT")),
             "signal: aborted: ", True),
            ("binary output", "rtcwake",
             lambda: behave("rtcwake", exit=1, out=b"\x00\x01bin\x80ary\xe4\xb8 \n\x1b[0m\t\xff\n"),
             "exit status 1: \x00\x01bin\ufffdary\ufffd\ufffd \n\x1b[0m\t\ufffd", True),
            ("not executable", "rtcwake", lambda: replace("rtcwake", b"#!/bin/sh\n", 0o644),
             not_found % "rtcwake", False),
            ("not executable", "nsenter", lambda: replace("nsenter", b"#!/bin/sh\n", 0o644),
             not_found % "nsenter", False),
            ("a folder in its place", "rtcwake", lambda: replace("rtcwake", None), not_found % "rtcwake", False),
            ("not a program", "rtcwake", lambda: replace("rtcwake", b"\x00\x01\x02\x03 not a program\n"),
             "fork/exec %s/rtcwake: exec format error: " % bin_dir, False),
            ("missing interpreter", "nsenter", lambda: replace("nsenter", b"#!/nonexistent/sh\n"),
             "fork/exec %s/nsenter: no such file or directory: " % bin_dir, False),
        ]
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern and "/" not in pattern and not pattern.startswith("|"):
            # Cores land in the tool's working folder, the sandbox's.
            cases.append(("core dumped", "rtcwake", lambda: both(core_limit(resource.RLIM_INFINITY),
                                                                 behave("rtcwake", signal="SEGV")),
                          "signal: segmentation fault (core dumped): ", True))

        for label, tool, setup, text, ran in cases:
            for op, send in OPERATIONS.items():
                with self.subTest(label, tool=tool, op=op):
                    sb.clear_commands()
                    undo = setup()
                    try:
                        r = send()
                    finally:
                        undo()
                    self.assertError(r, 500, self.PREFIX[(op, tool)] + text)
                    if label == "binary output":
                        self.assertIn(rb'\u0000\u0001bin\ufffdary\ufffd\ufffd \n\u001b[0m\t\ufffd"}', r.body)
                    self.assertEqual([c[0] for c in sb.commands()], self.expected_runs(tool, ran))
                    self.assertFileBytes(sb.schedule_file, PREVIOUS)

    def test_tools_missing_from_the_search_path(self):
        for tool in sandbox.TOOLS:
            with self.subTest(tool=tool):
                sb = self.sandbox()
                sb.write_schedule(PREVIOUS)
                others = [t for t in sandbox.TOOLS if t != tool]
                sb.start(path=self.search_path(sb, *others))
                text = 'exec: "%s": executable file not found in $PATH: ' % tool
                # The restore fails the same way and says so in the log.
                sandbox.wait_for(lambda: sb.stderr_text(), "the restore's log line")
                line = LOG_LINE.match(sb.stderr_text())
                self.assertIsNotNone(line, sb.stderr_text())
                self.assertEqual(line.group(1), "恢复每日计划失败：" + self.PREFIX[("schedule", tool)] + text)
                for op, send in OPERATIONS.items():
                    sb.clear_commands()
                    self.assertError(send(), 500, self.PREFIX[(op, tool)] + text)
                    self.assertEqual([c[0] for c in sb.commands()], self.expected_runs(tool, False))
                    self.assertFileBytes(sb.schedule_file, PREVIOUS)
                self.assertEqual(len(sb.stderr_text().splitlines()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
