"""The command line end to end: --help, --version, the usage error, and
NOCTWAKE_LISTEN, with the real executable over the sandbox's fake host."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

STORED = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'


def setUpModule():
    sandbox.enter_netns()


def changelog_version():
    with open(os.path.join(sandbox.ROOT, "debian", "changelog")) as f:
        return re.match(r"noctwake \(([^)]+)\)", f.readline()).group(1)


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class ArgumentsTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)

    def test_help_says_what_it_is_and_where_to_go(self):
        for arg in ("--help", "-h"):
            with self.subTest(arg):
                p = self.sb.run_check(args=[arg])
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                out = p.stdout
                self.assertTrue(out.startswith("noctwake %s: powers this machine off" % changelog_version()), out)
                for part in ("needs root", "http://<this host>:3000/", "noctwake check", "NOCTWAKE_LISTEN",
                             "NOCTWAKE_ALLOWED_HOSTS", "documentation: man 8 noctwake, "
                             "/usr/share/doc/noctwake/README.md\n"):
                    self.assertIn(part, out)
                self.assertEqual(self.sb.commands(), [])

    def test_version_is_the_changelogs(self):
        p = self.sb.run_check(args=["--version"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "noctwake %s\n" % changelog_version(), ""))

    def test_other_arguments_are_a_usage_error(self):
        # (arguments, the one named)
        for args, named in [(["--helpx"], "--helpx"), (["help"], "help"), (["--version", "x"], "--version"),
                            (["-h", "-h"], "-h"), (["check", "--help"], "--help"), (["--HELP"], "--HELP"),
                            (["disarm", "now"], "disarm"), ([""], "")]:
            with self.subTest(args=args):
                p = self.sb.run_check(args=args)
                self.assertEqual((p.returncode, p.stdout), (2, ""))
                self.assertTrue(p.stderr.startswith('noctwake: unknown argument "%s"\nusage: noctwake ' % named),
                                p.stderr)
                self.assertIn("noctwake --help", p.stderr)
                self.assertEqual(self.sb.commands(), [])


class ListenTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0", wakealarm="")

    def test_listens_where_it_is_told(self):
        # (NOCTWAKE_LISTEN, where it answers, where it does not)
        cases = [
            (None, ("127.0.0.1", 3000), None),
            ("", ("::1", 3000), None),
            ("127.0.0.1", ("127.0.0.1", 3000), ("::1", 3000)),
            ("127.0.0.1:8080", ("127.0.0.1", 8080), ("127.0.0.1", 3000)),
            ("[::1]:8080", ("::1", 8080), ("127.0.0.1", 8080)),
            ("::1", ("::1", 3000), ("127.0.0.1", 3000)),
            ("0.0.0.0:3001", ("127.0.0.1", 3001), ("::1", 3001)),
            (":3002", ("::1", 3002), None),
        ]
        for value, good, bad in cases:
            with self.subTest(value):
                self.sb.start(env={"NOCTWAKE_LISTEN": value}, wait=False)
                self.assertTrue(self.sb.wait_ready(host=good[0], port=good[1]), self.sb.stderr_text())
                r = sandbox.request("GET", "/healthz", host=good[0], port=good[1])
                self.assertEqual(r.status, 204)
                if bad:
                    self.assertTrue(refused(*bad), bad)
                self.sb.stop()

    def test_a_bad_value_is_one_log_line_and_status_1(self):
        self.sb.write_schedule(STORED)
        for value, why in [("localhost", "not an IP address (host names are not looked up)"),
                           ("127.0.0.1:99999", "the port must be a number from 1 to 65535"),
                           ("[::1", "no closing ] after the IPv6 address")]:
            with self.subTest(value):
                open(self.sb.stderr_path, "w").close()
                self.sb.start(env={"NOCTWAKE_LISTEN": value}, wait=False)
                self.assertEqual(self.sb.wait(), 1)
                log = self.sb.stderr_text()
                self.assertRegex(log, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d NOCTWAKE_LISTEN "%s": %s\n$'
                                 % (re.escape(value), re.escape(why)))
                # It ended before re-arming the stored schedule.
                self.assertEqual(self.sb.commands(), [])
                self.assertTrue(refused("127.0.0.1", 3000))

    def test_a_taken_address_is_named_in_the_log(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 8081))
        holder.listen(1)
        self.sb.start(env={"NOCTWAKE_LISTEN": "127.0.0.1:8081"}, wait=False)
        self.assertEqual(self.sb.wait(), 1)
        self.assertRegex(self.sb.stderr_text(), r" listen tcp 127\.0\.0\.1:8081: bind: address already in use\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
