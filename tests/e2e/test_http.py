"""The HTTP frame of the real executable: routes, redirects, reply headers,
connection handling and the listener, over IPv4 and IPv6 loopback in a
network namespace of the test's own."""

import gzip
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

PAGE_FILE = os.path.join(sandbox.ROOT, "cmd", "noctwake", "web", "index.html")
HTML = "text/html; charset=utf-8"
CACHING_HEADERS = ("Cache-Control", "Expires", "ETag", "Last-Modified", "Pragma", "Age", "Vary")
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                  r"\d\d:\d\d:\d\d GMT$")


def setUpModule():
    sandbox.enter_netns()


def page_bytes():
    with open(PAGE_FILE, "rb") as f:
        return f.read()


class ServedTest(sandbox.ServedTest):
    """One service for every case here; none of them changes the host."""

    def assertFrame(self, r):
        """What every reply carries, and what none does."""
        self.assertRegex(r.header("Date", ""), DATE)
        for h in CACHING_HEADERS:
            self.assertIsNone(r.header(h), h)
        if r.status == 204:
            self.assertIsNone(r.header("Content-Length"))
            self.assertEqual(r.body, b"")
        else:
            self.assertEqual(r.header_all("Content-Length"), [str(len(r.body))])

    # ------------------------------------------------------------ routes

    def test_healthz_answers_every_method_with_204(self):
        for method in ("GET", "POST", "HEAD", "PROPFIND", "get", "DELETE", "FOO"):
            with self.subTest(method=method), sandbox.RawConnection() as c:
                c.send("%s /healthz HTTP/1.1\r\nHost: x\r\n\r\n" % method)
                r = c.read_reply()
                self.assertEqual(r.status, 204)
                self.assertIsNone(r.header("Content-Type"))
                self.assertFrame(r)
                # Nothing follows the header block: the next reply starts right after it.
                c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(c.read_reply().status, 204)

    def test_page_for_every_other_path_and_method(self):
        page = page_bytes()
        for method, path in (("GET", "/"), ("GET", "/favicon.ico"), ("GET", "/healthz/"), ("GET", "/healthz/x"),
                             ("GET", "/api/status/"), ("GET", "/api/status/x"), ("GET", "/api/cancel/"),
                             ("GET", "/api"), ("POST", "/"), ("DELETE", "/x/y"), ("get", "/?q=1"),
                             ("GET", "/%E4%B8%AD")):
            with self.subTest(method=method, path=path):
                r = sandbox.request(method, path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), HTML)
                self.assertEqual(r.body, page)
                self.assertFrame(r)

    def test_query_does_not_change_the_route(self):
        r = sandbox.request("PROPFIND", "/healthz?x=/api/status")
        self.assertEqual(r.status, 204)
        r = sandbox.request("POST", "/api/status?a=1")
        self.assertEqual(r.status, 405)

    def test_refused_method_is_plain_text_405(self):
        for path in ("/api/status", "/api/status?x=1"):
            r = sandbox.request("DELETE", path)
            self.assertEqual(r.status, 405)
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertIsNone(r.header("Allow"))
            self.assertEqual(r.body, b"method not allowed\n")
            self.assertFrame(r)

    def test_unclean_paths_are_redirected_with_the_query(self):
        for target, location in (("//api//status", "/api/status"),
                                 ("//api//status?x=1&y=%20", "/api/status?x=1&y=%20"),
                                 ("/api/./status?a=b", "/api/status?a=b"),
                                 ("/a/../api/status?q", "/api/status?q"),
                                 ("/healthz/.", "/healthz"),
                                 ("/healthz//", "/healthz/"),
                                 ("/../../healthz", "/healthz"),
                                 ("/x/%2e%2E/a%20b", "/a%20b"),
                                 ("http://example.com/a//b", "/a/b")):
            with self.subTest(target=target), sandbox.RawConnection() as c:
                c.send("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target)
                r = c.read_reply()
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                self.assertFrame(r)
                # The connection stays usable.
                c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(c.read_reply().status, 204)

    def test_escaped_path_is_routed_decoded(self):
        self.assertEqual(sandbox.request("GET", "/health%7A").status, 204)

    def test_bad_escape_is_400_and_closes(self):
        with sandbox.RawConnection() as c:
            c.send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.status, 400)
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(c.closed_by_peer())

    def test_whole_server_target(self):
        with sandbox.RawConnection() as c:
            c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Length"), "0")
            self.assertFrame(r)
            c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_reply().status, 400)
            self.assertTrue(c.closed_by_peer())

    def test_page_compressed_for_clients_that_accept_gzip(self):
        page = page_bytes()
        sizes = set()  # of the compressed page
        # (Accept-Encoding, whether the page goes out compressed)
        for accept, gzipped in (("gzip, deflate, br, zstd", True), ("br;q=1, gzip;q=0.5", True), ("*", True),
                                ("identity", False), ("gzip;q=0", False), (None, False)):
            with self.subTest(accept=accept), sandbox.RawConnection() as c:
                extra = "Accept-Encoding: %s\r\n" % accept if accept is not None else ""
                for _ in range(2):  # the second from the reply made ahead
                    c.send("GET /some/page HTTP/1.1\r\nHost: x\r\n%s\r\n" % extra)
                    r = c.read_reply()
                    self.assertEqual(r.status, 200)
                    names = [n for n, _ in r.headers]
                    if gzipped:
                        self.assertEqual(names, ["Date", "Content-Type", "Content-Encoding", "Vary", "Content-Length"])
                        self.assertEqual((r.header("Content-Type"), r.header("Content-Encoding"), r.header("Vary")),
                                         (HTML, "gzip", "Accept-Encoding"))
                        self.assertEqual(gzip.decompress(r.body), page)
                        self.assertLess(len(r.body) * 2, len(page))
                        sizes.add(len(r.body))
                    else:
                        self.assertEqual(names, ["Date", "Content-Type", "Content-Length"])
                        self.assertEqual(r.body, page)
                    self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        # HEAD tells the length of what GET would send.
        with sandbox.RawConnection() as c:
            c.send("HEAD / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n")
            r = c.read_reply(head=True)
            self.assertEqual(len(sizes), 1)
            self.assertEqual((r.header("Content-Encoding"), r.header("Content-Length")), ("gzip", str(sizes.pop())))

    def test_head_on_the_page_has_headers_and_no_body(self):
        with sandbox.RawConnection() as c:
            c.send("HEAD /anything HTTP/1.1\r\nHost: x\r\n\r\n")
            r = c.read_reply(head=True)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), HTML)
            self.assertEqual(r.header("Content-Length"), str(len(page_bytes())))
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.status, 204, "bytes of a body followed the HEAD reply")

    def test_every_address_answers(self):
        for host in ("127.0.0.1", "127.0.0.2", "::1"):
            with self.subTest(host=host):
                self.assertEqual(sandbox.request("GET", "/healthz", host=host).status, 204)
                self.assertEqual(sandbox.request("GET", "/", host=host).body, page_bytes())

    # ------------------------------------------------------------ connections

    def test_keep_alive_and_pipelining(self):
        page = page_bytes()
        with sandbox.RawConnection() as c:
            for _ in range(3):
                c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                r = c.read_reply()
                self.assertEqual(r.body, page)
                # The page goes out as a reply made ahead: the same head as any other.
                self.assertEqual((r.status, r.header("Content-Type"), r.header("Content-Length"), r.header("Connection")),
                                 (200, "text/html; charset=utf-8", str(len(page)), None))
                self.assertIsNotNone(r.header("Date"))
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET //x HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /y HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)
            self.assertEqual(c.read_reply().header("Location"), "/x")
            self.assertEqual(c.read_reply().body, page)
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(c.closed_by_peer())

    def test_http10_closes_unless_asked_to_keep_alive(self):
        with sandbox.RawConnection() as c:
            c.send("GET /healthz HTTP/1.0\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)
            self.assertTrue(c.closed_by_peer())
        with sandbox.RawConnection() as c:
            c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.body, page_bytes())
            self.assertEqual(r.header("Connection"), "keep-alive")
            c.send("GET /healthz HTTP/1.0\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)
            self.assertTrue(c.closed_by_peer())

    def test_chunked_body_to_healthz(self):
        with sandbox.RawConnection() as c:
            c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n1000\r\n" + "z" * 4096 + "\r\n0\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)

    def test_unread_body_does_not_hold_the_reply(self):
        with sandbox.RawConnection() as c:
            # Only the header: the reply must come before any body byte is sent.
            c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)
            c.send(b"q" * 100000)
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)

    def test_expect_continue_to_a_route_that_reads_no_body(self):
        with sandbox.RawConnection() as c:
            c.send("POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10000000\r\n\r\n")
            r = c.read_reply()
            self.assertEqual(r.status, 204, "got an interim reply instead of the final one")
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(c.closed_by_peer())

    def test_expect_continue_to_a_route_that_reads_the_body(self):
        body = '{"rtc":"","wakeTime":"","offTime":"","confirm":""}'.encode()
        with sandbox.RawConnection() as c:
            c.send("POST /api/schedule HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(c.read_reply().status, 100)
            c.send(body)
            r = c.read_reply()
            self.assertEqual(r.status, 400)
            self.assertEqual(r.json(), {"error": "RTC、开机时间和关机时间均为必填"})
            self.assertFrame(r)
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_reply().status, 204)

    def test_malformed_requests_get_400_and_close(self):
        for data in (b"GET /healthz\r\n\r\n",
                     b"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n",
                     b"GET /healthz HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                     b"G\x01T / HTTP/1.1\r\n\r\n"):
            with self.subTest(data=data):
                reply = sandbox.exchange(data)
                self.assertRegex(reply, rb"^HTTP/1.1 400 Bad Request\r\n")
                self.assertIn(b"\r\nConnection: close\r\n", reply)
                self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", reply)
                self.assertTrue(reply.endswith(b"\r\n\r\nbad request\n"), reply)

    def test_header_block_over_1mib_gets_431(self):
        with sandbox.RawConnection() as c:
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n")
            for i in range(1100):
                c.send("X-Filler-%d: %s\r\n" % (i, "f" * 1000))
            c.send("\r\n")
            r = c.read_reply()
            self.assertEqual(r.status, 431)
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(c.closed_by_peer())
        # A big header block under the limit is fine.
        with sandbox.RawConnection() as c:
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: %s\r\n\r\n" % ("b" * 900000))
            self.assertEqual(c.read_reply().status, 204)

    def test_no_descriptor_is_inherited_by_outside_programs(self):
        with sandbox.RawConnection() as c:
            c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            c.read_reply()
            fds = self.sb.service_fds()
        sockets = {fd: flags for fd, (target, flags) in fds.items() if target.startswith("socket:")}
        self.assertGreaterEqual(len(sockets), 2, fds)  # the listener and the connection
        for fd, (target, flags) in fds.items():
            if fd > 2:
                self.assertTrue(flags & os.O_CLOEXEC, "fd %d (%s) is inherited by children" % (fd, target))


class InheritanceTest(unittest.TestCase):
    def test_outside_programs_inherit_no_socket(self):
        with sandbox.Sandbox() as sb:
            sb.add_rtc("rtc0")
            sb.set_tool("nsenter", sleep=3600)  # the first host tool of a cancellation hangs
            sb.start()
            with sandbox.RawConnection() as idle:
                idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                idle.read_reply()
                with sandbox.RawConnection() as c:
                    c.send("POST /api/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                    deadline = time.monotonic() + 20
                    while sb.tool_fds("nsenter") is None and time.monotonic() < deadline:
                        time.sleep(0.02)
                    fds = sb.tool_fds("nsenter")
                    self.assertIsNotNone(fds, "nsenter never ran")
            self.assertEqual([t for t in fds.values() if t.startswith("socket:")], [], fds)


class ListenerFailureTest(unittest.TestCase):
    LOG_LINE = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :3000: bind: address already in use\n$"

    def assertListenerFails(self):
        with sandbox.Sandbox() as sb:
            sb.start()
            self.assertEqual(sb.wait(), 1)
            self.assertRegex(sb.stderr_text(), self.LOG_LINE)
            self.assertEqual(sb.commands(), [])

    def test_port_held_by_another_program(self):
        for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::1")):
            with self.subTest(addr=addr), socket.socket(family, socket.SOCK_STREAM) as holder:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections may linger
                holder.bind((addr, 3000))
                holder.listen()
                self.assertListenerFails()

    def test_second_instance(self):
        with sandbox.Sandbox() as first:
            first.start()
            self.assertTrue(first.running())
            self.assertListenerFails()
            self.assertTrue(first.running())
            self.assertEqual(sandbox.request("GET", "/healthz").status, 204)


if __name__ == "__main__":
    unittest.main()
