#!/usr/bin/python3
"""The accelerator choice and the silent-guest watchdog of qemu.py, against a
fake qemu-system-x86_64 that acts like a working KVM, a hung one (nothing on
the console, or only the boot loader's last line) or one that refuses."""

import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

FAKE = r"""#!/bin/sh
serial=
for a; do case $a in file:*) serial=${a#file:};; esac; done
case $FAKE_QEMU in
  banner) echo "[    0.000000] Linux version 6.1.0-28-amd64" >"$serial"; exec sleep 60;;
  edd) printf 'Probing EDD (edd=off to disable)... ok\n' >"$serial"; exec sleep 60;;
  hang) : >"$serial"; exec sleep 60;;
  refuse) echo "qemu-system-x86_64: failed to initialize kvm: Permission denied" >&2; exit 1;;
esac
"""


class Fixture(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qemu-test-")
        bindir = os.path.join(self.work, "bin")
        os.mkdir(bindir)
        exe = os.path.join(bindir, "qemu-system-x86_64")
        with open(exe, "w") as f:
            f.write(FAKE)
        os.chmod(exe, 0o755)
        self.env = mock.patch.dict(os.environ, {"PATH": bindir + ":" + os.environ["PATH"]})
        self.env.start()
        os.environ.pop("NOCTWAKE_VM_ACCEL", None)
        self.addCleanup(self.env.stop)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])


class ChooseAccelTest(Fixture):
    def choose(self, fake, kvm_usable=True):
        os.environ["FAKE_QEMU"] = fake
        real_access = os.access
        with mock.patch.object(qemu, "PROBE_LIMIT", 2), \
                mock.patch("os.access", lambda p, m: kvm_usable if p == "/dev/kvm" else real_access(p, m)):
            start = time.monotonic()
            accel = qemu.choose_accel("/nonexistent/vmlinuz", self.work)
            return accel, time.monotonic() - start

    def test_probe_decides(self):
        cases = [
            ("banner", True, "kvm"),
            ("hang", True, "tcg"),     # nothing on the console
            ("edd", True, "tcg"),      # the boot loader's last line, no kernel
            ("refuse", True, "tcg"),
            ("banner", False, "tcg"),  # no usable /dev/kvm: not even tried
        ]
        for fake, usable, want in cases:
            with self.subTest(fake=fake, kvm_usable=usable):
                accel, took = self.choose(fake, usable)
                self.assertEqual(accel, want)
                self.assertLess(took, 10, "the probe must end within its limit")

    def test_setting_forces_either(self):
        for forced in ("kvm", "tcg"):
            with self.subTest(forced=forced):
                os.environ["NOCTWAKE_VM_ACCEL"] = forced
                self.assertEqual(self.choose("hang" if forced == "kvm" else "banner")[0], forced)
        os.environ["NOCTWAKE_VM_ACCEL"] = "hvf"
        with self.assertRaises(SystemExit):
            self.choose("banner")


class WaitGuestTest(Fixture):
    def wait(self, fake, limit):
        os.environ["FAKE_QEMU"] = fake
        serial = os.path.join(self.work, "serial.log")
        proc = subprocess.Popen(["qemu-system-x86_64", "-serial", f"file:{serial}"])
        with mock.patch.object(qemu, "SILENT_LIMIT", 3):
            start = time.monotonic()
            why = qemu.wait_guest(proc, serial, limit, "boot 9")
            return why, time.monotonic() - start, proc

    def test_a_silent_guest_is_ended_early(self):
        for fake in ("hang", "edd"):
            with self.subTest(fake=fake):
                why, took, proc = self.wait(fake, limit=40)
                self.assertIn("no kernel line within 3 s", why)
                self.assertLess(took, 15)
                self.assertIsNotNone(proc.poll(), "QEMU must be ended")

    def test_a_guest_that_spoke_gets_its_whole_limit(self):
        why, took, proc = self.wait("banner", limit=12)
        self.assertEqual(why, "boot 9: the guest did not power off within 12 s")
        self.assertGreaterEqual(took, 12)
        self.assertIsNotNone(proc.poll())

    def test_an_exit_returns_at_once(self):
        why, took, _ = self.wait("refuse", limit=40)
        self.assertIsNone(why)
        self.assertLess(took, 8)


if __name__ == "__main__":
    unittest.main()
