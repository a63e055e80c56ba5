#!/usr/bin/python3
"""The project's Containerfile built and run by a real engine (podman).

No image registry is reachable, so the base images debian:12 and
debian:12-slim are a debootstrapped Debian 12 root imported into podman. The
image is built from a clean clone of the repository's HEAD, then run without
any host privilege: its own PID, network (none) and mount namespaces, no
devices, no added capabilities. The test reaches the service by entering the
container's network namespace with this machine's curl.

Checks: /healthz, /api/status, the page, the image's health check, that the
re-arm of a stored schedule cannot reach an init outside the container, a fast
`podman stop`, a restart that keeps /qorvix/var, and a password set with the
image's own executable that the service then asks for.

podman keeps its images and state in the test's own cache folder, with the
test's own configuration files (podman/): the machine's /etc/containers and
/var/lib/containers are left alone.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import ROOT, CACHE, log, stage  # noqa: E402

CONF = os.path.join(ROOT, "tests", "host", "podman")
# A tag of this run's own, so that concurrent runs never run each other's image.
LATEST = "localhost/noctwake-host-test:latest"
IMAGE = f"localhost/noctwake-host-test:run{os.getpid()}"
STORE = os.path.join(CACHE, "podman")
# podman's run-time state, one folder per cache (a tmpfs; gone at reboot).
RUNROOT = "/run/noctwake-host-tests/podman-" + CACHE.strip("/").replace("/", "-")
# podman's own limit before it sends SIGKILL: exit status 0 shows that the
# service ended on SIGTERM (a kill would give 137), however long it took.
STOP_GRACE = 10
# Checks whose behaviour this tree does not have yet, left out until it does
# (the time is still printed):
#   stop: the service, as process 1 of the container, ends on SIGTERM.
LEFT_OUT = set()
# Options that would hand the container something of this machine's.
FORBIDDEN = ("--privileged", "--pid", "--cap-add", "--device", "--ipc", "--uts", "--userns", "--security-opt",
             "--cgroupns", "--volumes-from", "--mount", "--net=host", "--network=host", "--systemd")

failures = []
passes = []


def check(ok, what):
    (passes if ok else failures).append(what)
    log(f"  {'PASS' if ok else 'FAIL'} {what}")


def env():
    os.makedirs(STORE, exist_ok=True)
    os.makedirs(RUNROOT, exist_ok=True)
    storage = os.path.join(STORE, "storage.conf")
    with open(storage, "w") as f:
        f.write(f'[storage]\ndriver = "overlay"\ngraphroot = "{STORE}/storage"\nrunroot = "{RUNROOT}"\n')
    e = dict(os.environ)
    e.update(CONTAINERS_CONF=os.path.join(CONF, "containers.conf"),
             CONTAINERS_REGISTRIES_CONF=os.path.join(CONF, "registries.conf"),
             CONTAINERS_STORAGE_CONF=storage)
    return e


ENV = env()


def podman(*args, check=True, capture=True, input=None):
    argv = ["podman", "--tmpdir", os.path.join(RUNROOT, "tmp"), *args]
    r = subprocess.run(argv, env=ENV, text=True, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE if capture else None,
                       stderr=subprocess.STDOUT if capture else None)
    if check and r.returncode != 0:
        if capture:
            sys.stdout.write(r.stdout[-6000:])
        hostlib.fail(f"{' '.join(argv)}: exit status {r.returncode}")
    return r


def assert_unprivileged(run_args, name, var_dir):
    """Refuses to start the container with anything but the options the test
    means: no host namespace, device, capability or mount other than the
    test's own schedule folder."""
    allowed = ["-d", "--name", name, "--health-interval", "disable", "--network=none",
               f"--volume={var_dir}:/qorvix/var", IMAGE]
    for a in run_args:
        if a not in allowed or a.startswith(FORBIDDEN):
            hostlib.fail(f"refusing to start the container with {a!r}: {run_args}")
    if not var_dir.startswith("/var/tmp/noctwake-ctr-"):
        hostlib.fail(f"refusing to mount {var_dir} into the container")


def base_images():
    """debian:12 and debian:12-slim, both the same debootstrapped root (the
    slim image differs only by dropped documentation)."""
    root = hostlib.debootstrap_root("container", "minbase", [])
    key = os.path.basename(root)
    marker = os.path.join(STORE, "base-images")
    with hostlib.locked("podman-base"):
        ids = []
        for tag in ("localhost/debian:12", "localhost/debian:12-slim"):
            r = podman("image", "inspect", "-f", "{{.Id}}", tag, check=False)
            ids.append(r.stdout.strip() if r.returncode == 0 else "")
        try:
            with open(marker) as f:
                if f.read().split() == [key, *ids] and all(ids):
                    log(f"base images: cached ({key})")
                    return
        except OSError:
            pass
        tar = subprocess.Popen(["tar", "-C", root, "--exclude=./.complete", "-c", "."], stdout=subprocess.PIPE)
        r = subprocess.run(["podman", "import", "-", "localhost/debian:12"], stdin=tar.stdout, env=ENV,
                           stdout=subprocess.PIPE, text=True)
        tar.wait()
        if r.returncode or tar.returncode:
            hostlib.fail("podman import of the Debian root failed")
        podman("tag", "localhost/debian:12", "localhost/debian:12-slim")
        image_id = podman("image", "inspect", "-f", "{{.Id}}", "localhost/debian:12").stdout.strip()
        with open(marker, "w") as f:
            f.write(f"{key} {image_id} {image_id}\n")


def build(work):
    src = os.path.join(work, "src")
    hostlib.run(["git", "clone", "-q", ROOT, src])
    head = subprocess.run(["git", "-C", src, "log", "-1", "--format=%h %s"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    log(f"building {IMAGE} from a clean clone of {head}")
    # The build's RUN steps fetch Debian packages: they share this machine's
    # network. The service itself never runs during the build.
    with hostlib.locked("podman-build"):
        r = podman("build", "--pull=never", "--format", "docker", "--network", "host", "-f", "Containerfile",
                   "-t", IMAGE, "-t", LATEST, src, capture=False, check=False)
        if r.returncode:
            hostlib.fail(f"podman build failed with exit status {r.returncode}")
        # Layers of builds older than a day; the recent ones are the next
        # build's cache (the build stage's are dangling once it is done).
        podman("image", "prune", "-f", "--filter", "until=24h")
    return src


def container_pid(name):
    return podman("inspect", "-f", "{{.State.Pid}}", name).stdout.strip()


def http(name, method, path, body=None, headers=()):
    """(status, body) from inside the container's network namespace."""
    pid = container_pid(name)
    extra = [a for h in headers for a in ("-H", h)]
    if body is not None:
        extra += ["-H", "Content-Type: application/json", "--data-binary", body]
    r = subprocess.run(["nsenter", "-t", pid, "-n", "curl", "-sS", "-X", method, *extra, "-o", "-",
                        "-w", "\n%{http_code}", f"http://127.0.0.1:3000{path}"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = r.stdout.decode("utf-8", "replace")
    body, _, code = out.rpartition("\n")
    return code, body


def wait_healthy(name, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if podman("inspect", "-f", "{{.State.Running}}", name).stdout.strip() == "true":
            if http(name, "GET", "/healthz")[0] == "204":
                return True
        time.sleep(0.5)
    return False


def probe(name, src, stored):
    code, _ = http(name, "GET", "/healthz")
    check(code == "204", f"GET /healthz answers {code} (expected 204)")
    code, body = http(name, "GET", "/api/status")
    try:
        status = json.loads(body)
    except ValueError:
        status = {}
    check(code == "200" and status.get("rtcs") == [] and "now" in status,
          f"GET /api/status answers {code}, no RTC visible in the container: {body.strip()}")
    check(status.get("schedule") == stored, f"the status shows the stored schedule {stored}")
    code, page = http(name, "GET", "/")
    with open(os.path.join(src, "cmd", "noctwake", "web", "index.html"), encoding="utf-8") as f:
        check(code == "200" and page == f.read(), f"GET / answers {code} with the page as built")
    r = podman("healthcheck", "run", name, check=False)
    check(r.returncode == 0, f"podman healthcheck run: exit status {r.returncode} {r.stdout.strip()}")


def password(name):
    """The image's own executable sets a password and the running service
    asks for it: the login's hashing as the static link has it."""
    r = podman("exec", "-i", name, "noctwake", "password", check=False, input="container pw\n")
    check(r.returncode == 0, f"noctwake password in the container: exit status {r.returncode} {r.stdout.strip()}")
    deadline = time.monotonic() + 10
    while http(name, "GET", "/api/status")[0] != "401" and time.monotonic() < deadline:
        time.sleep(0.2)
    code, _ = http(name, "GET", "/api/status")
    check(code == "401", f"with the password set, GET /api/status answers {code} (expected 401)")
    code, _ = http(name, "POST", "/api/login", body='{"password":"container px"}')
    check(code == "401", f"POST /api/login with a wrong password answers {code} (expected 401)")
    pid = container_pid(name)
    r = subprocess.run(["nsenter", "-t", pid, "-n", "curl", "-sS", "-D", "-", "-o", "/dev/null", "-X", "POST",
                        "-H", "Content-Type: application/json", "--data-binary", '{"password":"container pw"}',
                        "http://127.0.0.1:3000/api/login"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    head = r.stdout.decode("utf-8", "replace")
    cookie = next((line.split(":", 1)[1].split(";")[0].strip() for line in head.splitlines()
                   if line.lower().startswith("set-cookie:")), "")
    first = head.splitlines()[0] if head else ""
    check(" 204" in first and cookie.startswith("noctwake_session="),
          f"POST /api/login with the password answers 204 with a session: {head.strip()[:200]}")
    code, body = http(name, "GET", "/api/status", headers=[f"Cookie: {cookie}"])
    check(code == "200" and "rtcs" in body, f"the session opens GET /api/status: {code} {body.strip()[:120]}")


def main():
    work = tempfile.mkdtemp(prefix="noctwake-ctr-", dir="/var/tmp")
    name = f"noctwake-host-test-{os.getpid()}"
    try:
        with stage("container: base images (debootstrap, podman import)"):
            base_images()
        with stage("container: podman build from a clean clone"):
            src = build(work)
        var = os.path.join(work, "var")
        os.makedirs(var)
        # A schedule stored before the start: the re-arm tries it at once, and
        # inside the container it must not reach any init but its own.
        stored = {"rtc": "rtc0", "wakeTime": "07:30", "offTime": "23:00", "enabled": True}
        text = json.dumps(stored, separators=(",", ":"))
        with open(os.path.join(var, "daily-schedule.json"), "w") as f:
            f.write(text)
        run_args = ["-d", "--name", name, "--health-interval", "disable", "--network=none",
                    f"--volume={var}:/qorvix/var", IMAGE]
        assert_unprivileged(run_args, name, var)
        with stage("container: run and probe"):
            podman("run", *run_args)
            check(wait_healthy(name), "the service answers /healthz within 30 s of the start")
            probe(name, src, stored)
            # The re-arm's failure is logged before its first retry pause.
            deadline = time.monotonic() + 60
            logs = ""
            while "恢复每日计划失败" not in logs and time.monotonic() < deadline:
                time.sleep(0.2)
                logs = podman("logs", name).stdout
            check("nsenter" in logs and "恢复每日计划失败" in logs,
                  f"the re-arm could not reach an init outside the container: {logs.strip()[:300]}")
        with stage("container: stop and restart keeping /qorvix/var"):
            t = time.monotonic()
            podman("stop", "-t", str(STOP_GRACE), name)
            took = time.monotonic() - t
            code = podman("inspect", "-f", "{{.State.ExitCode}}", name).stdout.strip()
            what = f"podman stop took {took:.1f} s, exit code {code} (0: ended on SIGTERM)"
            if "stop" in LEFT_OUT:
                log(f"  LEFT-OUT stop: not checked, see LEFT_OUT in tests/host/test_container.py: {what}")
            else:
                check(code == "0", what)
            podman("start", name)
            check(wait_healthy(name), "the restarted service answers /healthz within 30 s")
            code, body = http(name, "GET", "/api/status")
            check(code == "200" and json.loads(body or "{}").get("schedule") == stored,
                  f"after the restart the status still shows the stored schedule: {body.strip()}")
            with open(os.path.join(var, "daily-schedule.json")) as f:
                check(f.read() == text, "the schedule file in /qorvix/var is unchanged")
        with stage("container: a password on the static executable"):
            password(name)
        log(f"container test: {len(passes)} passed, {len(failures)} failed")
        if failures:
            sys.exit(1)
    finally:
        podman("rm", "-f", "-t", "0", name, check=False)
        podman("untag", IMAGE, IMAGE, check=False)
        hostlib.remove_tree(work)
        hostlib.print_stage_times("container test")


if __name__ == "__main__":
    main()
