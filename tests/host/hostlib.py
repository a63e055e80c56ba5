"""What the VM and container tests share: the cache, Debian roots made with
debootstrap, stage timing, and the checks that keep the service under test
away from this machine's init.

The cache lives in /var/cache/noctwake-host-tests (NOCTWAKE_HOST_CACHE
overrides it). Every entry is named by a hash of what it was made from, so a
change of packages, mirror or guest files makes a new entry, and an entry is
renamed into place only when it is complete.
"""

import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.environ.get("NOCTWAKE_HOST_CACHE", "/var/cache/noctwake-host-tests")
SUITE = "bookworm"


def log(msg):
    print(msg, flush=True)


@contextlib.contextmanager
def stage(name):
    """Prints how long a stage took, also when it fails."""
    start = time.monotonic()
    log(f"--- {name}")
    ok = False
    try:
        yield
        ok = True
    finally:
        took = time.monotonic() - start
        log(f"--- {name}: {'done' if ok else 'FAILED'} in {took:.0f} s")
        STAGE_TIMES.append((name, took, ok))


STAGE_TIMES = []


def print_stage_times(title):
    log(f"{title}: stage times")
    for name, took, ok in STAGE_TIMES:
        log(f"  {took:7.0f} s  {name}{'' if ok else '  (failed)'}")
    log(f"  {sum(t for _, t, _ in STAGE_TIMES):7.0f} s  in all")


def run(argv, **kw):
    """Runs a command, echoing it; raises with its output on failure."""
    kw.setdefault("check", True)
    return subprocess.run(argv, **kw)


@contextlib.contextmanager
def locked(name):
    """Serialises the builders of one cache entry across concurrent runs."""
    os.makedirs(os.path.join(CACHE, "locks"), exist_ok=True)
    with open(os.path.join(CACHE, "locks", name + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else str(p).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def file_digest(*paths):
    h = hashlib.sha256()
    for p in paths:
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def debian_mirror():
    """The Debian mirror this machine's apt uses for the suite."""
    src = "/etc/apt/sources.list.d/debian.sources"
    if os.path.exists(src):
        with open(src) as f:
            for block in f.read().split("\n\n"):
                fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", block, re.M))
                if SUITE in fields.get("Suites", "").split() and "URIs" in fields:
                    return fields["URIs"].split()[0]
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as f:
            for line in f:
                w = line.split()
                uris = [x for x in w if "://" in x]
                if w and w[0] == "deb" and SUITE in w and uris:
                    return uris[0]
    return "http://deb.debian.org/debian"


def debootstrap_root(kind, variant, include):
    """A Debian 12 root made by debootstrap, cached by its inputs. Returns
    the root's path. The downloaded packages are kept for the next root."""
    mirror = debian_mirror()
    key = digest(SUITE, mirror, variant, sorted(include), "root-v1")
    dest = os.path.join(CACHE, f"root-{kind}-{key}")
    with locked(f"root-{kind}"):
        if os.path.exists(os.path.join(dest, ".complete")):
            log(f"root {kind}: cached ({dest})")
            os.utime(dest)
            return dest
        tmp = dest + ".tmp"
        remove_tree(tmp)
        debs = os.path.join(CACHE, "debs")
        os.makedirs(debs, exist_ok=True)
        argv = ["debootstrap", f"--variant={variant}", f"--cache-dir={debs}"]
        if include:
            argv.append("--include=" + ",".join(include))
        argv += [SUITE, tmp, mirror]
        log(f"root {kind}: {' '.join(argv)}")
        # The downloaded packages are shared: one debootstrap at a time.
        with locked("debs"):
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.stdout.write(r.stdout[-6000:])
            raise RuntimeError(f"debootstrap failed with exit status {r.returncode}")
        open(os.path.join(tmp, ".complete"), "w").close()
        os.rename(tmp, dest)
        drop_others(dest)
        return dest


def drop_others(dest):
    """Removes the cache entries of the same kind made from other inputs and
    unused for a day (a run of another checkout may still be using one)."""
    prefix = os.path.basename(dest).rsplit("-", 1)[0] + "-"
    for name in os.listdir(CACHE):
        path = os.path.join(CACHE, name)
        if (name.startswith(prefix) and path != dest and not name.endswith(".tmp")
                and time.time() - os.path.getmtime(path) > 86400):
            log(f"cache: removing {path}")
            remove_tree(path)


def mounts_under(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].encode().decode("unicode_escape") for line in f]
    return sorted((p for p in points if p == path or p.startswith(path + "/")), reverse=True)


def remove_tree(path):
    """Removes a folder that a failed debootstrap may have left with /proc or
    /sys mounted inside: unmounts those first, and never crosses a mount."""
    if not os.path.lexists(path):
        return
    for p in mounts_under(path):
        subprocess.run(["umount", "-l", p], check=False)
    if mounts_under(path):
        raise RuntimeError(f"{path} still has mounts inside; not removing it")
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def fail(msg):
    raise SystemExit(f"FAIL: {msg}")
