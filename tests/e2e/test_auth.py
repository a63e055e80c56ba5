"""The optional password end to end: `noctwake password` and `noctwake token`
over the sandbox's data folder, the gate in front of every route, sessions
across restarts, tokens, the limit on guessing and the files' bad states."""

import json
import os
import re
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

PAGE_FILE = os.path.join(sandbox.ROOT, "cmd", "noctwake", "web", "index.html")
PASSWORD = "correct horse 电池"
# The sandbox's /dev has no terminals: a devpts instance of the run's own.
WITH_PTYS = ("/bin/sh", "-c", "mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
             "ln -sf pts/ptmx /dev/ptmx && exec \"$@\"", "sh")
# Runs the command after it on a terminal and types the given lines at its
# prompts; prints what the terminal showed, exits with the command's status.
ON_A_TERMINAL = r"""
import os, pty, sys
lines = os.environ["TYPED"].split("\n")
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
shown = b""
for prompt, line in zip(("新密码：", "再输入一次："), lines):
    while prompt.encode() not in shown:
        shown += os.read(fd, 1024)
    shown = shown.replace(prompt.encode(), b"<" + prompt.encode() + b">", 1)
    os.write(fd, line.encode() + b"\n")
while True:
    try:
        more = os.read(fd, 1024)
    except OSError:
        break
    if not more:
        break
    shown += more
sys.stdout.write(shown.decode())
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""
COOKIE = re.compile(r"^noctwake_session=([A-Za-z0-9_-]{43}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict$")
DAY = 24 * 3600


def setUpModule():
    sandbox.enter_netns()


def page_bytes():
    with open(PAGE_FILE, "rb") as f:
        return f.read()


def login(password=PASSWORD, headers=None):
    return sandbox.request("POST", "/api/login", body=json.dumps({"password": password}).encode(),
                           headers=headers)


def session_of(reply):
    m = COOKIE.match(reply.header("Set-Cookie", ""))
    if not m:
        raise AssertionError("no session cookie in %r" % (reply,))
    return "noctwake_session=" + m.group(1)


def get(path, cookie=None, token=None, headers=None):
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = cookie
    if token:
        h["Authorization"] = "Bearer " + token
    return sandbox.request("GET", path, headers=h)


def service_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def service_pid(sb):
    """The noctwake process under the sandbox's shell."""
    for pid in [sb.pid] + sandbox.children(sb.pid):
        try:
            with open("/proc/%d/exe" % pid):
                pass
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == os.path.basename(sb.bin):
                return pid
        except OSError:
            continue
    raise AssertionError("no service process")


class AuthCase(unittest.TestCase, sandbox.Asserts):
    env = None

    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.add_rtc("rtc0")

    def cli(self, *args, input=None):
        return self.sb.run_check(args=args, input=input)

    def set_password(self, password=PASSWORD):
        p = self.cli("password", input=password + "\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def start(self, **kw):
        env = dict(self.env or {})
        env.update(kw.pop("env", {}))
        self.sb.start(env=env, **kw)
        self.assertTrue(self.sb.running(), self.sb.stderr_text())

    def var(self, name):
        return os.path.join(self.sb.var, name)

    def wait_gate(self, status):
        """The service looks at the password file once a second at most."""
        sandbox.wait_for(lambda: get("/api/status").status == status, "/api/status answering %d" % status)

    def history(self):
        try:
            with open(self.var("history.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class NoPasswordTest(AuthCase):
    """With no password every reply is what it always was."""

    REQUESTS = [("GET", "/", None), ("GET", "/api/login", None), ("POST", "/api/login", b'{"password":"x"}'),
                ("POST", "/api/logout", b""), ("GET", "/api/status", None), ("GET", "/metrics", None),
                ("HEAD", "/", None), ("GET", "/healthz", None)]

    def replies(self, headers=None):
        out = []
        for method, path, body in self.REQUESTS:
            r = sandbox.request(method, path, body=body, headers=headers)
            heads = [(k, v) for k, v in r.headers if k != "Date"]
            # The status report's clock moves on; the rest must not.
            body = re.sub(rb'"now":"[^"]*"', b'"now":""', r.body)
            out.append((method, path, r.status, heads, body))
        return out

    def test_open_as_before_with_tokens_and_after_a_removed_password(self):
        self.start()
        before = self.replies()
        for method, path, status, heads, body in before:
            self.assertNotIn("set-cookie", [k.lower() for k, _ in heads], path)
            self.assertNotIn("www-authenticate", [k.lower() for k, _ in heads], path)
        self.assertEqual(before[1][2], 200)
        self.assertEqual(before[1][4], page_bytes())  # /api/login is the page, as any other path
        self.assertEqual(before[2][4], page_bytes())
        # A token without a password opens nothing and closes nothing.
        p = self.cli("token", "ci")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("no password is set", p.stderr)
        self.set_password()
        self.wait_gate(401)
        p = self.cli("password", "--remove")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.wait_gate(200)
        self.assertEqual(self.replies(), before)
        self.assertEqual(self.replies({"Authorization": "Bearer " + p.stdout.strip()}), before)
        self.assertFalse(os.path.exists(self.var("password")))
        self.assertFalse(os.path.exists(self.var("sessions")))

    def test_on_a_terminal_it_asks_twice_without_echo(self):
        for typed, status, said in (("pw one\npw one", 0, "noctwake password: set"),
                                    ("pw one\npw two", 1, "两次输入的密码不一致，未作更改"),
                                    ("\n", 1, "密码不能为空，未作更改")):
            with self.subTest(typed=typed):
                if os.path.exists(self.var("password")):
                    os.remove(self.var("password"))
                p = self.sb.run_check(args=("password",), prefix=WITH_PTYS + ("/usr/bin/python3", "-c", ON_A_TERMINAL),
                                      env={"TYPED": typed})
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn("<新密码：>", p.stdout)
                self.assertIn("<再输入一次：>", p.stdout)
                self.assertIn(said, p.stdout)
                self.assertNotIn("pw one", p.stdout)
                self.assertEqual(os.path.exists(self.var("password")), status == 0)

    def test_an_empty_password_is_refused(self):
        for text in ("", "\n", "\r\n"):
            with self.subTest(input=text):
                p = self.cli("password", input=text)
                self.assertEqual(p.returncode, 1)
                self.assertIn("密码不能为空", p.stderr)
                self.assertFalse(os.path.exists(self.var("password")))


class PasswordTest(AuthCase):
    """One password, a service with the test clock."""

    def setUp(self):
        super().setUp()
        self.set_password()
        self.env = {"NOCTWAKE_TEST_CLOCK_FILE": self.sb.clock_file}
        self.sb.set_test_clock(0)
        self.start()

    def advance(self, seconds):
        self.advanced = getattr(self, "advanced", 0) + seconds
        self.sb.set_test_clock(self.advanced)

    def test_files_hold_only_hashes_with_mode_0600(self):
        r = login()
        self.assertEqual(r.status, 204, r)
        cookie = session_of(r)
        token = self.cli("token", "ci").stdout.strip()
        self.assertRegex(token, r"^nwt_[A-Za-z0-9_-]{43}$")
        for name in ("password", "sessions", "tokens"):
            st = os.lstat(self.var(name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)
            with open(self.var(name)) as f:
                text = f.read()
            for secret in (PASSWORD, cookie.split("=", 1)[1], token):
                self.assertNotIn(secret, text, name)
        with open(self.var("password")) as f:
            self.assertRegex(f.read(), r"^\$argon2id\$v=19\$m=65536,t=2,p=1\$[A-Za-z0-9+/]+\$[A-Za-z0-9+/]+\n$")

    def test_every_route_but_healthz_needs_a_session(self):
        page = page_bytes()
        for method, path in (("GET", "/"), ("GET", "/index.html"), ("HEAD", "/"), ("GET", "/api/status/")):
            with self.subTest(path=path, method=method):
                r = sandbox.request(method, path)
                self.assertEqual(r.status, 401, r)
                self.assertEqual(r.header("WWW-Authenticate"), 'Bearer realm="noctwake"')
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.body, b"" if method == "HEAD" else page)
        for method, path in (("GET", "/api/status"), ("GET", "/api/history"), ("POST", "/api/schedule"),
                             ("POST", "/api/cancel"), ("GET", "/api/schedule")):
            with self.subTest(path=path, method=method):
                r = sandbox.request(method, path, body=sandbox.schedule_body() if method == "POST" else None)
                self.assertError(r, 401, "需要登录")
                self.assertEqual(r.header("WWW-Authenticate"), 'Bearer realm="noctwake"')
        for method in ("GET", "POST", "HEAD"):
            self.assertEqual(sandbox.request(method, "/healthz").status, 204)
        self.assertEqual(self.sb.commands(), [])
        self.assertIsNone(self.sb.schedule_text())

    def test_where_a_request_comes_from_is_checked_first(self):
        cases = [({"Sec-Fetch-Site": "cross-site"}, "已拒绝跨站请求"),
                 ({"Origin": "http://evil.example"}, "已拒绝跨站请求"),
                 ({"Host": "evil.example"},
                  "主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS")]
        for headers, text in cases:
            for path in ("/api/schedule", "/api/cancel", "/api/login", "/api/logout"):
                with self.subTest(headers=headers, path=path):
                    body = json.dumps({"password": PASSWORD}).encode() if path == "/api/login" else b"{}"
                    r = sandbox.request("POST", path, body=body, headers=headers)
                    self.assertError(r, 403, text)
                    self.assertIsNone(r.header("Set-Cookie"))
        self.assertEqual([e for e in self.history() if e["event"] == "loginFailed"], [])

    def test_login_wrong_then_right(self):
        r = login("wrong")
        self.assertError(r, 401, "密码不正确")
        self.assertIsNone(r.header("Set-Cookie"))
        log = self.sb.stderr_text()
        self.assertIn("login failed: wrong password from 127.0.0.1", log)
        self.assertNotIn("wrong\n", log.replace("wrong password", ""))
        self.assertEqual([(e["event"], e["from"]) for e in self.history() if e["event"] == "loginFailed"],
                         [("loginFailed", "127.0.0.1")])
        r = login()
        self.assertEqual(r.status, 204, r)
        self.assertEqual(r.body, b"")
        cookie = session_of(r)
        r = get("/api/status", cookie)
        self.assertEqual(r.status, 200, r)
        self.assertIn("rtcs", r.json())
        self.assertIsNone(r.header("Set-Cookie"))  # fresh: no renewal
        r = get("/", cookie)
        self.assertEqual((r.status, r.body), (200, page_bytes()))
        r = sandbox.submit(headers={"Cookie": cookie})
        self.assertEqual(r.status, 200, r)
        self.assertTrue(self.sb.schedule_text())
        # Another session's id, or a damaged one, opens nothing.
        for bad in ("noctwake_session=" + "A" * 43, cookie[:-1], cookie + "x", "other=" + cookie.split("=")[1]):
            with self.subTest(cookie=bad):
                self.assertEqual(get("/api/status", bad).status, 401)

    def test_secure_behind_a_proxy_that_says_tls(self):
        for headers in ({"X-Forwarded-Proto": "https"}, {"Forwarded": "for=192.0.2.1;proto=https"}):
            with self.subTest(headers=headers):
                r = login(headers=headers)
                self.assertEqual(r.status, 204, r)
                self.assertRegex(r.header("Set-Cookie"),
                                 r"^noctwake_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=2592000; HttpOnly; "
                                 r"SameSite=Strict; Secure$")
        r = login(headers={"X-Forwarded-Proto": "http"})
        session_of(r)

    def test_logout_ends_the_session(self):
        cookie = session_of(login())
        other = session_of(login())
        r = sandbox.request("POST", "/api/logout", headers={"Cookie": cookie})
        self.assertEqual(r.status, 204, r)
        self.assertEqual(r.header("Set-Cookie"), "noctwake_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict")
        self.assertEqual(get("/api/status", cookie).status, 401)
        self.assertEqual(get("/api/status", other).status, 200)
        self.assertEqual(sandbox.request("GET", "/api/logout").status, 405)

    def test_expiry_and_renewal(self):
        used, unused = session_of(login()), session_of(login())
        r = get("/api/status", used)
        self.assertIsNone(r.header("Set-Cookie"))  # a day's use renews nothing
        self.advance(2 * DAY)
        r = get("/api/status", used)
        self.assertEqual(r.status, 200)
        self.assertEqual(session_of(r), used)  # renewed: 30 days from now
        self.advance(28 * DAY + 1)  # 30 days and a second after both logins
        self.assertEqual(get("/api/status", unused).status, 401)
        self.assertEqual(get("/api/status", used).status, 200)
        self.advance(30 * DAY + 1)
        self.assertEqual(get("/api/status", used).status, 401)

    def test_sessions_survive_a_restart_and_end_with_a_new_password(self):
        cookie = session_of(login())
        self.sb.stop()
        self.start()
        self.assertEqual(get("/api/status", cookie).status, 200)
        self.set_password("another one")
        self.wait_gate(401)
        sandbox.wait_for(lambda: get("/api/status", cookie).status == 401, "the old session ending")
        self.assertError(login(), 401, "密码不正确")
        fresh = session_of(login("another one"))
        self.sb.stop()
        self.start()
        self.assertEqual(get("/api/status", cookie).status, 401)
        self.assertEqual(get("/api/status", fresh).status, 200)

    def test_tokens(self):
        p = self.cli("token", "ci")
        self.assertEqual(p.returncode, 0, p.stderr)
        token = p.stdout.strip()
        other = self.cli("token", "backup").stdout.strip()
        self.assertNotEqual(token, other)
        again = self.cli("token", "ci")
        self.assertEqual(again.returncode, 1)
        self.assertEqual(self.cli("token", "--list").stdout, "ci\nbackup\n")
        for bad in ("a b", "", "x" * 65, "-x", "../x"):
            with self.subTest(name=bad):
                self.assertNotEqual(self.cli("token", bad).returncode, 0)
        sandbox.wait_for(lambda: get("/api/status", token=token).status == 200, "the token being read")
        for path in ("/api/status", "/api/history", "/metrics", "/"):
            with self.subTest(path=path):
                self.assertEqual(get(path, token=token).status, 200)
        self.assertEqual(sandbox.request("GET", "/api/status", headers={"Authorization": "bearer " + token}).status,
                         200)
        for header in ("Bearer " + token[:-1], "Bearer", "Basic " + token, "Bearer nwt_" + "A" * 43, token):
            with self.subTest(header=header):
                self.assertEqual(sandbox.request("GET", "/api/status", headers={"Authorization": header}).status,
                                 401)
        p = self.cli("token", "--revoke", "ci")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.cli("token", "--revoke", "ci").returncode, 1)
        sandbox.wait_for(lambda: get("/api/status", token=token).status == 401, "the revoked token refused")
        self.assertEqual(get("/api/status", token=other).status, 200)
        self.assertEqual(self.cli("token", "--list").stdout, "backup\n")

    def test_guessing_is_limited_per_address(self):
        for _ in range(5):
            self.assertError(login("guess"), 401, "密码不正确")
        for password in ("guess", PASSWORD):
            r = login(password)
            self.assertEqual(r.status, 429, r)
            wait = int(r.header("Retry-After"))
            self.assertTrue(1 <= wait <= 60, wait)
            self.assertEqual(r.json(), {"error": "登录失败次数过多，请 %d 秒后再试" % wait})
        # Another client is not held back; behind a local proxy, the address it names counts.
        r = login(headers={"X-Forwarded-For": "192.0.2.9"})
        self.assertEqual(r.status, 204, r)
        self.assertEqual(get("/healthz").status, 204)
        self.advance(61)
        self.assertEqual(login().status, 204)
        log = self.sb.stderr_text()
        self.assertEqual(log.count("login failed: wrong password from 127.0.0.1"), 5, log)
        self.assertNotIn("guess", log)
        # The history holds one failure per client a minute.
        self.assertEqual(len([e for e in self.history() if e["event"] == "loginFailed"]), 1)

    def test_bad_input(self):
        big = b'{"password":"' + b"x" * (1 << 20) + b'"}'
        cases = [
            (b"", {}, 400, "请求格式不正确"),
            (b"password=" + PASSWORD.encode(), {"Content-Type": "application/x-www-form-urlencoded"}, 400,
             "请求格式不正确"),
            (b'{"password":1}', {}, 400, "请求格式不正确"),
            (b'{"password":"x","user":"root"}', {}, 400, "请求格式不正确"),
            (b'{"password":""}', {}, 400, "请输入密码"),
            (b'{"password":null}', {}, 400, "请输入密码"),
            (b'{"password":"x"} {"password":"y"}', {}, 400, "请求格式不正确"),
            (json.dumps({"password": PASSWORD}).encode("utf-16"), {}, 400, "请求格式不正确"),
            (b'{"password":"\xff\xfe"}', {}, 401, "密码不正确"),
            (b'{"password":"\\u0000"}', {}, 401, "密码不正确"),
            (b'[]', {}, 400, "请求格式不正确"),
            (big, {}, 400, "请求格式不正确"),
        ]
        for body, headers, status, text in cases:
            with self.subTest(body=body[:40]):
                r = sandbox.request("POST", "/api/login", body=body, headers=headers)
                self.assertError(r, status, text)
                self.assertIsNone(r.header("Set-Cookie"))
            self.advance(61)  # the failures above are not what this test counts
        # Odd but well-formed: escapes and a chunked body reach the same password.
        escaped = json.dumps({"password": PASSWORD}, ensure_ascii=True).encode()
        self.assertEqual(sandbox.request("POST", "/api/login", body=escaped).status, 204)
        with sandbox.RawConnection() as c:
            c.send(b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                   % (len(escaped), escaped))
            self.assertEqual(c.read_reply().status, 204)
        for cookie in ("", ";;;", "noctwake_session", "noctwake_session=\t", "=" * 5000, "noctwake_session=;" * 200,
                       'noctwake_session=""', "noctwake_session=é"):
            with self.subTest(cookie=cookie[:30]):
                self.assertEqual(get("/api/status", headers={"Cookie": cookie}).status, 401)
        self.assertTrue(self.sb.running())


class FloodTest(AuthCase):
    def test_a_flood_of_logins_keeps_healthz_answering_and_cpu_bounded(self):
        self.set_password()
        self.start()
        pid = service_pid(self.sb)
        stop = time.monotonic() + 4
        statuses, lock = {}, threading.Lock()

        def flood(n):
            i = 0
            while time.monotonic() < stop:
                i += 1
                r = login("guess", headers={"X-Forwarded-For": "198.51.%d.%d" % (n, i % 250)})
                with lock:
                    statuses[r.status] = statuses.get(r.status, 0) + 1

        cpu0, wall0 = service_cpu_seconds(pid), time.monotonic()
        threads = [threading.Thread(target=flood, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        slowest = 0
        while time.monotonic() < stop:
            t0 = time.monotonic()
            self.assertEqual(sandbox.request("GET", "/healthz", timeout=5).status, 204)
            slowest = max(slowest, time.monotonic() - t0)
            time.sleep(0.05)
        for t in threads:
            t.join()
        cpu, wall = service_cpu_seconds(pid) - cpu0, time.monotonic() - wall0
        self.assertLess(slowest, 2, "healthz waited %.2f s" % slowest)
        self.assertEqual(set(statuses) - {401, 429}, set(), statuses)
        self.assertGreater(statuses.get(429, 0), 0, statuses)  # one hash at a time: the rest wait
        # One hash at a time is one core, with a little for the rest.
        self.assertLess(cpu, 1.5 * wall, "%.2f s of CPU in %.2f s" % (cpu, wall))
        self.assertEqual(login().status, 204)


class BrokenFilesTest(AuthCase):
    """A password file that does not read closes every door."""

    def broken(self, setup, why):
        setup()
        self.start()
        r = get("/api/status")
        self.assertEqual(r.status, 503, r)
        self.assertIn("密码文件无法使用", r.json()["error"])
        self.assertIn(why, r.json()["error"])
        self.assertEqual(get("/").status, 503)
        self.assertEqual(login().status, 503)
        self.assertEqual(sandbox.request("POST", "/api/schedule", body=sandbox.schedule_body()).status, 503)
        self.assertEqual(get("/healthz").status, 204)
        self.assertEqual(self.sb.commands(), [])
        p = self.cli("check")
        self.assertEqual(p.returncode, 1)
        self.assertIn("✗ password: ", p.stdout)
        self.assertIn(why, p.stdout)
        self.assertIn("password file: ", self.sb.stderr_text())

    def write(self, name, text):
        with open(self.var(name), "w") as f:
            f.write(text)

    def test_corrupt(self):
        self.broken(lambda: self.write("password", "hunter2\n"), "不是 argon2id 密码散列")

    def test_another_algorithm(self):
        self.broken(lambda: self.write("password", "$2b$12$abcdefghijklmnopqrstuu1234567890123456789012345678901\n"),
                    "不是 argon2id 密码散列")

    def test_a_link(self):
        def setup():
            self.set_password()
            os.rename(self.var("password"), self.var("real"))
            os.symlink("real", self.var("password"))
        self.broken(setup, "too many levels of symbolic links")

    def test_a_folder(self):
        self.broken(lambda: os.mkdir(self.var("password")), "not a regular file")

    def test_truncated_while_running(self):
        self.set_password()
        self.start()
        cookie = session_of(login())
        self.write("password", "$argon2id$v=19$m=65536,t=2,p=1$xjTx")
        self.wait_gate(503)
        self.assertEqual(get("/api/status", cookie).status, 503)
        self.set_password()
        self.wait_gate(401)
        self.assertEqual(get("/api/status", cookie).status, 401)  # a new password: a new session
        self.assertEqual(login().status, 204)

    def test_corrupt_sessions_file_ends_the_sessions_only(self):
        self.set_password()
        self.start()
        cookie = session_of(login())
        self.sb.stop()
        self.write("sessions", "garbage")
        self.start()
        self.assertEqual(get("/api/status", cookie).status, 401)
        self.assertEqual(login().status, 204)
        self.assertIn("sessions file: ", self.sb.stderr_text())

    def test_check_states(self):
        p = self.cli("check")
        self.assertIn("? password: none, and the service listens on every address: anyone on your network can "
                      "power this machine off", p.stdout)
        p = self.sb.run_check(env={"NOCTWAKE_LISTEN": "127.0.0.1"})
        self.assertIn("✓ password: none; the service listens on the loopback only", p.stdout)
        self.set_password()
        self.cli("token", "ci")
        self.assertIn("✓ password: set, 1 token\n", self.cli("check").stdout)


if __name__ == "__main__":
    unittest.main()
