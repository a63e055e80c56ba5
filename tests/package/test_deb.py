"""The Debian package as scripts/build-deb.sh builds it.

Its control fields and file list are read with dpkg-deb, and its unit is
checked for what the service needs. Then dpkg installs, removes and purges it
in a throwaway copy of this machine: a private mount namespace holding a root
whose /usr, /etc and /var are overlays of the machine's own (writes land in a
scratch folder) and whose /run, /tmp and /dev are empty scratch folders. With
no /run/systemd/system there, the maintainer scripts enable the unit (links
under /etc) but start nothing, as in any chroot. The root's nsenter, rtcwake
and shutdown are replaced (in its /usr overlay) by fakes that only record
their command lines, so the removal's disarm reaches nothing either.

Needs root. NOCTWAKE_DEB=PATH tests that package instead of building one.
"""

import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import sandbox  # noqa: E402

UNIT = "lib/systemd/system/noctwake.service"
WANTS = "etc/systemd/system/multi-user.target.wants/noctwake.service"
SCHEDULE = "qorvix/var/daily-schedule.json"

_scratch = tempfile.mkdtemp(prefix="noctwake-deb-test-")
_deb = None
_build_output = None

# Inside the root: records its name and arguments, tab-separated, and exits
# with the status in /tmp/fake.exit (0 when absent).
FAKE_TOOL = """#!/bin/sh
printf '%s' "$(basename "$0")" >> /tmp/commands.log
for a in "$@"; do printf '\\t%s' "$a" >> /tmp/commands.log; done
echo >> /tmp/commands.log
if [ -f /tmp/fake.exit ]; then exit "$(cat /tmp/fake.exit)"; fi
exit 0
"""
DISARM = [["nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown", "-c"],
          ["rtcwake", "-d", "/dev/rtc0", "-m", "disable"]]
INSTALLED = ("noctwake: the page is at http://%s:3000/ (NOCTWAKE_LISTEN in `systemctl edit noctwake` moves it).\n"
             "noctwake: run `noctwake check` to see whether this machine can power off and wake; `man noctwake` for "
             "more.\n"
             "noctwake: anyone who reaches that port can power this machine off: set a password with "
             "`noctwake password`.\n")


def package():
    """The package under test, built once per run."""
    global _deb, _build_output
    if _deb is None:
        _deb = os.environ.get("NOCTWAKE_DEB")
        if not _deb:
            out = os.path.join(_scratch, "out")
            p = subprocess.run([os.path.join(ROOT, "scripts", "build-deb.sh"), out],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if p.returncode != 0:
                raise RuntimeError("scripts/build-deb.sh failed:\n" + p.stdout[-4000:] + p.stderr[-4000:])
            _build_output = p.stdout + p.stderr
            last = p.stdout.strip().splitlines()[-1]
            assert last.startswith("package: "), last
            _deb = last[len("package: "):]
    return _deb


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


class ContentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = package()
        cls.tree = os.path.join(_scratch, "tree")
        run("dpkg-deb", "-x", cls.deb, cls.tree)
        cls.listing = {}
        for line in run("dpkg-deb", "-c", cls.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            cls.listing[path.removeprefix("./").rstrip("/")] = (mode, owner)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_name_and_version_match_the_changelog(self):
        version = run("dpkg-parsechangelog", "-S", "Version", cwd=ROOT).strip()
        arch = run("dpkg-architecture", "-q", "DEB_HOST_ARCH").strip()
        self.assertEqual(os.path.basename(self.deb), f"noctwake_{version}_{arch}.deb")
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         ("noctwake", version, arch))

    def test_depends_on_the_host_tools(self):
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",")}
        self.assertTrue({"util-linux", "tzdata"} <= depends, depends)

    @unittest.skipIf(os.environ.get("NOCTWAKE_DEB"), "the package was built elsewhere")
    def test_build_gives_no_substitution_warning(self):
        self.assertNotIn("substitution variable", _build_output)
        self.assertNotIn("dpkg-gencontrol: warning", _build_output)

    def test_manual_page_is_clean(self):
        page = os.path.join(self.tree, "usr/share/man/man8/noctwake.8.gz")
        self.assertEqual(self.listing["usr/share/man/man8/noctwake.8.gz"], ("-rw-r--r--", "root/root"))
        p = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                           env={"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        text = p.stdout
        for part in ("NOCTWAKE(8)", "noctwake check", "NOCTWAKE_LISTEN", "NOCTWAKE_ALLOWED_HOSTS", "FILES",
                     "/qorvix/var/daily-schedule.json", "EXIT STATUS", "disarm", "systemctl edit noctwake"):
            with self.subTest(part):
                self.assertIn(part, text)

    def test_documents_and_licence(self):
        for source, shipped in (("README.md", "README.md"), ("docs/reference.md", "docs/reference.md")):
            with self.subTest(source):
                with open(os.path.join(ROOT, source), "rb") as f:
                    text = f.read()
                with open(os.path.join(self.tree, "usr/share/doc/noctwake", shipped), "rb") as f:
                    self.assertEqual(f.read(), text)
        with open(os.path.join(self.tree, "usr/share/doc/noctwake/copyright")) as f:
            copyright = f.read()
        self.assertIn("Copyright: 2026 The Noctwake developers\nLicense: Expat\n", copyright)
        with open(os.path.join(ROOT, "LICENSE")) as f:
            self.assertIn("Copyright (c) 2026 The Noctwake developers\n", f.read())

    def test_every_relative_link_of_the_documents_leads_somewhere(self):
        doc = os.path.join(self.tree, "usr/share/doc/noctwake")
        count = 0
        for folder, _, names in os.walk(doc):
            for name in names:
                if not name.endswith(".md"):
                    continue
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    text = f.read()
                for target in re.findall(r"\]\(([^)\s]+)\)", text):
                    if re.match(r"[a-z]+:", target) or target.startswith("#"):
                        continue
                    count += 1
                    path = os.path.normpath(os.path.join(folder, target.split("#")[0]))
                    with self.subTest(document=os.path.relpath(os.path.join(folder, name), doc), link=target):
                        self.assertTrue(path.startswith(doc + "/"), "outside the documents")
                        self.assertTrue(os.path.exists(path), "not installed")
        self.assertGreater(count, 20)

    def test_lintian_reports_nothing(self):
        """No error or warning; what is intended (the platform's top-level
        folder) is overridden with its reason, and the override is used."""
        p = subprocess.run(["lintian", "--tag-display-limit", "0", "--show-overrides", self.deb],
                           capture_output=True, text=True)
        tags = [line for line in p.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], p.stdout + p.stderr)
        self.assertIn("non-standard-toplevel-dir [qorvix/]", p.stdout)
        for tag in ("statically-linked-binary", "depends-on-essential-package-without-using-version"):
            self.assertNotIn(tag, p.stdout)

    def test_files_modes_and_owners(self):
        cases = [("usr/sbin/noctwake", "-rwxr-xr-x"), (UNIT, "-rw-r--r--"),
                 ("qorvix", "drwxr-xr-x"), ("qorvix/var", "drwxr-xr-x")]
        for path, mode in cases:
            with self.subTest(path=path):
                self.assertIn(path, self.listing)
                self.assertEqual(self.listing[path], (mode, "root/root"))
        # The schedule file is the service's, never the package's.
        self.assertNotIn(SCHEDULE, self.listing)

    def test_executable_is_this_projects(self):
        # An unknown argument gets the usage and exit 2 before anything starts;
        # a private network and an empty PATH keep a wrong build harmless.
        exe = os.path.join(self.tree, "usr/sbin/noctwake")
        p = subprocess.run([shutil.which("unshare"), "-n", exe, "--no-such-argument"], env={"PATH": "/nonexistent"},
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("noctwake check", p.stderr)

    def test_unit(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(self.tree, UNIT))
        service = unit["Service"]
        self.assertEqual(service["ExecStart"], "/usr/sbin/noctwake")
        self.assertEqual(unit["Unit"]["Documentation"].split()[:2],
                         ["man:noctwake(8)", "file:/usr/share/doc/noctwake/README.md"])
        self.assertEqual(service["Restart"], "always")
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")
        # Root: it enters process 1's namespaces and opens /dev/rtcN.
        self.assertNotIn("User", service)
        self.assertNotIn("DynamicUser", service)
        # Settings that would hide the RTC, make it read-only, or forbid setns.
        for key in ("PrivateDevices", "ProtectClock", "DevicePolicy", "RestrictNamespaces",
                    "PrivatePIDs", "SystemCallFilter", "CapabilityBoundingSet"):
            with self.subTest(key=key):
                self.assertNotIn(key, service)
        # A read-only file system must still leave the schedule's folder writable.
        if service.get("ProtectSystem") in ("strict", "full", "yes", "true"):
            writable = service.get("ReadWritePaths", "").split()
            self.assertTrue(service["ProtectSystem"] != "strict" or "/qorvix/var" in writable)


def snapshot_root(top):
    """A root under top: the machine's /usr, /etc and /var as overlays whose
    writes go to top, the rest empty. Needs a private mount namespace."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", top], check=True)
    root = os.path.join(top, "root")
    os.mkdir(root)
    for name in sorted(os.listdir("/")):
        src = os.path.join("/", name)
        if os.path.islink(src):
            os.symlink(os.readlink(src), os.path.join(root, name))
        elif name in ("usr", "etc", "var") or name.startswith("lib") or name in ("bin", "sbin"):
            for d in ("upper", "work"):
                os.makedirs(os.path.join(top, d, name))
            os.mkdir(os.path.join(root, name))
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=%s,upperdir=%s/upper/%s,workdir=%s/work/%s" % (src, top, name, top, name),
                            os.path.join(root, name)], check=True)
    for name in ("run", "tmp", "dev", "proc"):
        os.mkdir(os.path.join(root, name))
    open(os.path.join(root, "dev", "null"), "w").close()
    subprocess.run(["mount", "--bind", "/dev/null", os.path.join(root, "dev", "null")], check=True)
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], check=True)
    return root


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        deb = package()
        sandbox.enter_mountns()
        top = os.path.join(_scratch, "snapshot")
        os.mkdir(top)
        cls.root = snapshot_root(top)
        shutil.copy(deb, os.path.join(cls.root, "tmp", "noctwake.deb"))
        cls.assertFalse(cls, os.path.exists(os.path.join(cls.root, "run/systemd/system")))
        # The host tools the maintainer scripts could reach, in the root's own
        # /usr overlay: fakes that record their command lines.
        for d in ("usr/bin", "usr/sbin", "usr/local/bin", "usr/local/sbin"):
            for name in ("nsenter", "rtcwake", "shutdown"):
                path = os.path.join(cls.root, d, name)
                if os.path.lexists(path):
                    os.unlink(path)
                    with open(path, "w") as f:
                        f.write(FAKE_TOOL)
                    os.chmod(path, 0o755)
        # One RTC for the disarm to clear.
        open(os.path.join(cls.root, "dev", "rtc0"), "w").close()

    def dpkg(self, *args):
        p = subprocess.run(["chroot", self.root, "dpkg", *args], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout + p.stderr

    def at(self, path):
        return os.path.join(self.root, path)

    def commands(self):
        """The fake tools' runs since the last call."""
        log = self.at("tmp/commands.log")
        if not os.path.exists(log):
            return []
        with open(log) as f:
            runs = [line.rstrip("\n").split("\t") for line in f]
        os.unlink(log)
        return runs

    def store(self, text):
        with open(self.at(SCHEDULE), "w") as f:
            f.write(text)

    def setUp(self):
        self.commands()
        self.addCleanup(lambda: os.path.exists(self.at("tmp/fake.exit")) and os.unlink(self.at("tmp/fake.exit")))

    def test_install_says_where_to_go(self):
        out = self.dpkg("-i", "/tmp/noctwake.deb")
        self.addCleanup(self.dpkg, "-P", "noctwake")
        host = run("chroot", self.root, "hostname").strip()
        self.assertIn(INSTALLED % host, out)

    def test_remove_disarms_and_keeps_the_schedule_upgrade_stays_armed(self):
        stored = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'
        self.dpkg("-i", "/tmp/noctwake.deb")
        self.store(stored)
        self.assertEqual(self.commands(), [], "installing ran a host tool")
        # The same package again is an upgrade: prerm upgrade, postinst configure.
        self.dpkg("-i", "/tmp/noctwake.deb")
        self.assertEqual(self.commands(), [], "an upgrade disarmed the host")

        out = self.dpkg("-r", "noctwake")
        self.assertEqual(self.commands(), DISARM)
        self.assertIn("noctwake disarm: the host's pending power-off is cancelled and every RTC alarm is cleared\n", out)
        with open(self.at(SCHEDULE)) as f:
            self.assertEqual(f.read(), stored, "removal changed the schedule")

        self.dpkg("-P", "noctwake")
        self.assertEqual(self.commands(), [], "the program is gone: a purge after removal runs nothing")
        self.assertFalse(os.path.lexists(self.at(SCHEDULE)))

    def test_purge_disarms_and_deletes_the_schedule(self):
        self.dpkg("-i", "/tmp/noctwake.deb")
        self.store('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}')
        self.dpkg("-P", "noctwake")
        self.assertEqual(self.commands(), DISARM)
        self.assertFalse(os.path.lexists(self.at(SCHEDULE)))
        self.assertFalse(os.path.lexists(self.at("qorvix")))

    def test_a_failed_disarm_does_not_block_the_removal(self):
        self.dpkg("-i", "/tmp/noctwake.deb")
        with open(self.at("tmp/fake.exit"), "w") as f:
            f.write("1")
        out = self.dpkg("-r", "noctwake")
        self.assertEqual(self.commands(), DISARM[:1])
        self.assertIn("noctwake disarm: cancelling the host's power-off failed: exit status 1: \n", out)
        self.assertIn("noctwake: could not disarm the host; cancel by hand: shutdown -c and rtcwake -d rtc0 -m "
                      "disable\n", out)
        self.assertIn("Status: deinstall ok config-files", self.dpkg("-s", "noctwake"))
        self.dpkg("-P", "noctwake")

    def test_install_remove_purge(self):
        self.assertFalse(os.path.lexists(self.at("qorvix")), "the snapshot already has /qorvix")

        self.dpkg("-i", "/tmp/noctwake.deb")
        self.assertTrue(os.access(self.at("usr/sbin/noctwake"), os.X_OK))
        self.assertTrue(os.path.isfile(self.at(UNIT)))
        self.assertEqual(os.readlink(self.at(WANTS)), "/" + UNIT, "the unit is not enabled")
        st = os.stat(self.at("qorvix/var"))
        self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), ("0o755", 0, 0))

        # The service's state: kept on removal.
        with open(self.at(SCHEDULE), "w") as f:
            f.write('{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}')
        self.dpkg("-r", "noctwake")
        self.assertFalse(os.path.exists(self.at("usr/sbin/noctwake")))
        self.assertFalse(os.path.exists(self.at(UNIT)))
        self.assertTrue(os.path.isfile(self.at(SCHEDULE)), "removal deleted the schedule")
        status = self.dpkg("-s", "noctwake")
        self.assertIn("Status: deinstall ok config-files", status)

        self.dpkg("-P", "noctwake")
        self.assertFalse(os.path.lexists(self.at(SCHEDULE)), "purge kept the schedule")
        self.assertFalse(os.path.lexists(self.at("qorvix")), "purge kept /qorvix")
        self.assertFalse(os.path.lexists(self.at(WANTS)), "purge kept the unit's link")

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_installed_unit_passes_systemd_analyze(self):
        self.dpkg("-i", "/tmp/noctwake.deb")
        p = subprocess.run(["chroot", self.root, "systemd-analyze", "verify", "noctwake.service"],
                           capture_output=True, text=True)
        self.dpkg("-P", "noctwake")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout + p.stderr, "")

    def test_purge_removes_every_file_the_service_made(self):
        made = ("daily-schedule.json", "daily-schedule.json.tmp", "history.jsonl", "history.jsonl.tmp",
                "history.jsonl.bad")
        self.dpkg("-i", "/tmp/noctwake.deb")
        for name in made:
            with open(self.at("qorvix/var/" + name), "w") as f:
                f.write("{}\n")
        self.dpkg("-r", "noctwake")
        for name in made:
            self.assertTrue(os.path.isfile(self.at("qorvix/var/" + name)), "removal deleted " + name)
        self.dpkg("-P", "noctwake")
        self.assertFalse(os.path.lexists(self.at("qorvix")), "purge kept /qorvix")

    def test_purge_keeps_what_others_put_in_qorvix(self):
        self.dpkg("-i", "/tmp/noctwake.deb")
        other = self.at("qorvix/var/other-application")
        with open(other, "w") as f:
            f.write("x")
        with open(self.at(SCHEDULE), "w") as f:
            f.write("{}")
        self.dpkg("-P", "noctwake")
        self.assertFalse(os.path.exists(self.at(SCHEDULE)))
        self.assertTrue(os.path.isfile(other))
        os.unlink(other)
        os.rmdir(self.at("qorvix/var"))
        os.rmdir(self.at("qorvix"))


def tearDownModule():
    top = os.path.join(_scratch, "snapshot")
    if os.path.ismount(top):
        subprocess.run(["umount", "-R", top], check=False)
    shutil.rmtree(_scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
