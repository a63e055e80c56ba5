#!/usr/bin/python3
"""The real noctwake executable in a sandbox, for end-to-end tests, browser
tests, benchmarks and demos.

A Sandbox keeps a fake host under one work folder:

    WORKDIR/dev/                   RTC entries (files, links, folders) and "null"
    WORKDIR/sys-class/rtc/NAME/wakealarm
    WORKDIR/qorvix/var/            the schedule file's folder
    WORKDIR/etc/adjtime            when present, the service's /etc/adjtime
    WORKDIR/bin/rtcwake, nsenter   fake host tools (first on the service's PATH)
    WORKDIR/tools/NAME.exit|.out|.sleep|.signal|.times|.hold
                                   how a fake tool behaves, read at every run
    WORKDIR/commands.log           one line per fake tool run: name and
                                   arguments, tab-separated
    WORKDIR/fds/NAME               the open descriptors of the tool's last run
    WORKDIR/stderr.log, stdout.log the service's output
    WORKDIR/sys-class/rtc/NAME/device/power/wakeup
                                   whether the RTC may wake the host (check)
    WORKDIR/units/NAME             what the host's systemctl shows for a unit
                                   (set_unit): the fake nsenter runs the fake
                                   systemctl for "-- /bin/systemctl ..."
    WORKDIR/uptime                 when present, the service's /proc/uptime
                                   (set_uptime: when the host booted)

start() runs the executable unchanged in a private mount namespace where
WORKDIR/dev is over /dev (with the real /dev/null), WORKDIR/sys-class over
/sys/class, WORKDIR/qorvix over /qorvix and, when WORKDIR/etc exists, its
files over those of /etc. The real nsenter, rtcwake,
shutdown and systemctl are covered there by a guard that refuses to run, so
the service can never reach the real host, whatever its PATH. enter_netns()
moves the calling process (and so the service) into a network namespace of
its own, where port 3000 is private.

Library use (as root):

    import sandbox
    sandbox.enter_netns()                 # once, before any thread starts
    with sandbox.Sandbox() as sb:         # a fresh temporary work folder
        sb.add_rtc("rtc0")
        sb.set_wakealarm("rtc0", "86400\\n")
        sb.start(tz="Asia/Shanghai")
        r = sandbox.request("GET", "/api/status")
        r.status, r.header("Content-Type"), r.json()
        sb.commands()                     # [["rtcwake", "-d", "/dev/rtc0", ...], ...]
        sb.run_check(adjtime=None)        # `noctwake check` over the same host

What the end-to-end tests share lives here too: NSENTER and PHRASE;
submit(), cancel(), status() and record(); Sandbox.start_settled() (start
and wait out the restore's runs) and Sandbox.lean_tools(); the Asserts mixin
(assertError); ServedTest (one service for a class of cases that must not
change the host); sanitized() and skip_without_spare_descriptors().

Events to wait on instead of sleeps: a fake tool held at its run
(hold()/release()); unread_requests() (the service has read what was
sent); host_queue_wait() (whether the host queue sleeps until a retry is
due or with nothing to wait for) and stop_signal() (returns once the
service has taken the signal), read from /proc.

Command line:

    python3 tests/sandbox.py serve --workdir DIR [--rtc NAME[=TARGET] ...]
        [--wakealarm NAME=TEXT ...] [--schedule JSON] [--tz ZONE]
        [--env NOCTWAKE_NAME=VALUE ...] [--unit NAME=Key=Value,... ...]
        [--no-netns] [--bin PATH] [--as-host] [--demo-history]

serve lays out the work folder, starts the service and stays in the
foreground until it is killed (SIGTERM/SIGINT stop the service too) or the
service ends. Without --no-netns it runs in a network namespace of its own;
with it the service listens on the machine's port 3000, so a browser can
reach it. The executable is --bin, else $NOCTWAKE_BIN, else build/dev/noctwake.
With --as-host the fake rtcwake keeps the alarm it sets and the fake host
shutdown its pending power-off, as a host does (the demo); --demo-history
fills the history with 14 days of varied nights, marked as demo data.
--env adds a setting to the service's environment; --unit sets what the
host's systemctl shows for a unit (a timer to wake for, its service).
"""

import argparse
import ctypes
import errno
import http.client
import json
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 3000
# The host's shutdown as the service runs it, and the phrase a submission confirms with.
NSENTER = ["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"]
PHRASE = "确认定时开关机"
JSON_TYPE = "application/json; charset=utf-8"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = ("rtcwake", "nsenter")
# Fakes only `noctwake check` runs (read-only queries).
CHECK_TOOLS = ("systemctl",)
# Real programs that must never run from a sandboxed service.
GUARDED = ("nsenter", "rtcwake", "shutdown", "systemctl")
IO_THREADS_MAX = 4  # the service's cap on its I/O threads
GUARD_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
# Sanitizer settings pass through to the service.
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

# System call numbers, for reading /proc/PID/task/TID/syscall.
SYSCALLS = {"x86_64": {"futex": 202, "epoll_wait": 232, "epoll_pwait": 281, "epoll_pwait2": 441},
            "aarch64": {"futex": 98, "epoll_pwait": 22, "epoll_pwait2": 441}}[os.uname().machine]
CLONE_NEWNET = 0x40000000
KEEP = object()         # run_check: leave the machine's file as it is
ADJTIME_DIR = object()  # run_check: /etc/adjtime is a directory
_in_netns = False


def default_bin():
    return os.environ.get("NOCTWAKE_BIN") or os.path.join(ROOT, "build", "dev", "noctwake")


def enter_netns():
    """Moves this process into a fresh network namespace with loopback up.
    Call once, before any thread starts; later calls do nothing."""
    global _in_netns
    if _in_netns:
        return
    if hasattr(os, "unshare"):
        os.unshare(CLONE_NEWNET)
    else:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "unshare(CLONE_NEWNET): " + os.strerror(err))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _in_netns = True


def propagation():
    """The propagation for a new mount namespace: private, so that nothing
    mounted in it reaches the machine. Inside a chroot whose root is not a
    mount point the kernel cannot change it; there the namespace that made
    the chroot keeps its mounts to itself, so they stay as they are."""
    with open("/proc/self/mountinfo") as f:
        root_is_mount = any(line.split()[4] == "/" for line in f)
    return "private" if root_is_mount else "unchanged"


def wait_for(predicate, what, timeout=20):
    """Polls predicate until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def unread_requests():
    """For each open connection to PORT in this network namespace, the bytes
    the service has not read yet: all zero once it has read every request."""
    out = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                out.append(int(fields[4].split(":")[1], 16))
    return out


def children(pid):
    """The processes whose parent is pid, zombies included."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == pid:
                out.append(int(entry))
    return out


def _alive(pid):
    """Whether any thread of process pid has not exited. The main thread can
    be a zombie while the others still run and hold the process's files (its
    listening socket among them), so each thread is looked at."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except (FileNotFoundError, ProcessLookupError):
        return False
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return False


def session_members(sid):
    """The processes of session sid (the service's, which it leads)."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[3]) == sid:
                out.append(int(entry))
    return out


def enter_mountns():
    """Moves this process into a mount namespace of its own, so that the
    mounts a test makes (a read-only folder, a full disk) vanish with it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        err = ctypes.get_errno()
        raise OSError(err, "unshare(CLONE_NEWNS): " + os.strerror(err))
    if propagation() == "private":
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)


FAKE_TOOL = r"""#!/bin/sh
# Fake {name}: logs its arguments, then behaves as {workdir}/tools/{name}.* say.
w={qworkdir}
n={name}
line=$n
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$w/commands.log"
for f in /proc/$$/fd/*; do printf '%s %s\n' "${{f##*/}}" "$(readlink "$f")"; done > "$w/fds/$n.tmp" 2>/dev/null
mv "$w/fds/$n.tmp" "$w/fds/$n"
if [ "$n" = nsenter ]; then
  # The host's systemctl in process 1's namespaces is the fake one.
  for a in "$@"; do
    if [ "$a" = -- ]; then
      while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
      if [ "$2" = /bin/systemctl ]; then shift 2; exec "$w/bin/systemctl" "$@"; fi
      break
    fi
  done
fi
if [ "$n" = systemctl ] && [ -d "$w/units" ]; then
  # systemctl show ... -- NAME answers as WORKDIR/units/NAME says, or as for no such unit.
  for last; do :; done
  if [ -f "$w/units/$last" ]; then cat "$w/units/$last"; else printf 'LoadState=not-found\nActiveState=inactive\n'; fi
  exit 0
fi
t=$w/tools/$n
# As a host: rtcwake keeps the alarm, the host's shutdown its pending power-off.
if [ -f "$w/tools/host" ]; then
  case $n in
  rtcwake)
    dev=; mode=; at=
    while [ $# -gt 0 ]; do
      case $1 in -d) dev=$2; shift ;; -m) mode=$2; shift ;; -t) at=$2; shift ;; esac
      shift
    done
    f=$w/sys-class/rtc/${{dev##*/}}/wakealarm
    case $mode in disable) : > "$f" ;; no) [ -n "$at" ] && echo "$at" > "$f" ;; esac ;;
  nsenter)
    while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
    [ "$2" = /sbin/shutdown ] && case "$3" in
    -c) rm -f /run/systemd/shutdown/scheduled ;;
    -h) mins=${{4#+}}
        printf 'USEC=%d\nWARN_WALL=1\nMODE=poweroff\n' $(( ($(date +%s) + mins * 60) * 1000000 )) \
          > /run/systemd/shutdown/scheduled ;;
    esac ;;
  esac
fi
if [ -f "$t.times" ]; then
  left=$(cat "$t.times")
  [ "$left" -gt 0 ] || exit 0
  echo $((left - 1)) > "$t.times"
fi
while [ -f "$t.hold" ]; do sleep 0.01; done
if [ -f "$t.out" ]; then cat "$t.out"; fi
if [ -f "$t.sleep" ]; then sleep "$(cat "$t.sleep")"; fi
if [ -f "$t.signal" ]; then kill -s "$(cat "$t.signal")" $$; fi
if [ -f "$t.exit" ]; then exit "$(cat "$t.exit")"; fi
exit 0
"""

LEAN_TOOL = """#!/bin/sh
# Logs its run as the sandbox's fake tools do, then runs only what the test
# adds: a process or two per run instead of the full fake's eight.
line=%s
for a in "$@"; do line="$line\t$a"; done
printf '%%s\\n' "$line" >> %s
%s
"""

GUARD_TOOL = r"""#!/bin/sh
# Stands over a real host tool inside the sandbox: it must never run.
printf 'GUARD\t%s\n' "$0 $*" >> {qlog}
echo "sandbox: real host tool refused" >&2
exit 111
"""

# Runs in the private mount namespace; any failed step stops before the exec.
MOUNT_SCRIPT = r"""set -e
w={qworkdir}
{guards}
mount --bind /dev/null "$w/dev/null"
mount --rbind "$w/dev" /dev
mount --rbind "$w/sys-class" /sys/class
mount --rbind "$w/qorvix" /qorvix
if [ -d "$w/etc-rw" ]; then mkdir -p "$w/etc"; mount -t overlay overlay -o "lowerdir=$w/etc-rw:$w/etc:/etc" /etc
elif [ -d "$w/etc" ]; then mount -t overlay overlay -o "lowerdir=$w/etc:/etc" /etc; fi
if [ -f "$w/uptime" ]; then mount --bind "$w/uptime" /proc/uptime; fi
exec "$@"
"""
# For a service whose /etc a test changes while it runs (writable_etc):
# the changes land in WORKDIR/etc-rw, which later runs see read-only.
ETC_MOUNT = 'if [ -d "$w/etc-rw" ]; then'
ETC_RW_MOUNT = ('if mkdir -p "$w/etc" "$w/etc-rw-work"; then mount -t overlay overlay -o '
                '"lowerdir=$w/etc:/etc,upperdir=$w/etc-rw,workdir=$w/etc-rw-work" /etc')



def _guarded_paths():
    seen = []
    for d in GUARD_DIRS:
        for name in GUARDED:
            p = os.path.realpath(os.path.join(d, name))
            if os.path.isfile(p) and p not in seen:
                seen.append(p)
    return seen


class Sandbox:
    """A fake host under one work folder, and the service running over it."""

    def __init__(self, workdir=None, bin=None):
        self._own = workdir is None
        self.workdir = os.path.abspath(workdir or tempfile.mkdtemp(prefix="noctwake-sandbox-"))
        self.bin = os.path.abspath(bin or default_bin())
        self.proc = None
        self._pidns = False
        self.dev = os.path.join(self.workdir, "dev")
        self.rtc_class = os.path.join(self.workdir, "sys-class", "rtc")
        self.var = os.path.join(self.workdir, "qorvix", "var")
        self.schedule_file = os.path.join(self.var, "daily-schedule.json")
        self.tools = os.path.join(self.workdir, "tools")
        self.commands_log = os.path.join(self.workdir, "commands.log")
        self.stderr_path = os.path.join(self.workdir, "stderr.log")
        self.stdout_path = os.path.join(self.workdir, "stdout.log")
        # The service's test clock (NOCTWAKE_TEST_CLOCK_FILE), when a test sets one.
        self.clock_file = os.path.join(self.workdir, "clock")
        self._layout()

    # ------------------------------------------------------------ the fake host

    def _layout(self):
        for d in (self.dev, self.rtc_class, self.var, self.tools,
                  os.path.join(self.workdir, "bin"), os.path.join(self.workdir, "fds"),
                  os.path.join(self.workdir, "guard")):
            os.makedirs(d, exist_ok=True)
        open(os.path.join(self.dev, "null"), "a").close()
        open(self.commands_log, "a").close()
        q = shlex.quote(self.workdir)
        for name in TOOLS + CHECK_TOOLS:
            self._write_exec(os.path.join(self.workdir, "bin", name),
                             FAKE_TOOL.format(name=name, workdir=self.workdir, qworkdir=q))
        guard = os.path.join(self.workdir, "guard", "real-tool")
        self._write_exec(guard, GUARD_TOOL.format(qlog=shlex.quote(self.commands_log)))
        guards = "\n".join("mount --bind %s %s" % (shlex.quote(guard), shlex.quote(p)) for p in _guarded_paths())
        with open(os.path.join(self.workdir, "mount.sh"), "w") as f:
            f.write(MOUNT_SCRIPT.format(qworkdir=q, guards=guards))

    @staticmethod
    def _write_exec(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def add_rtc(self, name, kind="file", target="rtc0", wakealarm=None):
        """An entry /dev/NAME: a regular file, a symbolic link to target, or a
        folder. With wakealarm, also its /sys/class/rtc/NAME/wakealarm text."""
        path = os.path.join(self.dev, name)
        self.remove_rtc(name)
        if kind == "file":
            open(path, "w").close()
        elif kind == "symlink":
            os.symlink(target, path)
        elif kind == "dir":
            os.mkdir(path)
        else:
            raise ValueError("kind must be file, symlink or dir")
        if wakealarm is not None:
            self.set_wakealarm(name, wakealarm)

    def remove_rtc(self, name):
        path = os.path.join(self.dev, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def rtc_names(self):
        return sorted(n for n in os.listdir(self.dev) if n != "null")

    def set_wakealarm(self, name, text):
        """Writes /sys/class/rtc/NAME/wakealarm; None removes the file."""
        d = os.path.join(self.rtc_class, name)
        path = os.path.join(d, "wakealarm")
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        os.makedirs(d, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def set_wakeup(self, name, text):
        """Writes /sys/class/rtc/NAME/device/power/wakeup; None removes it."""
        d = os.path.join(self.rtc_class, name, "device", "power")
        path = os.path.join(d, "wakeup")
        if text is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        os.makedirs(d, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def write_schedule(self, value):
        """Stores the schedule file: a text as it is, anything else as JSON;
        None removes it."""
        if value is None:
            if os.path.exists(self.schedule_file):
                os.unlink(self.schedule_file)
            return
        text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        os.makedirs(self.var, exist_ok=True)
        with open(self.schedule_file, "w", encoding="utf-8") as f:
            f.write(text)

    def set_adjtime(self, text):
        """The service's /etc/adjtime from its next start: WORKDIR/etc lies
        over the machine's /etc. None hides the machine's file."""
        d = os.path.join(self.workdir, "etc")
        path = os.path.join(d, "adjtime")
        os.makedirs(d, exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        if text is None:
            os.mknod(path, stat.S_IFCHR, os.makedev(0, 0))  # the overlay's mark for a removed file
        else:
            with open(path, "w") as f:
                f.write(text)

    def set_localtime(self, zone=None, fifo=False, data=None):
        """The service's /etc/localtime from its next start: a link to the
        zone's file under /usr/share/zoneinfo, a FIFO, or a file holding
        data. Start the service with tz=None for it to count."""
        d = os.path.join(self.workdir, "etc")
        path = os.path.join(d, "localtime")
        os.makedirs(d, exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        if fifo:
            os.mkfifo(path)
        elif data is not None:
            with open(path, "wb") as f:
                f.write(data)
        else:
            os.symlink(os.path.join("/usr/share/zoneinfo", zone), path)

    def writable_etc(self):
        """From the next start the service's /etc takes changes, made with
        in_service(); they stay in WORKDIR/etc-rw, never in the machine's /etc."""
        os.makedirs(os.path.join(self.workdir, "etc-rw"), exist_ok=True)

    def in_service(self, script):
        """Runs a shell script in the running service's mount namespace (its
        /etc, /dev and /qorvix); the finished process. With writable_etc its
        /etc is a writable overlay: a file there is never the machine's, but
        a write through a link to the machine's files would be, so replace
        links rather than write through them."""
        return subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % self.pid, "--", "/bin/sh", "-ec", script],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True, timeout=30)

    def schedule_text(self):
        """The schedule file's text, or None when there is none."""
        try:
            with open(self.schedule_file, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def set_tool(self, name, exit=None, out=None, sleep=None, signal=None, times=None):
        """How the fake tool behaves from its next run: exit status, output,
        seconds to sleep first, a signal to kill itself with ("KILL", "ABRT");
        with times, only for that many runs, after which it succeeds quietly.
        An argument left None removes that setting."""
        for ext, value in (("exit", exit), ("out", out), ("sleep", sleep), ("signal", signal), ("times", times)):
            path = os.path.join(self.tools, "%s.%s" % (name, ext))
            if value is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(str(value))

    def set_unit(self, name, **props):
        """What the fake host systemctl (reached through the fake nsenter)
        shows for the unit NAME: its properties as Key=Value lines. Once any
        unit is set, one not set shows as no such unit; None removes it."""
        d = os.path.join(self.workdir, "units")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name)
        if props.get("remove"):
            if os.path.exists(path):
                os.unlink(path)
            return
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in props.items()))
        os.rename(tmp, path)

    def set_uptime(self, seconds):
        """The service's /proc/uptime from its next start: the host booted
        that many seconds ago (None: the machine's own)."""
        path = os.path.join(self.workdir, "uptime")
        if seconds is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path, "w") as f:
            f.write("%.2f %.2f\n" % (seconds, seconds))

    def hold(self, name):
        """From its next run on, the fake tool waits after logging its run
        until release(name)."""
        open(os.path.join(self.tools, name + ".hold"), "w").close()

    def release(self, name):
        try:
            os.unlink(os.path.join(self.tools, name + ".hold"))
        except FileNotFoundError:
            pass

    def reset_tools(self):
        for name in TOOLS + CHECK_TOOLS:
            self.set_tool(name)

    def commands(self):
        """Every fake tool run so far: [name, arg1, ...] per run, in order.
        A run of a guarded real tool shows as ["GUARD", "<path> <args>"]."""
        with open(self.commands_log) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]

    def clear_commands(self):
        open(self.commands_log, "w").close()

    def tool_fds(self, name):
        """{fd: target} of the tool's last run, as its shell saw them."""
        try:
            with open(os.path.join(self.workdir, "fds", name)) as f:
                return dict(line.rstrip("\n").split(" ", 1) for line in f if " " in line)
        except FileNotFoundError:
            return None

    # ------------------------------------------------------------ the service

    def _environ(self, env, tz, path):
        environ = {"PATH": path or "%s/bin:/usr/bin:/bin" % self.workdir}
        if tz is not None:
            environ["TZ"] = tz
        for k in PASSED_ENV:
            if k in os.environ:
                environ[k] = os.environ[k]
        for k, v in (env or {}).items():
            if v is None:
                environ.pop(k, None)
            else:
                environ[k] = v
        if not os.path.isdir("/qorvix"):
            os.mkdir("/qorvix")  # the mount point; the sandbox's folder goes over it
        return environ

    def run_check(self, adjtime=KEEP, var_readonly=False, env=None, tz="UTC", path=None, timeout=60,
                  args=("check",), systemd=False, scheduled=None, prefix=(), input=None):
        """Runs `noctwake check` over the fake host, in the namespaces, guards
        and environment the service gets; the finished process (text).
        adjtime: KEEP leaves the machine's /etc/adjtime; otherwise /etc is an
        overlay for this run, in which it is missing (None), a directory
        (ADJTIME_DIR) or a file with the given text. var_readonly mounts
        /qorvix/var read-only for this run. args replaces the command line's
        arguments.
        The run has a PID namespace of its own whose process 1 is a shell, and
        an empty /run, so process 1's files (/proc/1/root/run) are the
        sandbox's: systemd makes /run/systemd/system (the fake systemctl
        answers as set_tool("systemctl") says), scheduled is the text of
        /run/systemd/shutdown/scheduled. prefix goes before the executable
        (e.g. setpriv with its options). input, when given, is the run's
        standard input (text)."""
        extra = ["mount -t tmpfs -o mode=0755 tmpfs /run"]
        if systemd:
            extra.append("mkdir -p /run/systemd/system")
        if scheduled is not None:
            extra.append("mkdir -p /run/systemd/shutdown")
            extra.append("printf %%s %s > /run/systemd/shutdown/scheduled" % shlex.quote(scheduled))
        if adjtime is not KEEP:
            up, work = os.path.join(self.workdir, "etc-up"), os.path.join(self.workdir, "etc-work")
            for d in (up, work):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            extra.append("mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc"
                         % (shlex.quote(up), shlex.quote(work)))
            extra.append("rm -rf /etc/adjtime")
            if adjtime is ADJTIME_DIR:
                extra.append("mkdir /etc/adjtime")
            elif adjtime is not None:
                extra.append("printf %%s %s > /etc/adjtime" % shlex.quote(adjtime))
        if var_readonly:
            extra.append('mount --bind "$w/qorvix/var" /qorvix/var')
            extra.append("mount -o remount,bind,ro /qorvix/var")
        with open(os.path.join(self.workdir, "mount.sh")) as f:
            script = f.read()
        # Not exec: the shell stays process 1, as the host's init would be.
        script = script.replace('exec "$@"\n', "\n".join(extra + ['"$@"\n']))
        check_sh = os.path.join(self.workdir, "check-mount.sh")
        with open(check_sh, "w") as f:
            f.write(script)
        return subprocess.run(
            ["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", propagation(), "/bin/sh", check_sh,
             *prefix, self.bin, *args],
            stdin=subprocess.DEVNULL if input is None else None, input=input, capture_output=True, text=True,
            env=self._environ(env, tz, path), cwd=self.workdir, timeout=timeout)

    def set_test_clock(self, advance, step=0):
        """Writes "<advance> <step>" (seconds) to the test clock in one rename,
        so the service never reads half a line."""
        tmp = self.clock_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d %d\n" % (advance, step))
        os.rename(tmp, self.clock_file)

    def start(self, env=None, tz="UTC", path=None, wait=True, timeout=15, init=None, host=False):
        """Starts the service. Its environment holds only PATH (WORKDIR/bin
        first), TZ and sanitizer settings; env adds or (with None) removes
        variables. With wait, returns once port 3000 answers or the process
        has ended (see returncode).
        With init (shell text, $w the work folder), the service is process 1
        of a PID namespace of its own, so process 1's files are its own: an
        empty tmpfs is mounted on /run, then init runs, in its mount
        namespace. self.pid is then the unshare process above it; stop()
        ends both. With host, the fake tools act like a host's (see
        act_as_host), in such a namespace whose /run keeps systemd's pending
        power-off."""
        if self.running():
            raise RuntimeError("the service is already running")
        # The log's line per event is off unless a test asks for it, so a
        # test reads only the lines it is about.
        env = {"NOCTWAKE_LOG_EVENTS": "off", **(env or {})}
        environ = self._environ(env, tz, path)
        if host:
            self.act_as_host()
            init = (init or "") + "\nmkdir -p /run/systemd/system /run/systemd/shutdown"
        self._pidns = init is not None
        mount_sh = os.path.join(self.workdir, "mount.sh")
        if os.path.isdir(os.path.join(self.workdir, "etc-rw")):
            with open(mount_sh) as f:
                text = f.read()
            mount_sh = os.path.join(self.workdir, "mount-rw.sh")
            with open(mount_sh, "w") as f:
                f.write(text.replace(ETC_MOUNT + text.split(ETC_MOUNT, 1)[1].split("\n", 1)[0], ETC_RW_MOUNT))
        command = ["unshare", "-m", "--propagation", propagation(), "/bin/sh", mount_sh, self.bin]
        if init is not None:
            with open(mount_sh) as f:
                script = f.read()
            script = script.replace('exec "$@"\n', "mount -t tmpfs -o mode=0755 tmpfs /run\n%s\nexec \"$@\"\n" % init)
            init_sh = os.path.join(self.workdir, "init-mount.sh")
            with open(init_sh, "w") as f:
                f.write(script)
            command = ["unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", propagation(), "/bin/sh",
                       init_sh, self.bin]
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environ,
                start_new_session=True, cwd=self.workdir)
        if wait:
            self.wait_ready(timeout)
        return self

    def act_as_host(self):
        """From now on rtcwake keeps the alarm it sets (-m no -t) or clears
        (-m disable) in the RTC's wakealarm file, and the host's shutdown
        keeps (-h +N) or drops (-c) its pending power-off."""
        open(os.path.join(self.tools, "host"), "a").close()

    def start_settled(self, restore_runs=0, **kw):
        """Starts the service (start()'s arguments), waits until its restore
        has run restore_runs host tools and no tool is left running, checks
        that exactly that many ran, and clears the log."""
        self.clear_commands()
        self.start(**kw)
        if not self.running():
            raise AssertionError("the service ended:\n" + self.stderr_text())
        # The restore starts once the port is open, on the host queue's thread:
        # it is through when that thread next sleeps with no tool running (a
        # restore that runs nothing leaves no other trace).
        wait_for(lambda: len(self.commands()) >= restore_runs and not children(self.pid)
                 and self.host_queue_wait() is not None, "the restore's runs")
        if len(self.commands()) != restore_runs:
            raise AssertionError("the restore ran %r, not %d tools" % (self.commands(), restore_runs))
        self.clear_commands()
        return self

    def lean_tools(self, then=""):
        """Replaces the fake tools by LEAN_TOOL: the same log line, then only
        the shell text then; for tests of many runs."""
        for name in TOOLS:
            self._write_exec(os.path.join(self.workdir, "bin", name),
                             LEAN_TOOL % (name, shlex.quote(self.commands_log), then))

    def wait_ready(self, timeout=15, host="127.0.0.1", port=PORT):
        """Waits until the port (3000) accepts a connection or the service ends."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((host, port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("the service did not answer on port %d:\n%s" % (port, self.stderr_text()))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    @property
    def returncode(self):
        return self.proc.poll() if self.proc else None

    def wait(self, timeout=15):
        """Waits for the service to end on its own; its exit status."""
        return self.proc.wait(timeout)

    def stop(self):
        """Kills the service and every tool it started; its exit status."""
        if self.proc is None:
            return None
        # In a PID namespace of its own the service ends only after unshare
        # is reaped: wait for the namespace's process 1 too.
        inner = children(self.proc.pid) if self._pidns else []
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        code = self.proc.wait()
        deadline = time.monotonic() + 10
        while inner and time.monotonic() < deadline:
            inner = [p for p in inner if _alive(p)]
            time.sleep(0.01)
        # Each tool run leads a process group of its own, in the service's
        # session. Once the service is reaped its pid may be reused, so only
        # processes working in this sandbox's folder count as its tools. The
        # folder is compared as a file, not by the link's text: the service's
        # mount namespace spells the path from its own root, which under a
        # chroot is not ours.
        here = os.stat(self.workdir)
        for pid in session_members(self.proc.pid):
            try:
                if os.path.samestat(os.stat("/proc/%d/cwd" % pid), here):
                    os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
        return code

    def threads(self):
        """{tid: (state, nice, system call)} of the running service's threads;
        the system call as /proc/PID/task/TID/syscall has it: its number and
        arguments, or ["running"]."""
        out = {}
        base = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/stat" % (base, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("%s/%s/syscall" % (base, tid)) as f:
                    call = f.read().split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            out[int(tid)] = (fields[0], int(fields[16]), call)
        return out

    def host_queue_wait(self):
        """What the host-operation queue's thread (ten steps nicer than the
        service) waits for: "delayed" when it sleeps until a delayed
        operation (a retry) is due, "nothing" when it sleeps with no
        deadline, None while it works or cannot be told."""
        threads = self.threads()
        main = threads.get(self.proc.pid)
        if main is None:
            return None
        host = [t for t in threads.values() if t[1] == min(main[1] + 10, 19)]
        if len(host) != 1:
            return None
        state, _, call = host[0]
        if state != "S" or len(call) < 5 or call[0] != str(SYSCALLS["futex"]):
            return None
        return "nothing" if int(call[4], 16) == 0 else "delayed"

    def stop_signal(self, sig=signal.SIGTERM, timeout=20):
        """Sends sig and returns once the service has taken it: its I/O
        threads have ended and none waits for the network any more, so no
        request is served from then on (a host operation under way may still
        be running)."""
        # I/O threads besides the main one: one per CPU, four at most.
        pool = min(len(os.sched_getaffinity(self.proc.pid)), IO_THREADS_MAX) - 1
        before = len(self.threads())
        os.kill(self.proc.pid, sig)
        polling = {str(SYSCALLS[n]) for n in ("epoll_wait", "epoll_pwait", "epoll_pwait2") if n in SYSCALLS}

        def taken():
            if self.proc.poll() is not None:
                return True
            threads = self.threads().values()
            return len(threads) <= before - pool and not any(call and call[0] in polling for _, _, call in threads)
        wait_for(taken, "the service to take the stop signal", timeout)

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def service_fds(self):
        """{fd: (target, flags)} of the running service: flags as the octal
        number in /proc/PID/fdinfo."""
        out = {}
        base = "/proc/%d" % self.proc.pid
        for fd in os.listdir(base + "/fd"):
            try:
                target = os.readlink("%s/fd/%s" % (base, fd))
                with open("%s/fdinfo/%s" % (base, fd)) as f:
                    flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
            except (FileNotFoundError, StopIteration):
                continue
            out[int(fd)] = (target, flags)
        return out

    def cleanup(self):
        """Stops the service; removes the work folder if the sandbox made it."""
        self.stop()
        if self._own:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# ---------------------------------------------------------------- HTTP helpers

class Reply:
    """One HTTP response: status, reason, version ("HTTP/1.1"), headers as
    (name, value) pairs in order, body bytes."""

    def __init__(self, status, reason, headers, body, version="HTTP/1.1"):
        self.status, self.reason, self.headers, self.body, self.version = status, reason, headers, body, version

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Reply(%d %s, %r, %r)" % (self.status, self.reason, self.headers, self.body[:200])


def request(method, path, body=None, headers=None, host="127.0.0.1", port=PORT, timeout=30):
    """One request on a new connection (http.client); the reply."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Reply(r.status, r.reason, r.getheaders(), data, "HTTP/1.1" if r.version == 11 else "HTTP/1.0")
    finally:
        conn.close()


class RawConnection:
    """A raw socket to the service, for requests that http.client will not
    send (malformed, pipelined, odd methods) and exact control over the
    connection."""

    def __init__(self, host="127.0.0.1", port=PORT, timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("utf-8"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the service")
        self.buf += chunk

    def read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_reply(self, head=False):
        """Reads one response. head: the request was HEAD (no body follows)."""
        version, status, reason = (self.read_line().decode("latin-1").split(" ", 2) + [""])[:3]
        headers = []
        while True:
            line = self.read_line()
            if not line:
                break
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name, value.strip()))
        r = Reply(int(status), reason, headers, b"", version)
        code = int(status)
        if head or code < 200 or code in (204, 304):
            return r
        length = r.header("Content-Length")
        if length is not None:
            r.body = self.read_exact(int(length))
        else:
            r.body = self.read_all()
        return r

    def read_all(self):
        """Everything up to the service's close."""
        while True:
            try:
                self._fill()
            except EOFError:
                break
        data, self.buf = self.buf, b""
        return data

    def closed_by_peer(self):
        """True when the service has closed the connection (nothing more comes)."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def exchange(data, host="127.0.0.1", port=PORT, timeout=30):
    """Sends raw bytes, closes the sending side and returns every byte the
    service sends until it closes."""
    with RawConnection(host, port, timeout) as c:
        c.send(data)
        c.sock.shutdown(socket.SHUT_WR)
        return c.read_all()


# ---------------------------------------------------------------- the API

def schedule_body(rtc="rtc0", wake="07:30", off="23:00", confirm=PHRASE, extra=None):
    """The JSON body; extra adds members (such as offDays) after the four."""
    fields = {"rtc": rtc, "wakeTime": wake, "offTime": off, "confirm": confirm}
    fields.update(extra or {})
    return json.dumps(fields, ensure_ascii=False).encode()


def submit(rtc="rtc0", wake="07:30", off="23:00", confirm=PHRASE, headers=None, timeout=30, extra=None):
    """POST /api/schedule with a JSON body; the reply."""
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return request("POST", "/api/schedule", schedule_body(rtc, wake, off, confirm, extra), h, timeout=timeout)


def cancel(headers=None, timeout=30):
    return request("POST", "/api/cancel", b"", headers or {}, timeout=timeout)


def status(timeout=30):
    """The status report; fails unless it is a 200."""
    r = request("GET", "/api/status", timeout=timeout)
    if r.status != 200:
        raise AssertionError("status: %r" % r)
    return r.json()


def record(rtc, wake, off):
    """The stored file's text for an enabled schedule."""
    return json.dumps({"rtc": rtc, "wakeTime": wake, "offTime": off, "enabled": True}, separators=(",", ":"))


def _binary():
    with open(default_bin(), "rb") as f:
        return f.read()


def sanitized():
    """Whether the executable runs under ASan or TSan, which keep memory of
    their own (quarantine, shadow, history): its RSS says little then."""
    data = _binary()
    return b"__asan_init" in data or b"__tsan_init" in data


def skip_without_spare_descriptors(test):
    """Skips test under UBSan: it probes memory through a pipe before a type
    check, and with no descriptor left the probe fails and it reports a bad
    object."""
    if b"__ubsan_handle_dynamic_type_cache_miss" in _binary():
        test.skipTest("UBSan's type checks need free descriptors")


class Asserts:
    """Assertions on replies, for unittest.TestCase subclasses."""

    def assertError(self, reply, status, text):
        """An error reply: the status, JSON on one line, {"error": text}."""
        self.assertEqual(reply.status, status, reply)
        self.assertEqual(reply.header("Content-Type"), JSON_TYPE, reply)
        self.assertTrue(reply.body.endswith(b"}\n") and reply.body.count(b"\n") == 1, reply)
        self.assertEqual(reply.json(), {"error": text}, reply)


class SandboxTest(unittest.TestCase, Asserts):
    """A fresh sandbox with rtc0 for each case, the service not yet started,
    all in this process's own network namespace."""

    @classmethod
    def setUpClass(cls):
        enter_netns()

    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")


class ServedTest(unittest.TestCase, Asserts):
    """One service with rtc0 for every case of the class; none of them may
    change the host: after each, the service runs, no tool ran, no schedule
    file was written."""

    @classmethod
    def setUpClass(cls):
        enter_netns()
        cls.sb = Sandbox()
        cls.sb.add_rtc("rtc0")
        cls.sb.start()
        if not cls.sb.running():
            raise RuntimeError("the service did not start:\n" + cls.sb.stderr_text())

    @classmethod
    def tearDownClass(cls):
        cls.sb.cleanup()

    def tearDown(self):
        self.assertTrue(self.sb.running(), "the service ended:\n" + self.sb.stderr_text())
        self.assertEqual(self.sb.commands(), [], "a host tool ran")
        self.assertIsNone(self.sb.schedule_text(), "the schedule file was written")


# ---------------------------------------------------------------- command line

def _port_taken(port):
    """True when another program listens on the port (on any address)."""
    for family, addr in ((socket.AF_INET6, ("::", port)), (socket.AF_INET, ("0.0.0.0", port))):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(addr)
            return False
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return True
        finally:
            s.close()
    return False


def demo_history(tz, off="23:00", wake="07:30", now=None, days=14):
    """History lines for the demo: the nights of the last `days` days in zone
    tz, mostly on time, with a late wake, a missed one, a postponement, a
    night skipped while in use, a failed arming and a cancelled night, then
    this morning's boot and tonight's plan. Every line carries "demo": true."""
    import datetime
    import zoneinfo
    zone = zoneinfo.ZoneInfo(tz)
    now = now or time.time()
    today = datetime.datetime.fromtimestamp(now, zone).date()
    oh, om = map(int, off.split(":"))
    wh, wm = map(int, wake.split(":"))

    def at(day, h, m, s=0):
        return datetime.datetime(day.year, day.month, day.day, h, m, s, tzinfo=zone).timestamp()

    def stamp(t):
        return datetime.datetime.fromtimestamp(int(t), zone).isoformat().replace("+00:00", "Z")

    lines = []

    def ev(t, event, **more):
        lines.append(dict({"at": stamp(t), "event": event}, **more, demo=True))

    def boot(b, by_alarm):
        ev(b + 40, "start", btime=stamp(b), byAlarm=by_alarm, alarmPending=False)

    first = today - datetime.timedelta(days=days)
    arm_at = at(first, 9, 0)
    source = "page"
    for i in range(days):
        day = first + datetime.timedelta(days=i)
        nxt = day + datetime.timedelta(days=1)
        off_t, wake_t = at(day, oh, om), at(nxt, wh, wm)
        ev(arm_at, "arm", offAt=stamp(off_t), wakeAt=stamp(wake_t), source=source)
        kind = {3: "late", 5: "postpone", 7: "missed", 9: "failed", 10: "skip", 12: "cancel"}.get(i, "ok")
        if kind == "failed":
            ev(off_t - 1800, "failure", message="RTC 闹钟未能在关机前设置，已取消本次关机：rtcwake 失败：Device or resource busy")
        if kind in ("failed", "skip", "cancel"):
            if kind == "skip":
                ev(off_t - 120, "skip", reason="SSH 会话")
            if kind == "cancel":
                ev(off_t - 3 * 3600, "cancel")
                arm_at, source = at(nxt, 8, 15), "page"
            else:
                arm_at, source = off_t + 300, "keeper"
            continue
        powered = off_t + 4
        if kind == "postpone":
            ev(off_t - 120, "postpone", until=stamp(off_t + 900), reason="进程 rsync")
            powered = off_t + 904
        ev(powered, "stop", shuttingDown=True)
        b = {"late": wake_t + 6 * 60, "missed": at(nxt, 9, 12)}.get(kind, wake_t + 25)
        boot(b, kind != "missed")
        arm_at, source = b + 50, "start"
    off_t, wake_t = at(today, oh, om), at(today + datetime.timedelta(days=1), wh, wm)
    if off_t > now:
        ev(min(arm_at, now), "arm", offAt=stamp(off_t), wakeAt=stamp(wake_t), source=source)
    return [json.dumps(l, ensure_ascii=False, separators=(",", ":")) for l in lines]


def _serve(args):
    if not args.no_netns:
        enter_netns()
    sb = Sandbox(args.workdir, bin=args.bin)
    for item in args.rtc:
        name, _, target = item.partition("=")
        sb.add_rtc(name, kind="symlink" if target else "file", target=target or None)
    for item in args.wakealarm:
        name, sep, text = item.partition("=")
        if not sep:
            sys.exit("--wakealarm wants NAME=TEXT")
        sb.set_wakealarm(name, text)
    if args.schedule is not None:
        sb.write_schedule(args.schedule)
    for item in args.unit:
        name, sep, text = item.partition("=")
        if not sep:
            sys.exit("--unit wants NAME=Key=Value,Key=Value")
        sb.set_unit(name, **dict(kv.split("=", 1) for kv in text.split(",") if kv))
    extra = {}
    for item in args.env:
        name, sep, value = item.partition("=")
        if not sep or not name.startswith("NOCTWAKE_"):
            sys.exit("--env wants NOCTWAKE_NAME=VALUE")
        extra[name] = value
    if args.demo_history:
        if args.schedule is None:
            sb.write_schedule('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}')
        stored = json.loads(sb.schedule_text())
        with open(os.path.join(sb.var, "history.jsonl"), "w") as f:
            f.write("\n".join(demo_history(args.tz, stored["offTime"], stored["wakeTime"])) + "\n")

    stopping = []

    def finish(signum, frame):
        # Only kill here: the main thread's wait() reaps the service.
        stopping.append(signum)
        if sb.proc is not None:
            try:
                os.killpg(sb.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    free_it = ("`ss -ltnp 'sport = :%d'` names the program holding it; stop it (an earlier demo: Ctrl-C in its "
               "terminal) and try again." % PORT)
    if _port_taken(PORT):
        sys.exit("port %d is taken: %s" % (PORT, free_it))
    env = {"NOCTWAKE_LOG_EVENTS": None} if args.as_host else {}
    sb.start(tz=args.tz, wait=False, host=args.as_host, env={**env, **extra} or None)
    # "serving" only once this service answers /healthz.
    deadline = time.monotonic() + 30
    while True:
        if not sb.running():
            sys.stderr.write(sb.stderr_text())
            if "address already in use" in sb.stderr_text():
                sys.stderr.write("port %d is taken: %s\n" % (PORT, free_it))
            sys.exit("the service ended with status %s" % sb.returncode)
        try:
            if request("GET", "/healthz", timeout=2).status == 204 and sb.running():
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            sb.stop()
            sys.exit("the service did not answer /healthz within 30 s:\n" + sb.stderr_text())
        time.sleep(0.05)
    print("noctwake serving on port %d, work folder %s" % (PORT, sb.workdir), flush=True)
    code = sb.proc.wait()
    sb.stop()  # and any tool run still going
    if stopping:
        sys.exit(0)
    sys.stderr.write(sb.stderr_text())
    sys.exit("the service ended with status %s" % code)


def main(argv=None):
    p = argparse.ArgumentParser(description="Run noctwake over a fake host.")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="lay out a sandbox, start the service, stay in the foreground")
    s.add_argument("--workdir", required=True, help="the fake host's folder (made if missing)")
    s.add_argument("--rtc", action="append", default=[], metavar="NAME[=TARGET]",
                   help="an entry under /dev: a file, or a link to TARGET")
    s.add_argument("--wakealarm", action="append", default=[], metavar="NAME=TEXT",
                   help="the text of /sys/class/rtc/NAME/wakealarm")
    s.add_argument("--schedule", metavar="JSON", help="the stored schedule file's text")
    s.add_argument("--tz", default="UTC", help="the service's TZ (default UTC)")
    s.add_argument("--env", action="append", default=[], metavar="NOCTWAKE_NAME=VALUE",
                   help="a setting in the service's environment")
    s.add_argument("--unit", action="append", default=[], metavar="NAME=Key=Value,...",
                   help="what the host's systemctl shows for the unit NAME")
    s.add_argument("--no-netns", action="store_true", help="keep the machine's network (port 3000 on the host)")
    s.add_argument("--bin", help="the executable (default $NOCTWAKE_BIN or build/dev/noctwake)")
    s.add_argument("--as-host", action="store_true",
                   help="the fake rtcwake and shutdown keep the alarm and the pending power-off as a host does")
    s.add_argument("--demo-history", action="store_true",
                   help="fill the history with 14 days of varied nights, each line marked \"demo\": true")
    args = p.parse_args(argv)
    if args.command == "serve":
        _serve(args)


if __name__ == "__main__":
    main()
