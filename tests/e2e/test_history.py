"""Postponing the power-off while the host is in use, and the power history,
end to end: the real executable on the test clock of NOCTWAKE_TEST_CLOCK_FILE
("<advance> <step>" in seconds), with a process of a listed name as the use."""

import datetime
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import time
import unittest
import zoneinfo

import sandbox

NSENTER = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"]
# The process name the rule lists: the busy check sees every process on the
# machine, so the name is this run's own and another run beside it cannot
# make the host look busy.
BUSY = "nwbusy%d" % (os.getpid() % 10**7)


def hhmm(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M")


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def history():
    r = sandbox.request("GET", "/api/history")
    assert r.status == 200, r
    assert r.header("Content-Type") == "application/json; charset=utf-8", r
    return r.json()["events"]


class HistoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")
        self.clock = self.sb.clock_file
        self.set_clock(0)
        now = int(time.time()) // 60 * 60
        self.off_at = now + 2 * 3600
        self.journal = os.path.join(self.sb.var, "history.jsonl")

    def set_clock(self, advance):
        self.sb.set_test_clock(advance)

    def at(self, t):
        """Moves the service's clock to the instant t."""
        self.set_clock(t - int(time.time()))

    def start(self, record):
        self.sb.write_schedule(record)
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.clock})
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 3, "the arming at start", timeout=30)
        self.sb.clear_commands()

    def busy_process(self):
        """A running process whose name the rule lists."""
        exe = os.path.join(self.sb.workdir, BUSY)
        shutil.copy("/bin/sleep", exe)
        p = subprocess.Popen([exe, "600"])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def wait_runs(self, n, what):
        sandbox.wait_for(lambda: len(self.sb.commands()) >= n, what, timeout=30)
        runs = self.sb.commands()
        self.sb.clear_commands()
        return runs

    def test_postponed_to_the_limit_then_skipped(self):
        # The wake an hour after the off: two moves of 15 minutes fit, a third does not.
        wake_at = self.off_at + 3600
        self.start({"rtc": "rtc0", "wakeTime": hhmm(wake_at), "offTime": hhmm(self.off_at), "enabled": True,
                    "whenBusy": {"sessions": False, "ports": [], "processes": [BUSY, "borg"]}})
        busy = self.busy_process()
        reason = "进程 " + BUSY
        off = self.off_at
        for step in (1, 2):
            self.at(off - 90)
            runs = self.wait_runs(2, "postponement %d" % step)
            self.assertEqual(runs[0], NSENTER + ["-c"])
            self.assertEqual(runs[1][:-1], NSENTER + ["-h"])
            self.assertIn(runs[1][-1], ("+17", "+16"))
            off += 15 * 60
            want = {"until": stamp(off), "reason": reason}
            # The status follows once the steps have run.
            sandbox.wait_for(lambda: sandbox.request("GET", "/api/status").json()["live"].get("postponed") == want,
                             "the postponement in the status")
        # A third move would leave less than 30 minutes before the wake.
        self.at(off - 90)
        runs = self.wait_runs(1, "the skip")
        self.assertEqual(runs, [NSENTER + ["-c"]])
        sandbox.wait_for(lambda: "postponed" not in sandbox.request("GET", "/api/status").json()["live"],
                         "the skip in the status")
        self.assertIn("正在使用（进程 %s），已取消今晚的关机" % BUSY, self.sb.stderr_text())
        sandbox.wait_for(lambda: history()[-1]["event"] == "skip", "the skip in the history")
        kinds = [(e["event"], e.get("until"), e.get("reason")) for e in history()]
        self.assertEqual(kinds[-3:], [("postpone", stamp(self.off_at + 900), reason),
                                      ("postpone", stamp(self.off_at + 1800), reason),
                                      ("skip", None, reason)])
        # The next night is armed as usual, 5 minutes after tonight's last off instant.
        self.at(off + 5 * 60 + 5)
        runs = self.wait_runs(3, "the next night")
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at + 86400)])
        sandbox.wait_for(lambda: history()[-1].get("source") == "keeper", "the keeper's arming in the history")
        busy.kill()

    def test_not_busy_powers_off_as_armed(self):
        self.start({"rtc": "rtc0", "wakeTime": hhmm(self.off_at + 8 * 3600), "offTime": hhmm(self.off_at),
                    "enabled": True, "whenBusy": {"processes": [BUSY]}})
        self.at(self.off_at - 90)
        # The check comes within a tick (10 s); give it two and a half.
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline and not self.sb.commands():
            time.sleep(0.5)
        self.assertEqual(self.sb.commands(), [])
        self.assertNotIn("postponed", sandbox.request("GET", "/api/status").json()["live"])

    def test_the_journal_across_restarts_and_a_torn_line(self):
        wake_at = self.off_at + 8 * 3600
        record = {"rtc": "rtc0", "wakeTime": hhmm(wake_at), "offTime": hhmm(self.off_at), "enabled": True}
        self.start(record)
        sandbox.wait_for(lambda: len(history()) == 2, "the arming in the history")
        first = history()
        self.assertEqual([e["event"] for e in first], ["start", "arm"])
        with open("/proc/stat") as f:
            btime = int(next(l for l in f if l.startswith("btime ")).split()[1])
        self.assertEqual(first[0]["btime"], stamp(btime))
        self.assertIs(first[0]["byAlarm"], False)
        self.assertEqual((first[1]["offAt"], first[1]["wakeAt"], first[1]["source"]),
                         (stamp(self.off_at), stamp(wake_at), "start"))
        # An orderly stop is recorded; the host was not shutting down.
        os.kill(self.sb.pid, signal.SIGTERM)
        self.assertEqual(self.sb.wait(), 0)
        # A power cut in the middle of a line.
        with open(self.journal, "ab") as f:
            f.write(b'{"at":"2026-12-15T00:00:00Z","event":"sk')
        self.sb.clear_commands()
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.clock})
        sandbox.wait_for(lambda: len(history()) == 5, "the second arming in the history", timeout=30)
        events = history()
        self.assertEqual([e["event"] for e in events], ["start", "arm", "stop", "start", "arm"])
        self.assertIs(events[2]["shuttingDown"], False)
        # Cancel and a page arming are recorded too, each line whole.
        self.assertEqual(sandbox.request("POST", "/api/cancel", b"").status, 204)
        body = dict(record, confirm="确认定时开关机")
        del body["enabled"]
        r = sandbox.request("POST", "/api/schedule", json.dumps(body, ensure_ascii=False).encode(),
                            {"Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r)
        events = history()
        self.assertEqual([e["event"] for e in events][-2:], ["cancel", "arm"])
        self.assertEqual(events[-1]["source"], "page")
        with open(self.journal, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(lines[3], b'{"at":"2026-12-15T00:00:00Z","event":"sk')
        self.assertEqual(len(lines), 9)
        self.assertEqual(self.sb.stderr_text(), "")

    def test_session_records_make_bounded_reasons(self):
        # logind's records as process 1 sees them: one terminal named by nearly
        # a mebibyte of odd bytes, and 48 more terminals.
        sessions = os.path.join(self.sb.workdir, "sessions")
        os.makedirs(sessions)
        record = ("UID=1000\nUSER=ann\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=tty\nCLASS=user\n"
                  "SERVICE=login\nTTY=%s\n")
        with open(os.path.join(sessions, "0"), "wb") as f:
            f.write((record % "").encode()[:-1] + b"\xff\x1b[2J" + b"t" * ((1 << 20) - 300) + b"\n")
        for i in range(1, 49):
            with open(os.path.join(sessions, str(i)), "w") as f:
                f.write(record % ("pts/%d" % i))
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": hhmm(self.off_at + 8 * 3600), "offTime": hhmm(self.off_at),
                                "enabled": True, "whenBusy": {"sessions": True}})
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.clock},
                      init='mkdir -p /run/systemd/sessions\nmount --bind "$w/sessions" /run/systemd/sessions')
        self.wait_runs(3, "the arming at start")
        self.at(self.off_at - 90)
        self.wait_runs(2, "the postponement")
        # The first eight terminals in the records' order, the long name cut.
        ids = sorted(["0"] + [str(i) for i in range(1, 49)])[:8]
        want = "、".join("终端会话 " + ("??[2J" + "t" * 27 + "…" if i == "0" else "pts/" + i) for i in ids)
        sandbox.wait_for(lambda: sandbox.request("GET", "/api/status").json()["live"].get("postponed", {})
                         .get("reason") == want, "the postponement in the status")
        self.assertLess(len(sandbox.request("GET", "/api/status").body), 4096)
        sandbox.wait_for(lambda: history()[-1]["event"] == "postpone", "the postponement in the history")
        self.assertEqual(history()[-1]["reason"], want)
        with open(self.journal, "rb") as f:
            self.assertLess(max(len(l) for l in f.read().split(b"\n")), 4096)

    def test_stamps_west_and_east_of_utc_are_read_at_their_instant(self):
        with open("/proc/stat") as f:
            btime = int(next(l for l in f if l.startswith("btime ")).split()[1])
        now = int(time.time())
        since = now - 14 * 86400
        for zone in ("America/New_York", "Asia/Shanghai"):
            with self.subTest(zone=zone):
                def zoned(t):
                    return datetime.datetime.fromtimestamp(t, zoneinfo.ZoneInfo(zone)).isoformat()
                lines = [
                    # The last arming before the boot woke it: its wake is the boot.
                    {"at": zoned(btime - 3600), "event": "arm", "offAt": zoned(btime - 1800),
                     "wakeAt": zoned(btime), "source": "page"},
                    {"at": zoned(since - 3600), "event": "skip", "reason": "outside"},
                    {"at": zoned(since + 3600), "event": "skip", "reason": "inside"},
                ]
                with open(self.journal, "w") as f:
                    f.write("".join(json.dumps(l, ensure_ascii=False) + "\n" for l in lines))
                self.sb.start(tz=zone)
                try:
                    sandbox.wait_for(lambda: history() and history()[-1]["event"] == "start",
                                     "the start in the history")
                    events = history()
                    self.assertIs(events[-1]["byAlarm"], True)
                    self.assertEqual([e["reason"] for e in events if e["event"] == "skip"], ["inside"])
                finally:
                    self.sb.stop()

    def test_a_fifo_as_the_journal_leaves_no_power_off_without_its_alarm(self):
        # A one-day RTC: rtcwake refuses an alarm more than a day after the service's now.
        refuse = os.path.join(self.sb.workdir, "bin", "rtcwake")
        with open(refuse) as f:
            fake = f.read()
        check = ('for t; do :; done\n'
                 'case "$*" in *"-m no"*) now=$(( $(date +%%s) + $(cut -d" " -f1 %s) ))\n'
                 '  [ "$t" -le $((now + 86400)) ] || { echo "rtcwake: set rtc wake alarm failed: Invalid argument"; '
                 'exit 1; };; esac\n' % shlex.quote(self.clock))
        with open(refuse, "w") as f:
            f.write(fake.replace("\nexit 0\n", "\n" + check + "exit 0\n"))
        os.mkfifo(self.journal)
        # The wake an hour before the off time, so the first wake after the off is 23 hours after it.
        wake_at = self.off_at + 23 * 3600
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": hhmm(wake_at), "offTime": hhmm(self.off_at),
                                "enabled": True})
        self.sb.start(env={"NOCTWAKE_TEST_CLOCK_FILE": self.clock})
        runs = self.wait_runs(3, "the arming at start")
        self.assertEqual(runs[1], ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)])
        self.assertEqual(runs[2][:-1], NSENTER + ["-h"])
        sandbox.wait_for(lambda: sandbox.request("GET", "/api/status").json()["live"].get("alarmReach") == "deferred",
                         "the deferred alarm in the status")
        self.assertEqual(sandbox.request("GET", "/api/status").json()["historyError"], "无法写入开关机记录：open /qorvix/var/history.jsonl: not a regular file")
        # Once the wake is within a day, the keeper sets its alarm, well before the off.
        self.at(wake_at - 86400 + 30)
        alarm = ["rtcwake", "-d", "/dev/rtc0", "-m", "no", "-t", str(wake_at)]
        sandbox.wait_for(lambda: alarm in self.sb.commands(), "the alarm set", timeout=30)
        sandbox.wait_for(lambda: "alarmReach" not in sandbox.request("GET", "/api/status").json()["live"],
                         "the alarm set, in the status")
        self.assertEqual(sandbox.request("POST", "/api/cancel", b"").status, 204)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.journal).st_mode))


if __name__ == "__main__":
    unittest.main()
