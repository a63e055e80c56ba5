#!/usr/bin/python3
"""A flood of connections against one running service on 127.0.0.1:3000:
slow connections that send a header field every two seconds, and connections
that each send a header block of almost 1 MiB and never end it, while
/healthz is asked twice a second. Prints one line of JSON with the figures.

Usage: bench_flood.py SERVICE_PID [SLOW] [FULL] [SECONDS]
(defaults 5000, 1000 and 30). Needs a descriptor limit above SLOW + FULL.
"""

import json
import os
import selectors
import socket
import sys
import time

PORT = 3000


def rss_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def healthz():
    """Seconds one GET /healthz on a new connection takes, or None when it fails."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = s.recv(64)
            if not data.startswith(b"HTTP/1.1 204 "):
                return None
    except OSError:
        return None
    return time.monotonic() - start


def main():
    pid = int(sys.argv[1])
    slow_n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    full_n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    probes = []
    sel = selectors.DefaultSelector()

    def probe():
        probes.append(healthz())

    slow = []
    for i in range(slow_n):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.setblocking(False)
        s.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
        slow.append(s)
        if i % 1000 == 0:
            probe()
    # Nearly-full header blocks: 1 MiB less 4 KiB of fields, written as the
    # service takes them.
    field = b"X-Fill: " + b"f" * 8182 + b"\r\n"  # 8 KiB a line
    block = b"GET / HTTP/1.1\r\nHost: x\r\n" + field * 127
    full = {}
    for i in range(full_n):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.setblocking(False)
        full[s] = memoryview(block)
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
        if i % 200 == 0:
            probe()
    answers = {}
    end = time.monotonic() + seconds
    next_probe = next_drip = time.monotonic()
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.1):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data[:12].startswith(b"HTTP/1.1 "):
                    answers[data[9:12].decode()] = answers.get(data[9:12].decode(), 0) + 1
                sel.unregister(s)
                full.pop(s, None)
                s.close()
                continue
            rest = full[s]
            try:
                n = s.send(rest)
            except OSError:
                sel.unregister(s)
                full.pop(s)
                s.close()
                continue
            full[s] = rest[n:]
            if not full[s]:
                sel.modify(s, selectors.EVENT_READ)
        now = time.monotonic()
        if now >= next_drip:
            for s in slow:
                try:
                    s.send(b"X-Slow: 1\r\n")
                except OSError:
                    pass
            next_drip = now + 2
        if now >= next_probe:
            probe()
            next_probe = now + 0.5
    ok = [p for p in probes if p is not None]
    result = {
        "slow": slow_n, "full": full_n, "seconds": seconds,
        "healthz_asked": len(probes), "healthz_answered": len(ok),
        "healthz_max_ms": round(max(ok) * 1000, 1) if ok else None,
        "healthz_median_ms": round(sorted(ok)[len(ok) // 2] * 1000, 1) if ok else None,
        "full_blocks_answered": answers, "full_blocks_still_open": len(full),
        "peak_rss_kib": rss_kib(pid, "VmHWM"), "rss_kib": rss_kib(pid, "VmRSS"),
    }
    for s in slow:
        s.close()
    for s in list(full):
        s.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
