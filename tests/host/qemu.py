"""How the host tests run a guest under QEMU: the accelerator, chosen by
trying it, and a boot that is ended early when the guest says nothing.

A /dev/kvm that opens is not proof that KVM can run the guest: a paravirtual
KVM for nested guests opens fine, then hangs a stock kernel before its first
line. So KVM is used only after the guest's own kernel printed its banner
under it within PROBE_LIMIT seconds; otherwise TCG, which is slow but boots
anywhere. NOCTWAKE_VM_ACCEL=kvm or =tcg forces either.
"""

import os
import subprocess
import time

from hostlib import fail, log

PROBE_LIMIT = 30
# A kernel prints its banner within seconds of QEMU's start, even under TCG on
# a loaded machine; a console still without it this long after is a hang.
SILENT_LIMIT = 3 * 60
BANNER = b"Linux version "
ACCELS = ("kvm", "tcg")


def isolated(argv):
    """The guest must not reach this machine: no network device, no shared
    folder, no socket to the host."""
    pairs = list(zip(argv, argv[1:]))
    if ("-nic", "none") not in pairs:
        fail(f"refusing to start QEMU without -nic none: {argv}")
    for a in argv:
        if a in ("-netdev", "-net", "-virtfs", "-fsdev", "-chardev", "-qmp", "-monitor", "-incoming"):
            fail(f"refusing to start QEMU with {a}: {argv}")
        if any(w in a for w in ("hostfwd", "tcp:", "udp:", "unix:", "virtio-net", "e1000", "9p")):
            fail(f"refusing to start QEMU with {a!r}: {argv}")
    return argv


def banner_seen(serial):
    try:
        with open(serial, "rb") as f:
            return BANNER in f.read()
    except OSError:
        return False


def choose_accel(kernel, work):
    """The accelerator for every boot of this run, with the reason logged."""
    forced = os.environ.get("NOCTWAKE_VM_ACCEL", "")
    if forced:
        if forced not in ACCELS:
            fail(f"NOCTWAKE_VM_ACCEL={forced!r}: expected one of {', '.join(ACCELS)}")
        log(f"accelerator: {forced} (forced by NOCTWAKE_VM_ACCEL)")
        return forced
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        log("accelerator: tcg (no /dev/kvm that this user can open for reading and writing)")
        return "tcg"
    works, why = probe_kvm(kernel, work)
    if works:
        log(f"accelerator: kvm ({why})")
        return "kvm"
    log(f"accelerator: tcg (/dev/kvm opens, but {why})")
    return "tcg"


def probe_kvm(kernel, work):
    """Boots the kernel alone under KVM until its banner (it would panic
    without a root and, with panic=-1 and -no-reboot, exit). Returns whether
    the banner came within PROBE_LIMIT seconds, and why."""
    serial = os.path.join(work, "serial-kvm-probe.log")
    errors = os.path.join(work, "qemu-kvm-probe.err")
    argv = isolated(["qemu-system-x86_64", "-accel", "kvm", "-m", "256", "-smp", "1",
                     "-kernel", kernel, "-append", "console=ttyS0 panic=-1",
                     "-serial", f"file:{serial}", "-nic", "none", "-display", "none", "-no-reboot"])
    for stale in (serial, errors):
        if os.path.exists(stale):
            os.remove(stale)
    log(f"KVM probe: {' '.join(argv)}")
    start = time.monotonic()
    with open(errors, "w") as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        while time.monotonic() - start < PROBE_LIMIT:
            if banner_seen(serial):
                return True, f"the guest's kernel printed its banner under KVM in {time.monotonic() - start:.1f} s"
            if proc.poll() is not None:
                break
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    if banner_seen(serial):
        return True, f"the guest's kernel printed its banner under KVM in {time.monotonic() - start:.1f} s"
    with open(errors, errors="replace") as f:
        said = " ".join(f.read().split())[:300]
    if proc.returncode not in (0, -9) and time.monotonic() - start < PROBE_LIMIT:
        return False, f"QEMU with KVM exited with status {proc.returncode}" + (f": {said}" if said else "")
    return False, (f"the guest's kernel printed nothing under KVM within {PROBE_LIMIT} s"
                   + (f" (QEMU said: {said})" if said else ""))


def wait_guest(proc, serial, limit, name):
    """Waits for QEMU to exit, at most `limit` seconds. Returns None once it
    has, else why it was ended: the whole limit passed, or the console stayed
    without the kernel's banner for SILENT_LIMIT seconds."""
    start = time.monotonic()
    spoke = False
    while True:
        try:
            proc.wait(timeout=5)
            return None
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - start
        spoke = spoke or banner_seen(serial)
        why = None
        if took >= limit:
            why = f"{name}: the guest did not power off within {limit} s"
        elif not spoke and took >= SILENT_LIMIT:
            why = (f"{name}: the guest's serial console showed no kernel line within {SILENT_LIMIT} s; "
                   f"QEMU ended early (the accelerator may not run this guest: "
                   f"NOCTWAKE_VM_ACCEL=tcg forces software emulation)")
        if why:
            proc.kill()
            proc.wait()
            return why
