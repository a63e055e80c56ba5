"""The container files agree with the repository and with the README.

No container engine runs here, so the Containerfile and compose.yaml are read
statically: what the image copies exists and covers what the release build
reads, its RUN commands are the ones docs/development.md documents, the run stage has
the port, volume, health probe and entry point the service needs, and the
compose file grants what the service needs to reach the host. The health probe
command itself is run against the real service in the test sandbox.
"""

import fnmatch
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import sandbox  # noqa: E402


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


# ---------------------------------------------------------------- Containerfile

def instructions(text):
    """(stage, INSTRUCTION, arguments) per instruction: comments dropped,
    continuation lines joined. The stage is the FROM's AS name, or its index."""
    out, buf, stage, count = [], "", None, 0
    for line in text.splitlines():
        if line.strip().startswith("#"):
            continue
        if line.rstrip().endswith("\\"):
            buf += line.rstrip()[:-1] + " "
            continue
        buf += line
        if buf.strip():
            word, _, rest = buf.strip().partition(" ")
            word, rest = word.upper(), rest.strip()
            if word == "FROM":
                m = re.search(r"\s+AS\s+(\S+)$", rest, re.I)
                stage = m.group(1) if m else str(count)
                count += 1
            out.append((stage, word, rest))
        buf = ""
    return out


def normalised(command):
    return " ".join(command.split())


def readme_container_steps(readme):
    m = re.search(r"<!-- container-steps:begin -->(.*?)<!-- container-steps:end -->", readme, re.S)
    if not m:
        return None
    lines = []
    for line in m.group(1).splitlines():
        line = line.strip()
        if not line or line.startswith("```") or line.startswith("#"):
            continue
        lines.append(normalised(line))
    return lines


class ContainerfileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.steps = instructions(read("Containerfile"))
        cls.stages = [rest for _, word, rest in cls.steps if word == "FROM"]
        cls.final = cls.steps[-1][0]

    def of(self, word, stage=None):
        return [rest for st, w, rest in self.steps if w == word and (stage is None or st == stage)]

    def test_stages_are_a_debian_build_and_a_slim_run_stage(self):
        self.assertEqual(self.stages, ["debian:12 AS build", "debian:12-slim"])

    def test_every_copied_file_exists_in_the_repository(self):
        for args in self.of("COPY"):
            words = args.split()
            if words[0].startswith("--from="):
                continue
            for src in words[:-1]:
                with self.subTest(src=src):
                    self.assertTrue(os.path.exists(os.path.join(ROOT, src)), f"COPY {src}: not in the repository")

    def test_copies_cover_what_the_release_build_reads(self):
        copied = set()
        for args in self.of("COPY", "build"):
            copied.update(s.rstrip("/") for s in args.split()[:-1])
        cmake = read("CMakeLists.txt")
        needed = {"CMakeLists.txt", "CMakePresets.json", "scripts"}
        core = re.search(r"set\(CORE_DIRS ([^)]*)\)", cmake)
        self.assertIsNotNone(core, "CMakeLists.txt names no CORE_DIRS")
        needed.update(core.group(1).split())
        # Paths the build reads outside the test section (tests are off in release).
        main_part = cmake.split("if(NOCTWAKE_TESTS)")[0]
        for ref in re.findall(r"\$\{CMAKE_SOURCE_DIR\}/([A-Za-z0-9_.-]+)", main_part):
            needed.add(ref)
        for ref in re.findall(r"add_executable\(noctwake\s+([A-Za-z0-9_.-]+)/", main_part):
            needed.add(ref)
        self.assertEqual(needed - copied, set(), "the build stage does not copy these")

    def test_run_commands_are_the_ones_the_readme_documents(self):
        documented = readme_container_steps(read("docs/development.md"))
        self.assertIsNotNone(documented, "docs/development.md has no container-steps block")
        self.assertEqual([normalised(r) for r in self.of("RUN")], documented)

    def test_build_stage_runs_the_release_build(self):
        self.assertEqual(self.of("RUN", "build"), ["scripts/build-release.sh"])
        self.assertTrue(os.access(os.path.join(ROOT, "scripts/build-release.sh"), os.X_OK))

    def test_run_stage_takes_the_release_executable(self):
        workdir = self.of("WORKDIR", "build")[-1]
        presets = json.loads(read("CMakePresets.json"))
        release = next(p for p in presets["configurePresets"] if p["name"] == "release")
        built = release["binaryDir"].replace("${sourceDir}", workdir) + "/noctwake"
        copies = [a.split() for a in self.of("COPY", self.final)]
        self.assertEqual(copies, [["--from=build", built, "/usr/local/bin/noctwake"]])
        self.assertEqual(self.of("ENTRYPOINT", self.final), ['["/usr/local/bin/noctwake"]'])

    def test_run_stage_installs_only_what_the_base_lacks(self):
        # rtcwake and nsenter come with util-linux, essential in Debian and so
        # already in the slim base; installing it again only costs time. curl
        # and the CAs it trusts send the owner's notices.
        (run,) = self.of("RUN", self.final)
        m = re.search(r"apt-get install -y --no-install-recommends ([^&]*)", run)
        self.assertIsNotNone(m)
        self.assertEqual(m.group(1).split(), ["tzdata", "curl", "ca-certificates"])

    def test_apt_never_asks(self):
        for run in self.of("RUN"):
            if "apt-get install" in run:
                with self.subTest(run=run):
                    self.assertRegex(run, r"DEBIAN_FRONTEND=noninteractive apt-get install")

    def test_port_volume_and_health_probe(self):
        self.assertEqual(self.of("EXPOSE", self.final), ["3000"])
        self.assertEqual(self.of("VOLUME", self.final), ["/qorvix/var"])
        argv = health_probe(self.steps)
        # The probe ends itself within its engine's --timeout, even when the
        # engine does not stop it.
        self.assertEqual(argv[:4], ["timeout", "3", "bash", "-c"])
        (args,) = self.of("HEALTHCHECK", self.final)
        engine_limit = re.search(r"--timeout=(\d+)s", args)
        self.assertIsNotNone(engine_limit)
        self.assertGreater(int(engine_limit.group(1)), int(argv[1]))
        self.assertIn("/dev/tcp/127.0.0.1/3000", argv[4])
        self.assertIn("GET /healthz ", argv[4])

    def test_dockerignore_keeps_the_context_small_but_complete(self):
        patterns = [l.strip() for l in read(".dockerignore").splitlines() if l.strip() and not l.startswith("#")]
        for name in (".git", "build", "node_modules", "data"):
            with self.subTest(excluded=name):
                self.assertIn(name, patterns)
        for args in self.of("COPY"):
            words = args.split()
            if words[0].startswith("--from="):
                continue
            for src in words[:-1]:
                top = src.rstrip("/").split("/")[0]
                with self.subTest(copied=src):
                    self.assertFalse(any(fnmatch.fnmatch(top, p) for p in patterns), f"{src} is ignored")


def health_probe(steps):
    """The HEALTHCHECK's exec-form command as an argument vector."""
    (args,) = [rest for _, word, rest in steps if word == "HEALTHCHECK"]
    m = re.search(r"\bCMD\s+(\[.*\])\s*$", args)
    assert m, "HEALTHCHECK has no exec-form CMD"
    return json.loads(m.group(1))


class HealthProbeTest(unittest.TestCase):
    """The HEALTHCHECK command, exactly as written, against the real service
    in a sandbox with a network of its own (bash, head and grep are all the
    slim image offers it)."""

    @classmethod
    def setUpClass(cls):
        sandbox.enter_netns()
        cls.argv = health_probe(instructions(read("Containerfile")))
        cls.sb = sandbox.Sandbox()
        cls.sb.start()
        if not cls.sb.running():
            raise RuntimeError("the service did not start:\n" + cls.sb.stderr_text())

    @classmethod
    def tearDownClass(cls):
        cls.sb.cleanup()

    def probe(self, argv):
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=20).returncode

    def test_probe_passes_while_the_service_answers(self):
        self.assertEqual(self.probe(self.argv), 0)

    def variant(self, old, new):
        argv = self.argv[:-1] + [self.argv[-1].replace(old, new)]
        self.assertNotEqual(argv, self.argv)
        return argv

    def test_probe_needs_the_204(self):
        # The same command sent to the page's path gets 200 and must fail.
        self.assertNotEqual(self.probe(self.variant("GET /healthz ", "GET / ")), 0)

    def test_probe_fails_without_a_listener(self):
        self.assertNotEqual(self.probe(self.variant("/127.0.0.1/3000", "/127.0.0.1/3001")), 0)

    def test_probe_gives_up_on_a_frozen_service(self):
        # A listener that accepts and never answers, like a frozen service:
        # the probe's own time limit ends it (timeout's status 124).
        frozen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(frozen.close)
        frozen.bind(("127.0.0.1", 3002))
        frozen.listen(4)
        self.assertEqual(self.probe(self.variant("/127.0.0.1/3000", "/127.0.0.1/3002")), 124)


# ---------------------------------------------------------------- compose.yaml

def parse_yaml_subset(text):
    """Block mappings and sequences with plain or quoted scalars: the subset that
    compose.yaml uses (no flow collections, anchors or multi-line scalars)."""
    lines = []
    for raw in text.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", raw).rstrip()
        if line.strip():
            lines.append((len(line) - len(line.lstrip()), line.strip()))

    def scalar(s):
        s = s.strip()
        if len(s) >= 2 and s[0] == s[-1] and s[0] in "\"'":
            return s[1:-1]
        return {"true": True, "false": False}.get(s, s)

    key_re = re.compile(r"^([^\s:\"'][^:]*?):(?:\s+(.*))?$")

    def block(i, indent):
        if lines[i][1].startswith("- ") or lines[i][1] == "-":
            return sequence(i, indent)
        return mapping(i, indent)

    def sequence(i, indent):
        out = []
        while i < len(lines) and lines[i][0] == indent and (lines[i][1].startswith("- ") or lines[i][1] == "-"):
            item = lines[i][1][1:].strip()
            if not item:
                value, i = block(i + 1, lines[i + 1][0])
            elif key_re.match(item):
                lines[i] = (indent + 2, item)
                value, i = mapping(i, indent + 2)
            else:
                value, i = scalar(item), i + 1
            out.append(value)
        return out, i

    def mapping(i, indent):
        out = {}
        while i < len(lines) and lines[i][0] == indent and not lines[i][1].startswith("- "):
            m = key_re.match(lines[i][1])
            if not m:
                raise ValueError(f"unsupported YAML line: {lines[i][1]!r}")
            key, rest = m.group(1), m.group(2)
            i += 1
            if rest is not None:
                out[key] = scalar(rest)
            elif i < len(lines) and (lines[i][0] > indent or (lines[i][0] == indent and lines[i][1].startswith("- "))):
                out[key], i = block(i, lines[i][0])
            else:
                out[key] = None
        return out, i

    value, end = block(0, lines[0][0])
    if end != len(lines):
        raise ValueError(f"unparsed YAML from: {lines[end][1]!r}")
    return value


def mounts(service):
    """The service's volumes as (source, target, read_only) triples."""
    out = []
    for v in service.get("volumes", []):
        if isinstance(v, str):
            parts = v.split(":")
            out.append((parts[0], parts[1], len(parts) > 2 and "ro" in parts[2].split(",")))
        else:
            out.append((v.get("source"), v.get("target"), v.get("read_only") is True))
    return out


class ComposeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        doc = parse_yaml_subset(read("compose.yaml"))
        (cls.service,) = doc["services"].values()
        cls.mounts = mounts(cls.service)

    def mount_at(self, target):
        found = [m for m in self.mounts if m[1] == target]
        self.assertEqual(len(found), 1, f"{target} is not mounted exactly once")
        return found[0]

    def test_builds_the_containerfile(self):
        self.assertEqual(self.service["build"]["dockerfile"], "Containerfile")

    def test_state_directory_and_port(self):
        source, _, read_only = self.mount_at("/qorvix/var")
        self.assertFalse(read_only, "the schedule file must be writable")
        self.assertTrue(source)
        self.assertIn("3000:3000", self.service["ports"])

    def test_host_time_and_rtc_files_are_read_only_binds_of_the_same_path(self):
        for path in ["/etc/localtime", "/etc/adjtime", "/sys/class/rtc"]:
            with self.subTest(path=path):
                source, _, read_only = self.mount_at(path)
                self.assertEqual(source, path)
                self.assertTrue(read_only)

    def test_missing_host_files_are_not_created_as_directories(self):
        # The engine makes a missing source of a short-form bind into a
        # directory on the host, which would break the host's own hwclock.
        for v in self.service["volumes"]:
            if isinstance(v, dict) and v.get("source", "").startswith("/etc/"):
                with self.subTest(source=v["source"]):
                    self.assertIs(v.get("bind", {}).get("create_host_path"), False)
            elif isinstance(v, str):
                self.assertFalse(v.startswith("/etc/"), f"short-form bind of a host file: {v}")

    def test_reaches_the_host_init_and_its_rtc(self):
        self.assertEqual(self.service["pid"], "host")
        # podman's boot-time restart starts only containers marked "always".
        self.assertEqual(self.service["restart"], "always")
        self.assertTrue({"SYS_ADMIN", "SYS_CHROOT", "SYS_PTRACE"} <= set(self.service["cap_add"]))
        self.assertIn("apparmor:unconfined", self.service["security_opt"])
        self.assertTrue(any(d.split(":")[0].startswith("/dev/rtc") for d in self.service["devices"]))

    def test_no_blanket_privilege(self):
        self.assertNotIn("privileged", self.service)
        self.assertNotIn("ALL", self.service["cap_add"])
        self.assertNotIn("network_mode", self.service)


class YamlSubsetTest(unittest.TestCase):
    def test_reads_the_forms_compose_uses(self):
        doc = parse_yaml_subset(
            "a:\n"
            "  b: \"3000:3000\"  # comment\n"
            "  list:\n"
            "    - x\n"
            "    - type: bind\n"
            "      read_only: true\n"
            "      bind:\n"
            "        create_host_path: false\n"
            "  same:\n"
            "  - y\n")
        self.assertEqual(doc, {"a": {"b": "3000:3000", "list": ["x", {"type": "bind", "read_only": True,
                                                                     "bind": {"create_host_path": False}}],
                                     "same": ["y"]}})


class ReadmeTest(unittest.TestCase):
    """What a real engine showed, written where a user installing it reads."""

    @classmethod
    def setUpClass(cls):
        cls.readme = read("README.md")

    def test_podman_keeps_the_health_probe(self):
        self.assertIn("podman build --format docker", self.readme)
        self.assertIn("BUILDAH_FORMAT=docker podman-compose up -d --build", self.readme)

    def test_engine_starts_at_boot(self):
        self.assertIn("systemctl enable docker", self.readme)
        self.assertIn("systemctl enable podman-restart.service", self.readme)
        self.assertIn("restart: always", self.readme)

    def test_podman_users_create_adjtime_before_starting(self):
        create = self.readme.find("printf '0.0 0 0.0\\n0\\nUTC\\n' > /etc/adjtime")
        start = self.readme.find("podman-compose up")
        self.assertGreaterEqual(create, 0, "no line creating /etc/adjtime")
        self.assertGreaterEqual(start, 0)
        self.assertLess(create, start, "the README starts podman-compose before creating /etc/adjtime")

    def test_missing_devices_line_is_in_troubleshooting(self):
        trouble = self.readme[self.readme.index("## Troubleshooting"):]
        self.assertIn("RTC rtc0 不支持 wakealarm", trouble)
        self.assertIn("`devices:`", trouble)


# ---------------------------------------------------------------- container-steps.sh

class ContainerStepsTest(unittest.TestCase):
    """scripts/container-steps.sh runs the build stage's RUN commands read from
    the Containerfile, skips the run stage's, and checks what the run stage copies."""

    def run_steps(self, containerfile):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "scripts"))
            shutil.copy(os.path.join(ROOT, "scripts/container-steps.sh"), os.path.join(d, "scripts"))
            with open(os.path.join(d, "Containerfile"), "w") as f:
                f.write(containerfile)
            p = subprocess.run(["bash", "scripts/container-steps.sh"], cwd=d, capture_output=True, text=True)
            return p, sorted(os.listdir(d))

    def test_runs_build_stage_only_and_checks_copies(self):
        p, files = self.run_steps(
            "FROM debian:12 AS build\n"
            "WORKDIR /src\n"
            "# a comment between\n"
            "RUN mkdir out && \\\n"
            "    # a comment inside a continuation\n"
            "    echo built > out/exe\n"
            "FROM debian:12-slim\n"
            "RUN touch run-stage-ran\n"
            "COPY --from=build /src/out/exe /usr/local/bin/exe\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(files, ["Containerfile", "out", "scripts"])
        self.assertIn("out/exe", p.stdout)

    def test_fails_when_the_build_leaves_out_a_copied_file(self):
        p, _ = self.run_steps(
            "FROM debian:12 AS build\nWORKDIR /src\nRUN true\n"
            "FROM debian:12-slim\nCOPY --from=build /src/out/exe /usr/local/bin/exe\n")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("out/exe is missing", p.stderr)

    def test_fails_when_a_build_command_fails(self):
        p, files = self.run_steps(
            "FROM debian:12 AS build\nRUN false\nRUN touch after\nFROM debian:12-slim\n")
        self.assertNotEqual(p.returncode, 0)
        self.assertNotIn("after", files)


if __name__ == "__main__":
    unittest.main(verbosity=2)
