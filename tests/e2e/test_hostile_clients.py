"""What a hostile client on the network can and cannot do to the real
executable: memory per connection stays bounded, a body cannot pass for a
request, a rebound name cannot change the host, and a stop request ends the
service in order."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

MIB = 1 << 20
STREAM = 64 * MIB
RSS_LIMIT_KIB = 32 * 1024
SCHEDULE_BODY = sandbox.schedule_body().decode()


def setUpModule():
    sandbox.enter_netns()


def proc_status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (key, pid))


def stream_until_cut(head, filler, total):
    """Sends head, then filler repeated up to total bytes; True when the
    service cut the connection off before the end."""
    with socket.create_connection(("127.0.0.1", sandbox.PORT), timeout=30) as s:
        s.sendall(head)
        sent = 0
        try:
            while sent < total:
                s.sendall(filler)
                sent += len(filler)
        except (BrokenPipeError, ConnectionResetError):
            return True
        # Everything went out (into socket buffers): the service must still end it.
        s.settimeout(30)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        except TimeoutError:
            return False
        return True


class ServedTest(sandbox.ServedTest):
    """One service for the cases that must not change the host."""

    def assertHealthy(self):
        self.assertEqual(sandbox.request("GET", "/healthz").status, 204)

    # ------------------------------------------------------------ memory

    def test_endless_parts_of_a_request_are_cut_off(self):
        chunked = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = (
            ("chunk extension, body unread", chunked % "/healthz" + "1;x=", b"y" * 65536),
            ("chunk extension, body read", chunked % "/api/schedule" + "1;x=", b"y" * 65536),
            ("trailer, body unread", chunked % "/healthz" + "1\r\na\r\n0\r\nX-T: ", b"y" * 65536),
            ("trailer, body read", chunked % "/api/schedule" + "1\r\n{\r\n0\r\nX-T: ", b"y" * 65536),
            ("header fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-A: b\r\n" * 8192),
            ("request line", "GET /", b"a" * 65536),
        )
        for name, head, filler in cases:
            with self.subTest(name):
                self.assertTrue(stream_until_cut(head.encode(), filler, STREAM))
                peak = proc_status_kib(self.sb.pid, "VmHWM")
                if not sandbox.sanitized():
                    self.assertLess(peak, RSS_LIMIT_KIB, "peak RSS")
                self.assertHealthy()

    def test_oversized_parts_get_their_answer(self):
        chunked = "POST /api/schedule HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        big = "x" * (2 * MIB)
        cases = (
            ("request line", "GET /%s HTTP/1.1\r\n\r\n" % big, 431),
            ("header field", "GET / HTTP/1.1\r\nX: %s\r\n\r\n" % big, 431),
            ("header fields", "GET / HTTP/1.1\r\n" + "X-A: b\r\n" * (MIB // 4) + "\r\n", 431),
            ("chunk extension", chunked + "1;x=%s\r\n{\r\n0\r\n\r\n" % big, 400),
            ("trailer", chunked + "1\r\n{\r\n0\r\nX-T: %s\r\n\r\n" % big, 400),
        )
        for name, data, status in cases:
            with self.subTest(name), sandbox.RawConnection() as c:
                try:
                    c.send(data + "GET /healthz HTTP/1.1\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the answer may come before the rest is sent
                r = c.read_reply()
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Connection"), "close")
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertHealthy()

    # ------------------------------------------------------------ smuggling

    def test_transfer_codings_but_chunked_get_501(self):
        hidden = ("POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
                  "POST /api/schedule HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(SCHEDULE_BODY.encode()), SCHEDULE_BODY))
        for coding in ("gzip", "identity", "chunked, identity", "gzip, chunked", "deflate, gzip"):
            for path in ("/healthz", "/api/cancel"):
                with self.subTest(coding=coding, path=path), sandbox.RawConnection() as c:
                    c.send("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: %s\r\n\r\n%s"
                           % (path, coding, hidden))
                    r = c.read_reply()
                    self.assertEqual((r.status, r.reason), (501, "Not Implemented"))
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("Connection"), "close")
                    self.assertEqual(r.body, b"Unsupported transfer encoding")
                    self.assertEqual(c.read_all(), b"", "a reply to the body")

    # ------------------------------------------------------------ rebinding

    def test_rebound_names_cannot_change_the_host(self):
        for host in ("evil.example:3000", "evil.example", "EVIL.example.:3000", "nas.lan.evil.example"):
            for path, body in (("/api/schedule", SCHEDULE_BODY.encode()), ("/api/cancel", b"")):
                with self.subTest(host=host, path=path):
                    r = sandbox.request("POST", path, body, {
                        "Host": host, "Origin": "http://%s" % host, "Sec-Fetch-Site": "same-origin",
                        "Content-Type": "application/json"})
                    self.assertEqual(r.status, 403)
                    self.assertIn("NOCTWAKE_ALLOWED_HOSTS", r.json()["error"])
        for path in ("/healthz", "/api/status", "/"):
            self.assertIn(sandbox.request("GET", path, headers={"Host": "evil.example"}).status, (200, 204))

    def test_framing_refusals_stay(self):
        cases = (
            "POST /api/cancel HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "POST /api/cancel HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
            "POST /api/cancel HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "POST /api/schedule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
        )
        for data in cases:
            with self.subTest(data), sandbox.RawConnection() as c:
                c.send(data)
                r = c.read_reply()
                self.assertEqual(r.status, 400)
                self.assertEqual(c.read_all(), b"")


class ConnectionLimitsTest(unittest.TestCase):
    """Floods of connections: time limits close the slow and the idle, a cap
    on open connections leaves the rest waiting in the listen queue, and a
    budget bounds the request bytes held across all connections."""

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")

    def start(self, env=None):
        self.sb.start(env=env)
        self.assertTrue(self.sb.running(), self.sb.stderr_text())

    def closed_without_reply(self, c):
        """Waits (30 s at most) for the service to end the connection; True
        when it did so without sending a byte."""
        c.sock.settimeout(30)
        try:
            return c.sock.recv(65536) == b""
        except ConnectionResetError:
            return True

    def test_slow_and_idle_connections_are_closed(self):
        # The test hook sets every connection time limit (60 s and 75 s as shipped).
        self.start(env={"NOCTWAKE_TEST_HTTP_LIMIT_MS": "500"})
        with sandbox.RawConnection() as silent, sandbox.RawConnection() as trickle, \
                sandbox.RawConnection() as idle:
            idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(idle.read_reply().status, 204)
            trickle.send("GET / HTTP/1.1\r\n")
            # A field every 100 ms: each arrives well within the limit, the block never does.
            stop = threading.Event()

            def drip():
                try:
                    while not stop.wait(0.1):
                        trickle.sock.sendall(b"X-A: b\r\n")
                except OSError:
                    pass
            t = threading.Thread(target=drip)
            t.start()
            try:
                for name, c in (("silent", silent), ("trickling header", trickle), ("idle keep-alive", idle)):
                    with self.subTest(name):
                        self.assertTrue(self.closed_without_reply(c))
            finally:
                stop.set()
                t.join()
        self.assertEqual(sandbox.request("GET", "/healthz").status, 204)

    def test_connections_over_the_cap_wait_until_one_closes(self):
        # Under a hard descriptor limit of 160 the cap is 160 - 64 = 96
        # connections. The executable runs unchanged, under that limit.
        wrapper = os.path.join(self.sb.workdir, "limited")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nulimit -S -n 100 && ulimit -H -n 160 && exec %s\n" % self.sb.bin)
        os.chmod(wrapper, 0o755)
        self.sb.bin = wrapper
        self.start()
        with open("/proc/%d/limits" % self.sb.pid) as f:
            self.assertRegex(f.read(), r"Max open files\s+160\s+160")
        held = []
        try:
            for _ in range(96):
                held.append(sandbox.RawConnection())
            # Every held connection is served: each answers /healthz.
            for c in held:
                c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(c.read_reply().status, 204)
            waiting = sandbox.RawConnection()
            held.append(waiting)
            waiting.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            # Over the cap: queued, not accepted (a wrong pass here cannot come from slowness).
            waiting.sock.settimeout(1)
            with self.assertRaises(TimeoutError):
                waiting.sock.recv(1)
            waiting.sock.settimeout(30)
            held.pop(0).close()
            self.assertEqual(waiting.read_reply().status, 204)
        finally:
            for c in held:
                c.close()
        self.assertEqual(sandbox.request("GET", "/healthz").status, 204)

    def test_request_bytes_past_the_shared_budget_get_503(self):
        self.start()
        field = b"X-A: " + b"v" * (60 << 10) + b"\r\n"
        conns = []
        try:
            for _ in range(40):
                c = sandbox.RawConnection()
                conns.append(c)
                try:
                    c.sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + field * 15)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            # The service answers meanwhile.
            self.assertEqual(sandbox.request("GET", "/healthz").status, 204)
            statuses = []
            for c in conns:
                try:
                    c.sock.sendall(b"\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass
                r = c.read_reply()
                statuses.append(r.status)
                if r.status == 503:
                    self.assertEqual(r.body, b"server busy\n")
                    self.assertEqual(r.header("Connection"), "close")
        finally:
            for c in conns:
                c.close()
        self.assertEqual(set(statuses), {204, 503}, statuses)
        # Sixteen MiB hold at least eight such blocks, if at most about sixteen.
        self.assertGreaterEqual(statuses.count(204), 8, statuses)
        if not sandbox.sanitized():
            self.assertLess(proc_status_kib(self.sb.pid, "VmHWM"), 64 * 1024, "peak RSS")
        # Given back: a large header block is served again.
        with sandbox.RawConnection() as c:
            c.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + field * 15 + b"\r\n")
            self.assertEqual(c.read_reply().status, 204)


if __name__ == "__main__":
    unittest.main()
