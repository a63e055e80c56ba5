#!/usr/bin/python3
"""Clients for the measurements of scripts/bench.sh that wrk cannot make.

    bench_client.py conns --pid PID [--count 10000]
        Opens COUNT connections to 127.0.0.1:3000, sends one GET /healthz on
        each and reads its reply, and holds them all open. Prints the
        service's VmRSS in KiB before the first and with all of them open:
        "BEFORE WITH".

    bench_client.py start --bin PATH [--runs 15] [--server-cpu 0] [--client-cpu 1]
        Must run inside the sandbox's prepared mount namespace (bench.sh
        starts it through the sandbox's mount.sh). RUNS times: starts the
        executable directly with posix_spawn (pinned to SERVER_CPU, the
        environment this process was given), and from just before the spawn
        polls port 3000 from CLIENT_CPU without pause (connect, GET /healthz)
        until a 204 comes back; then kills it. Prints the median in ms and
        every run's time.

    bench_client.py submit [--count 200]
        COUNT sequential POST /api/schedule requests on one keep-alive
        connection; each must answer 200. Prints the median time in ms, then
        the median time of three runs of /bin/true spawned and waited for
        here, for comparison: "SUBMIT_MS TRUE3_MS".

    bench_client.py load --path PATH [--count 2000] [--conns 50]
        Exactly COUNT GET requests for PATH over CONNS keep-alive
        connections, one outstanding on each (as wrk keeps them); each must
        answer 2xx. A fixed count, so that the system calls the service
        makes for them can be counted (strace -c) and divided.
"""

import argparse
import os
import signal
import socket
import statistics
import sys
import time

ADDR = ("127.0.0.1", 3000)
HEALTH = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"


def vmrss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("connection closed before the reply's header")
        data += chunk
    return data


def conns(args):
    before = vmrss_kib(args.pid)
    held = []
    try:
        for _ in range(args.count):
            s = socket.create_connection(ADDR, timeout=10)
            s.sendall(HEALTH)
            head = read_head(s)
            if not head.startswith(b"HTTP/1.1 204"):
                raise RuntimeError("unexpected reply: %r" % head[:80])
            held.append(s)
        time.sleep(1)  # let the service settle back to idle on every connection
        with_conns = vmrss_kib(args.pid)
    finally:
        for s in held:
            s.close()
    print(before, with_conns)


def first_204():
    """One attempt: True on a 204 from /healthz, False while nobody listens."""
    try:
        s = socket.create_connection(ADDR, timeout=5)
    except (ConnectionRefusedError, ConnectionResetError):
        return False
    with s:
        s.sendall(HEALTH)
        try:
            head = read_head(s)
        except (EOFError, ConnectionResetError):
            return False
        return head.startswith(b"HTTP/1.1 204")


def start(args):
    times = []
    env = dict(os.environ)
    for _ in range(args.runs):
        os.sched_setaffinity(0, {args.server_cpu})  # the child inherits it
        t0 = time.monotonic_ns()
        pid = os.posix_spawn(args.bin, [args.bin], env)
        os.sched_setaffinity(0, {args.client_cpu})
        deadline = t0 + 10 * 10**9
        while not first_204():
            if time.monotonic_ns() > deadline:
                os.kill(pid, signal.SIGKILL)
                sys.exit("no 204 within 10 s")
        times.append((time.monotonic_ns() - t0) / 1e6)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        time.sleep(0.3)  # the restore's fake tools finish; the port is free again
    print("%.2f" % statistics.median(times), " ".join("%.2f" % t for t in times))


def submit(args):
    import http.client
    body = ('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","confirm":"确认定时开关机"}').encode("utf-8")
    conn = http.client.HTTPConnection(*ADDR, timeout=30)
    times = []
    for _ in range(args.count):
        t0 = time.monotonic_ns()
        conn.request("POST", "/api/schedule", body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        times.append((time.monotonic_ns() - t0) / 1e6)
        if r.status != 200:
            sys.exit("POST /api/schedule: %d %r" % (r.status, data[:200]))
    conn.close()
    true3 = []
    for _ in range(args.count):
        t0 = time.monotonic_ns()
        for _ in range(3):
            pid = os.posix_spawn("/bin/true", ["true"], {})
            os.waitpid(pid, 0)
        true3.append((time.monotonic_ns() - t0) / 1e6)
    print("%.2f %.2f" % (statistics.median(times), statistics.median(true3)))


def load(args):
    import selectors
    req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % args.path).encode()
    sel = selectors.DefaultSelector()
    conns = min(args.conns, args.count)
    sent = 0
    for _ in range(conns):
        s = socket.create_connection(ADDR, timeout=10)
        s.setblocking(False)
        s.send(req)
        sent += 1
        sel.register(s, selectors.EVENT_READ, [b""])
    done = 0
    while done < args.count:
        for key, _ in sel.select(timeout=10):
            s, buf = key.fileobj, key.data
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("load: the service closed a connection")
            buf[0] += chunk
            while True:
                head_end = buf[0].find(b"\r\n\r\n")
                if head_end < 0:
                    break
                head = buf[0][:head_end]
                if not head.startswith(b"HTTP/1.1 2"):
                    sys.exit("load: unexpected reply: %r" % head[:80])
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = int(value)
                end = head_end + 4 + length
                if len(buf[0]) < end:
                    break
                buf[0] = buf[0][end:]
                done += 1
                if sent < args.count:
                    s.send(req)
                    sent += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    print(done)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("conns")
    c.add_argument("--pid", type=int, required=True)
    c.add_argument("--count", type=int, default=10000)
    s = sub.add_parser("start")
    s.add_argument("--bin", required=True)
    s.add_argument("--runs", type=int, default=15)
    s.add_argument("--server-cpu", type=int, default=0)
    s.add_argument("--client-cpu", type=int, default=1)
    m = sub.add_parser("submit")
    m.add_argument("--count", type=int, default=200)
    g = sub.add_parser("load")
    g.add_argument("--path", required=True)
    g.add_argument("--count", type=int, default=2000)
    g.add_argument("--conns", type=int, default=50)
    args = p.parse_args()
    {"conns": conns, "start": start, "submit": submit, "load": load}[args.command](args)


if __name__ == "__main__":
    main()
