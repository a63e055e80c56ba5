"""The owner's notifications (NOCTWAKE_NOTIFY_URL) and the log's line per
event, end to end: a local receiver takes the POSTs that curl sends; one that
refuses, hangs or is slow never holds up arming; https against a CA of the
test's own."""

import http.server
import datetime
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import sandbox


class Receiver:
    """An HTTP(S) server on 127.0.0.1 that keeps each POST's path and JSON body.
    delay: seconds to wait before answering; hang: never answer."""

    def __init__(self, delay=0, hang=False, tls=None):
        self.posts, self.delay, self.hang, self.release = [], delay, hang, threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.posts.append((self.path, self.headers.get("Content-Type"), json.loads(body)))
                if outer.hang:
                    outer.release.wait(60)
                    return
                time.sleep(outer.delay)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class NotifyTest(sandbox.SandboxTest):
    def serve(self, url, extra=None):
        env = {"NOCTWAKE_NOTIFY_URL": url, "NOCTWAKE_LOG_EVENTS": None, "NOCTWAKE_TEST_TOOL_TIMEOUT_MS": "3000"}
        env.update(extra or {})
        self.sb.start(env=env)

    def fail_arming(self):
        """A submission whose rtcwake fails: a failed arming, answered at once."""
        self.sb.set_tool("rtcwake", exit=1, out="rtcwake: Device or resource busy")
        began = time.monotonic()
        r = sandbox.submit()
        self.assertEqual(r.status, 500, r)
        return time.monotonic() - began

    def test_each_event_and_the_log(self):
        rx = Receiver()
        self.addCleanup(rx.close)
        self.serve("http://127.0.0.1:%d/hook/secret-id?token=tok#noctwake-topic" % rx.port)
        r = sandbox.submit()
        self.assertEqual(r.status, 200, r)
        sandbox.wait_for(lambda: "已安排：" in self.sb.stderr_text(), "the arming's log line")
        self.assertEqual(rx.posts, [], "a successful arming is no notice")
        self.fail_arming()
        sandbox.wait_for(lambda: rx.posts, "the failed arming's notice")
        path, ctype, body = rx.posts[0]
        self.assertEqual(path, "/hook/secret-id?token=tok")  # the fragment is not sent
        self.assertEqual(ctype, "application/json")
        self.assertEqual(body["event"], "armFailed")
        self.assertEqual(body["topic"], "noctwake-topic")
        self.assertEqual(body["priority"], 4)
        self.assertEqual(body["title"], "定时开关机失败")
        self.assertIn("Device or resource busy", body["message"])
        self.sb.reset_tools()
        self.assertEqual(sandbox.cancel().status, 204)
        sandbox.wait_for(lambda: "每日计划已取消" in self.sb.stderr_text(), "the cancel's log line")
        lines = self.sb.stderr_text().splitlines()
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 已安排：\S+ 关机，\S+ 开机（页面）$")
        self.assertNotIn("secret-id", self.sb.stderr_text())

    def test_a_missed_wake_is_told_at_start(self):
        # The alarm was for three hours before this machine's boot, and the
        # host powered off before it: a boot by hand.
        with open("/proc/stat") as f:
            btime = int(next(l for l in f if l.startswith("btime ")).split()[1])
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))  # noqa: E731
        wake = btime - 3 * 3600
        with open(os.path.join(self.sb.var, "history.jsonl"), "w") as f:
            f.write('{"at":"%s","event":"arm","offAt":"%s","wakeAt":"%s","source":"page"}\n'
                    % (stamp(wake - 9 * 3600), stamp(wake - 8 * 3600), stamp(wake)))
            f.write('{"at":"%s","event":"stop","shuttingDown":true}\n' % stamp(wake - 8 * 3600 + 5))
        rx = Receiver()
        self.addCleanup(rx.close)
        self.serve("http://127.0.0.1:%d/" % rx.port)
        sandbox.wait_for(lambda: rx.posts, "the missed wake's notice")
        self.assertEqual(rx.posts[0][2]["event"], "missedWake")
        self.assertIn("的闹钟没有唤醒主机", rx.posts[0][2]["message"])
        self.assertIn("开机：⚠️ ", self.sb.stderr_text())
        nights = sandbox.request("GET", "/api/history").json()["nights"]
        self.assertEqual(nights[-1]["outcome"], "missed")
        self.assertEqual(nights[-1]["bootAt"], stamp(btime))

    def test_power_off_ahead_postponed_and_skipped(self):
        # On the test clock: the power-off two hours ahead, the wake an hour
        # after it, a listed process running: one move of 15 minutes, then the skip.
        hm = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M")  # noqa: E731
        off = (int(time.time()) // 60 + 120) * 60
        wake = off + 45 * 60
        clock = self.sb.clock_file
        self.sb.set_test_clock(0)
        at = lambda t: self.sb.set_test_clock(t - int(time.time()))  # noqa: E731
        exe = os.path.join(self.sb.workdir, "nwnotifybusy")
        shutil.copy("/bin/sleep", exe)
        busy = subprocess.Popen([exe, "600"])
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        self.sb.write_schedule({"rtc": "rtc0", "wakeTime": hm(wake), "offTime": hm(off), "enabled": True,
                                "whenBusy": {"sessions": False, "ports": [], "processes": ["nwnotifybusy"]}})
        rx = Receiver()
        self.addCleanup(rx.close)
        self.serve("http://127.0.0.1:%d/" % rx.port,
                   {"NOCTWAKE_TEST_CLOCK_FILE": clock, "NOCTWAKE_NOTIFY_POWEROFF": "on"})
        sandbox.wait_for(lambda: len(self.sb.commands()) >= 3, "the arming at start", timeout=30)
        events = lambda: [p[2]["event"] for p in rx.posts]  # noqa: E731
        at(off - 9 * 60)
        sandbox.wait_for(lambda: "powerOffSoon" in events(), "the notice ahead of the power-off", timeout=45)
        at(off - 90)
        sandbox.wait_for(lambda: "postponed" in events(), "the postponement's notice", timeout=30)
        post = next(p[2] for p in rx.posts if p[2]["event"] == "postponed")
        self.assertIn("正在使用（进程 nwnotifybusy），关机推迟到 ", post["message"])
        at(off + 15 * 60 - 90)
        sandbox.wait_for(lambda: "notOff" in events(), "the skipped night's notice", timeout=30)
        self.assertEqual(events(), ["powerOffSoon", "postponed", "notOff"])
        self.assertIn("正在使用（进程 nwnotifybusy），关机推迟到 ", self.sb.stderr_text())

    def test_receivers_that_refuse_hang_or_are_slow_never_hold_up_arming(self):
        hang, slow = Receiver(hang=True), Receiver(delay=2)
        self.addCleanup(hang.close)
        self.addCleanup(slow.close)
        refused = free_port()
        for name, port in [("refuses", refused), ("hangs", hang.port), ("slow", slow.port)]:
            with self.subTest(name):
                self.serve("http://user:pw@127.0.0.1:%d/private/path" % port)
                # Several notices queued behind a stuck one: each answer still comes at once.
                for _ in range(3):
                    self.assertLess(self.fail_arming(), 2.0)
                self.sb.reset_tools()
                began = time.monotonic()
                self.assertEqual(sandbox.submit().status, 200)
                self.assertLess(time.monotonic() - began, 2.0)
                if name != "slow":
                    # Three tries of each notice, then one line naming the host alone.
                    sandbox.wait_for(lambda: "通知发送失败（http://127.0.0.1:%d/…）：" % port in self.sb.stderr_text(),
                                     "the failed notice's log line", timeout=60)
                    self.assertNotIn("private", self.sb.stderr_text())
                    self.assertNotIn("pw", self.sb.stderr_text().replace("pw@", "!"))
                else:
                    sandbox.wait_for(lambda: len(slow.posts) >= 3, "the slow receiver's notices", timeout=30)
                self.sb.stop()

    def test_https_with_a_ca_of_the_tests_own(self):
        d = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)  # noqa: E731
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "1", "-subj", "/CN=noctwake test CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
            "-subj", "/CN=localhost")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "1", "-extfile", "ext")
        rx = Receiver(tls=(os.path.join(d, "srv.pem"), os.path.join(d, "srv.key")))
        self.addCleanup(rx.close)
        # Without the CA the receiver is not trusted; with it the notice goes through.
        ca = os.path.join(d, "ca.pem")
        os.chmod(d, 0o755)
        self.serve("https://127.0.0.1:%d/ntfy" % rx.port, {"CURL_CA_BUNDLE": ca})
        self.fail_arming()
        sandbox.wait_for(lambda: rx.posts, "the notice over https")
        self.assertEqual(rx.posts[0][2]["event"], "armFailed")


if __name__ == "__main__":
    unittest.main()
