#!/usr/bin/python3
"""The service on a real kernel and a real init: a Debian 12 guest under QEMU.

The guest has a real RTC (the emulated mc146818, driver rtc_cmos) and systemd.
The driver guest/drive.sh runs at each boot and writes one line per check to
a second disk, which this script reads after each power-off:

  boot 1: install, `noctwake check`, root logged in on the console, a
          submission that postpones while someone is logged in, three to four
          minutes before its off time; the real alarm, scheduled shutdown and
          status, and check's verdict on them; the power-off moved 15 minutes
          later, then the logout; the guest must power off within two minutes
          after the moved off time;
  boot 2: the history's start by the alarm, the re-arm at boot with the RTC held open, a plain restart, a wake
          time before the off time (a deferred alarm), an RTC keeping local
          time, cancel; the package upgraded (still armed), removed
          (disarmed) and purged, then installed again;
  boots 3-6: a weekend in Europe/Berlin on the one-day RTC (off Friday 23:00,
          wake 07:30 on weekdays): Saturday's and Sunday's pass-through starts
          power off again, Monday's stays up; then a power-off cancelled with
          `shutdown -c` is re-armed by the service 5 minutes after the off time;
  boots 7-9: the owner's week and a job's wake in Berlin's summer time, with a
          real systemd timer (Monday 03:00, a oneshot that runs a minute):
          Saturday's own off time 22:00, skipped through the API (the guest
          stays up past it, Sunday's 23:00 armed); Sunday's restore at boot
          sets the job's alarm (02:55) and powers off at 23:00; woken for the
          job, the guest stays up while it runs, then powers off with the
          07:30 alarm left. Boots 1, 8 and 9: the host checks that the guest
          went off within OFF_LIMIT seconds after its off time.

QEMU cannot power a guest on from off by the RTC alarm, so the programmed
alarm is checked, not the wake itself. The guest has no network device.

A whole run drives boots 1 to 6 and boots 7 to 9 in two guests at once (each
chain its own disk and overlay; boot 7's chain starts with a short boot that
installs the service), so it lasts as long as the longer chain.

Environment: NOCTWAKE_VM_FROM=3 or =7 runs only the boots from that one on
(a first short boot installs the service and sets the zone instead of boots
1 and 2), for work on the later boots; NOCTWAKE_HOST_EXE runs the test with that executable (and the unit
file under guest/) instead of the project's package, to see what a broken
build does; NOCTWAKE_DEB takes that package instead of building one.
"""

import calendar
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
import qemu  # noqa: E402
from hostlib import ROOT, CACHE, log, stage  # noqa: E402

GUEST = os.path.join(ROOT, "tests", "host", "guest")
GUEST_PACKAGES = ["systemd-sysv", "udev", "linux-image-amd64", "util-linux",
                  "util-linux-extra", "tzdata", "curl", "jq", "dbus", "libpam-systemd",
                  "libsodium23"]  # the package links libsodium; the guest has no network for apt
# Baked into the image; the rest of guest/ goes on the per-run test disk.
IMAGE_FILES = ["hosttest-hook", "hosttest.service"]
BOOT_LIMIT = 20 * 60
# Boot 1 waits for a power-off moved 15 minutes later as well.
BOOT1_LIMIT = BOOT_LIMIT + 15 * 60
# Boots 3 to 9: (number, the guest clock at start in UTC, what it checks).
LATER = [
    (3, "2027-03-26T21:55:00", "friday 22:55: off 23:00, wake 07:30 on weekdays; power-off"),
    (4, "2027-03-27T06:30:20", "saturday 07:30: a pass-through wake powers off again"),
    (5, "2027-03-28T05:30:20", "sunday 07:30 summer time: a pass-through wake powers off again"),
    (6, "2027-03-29T05:30:20", "monday 07:30: stays up; a cancelled power-off re-armed 5 minutes later"),
    (7, "2027-04-03T19:56:00", "saturday 21:56: Saturday's own off 22:00, skipped; a timer for Monday 03:00"),
    (8, "2027-04-04T20:56:20", "sunday 22:56: the job's alarm 02:55 armed at boot; power-off at 23:00"),
    (9, "2027-04-05T00:55:20", "monday 02:55, woken for the job: it runs; power-off after it, 07:30 armed"),
]
LAST = LATER[-1][0]
# Where a run may start (NOCTWAKE_VM_FROM): boot 1, or the first boot of a
# scenario that needs nothing from the boots before it but the package.
STARTS = (1, 3, 7)
# The guest powers off within two minutes after offAt; QEMU needs a moment
# more to exit.
OFF_LIMIT = 120 + 15


def guest_image():
    """The base image (raw ext4), kernel and initrd, cached by their inputs."""
    root = hostlib.debootstrap_root("guest", "minbase", GUEST_PACKAGES)
    key = hostlib.digest(os.path.basename(root), hostlib.file_digest(
        *[os.path.join(GUEST, f) for f in IMAGE_FILES]), "image-v1")
    dest = os.path.join(CACHE, f"guest-image-{key}")
    with hostlib.locked("guest-image"):
        if os.path.exists(os.path.join(dest, ".complete")):
            log(f"guest image: cached ({dest})")
            os.utime(dest)
            return dest
        tmp = dest + ".tmp"
        hostlib.remove_tree(tmp)
        os.makedirs(tmp)
        tree = os.path.join(tmp, "tree")
        hostlib.run(["cp", "-a", "--reflink=auto", root, tree])
        os.remove(os.path.join(tree, ".complete"))
        shutil.copy(os.path.join(GUEST, "hosttest-hook"), os.path.join(tree, "usr/local/sbin/"))
        shutil.copy(os.path.join(GUEST, "hosttest.service"), os.path.join(tree, "etc/systemd/system/"))
        wants = os.path.join(tree, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("/etc/systemd/system/hosttest.service", os.path.join(wants, "hosttest.service"))
        # A set machine id: an empty one would make every boot a first boot.
        with open(os.path.join(tree, "etc/machine-id"), "w") as f:
            f.write("8d3f6a1c2b4e4f5a9c0d1e2f3a4b5c6d\n")
        with open(os.path.join(tree, "etc/hostname"), "w") as f:
            f.write("noctwake-guest\n")
        with open(os.path.join(tree, "etc/fstab"), "w") as f:
            f.write("/dev/vda / ext4 rw 0 1\n")
        kernel = sorted(glob.glob(os.path.join(tree, "boot/vmlinuz-*")))[-1]
        initrd = sorted(glob.glob(os.path.join(tree, "boot/initrd.img-*")))[-1]
        shutil.copy(kernel, os.path.join(tmp, "vmlinuz"))
        shutil.copy(initrd, os.path.join(tmp, "initrd.img"))
        hostlib.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-E", "root_owner=0:0", "-d", tree,
                     os.path.join(tmp, "base.img"), "3G"])
        hostlib.remove_tree(tree)
        open(os.path.join(tmp, ".complete"), "w").close()
        os.rename(tmp, dest)
        hostlib.drop_others(dest)
        return dest


def service_build():
    """The project's Debian package when the tree has one, else the release
    executable (with the unit file under guest/)."""
    exe = os.environ.get("NOCTWAKE_HOST_EXE")
    if exe:
        log(f"service: NOCTWAKE_HOST_EXE={exe}")
        return {"noctwake": exe, "noctwake.service": os.path.join(GUEST, "noctwake.service")}
    deb = os.environ.get("NOCTWAKE_DEB")
    if deb:
        log(f"service: NOCTWAKE_DEB={deb}")
        return {os.path.basename(deb): deb}
    deb_script = os.path.join(ROOT, "scripts", "build-deb.sh")
    if os.path.exists(deb_script):
        out = hostlib.run([deb_script], stdout=subprocess.PIPE, text=True).stdout
        sys.stdout.write(out)
        debs = [w for w in out.split() if w.endswith(".deb") and os.path.exists(w)]
        if not debs:
            hostlib.fail("scripts/build-deb.sh printed no path of a .deb")
        return {os.path.basename(debs[-1]): debs[-1]}
    hostlib.run([os.path.join(ROOT, "scripts", "build-release.sh")], stdout=subprocess.DEVNULL)
    return {"noctwake": os.path.join(ROOT, "build", "release", "noctwake"),
            "noctwake.service": os.path.join(GUEST, "noctwake.service")}


def test_disk(work, payload, start):
    tree = os.path.join(work, "disk")
    os.makedirs(tree)
    if start != 1:
        with open(os.path.join(tree, "from"), "w") as f:
            f.write(f"{start}\n")
    for f in ("drive.sh", "rtc-hold", "rtc-hold.service"):
        shutil.copy(os.path.join(GUEST, f), tree)
    for name, path in payload.items():
        shutil.copy(path, os.path.join(tree, name))
    open(os.path.join(tree, "results.txt"), "w").close()
    img = os.path.join(work, "test-disk.img")
    hostlib.run(["mkfs.ext4", "-q", "-F", "-L", "hosttest", "-E", "root_owner=0:0", "-d", tree, img, "256M"])
    return img


def read_disk(img, name):
    r = subprocess.run(["debugfs", "-R", f"cat /{name}", img], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout


def boot(n, image, overlay, disk, work, accel, clock="utc", limit=BOOT_LIMIT):
    serial = os.path.join(work, f"serial-boot{n}.log")
    argv = qemu.isolated([
        "qemu-system-x86_64", "-accel", accel, "-m", "1024", "-smp", "1",
        "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
        "-append", "root=/dev/vda rw console=ttyS0",
        "-drive", f"file={overlay},if=virtio,format=qcow2",
        "-drive", f"file={disk},if=virtio,format=raw",
        "-rtc", f"base={clock},clock=host",
        "-serial", f"file:{serial}", "-nic", "none", "-display", "none", "-no-reboot"])
    log(f"boot {n}: {' '.join(argv)}")
    started = time.time()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
    why = qemu.wait_guest(proc, serial, limit, f"boot {n}")
    if why:
        tail(serial)
        hostlib.fail(why)
    ended = time.time()
    if proc.returncode != 0:
        tail(serial)
        hostlib.fail(f"boot {n}: QEMU exited with status {proc.returncode}")
    return started, ended


def epoch(clock):
    return calendar.timegm(time.strptime(clock, "%Y-%m-%dT%H:%M:%S"))


def off_in_time(what, ended, off):
    """A result line: the guest went off between 0 and OFF_LIMIT s after off
    (`ended` and `off` on the guest's clock)."""
    late = ended - off
    if 0 <= late <= OFF_LIMIT:
        return f"PASS power-off: {what}: the guest was off {late:.0f} s after its off time"
    return (f"FAIL power-off: {what}: the guest was off {late:.0f} s after its off time, "
            f"expected between 0 and {OFF_LIMIT} s")


def tail(path, lines=60):
    try:
        with open(path, errors="replace") as f:
            text = f.read().splitlines()
    except OSError:
        return
    log(f"last lines of {path}:")
    for line in text[-lines:]:
        log("  " + line)


# The boots from 1 and those from 7 need nothing of each other but the
# package, so a whole run drives the two chains in two guests at once: the
# boots mostly wait on the guest's clock, and the run takes as long as the
# longer chain rather than both.
CHAINS = [(1, 6), (7, LAST)]


def main():
    start = os.environ.get("NOCTWAKE_VM_FROM")
    if start and int(start) not in STARTS:
        hostlib.fail(f"NOCTWAKE_VM_FROM={start}: a run can start only at boot {', '.join(map(str, STARTS))}")
    chains = [(int(start), LAST)] if start else CHAINS
    work = tempfile.mkdtemp(prefix="noctwake-vm-", dir="/var/tmp")
    began = time.monotonic()
    try:
        with stage("VM: guest image (debootstrap, ext4 image)"):
            image = guest_image()
        with stage("VM: accelerator"):
            accel = qemu.choose_accel(os.path.join(image, "vmlinuz"), work)
        with stage("VM: service build"):
            payload = service_build()
        outcomes = [None] * len(chains)

        def run(i, first, last):
            try:
                outcomes[i] = chain(first, last, image, accel, payload, os.path.join(work, f"from{first}"))
            except BaseException as e:  # noqa: B036 (hostlib.fail raises SystemExit)
                outcomes[i] = e
        threads = [threading.Thread(target=run, args=(i, first, last)) for i, (first, last) in enumerate(chains)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        passed = failed = 0
        for (first, last), outcome in zip(chains, outcomes):
            if isinstance(outcome, BaseException):
                log(f"VM test: the boots from {first}: {outcome}")
                failed += 1
                continue
            p, f = outcome
            passed, failed = passed + p, failed + f
        log(f"VM test: {passed} passed, {failed} failed (files in {work})")
        if failed:
            sys.exit(1)
        shutil.rmtree(work)
    finally:
        hostlib.print_stage_times("VM test")
        log(f"VM test: {time.monotonic() - began:.0f} s from start to end")


def chain(start, last, image, accel, payload, work):
    """Boots start to last in one guest of their own, in folder work: the
    number of checks passed and failed."""
    os.makedirs(work)
    results = []
    with stage(f"VM: test disk and overlay (boots {start} to {last})"):
        disk = test_disk(work, payload, start)
        overlay = os.path.join(work, "overlay.qcow2")
        hostlib.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.join(image, "base.img"),
                     "-F", "raw", overlay])
    if start == 1:
        first_boots(image, overlay, disk, work, accel, results)
        done = "DONE boot2"
    else:
        # The service installed, an hour before the first boot's clock.
        clock = time.strftime("%Y-%m-%dT%H:%M:%S",
                              time.gmtime(epoch(dict((n, c) for n, c, _ in LATER)[start]) - 3600))
        with stage(f"VM: preparing boot (install, Europe/Berlin) for the boots from {start}"):
            boot(0, image, overlay, disk, work, accel, clock)
        done = "DONE prepare"
    # A weekend on the one-day RTC in Europe/Berlin, then the owner's week
    # and a job's wake, each boot with the guest's clock where the alarm
    # would have woken it (UTC).
    ran = list(range(1, 3)) if start == 1 else []
    for n, clock, what in LATER:
        if n < start or n > last:
            continue
        if done not in read_disk(disk, "results.txt"):
            break
        with stage(f"VM: boot {n} ({what})"):
            started, ended = boot(n, image, overlay, disk, work, accel, clock)
        ran.append(n)
        done = f"DONE boot{n}"
        for line in read_disk(disk, "results.txt").splitlines():
            if line.startswith(f"POWEROFF boot{n} "):
                results.append(off_in_time(f"boot {n}", epoch(clock) + (ended - started), int(line.split()[2])))
    text = read_disk(disk, "results.txt") + "\n".join(results) + "\n"
    for n in [m for m in range(2, last + 1) if m >= start]:
        if f"DONE boot{n}" not in text:
            tail(os.path.join(work, f"serial-boot{n}.log"))
            text += f"FAIL boot{n}: the driver did not finish boot {n}\n"
            break
    passed, failed = show(text)
    if failed:
        for name in ["check.txt"] + [f"journal-boot{n}.txt" for n in ran if n >= 2]:
            with open(os.path.join(work, name), "w") as f:
                f.write(read_disk(disk, name))
    return passed, failed


def first_boots(image, overlay, disk, work, accel, results):
    """Boots 1 and 2: install, the postponed power-off, and the morning after."""
    with stage("VM: boot 1 (install, check, submit, power-off moved by a console login)"):
        _, ended = boot(1, image, overlay, disk, work, accel, limit=BOOT1_LIMIT)
    text = read_disk(disk, "results.txt")
    off = [int(line.split()[1]) for line in text.splitlines() if line.startswith("OFFAT ")]
    if not off:
        show(text)
        tail(os.path.join(work, "serial-boot1.log"))
        hostlib.fail("boot 1 did not get as far as a scheduled power-off")
    late = ended - off[0]
    if 0 <= late <= OFF_LIMIT:
        results.append(f"PASS power-off: the guest was off {late:.0f} s after offAt")
    else:
        results.append(f"FAIL power-off: the guest was off {late:.0f} s after offAt, "
                       f"expected between 0 and {OFF_LIMIT} s")
    # QEMU cannot wake a guest that is off by its RTC alarm: the second
    # boot starts with the guest's clock at wakeAt instead, as if it had.
    wake = [int(line.split()[1]) for line in text.splitlines() if line.startswith("WAKEAT ")][0]
    with stage("VM: boot 2 (woken at wakeAt: history, held RTC, re-arm, wake before off, LOCAL RTC, cancel)"):
        boot(2, image, overlay, disk, work, accel, time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(wake)))


def show(text):
    passed = failed = 0
    for line in text.splitlines():
        if line.startswith("PASS "):
            passed += 1
        elif line.startswith("FAIL "):
            failed += 1
        if line.startswith(("PASS ", "FAIL ", "INFO ", "DONE ", "LEFT-OUT ")):
            log("  " + line)
    return passed, failed


if __name__ == "__main__":
    main()
