"""The real executable under load on loopback: many keep-alive and pipelined
requests of every kind over hundreds of connections, concurrent submissions
and cancellations, and thousands of connections that stall half-way through a
request. Every reply must be exactly the expected one, host operations must
never interleave, and memory must settle near its idle figure once the
connections are gone.

Sizes come from the environment (the defaults keep the file well under a
minute): NOCTWAKE_LOAD_REQUESTS (100000), NOCTWAKE_LOAD_CONNECTIONS (200),
NOCTWAKE_LOAD_OPERATIONS (200), NOCTWAKE_LOAD_STALLED (5000); the random mix
follows NOCTWAKE_LOAD_SEED (default: the clock, printed with the results)."""

import asyncio
import http.client
import json
import os
import random
import re
import resource
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402
from sandbox import NSENTER, record, sanitized, schedule_body  # noqa: E402

REQUESTS = int(os.environ.get("NOCTWAKE_LOAD_REQUESTS", "100000"))
CONNECTIONS = int(os.environ.get("NOCTWAKE_LOAD_CONNECTIONS", "200"))
OPERATIONS = int(os.environ.get("NOCTWAKE_LOAD_OPERATIONS", "200"))
STALLED = int(os.environ.get("NOCTWAKE_LOAD_STALLED", "5000"))
SEED = int(os.environ.get("NOCTWAKE_LOAD_SEED", str(time.time_ns())))

EMPTY_RECORD = '{"rtc":"","wakeTime":"","offTime":"","enabled":false}'
PAGE_FILE = os.path.join(sandbox.ROOT, "cmd", "noctwake", "web", "index.html")
DATE = rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"
JSON_TYPE = b"application/json; charset=utf-8"
PLAIN = [(b"Content-Type", b"text/plain; charset=utf-8"), (b"X-Content-Type-Options", b"nosniff")]

# What the service may keep of a load once every connection has closed, per
# I/O thread: up to 512 KiB of cached request blocks, and what the thread's
# allocator arena keeps of the peak for reuse; plus a fixed part. A leak of a
# few dozen bytes per request goes past it, and so did the 431 buffers that
# the allocator kept in its heaps (7 to 11 MiB after this load on 2 CPUs).
RSS_SLACK_KIB_PER_THREAD = 1024
RSS_SLACK_KIB = 2048
# What one burst of stalled connections may leave behind once they have
# closed (a leak of 200 bytes per connection passes it), and how many bursts
# are tried before every one of them counts as growth.
BURST_SLACK_KIB = 1024
BURSTS = 3
# The longest any one load may take before the test gives up on the service.
LOAD_TIMEOUT = 300


def setUpModule():
    sandbox.enter_netns()
    sys.stderr.write("NOCTWAKE_LOAD_SEED=%d\n" % SEED)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (key, pid))


def vm_rss_kib(pid):
    return proc_status(pid, "VmRSS")


def rss_anon_kib(pid):
    return proc_status(pid, "RssAnon")


def connections(sb):
    """The connections the service holds: its sockets but the listener."""
    return sum(1 for target, _ in sb.service_fds().values() if target.startswith("socket:")) - 1


def wait_idle(sb):
    """Waits until the service has dropped every connection."""
    sandbox.wait_for(lambda: connections(sb) == 0, "the service to drop its connections", timeout=30)


def wait_settled(sb):
    """Waits until the service holds only what it keeps: no connection, its
    start recorded in the journal, and no file open but the standard streams
    (the start's journal write runs beside the first requests, so a count
    taken earlier may or may not include it)."""
    def settled():
        try:
            with open(os.path.join(sb.var, "history.jsonl"), encoding="utf-8") as f:
                started = '"event":"start"' in f.read()
        except FileNotFoundError:
            started = False
        files = [fd for fd, (target, _) in sb.service_fds().items() if fd > 2 and target.startswith("/")]
        return started and not files and connections(sb) == 0
    sandbox.wait_for(settled, "the service to settle after its start", timeout=30)


# ---------------------------------------------------------------- request kinds

class Kind:
    """One kind of request and the one reply it must get: status, headers in
    order (None for the Date value, checked by form), and the body, exact or
    as a pattern. closes: the service ends the connection after it."""

    def __init__(self, name, data, status, headers, body, closes=False):
        self.name, self.data, self.status, self.closes = name, data, status, closes
        self.head = b"HTTP/1.1 %d " % status
        self.headers = headers
        self.body = body

    def check(self, status_line, headers, body):
        problem = None
        if not status_line.startswith(self.head):
            problem = "status line %r" % status_line
        elif [n for n, _ in headers] != [n for n, _ in self.headers]:
            problem = "headers %r" % headers
        else:
            for (name, value), (_, want) in zip(headers, self.headers):
                if (want is None and not re.fullmatch(DATE, value)) or (want is not None and value != want):
                    problem = "header %r: %r" % (name, value)
                    break
        if problem is None:
            if isinstance(self.body, bytes):
                if body != self.body:
                    problem = "body %r" % body[:200]
            elif not self.body.fullmatch(body):
                problem = "body %r" % body[:200]
        if problem:
            raise AssertionError("%s: %s" % (self.name, problem))


def kinds():
    with open(PAGE_FILE, "rb") as f:
        page = f.read()
    # The status report of the idle sandbox; only "now" varies, in a fixed width.
    status_text = (b'{"live":{"alarmSet":false},"now":"NOW","rtcs":[{"name":"rtc0","wakeAlarm":""}],'
                   b'"schedule":{"rtc":"","wakeTime":"","offTime":"","enabled":false}}\n')
    status_body = re.compile(re.escape(status_text).replace(b"NOW", rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"))
    status_length = len(status_text) - len(b"NOW") + len(b"2006-01-02T15:04:05Z")
    filler = b"X-Filler: " + b"f" * (1 << 20) + b"\r\n"

    def length(n):
        return (b"Content-Length", str(n).encode())

    return {
        "healthz": Kind("healthz", b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 204, [(b"Date", None)], b""),
        "status": Kind("status", b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 200,
                       [(b"Date", None), (b"Content-Type", JSON_TYPE), length(status_length)], status_body),
        "page": Kind("page", b"GET /some/page?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
                     [(b"Date", None), (b"Content-Type", b"text/html; charset=utf-8"), length(len(page))], page),
        "unclean": Kind("unclean", b"GET //api/./x/../status?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301,
                        [(b"Date", None), (b"Location", b"/api/status?x=1"), length(0)], b""),
        "malformed": Kind("malformed", b"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", 400,
                          [(b"Date", None)] + PLAIN + [length(12), (b"Connection", b"close")], b"bad request\n",
                          closes=True),
        "oversized": Kind("oversized", b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + filler + b"\r\n", 431,
                          [(b"Date", None)] + PLAIN + [length(32), (b"Connection", b"close")],
                          b"request header fields too large\n", closes=True),
    }


# Shares of the mix, out of 1000.
MIX = (("healthz", 400), ("status", 200), ("page", 150), ("unclean", 190), ("malformed", 58), ("oversized", 2))


def plan(count, rng):
    """The kinds of count requests, in a shuffled order with the shares of MIX."""
    names = []
    for name, share in MIX:
        names += [name] * (count * share // 1000)
    names += ["healthz"] * (count - len(names))
    rng.shuffle(names)
    return names


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].split(b"\r\n")
    headers = []
    size = 0
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        headers.append((name, value))
        if name == b"Content-Length":
            size = int(value)
    body = await reader.readexactly(size) if size else b""
    return lines[0], headers, body


async def run_connection(kinds_by_name, names, rng, counts):
    """Sends names in order on keep-alive connections, up to four pipelined
    at a time; a kind that closes the connection ends its batch."""
    reader = writer = None
    i = 0
    while i < len(names):
        if writer is None:
            reader, writer = await asyncio.open_connection("127.0.0.1", sandbox.PORT)
        batch = []
        size = rng.randint(1, 4)
        while i < len(names) and len(batch) < size:
            k = kinds_by_name[names[i]]
            batch.append(k)
            i += 1
            if k.closes:
                break
        writer.write(b"".join(k.data for k in batch))
        await writer.drain()
        for k in batch:
            k.check(*await read_reply(reader))
            counts[k.name] = counts.get(k.name, 0) + 1
        if batch[-1].closes:
            rest = await reader.read()
            if rest:
                raise AssertionError("%s: bytes after the reply: %r" % (batch[-1].name, rest[:200]))
            writer.close()
            await writer.wait_closed()
            writer = None
    if writer is not None:
        writer.close()
        await writer.wait_closed()


async def run_load(count, parallel, seed):
    """count requests of the MIX over parallel connections; the number of
    replies checked per kind."""
    table = kinds()
    rng = random.Random(seed)
    names = plan(count, rng)
    counts = {}
    share = [names[i::parallel] for i in range(parallel)]
    await asyncio.wait_for(asyncio.gather(*(run_connection(table, part, random.Random(seed + n), counts)
                                            for n, part in enumerate(share))), LOAD_TIMEOUT)
    return counts


def service_open_files_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise RuntimeError("no open files limit for %d" % pid)


class MixedLoadTest(unittest.TestCase):
    def test_every_reply_exact_and_memory_comes_back(self):
        with sandbox.Sandbox() as sb:
            sb.add_rtc("rtc0")
            sb.start()
            # The idle figure: after one request of each kind, so that code
            # and the page are in memory.
            for kind in kinds().values():
                with sandbox.RawConnection() as c:
                    c.send(kind.data)
                    r = c.read_reply()
                    self.assertEqual(r.status, kind.status)
            idle = vm_rss_kib(sb.pid)

            t0 = time.monotonic()
            counts = asyncio.run(run_load(REQUESTS, CONNECTIONS, SEED))
            elapsed = time.monotonic() - t0
            self.assertEqual(sum(counts.values()), REQUESTS, counts)
            self.assertTrue(sb.running(), sb.stderr_text())
            wait_idle(sb)
            after = vm_rss_kib(sb.pid)
            sys.stderr.write("\n%d requests, %d connections, %.1f s; VmRSS idle %d KiB, after %d KiB\n"
                             % (REQUESTS, CONNECTIONS, elapsed, idle, after))
            self.assertEqual(sandbox.request("GET", "/healthz").status, 204)
            self.assertEqual(sb.stderr_text(), "")
            self.assertEqual(sb.commands(), [])
            if sanitized():
                return  # ASan keeps freed memory in quarantine: RSS says nothing here
            io_threads = proc_status(sb.pid, "Threads") - 1  # all but the host queue's
            self.assertLessEqual(after, idle + RSS_SLACK_KIB + io_threads * RSS_SLACK_KIB_PER_THREAD,
                                 "VmRSS %d KiB after the load, %d KiB idle, %d I/O threads" % (after, idle, io_threads))


class HostOperationsTest(unittest.TestCase):
    def test_concurrent_submissions_and_cancellations_never_interleave(self):
        rng = random.Random(SEED)
        rtcs = ["rtc0", "rtc1"]
        with sandbox.Sandbox() as sb:
            for name in rtcs:
                sb.add_rtc(name)
            # Slow tools give the runs of different operations a chance to interleave.
            sb.lean_tools("sleep 0.01")
            sb.start(tz="UTC")

            # Each submission has a wake minute of its own, so its runs tell which one it was.
            submissions = OPERATIONS // 2
            minutes = rng.sample(range(1440), submissions)
            ops = [("schedule", rtcs[i % 2], "%02d:%02d" % divmod(m, 60), "%d:%02d" % divmod((m + 600) % 1440, 60))
                   for i, m in enumerate(minutes)]
            ops += [("cancel",)] * (OPERATIONS - submissions)
            rng.shuffle(ops)

            replies = [None] * len(ops)
            start = threading.Barrier(len(ops))

            def send(i, op):
                try:
                    start.wait()
                    if op[0] == "schedule":
                        replies[i] = sandbox.request("POST", "/api/schedule", schedule_body(*op[1:]),
                                                     {"Content-Type": "application/json"}, timeout=300)
                    else:
                        replies[i] = sandbox.request("POST", "/api/cancel", b"", timeout=300)
                except Exception as e:  # reported below, with the operation
                    replies[i] = e

            threads = [threading.Thread(target=send, args=(i, op)) for i, op in enumerate(ops)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

            for op, r in zip(ops, replies):
                self.assertIsInstance(r, sandbox.Reply, (op, r))
                if op[0] == "cancel":
                    self.assertEqual((r.status, r.body), (204, b""), (op, r))
                    continue
                self.assertEqual(r.status, 200, (op, r))
                reply = r.json()
                self.assertEqual(list(reply), ["offAt", "wakeAt"], (op, r))
                wake, off = (tuple(int(x) for x in t.split(":")) for t in op[2:])
                self.assertRegex(reply["wakeAt"], r"^\d{4}-\d\d-\d\dT%02d:%02d:00Z$" % wake)
                self.assertRegex(reply["offAt"], r"^\d{4}-\d\d-\d\dT%02d:%02d:00Z$" % off)

            # The runs, cut into operations: any interleaving breaks a pattern.
            runs = sb.commands()
            by_minute = {int(o[2][:2]) * 60 + int(o[2][3:]): o for o in ops if o[0] == "schedule"}
            done = []
            i = 0
            while i < len(runs):
                self.assertEqual(runs[i], NSENTER + ["-c"], (i, runs[i:i + 3]))
                second = runs[i + 1] if i + 1 < len(runs) else None
                if second and second[:2] == ["rtcwake", "-d"] and second[3:6] == ["-m", "no", "-t"]:
                    op = by_minute.get(int(second[6]) % 86400 // 60)
                    self.assertIsNotNone(op, second)
                    self.assertEqual(second[2], "/dev/" + op[1], second)
                    self.assertEqual(runs[i + 2][:-1] if i + 2 < len(runs) else None, NSENTER + ["-h"],
                                     (i, runs[i:i + 3]))
                    done.append(op)
                    i += 3
                else:
                    disable = [["rtcwake", "-d", "/dev/" + name, "-m", "disable"] for name in rtcs]
                    self.assertEqual(runs[i + 1:i + 1 + len(rtcs)], disable, (i, runs[i:i + 3]))
                    done.append(("cancel",))
                    i += 1 + len(rtcs)
            self.assertEqual(sorted(done), sorted(ops))

            # The file holds what the last operation to run stored.
            last = done[-1]
            want = EMPTY_RECORD if last[0] == "cancel" else record(*last[1:])
            self.assertEqual(sb.schedule_text(), want)
            self.assertFalse(os.path.exists(sb.schedule_file + ".tmp"))
            self.assertEqual(sb.stderr_text(), "")


class StalledConnectionsTest(unittest.TestCase):
    """Connections that send half a request and then nothing."""

    HALF = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: "

    @classmethod
    def setUpClass(cls):
        # The service inherits this process's limit; both need one descriptor per connection.
        need = STALLED + 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < need:
            if hard != resource.RLIM_INFINITY:
                hard = max(hard, need)
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    def stall(self, count):
        conns = []
        self.addCleanup(lambda: [c.close() for c in conns])
        for _ in range(count):
            c = sandbox.RawConnection()
            c.send(self.HALF)
            conns.append(c)
        return conns

    def assertServed(self, sb):
        """Every kind of reply, on one connection: one the client has closed
        is dropped once the service reads the close, which may come after the
        next connection's request, where descriptors are counted."""
        conn = http.client.HTTPConnection("127.0.0.1", sandbox.PORT, timeout=30)
        try:
            def get(path):
                conn.request("GET", path)
                r = conn.getresponse()
                return r.status, r.read()
            self.assertEqual(get("/healthz")[0], 204)
            status, body = get("/")
            self.assertEqual((status, len(body)), (200, os.path.getsize(PAGE_FILE)))
            status, body = get("/api/status")
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["rtcs"], [{"name": "rtc0", "wakeAlarm": ""}])
        finally:
            conn.close()

    def test_stalled_connections_do_not_hold_up_others(self):
        with sandbox.Sandbox() as sb:
            sb.add_rtc("rtc0")
            sb.start()
            self.assertGreaterEqual(service_open_files_limit(sb.pid), STALLED + 64)
            self.assertServed(sb)
            idle = vm_rss_kib(sb.pid)

            stalled = self.stall(STALLED)
            sandbox.wait_for(lambda: connections(sb) == STALLED, "every connection accepted", timeout=30)
            held = vm_rss_kib(sb.pid)
            self.assertServed(sb)
            r = sandbox.request("POST", "/api/schedule", schedule_body("rtc0", "07:30", "23:00"),
                                {"Content-Type": "application/json"})
            self.assertEqual(r.status, 200, r)
            self.assertEqual(sb.schedule_text(), record("rtc0", "07:30", "23:00"))
            # The stalled connections got nothing so far; one that completes its request is answered.
            for c in stalled[::500]:
                c.sock.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    c.sock.recv(1)
                c.sock.setblocking(True)
            stalled[-1].send(b"1\r\n\r\n")
            self.assertEqual(stalled[-1].read_reply().status, 204)
            for c in stalled:
                c.close()
            wait_idle(sb)
            after = vm_rss_kib(sb.pid)
            self.assertServed(sb)

            # Later bursts reuse what the first one freed: what a burst leaves
            # behind is measured as the growth of anonymous memory across it
            # (file pages come and go with the machine's page cache). A leak
            # grows every burst; an allocator arena that settles on a larger
            # size under a different thread interleaving grows one, so up to
            # three bursts are taken until one stays within the slack.
            growth = []
            before = rss_anon_kib(sb.pid)
            for _ in range(BURSTS):
                for c in self.stall(STALLED):
                    c.close()
                wait_idle(sb)
                now = rss_anon_kib(sb.pid)
                growth.append(now - before)
                before = now
                if growth[-1] <= BURST_SLACK_KIB:
                    break
            sys.stderr.write("\n%d stalled connections; VmRSS idle %d KiB, held %d KiB, after %d KiB; "
                             "RssAnon growth across each further burst %s KiB\n"
                             % (STALLED, idle, held, after, growth))
            self.assertServed(sb)
            self.assertEqual(sb.stderr_text(), "")
            if not sanitized():
                self.assertLessEqual(min(growth), BURST_SLACK_KIB, "every burst grew: %s KiB" % growth)

    def test_out_of_descriptors_serves_again_once_some_are_freed(self):
        """Accepting fails for lack of descriptors; the connections that queue
        meanwhile are served once some are freed, and the service goes on."""
        sandbox.skip_without_spare_descriptors(self)
        full = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        # (what holds the descriptors, how many, whether each got its reply, connections queued behind)
        cases = (
            ("idle keep-alive connections", 3, True, 3),
            ("stalled half requests", STALLED, False, 20),
        )
        for name, count, answered, queued in cases:
            with self.subTest(name), sandbox.Sandbox() as sb:
                sb.add_rtc("rtc0")
                # Settled: the start's record of the boot has closed the
                # files it read, so the count below holds.
                sb.start_settled()
                # Exactly room for the holders, counted once the start's
                # readiness probe has been dropped and its journal write done.
                wait_settled(sb)
                limit = len(sb.service_fds()) + count
                resource.prlimit(sb.pid, resource.RLIMIT_NOFILE, (limit, limit))
                holders = []
                self.addCleanup(lambda: [c.close() for c in holders])
                for _ in range(count):
                    c = sandbox.RawConnection()
                    holders.append(c)
                    c.send(full if answered else self.HALF)
                    if answered:
                        self.assertEqual(c.read_reply().status, 204)
                sandbox.wait_for(lambda: connections(sb) == count, "every connection accepted", timeout=30)
                self.assertEqual(len(sb.service_fds()), limit)
                waiting = [sandbox.RawConnection() for _ in range(queued)]
                self.addCleanup(lambda: [c.close() for c in waiting])
                for c in waiting:
                    c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                for c in holders[:queued]:
                    c.close()
                for c in waiting:
                    self.assertEqual(c.read_reply().status, 204)
                    self.assertTrue(c.closed_by_peer())
                    c.close()
                for c in holders:
                    c.close()
                wait_idle(sb)
                self.assertServed(sb)
                self.assertTrue(sb.running(), sb.stderr_text())
                self.assertEqual(sb.stderr_text(), "")

if __name__ == "__main__":
    unittest.main(verbosity=2)
