#include "check/check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/clock.h"
#include "base/read_file.h"
#include "power/rtc.h"
#include "proc/subprocess.h"

namespace noctwake {

namespace {

checkLine ok(std::string text) { return {mark::ok, std::move(text), ""}; }
checkLine fail(std::string text, std::string fix) { return {mark::fail, std::move(text), std::move(fix)}; }
checkLine unknown(std::string text, std::string look) { return {mark::unknown, std::move(text), std::move(look)}; }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<checkLine> rtcLines(const checkEnv& env, const std::string& name) {
  std::vector<checkLine> out;
  const std::string dir = env.Host.RTCClassDir + "/" + name;

  auto [alarm, alarmErr] = readFile(dir + "/wakealarm");
  if (alarmErr) {
    out.push_back(fail(name + ": no wake alarm to read (" + alarmErr.text() + ")",
                       "Its driver offers no wake alarm, or /sys/class/rtc is not visible here: in a container "
                       "bind /sys/class/rtc read-only as compose.yaml does, otherwise choose another RTC."));
  } else {
    const std::string_view text = trimSpace(alarm);
    std::string pending = "none pending";
    char* end = nullptr;
    const std::string digits(text);
    const long long secs = std::strtoll(digits.c_str(), &end, 10);
    std::string when;
    if (!text.empty() && end == digits.c_str() + digits.size() && formatTimestampSeconds(secs, true, when)) {
      pending = "one pending for " + when;
    } else if (!text.empty()) {
      pending = "it reads " + quoted(text);
    }
    out.push_back(ok(name + ": wake alarm supported, " + pending));
  }

  auto [wakeup, wakeupErr] = readFile(dir + "/device/power/wakeup");
  if (wakeupErr) {
    out.push_back(fail(name + ": wakeup setting unreadable (" + wakeupErr.text() + ")",
                       "rtcwake reads it: in a container bind /sys/class/rtc read-only as compose.yaml does; on a "
                       "plain host this RTC's driver cannot wake the machine, so choose another RTC."));
  } else if (trimSpace(wakeup) != "enabled") {
    out.push_back(fail(name + ": wakeup is " + quoted(trimSpace(wakeup)) + ", not \"enabled\"",
                       "On the host run `echo enabled > " + dir +
                           "/device/power/wakeup` (rtcwake refuses an RTC not enabled for wakeup events)."));
  } else {
    out.push_back(ok(name + ": wakeup enabled"));
  }
  return out;
}

// A socket bound as the service binds its listener: dual-stack on "::", or
// 0.0.0.0 without IPv6. -1 and errno on failure.
int bindLikeService(std::uint16_t port) {
  for (int family : {AF_INET6, AF_INET}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == EAFNOSUPPORT) continue;
      return -1;
    }
    int on = 1, off = 0;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) return fd;
    const int e = errno;
    ::close(fd);
    errno = e;
    if (family == AF_INET6 && e == EADDRNOTAVAIL) continue;
    return -1;
  }
  return -1;
}

using steadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kNSEnterLimit{10};
constexpr std::chrono::seconds kHealthzLimit{3};

// A probe's own limit, cut to what is left of the whole check's.
std::chrono::milliseconds probeLimit(const checkEnv& env, std::chrono::milliseconds own) {
  if (!env.Deadline) return own;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*env.Deadline - steadyClock::now());
  return std::max(std::chrono::milliseconds(0), std::min(own, left));
}

// Sets fd's receive and send time limits to what is left until deadline;
// false when nothing is.
bool limitSocket(int fd, steadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steadyClock::now());
  if (left.count() < 1000) return false;  // a zero timeval would mean no limit at all
  timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

// The first line of the answer on fd, or what went wrong instead. The
// deadline holds however the bytes trickle in.
std::string readStatusLine(int fd, steadyClock::time_point deadline, const std::string& within) {
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
    if (!limitSocket(fd, deadline)) {
      if (got.empty()) return "no answer within " + within;
      const std::string_view http = "HTTP/";
      if (http.substr(0, std::min(got.size(), http.size())) != std::string_view(got).substr(0, http.size())) break;
      return "no whole status line within " + within;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline, looked at above
    if (n < 0) return "recv: " + errnoText(errno);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.empty()) return "no answer";
  const size_t eol = got.find("\r\n");
  if (eol == std::string::npos || got.rfind("HTTP/", 0) != 0) return "an answer that is not HTTP";
  return got.substr(0, eol);
}

// The status line of GET /healthz on the loopback, or what went wrong. A
// frozen or trickling listener must not hang the check: the whole exchange
// has one time limit.
std::string healthzStatusLine(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = steadyClock::now() + limit;
  const std::string within = limit == kHealthzLimit ? "3 s" : std::to_string(limit.count()) + " ms";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errnoText(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (!limitSocket(fd, deadline)) {
    out = "no answer within " + within;
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    out = "connect: " + errnoText(errno);
  } else {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      out = "send: " + errnoText(errno);
    } else {
      out = readStatusLine(fd, deadline, within);
    }
  }
  ::close(fd);
  return out;
}

// The line for a probe the whole check had no time left for.
checkLine outOfTime(const std::string& what) {
  return checkLine{mark::fail,
                   what + ": not looked at: the check's " + std::to_string(kCheckLimit.count()) + " s were spent",
                   "Run the check again; the lines above say what took the time."};
}

std::string zoneAbbreviation(const instant& now) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds(now));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  return std::strftime(buf, sizeof buf, "%Z", &tm) ? buf : "";
}

}  // namespace

checkEnv serviceCheckEnv() {
  checkEnv env;
  env.Host = serviceHostEnv();
  if (const char* tz = std::getenv("TZ")) env.TZ = tz;
  env.ProcessOne = ::getpid() == 1;
  return env;
}

std::vector<checkLine> checkRTCs(const checkEnv& env) {
  auto [list, err] = listRTCs(env.Host);
  if (err) {
    return {fail("RTC devices: " + err.text(), "The service finds RTCs by listing /dev: make it readable.")};
  }
  std::vector<std::string> names;
  for (const rtc& r : list) {
    if (!wakeAlarmPath(env.Host, r.Name).err) names.push_back(r.Name);
  }
  if (names.empty()) {
    return {fail("RTC devices: none under " + env.Host.DevDir,
                 "In a container, add the line `- /dev/rtc0:/dev/rtc0` under `devices:` in compose.yaml (without "
                 "it a submission answers \"RTC rtc0 不支持 wakealarm\"); on a plain host, load the RTC's kernel "
                 "driver (rtc_cmos on a PC).")};
  }
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  std::vector<checkLine> out{ok("RTC devices: " + joined)};
  for (const std::string& n : names) {
    for (checkLine& line : rtcLines(env, n)) out.push_back(std::move(line));
  }
  return out;
}

checkLine checkRTCWakeProgram(const checkEnv& env) {
  if (auto path = lookPath(env.Host.RTCWake, env.Host.SearchPath)) {
    return ok("rtcwake: " + *path + " (not run)");
  }
  return fail("rtcwake: not found on the search path", "Install util-linux, which holds rtcwake and nsenter.");
}

checkLine checkAdjtime(const checkEnv& env) {
  const std::string& path = env.Host.AdjtimeFile;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return unknown(path + ": absent, so rtcwake takes the RTC to keep UTC",
                     "Right for most Linux machines; if the RTC keeps local time (a machine that also boots "
                     "Windows), create it with LOCAL on its third line: printf '0.0 0 0.0\\n0\\nLOCAL\\n' > " +
                         path + ".");
    }
    return fail("stat " + path + ": " + errnoText(errno), "rtcwake must be able to read it: make it readable.");
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(path + ": a directory, not a file (podman-compose makes one for a missing bind source)",
                "On the host, remove it and create the file: rmdir " + path + " && printf '0.0 0 0.0\\n0\\nUTC\\n' > " +
                    path + " (LOCAL instead of UTC if the RTC keeps local time).");
  }
  auto [text, err] = readFile(path);
  if (err) return fail(path + ": " + err.text(), "rtcwake must be able to read it: make it readable.");
  std::string_view rest = text;
  for (int i = 0; i < 2; ++i) {
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::string_view third = trimSpace(rest.substr(0, rest.find('\n')));
  // rtcwake compares the third line's beginning only.
  if (third.substr(0, 3) == "UTC") return ok(path + ": the RTC keeps UTC");
  if (third.substr(0, 5) == "LOCAL") return ok(path + ": the RTC keeps local time (rtcwake converts)");
  return fail(path + ": third line is " + quoted(third) + ", neither UTC nor LOCAL, so rtcwake takes UTC",
              "Put UTC or LOCAL on its third line (on a systemd host, `timedatectl set-local-rtc 0` or `1` writes "
              "it).");
}

checkLine checkZone(const checkEnv& env) {
  const instant now = env.Host.Now();
  std::string abbr = zoneAbbreviation(now);
  const std::string time = "time now " + formatTimestamp(now) + (abbr.empty() ? "" : " " + abbr);
  if (env.TZ) {
    if (env.TZ->empty()) return ok("local zone: UTC (TZ is set and empty); " + time);
    return ok("local zone: " + quoted(*env.TZ) + " (from TZ); " + time);
  }
  const std::string& file = env.Host.LocaltimeFile;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    return unknown("local zone: UTC (no TZ and no " + file + "); " + time,
                   "Right only if the host keeps UTC: in a container bind the host's /etc/localtime read-only as "
                   "compose.yaml does.");
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t at = target.find("zoneinfo/");
    const std::string name = at == std::string::npos ? target : target.substr(at + 9);
    return ok("local zone: " + name + " (from " + file + "); " + time);
  }
  return ok("local zone: from " + file + " (a copy, which names no zone); " + time);
}

checkLine checkVarDir(const checkEnv& env) {
  const std::string& dir = env.Host.VarDir;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return fail(dir + ": does not exist",
                  "In a container, mount the application's folder there (compose.yaml: ./data:/qorvix/var); on a "
                  "plain host create it: mkdir -p -m 0755 " + dir + " (the package does).");
    }
    return fail("stat " + dir + ": " + errnoText(errno), "The service keeps its schedule there: make it reachable.");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(dir + ": not a directory", "Move whatever is there aside; the service keeps its schedule in a "
                                           "directory of that name.");
  }
  // A probe of our own, never the schedule file or its temporary file.
  const std::string probe = dir + "/.noctwake-check-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(dir + ": not writable (open " + probe + ": " + errnoText(errno) + ")",
                "The service saves its schedule there: mount it read-write (in a hardened unit, list it in "
                "ReadWritePaths=) and let root write to it.");
  }
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) {
    return fail(dir + ": a probe file was created but not removed (unlink " + probe + ": " + errnoText(errno) + ")",
                "Remove " + probe + " by hand and check the folder's permissions.");
  }
  struct stat sf;
  const bool stored = ::stat(env.Host.scheduleFile().c_str(), &sf) == 0;
  return ok(dir + ": writable (a probe file was created and removed); " +
            (stored ? "a schedule is stored" : "no schedule stored yet"));
}

checkLine checkHostShutdown(const checkEnv& env) {
  if (env.ProcessOne) {
    return fail("process 1: this check is process 1 of its own PID namespace, so nsenter -t 1 would enter it",
                "Add `pid: host` to the service in compose.yaml.");
  }
  const auto limit = probeLimit(env, kNSEnterLimit);
  if (limit.count() == 0) return outOfTime("process 1's namespaces");
  const runOutcome run = runProgram(
      env.Host.NSEnter, {"-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "test", "-x", "/sbin/shutdown"},
      env.Host.SearchPath, limit);
  if (!run.Err) return ok("process 1's namespaces: entered, and the host's /sbin/shutdown is there");
  const std::string failure = runError(run).text();
  const std::string_view out = trimSpace(run.Output);
  if (run.Err.text().rfind("exec: ", 0) == 0) {
    return fail("nsenter: not found on the search path", "Install util-linux, which holds nsenter and rtcwake.");
  }
  const std::string text = "process 1's namespaces: nsenter -t 1 -m -u -i -n -p -- test -x /sbin/shutdown failed: " +
                           failure;
  if (run.Err.text() == "exit status 1" && out.empty()) {
    return fail("process 1's namespaces: entered, but there is no executable /sbin/shutdown",
                "In a container `pid: host` is missing, so process 1 is the container's own; on a plain host, "
                "install the init system's shutdown (systemd-sysv).");
  }
  if (contains(out, "Permission denied")) {
    return fail(text, "Grant what compose.yaml lists: SYS_PTRACE under cap_add and apparmor:unconfined under "
                      "security_opt (outside a container, run it as root).");
  }
  if (contains(out, "Operation not permitted")) {
    return fail(text, "Grant SYS_ADMIN and SYS_CHROOT under cap_add (a seccomp profile may also forbid setns; "
                      "outside a container, run it as root).");
  }
  return fail(text, "See the README's troubleshooting for nsenter's messages.");
}

checkLine checkPort(const checkEnv& env) {
  const std::string port = std::to_string(env.Port);
  const int fd = bindLikeService(env.Port);
  if (fd >= 0) {
    ::close(fd);
    return ok("port " + port + ": free");
  }
  if (errno != EADDRINUSE) {
    return fail("port " + port + ": bind: " + errnoText(errno), "The service listens on every address at port " +
                                                                    port + ": run the check as root, as the service runs.");
  }
  const auto limit = probeLimit(env, kHealthzLimit);
  if (limit.count() == 0) return outOfTime("port " + port);
  const std::string status = healthzStatusLine(env.Port, limit);
  if (status.rfind("HTTP/1.1 204", 0) == 0 || status.rfind("HTTP/1.0 204", 0) == 0) {
    return ok("port " + port + ": served by a running instance (/healthz answers 204)");
  }
  return fail("port " + port + ": taken by another program (GET /healthz: " + status + ")",
              "Stop that program or move it to another port; `ss -ltnp 'sport = :" + port + "'` names it.");
}

checkLine firmwareLine() {
  return unknown("firmware wake: cannot be seen from software",
                 "In the BIOS/UEFI setup enable the RTC wake option (\"Wake on RTC\", \"Resume by RTC Alarm\", "
                 "\"Power On By RTC\"), leave the firmware's own wake time unset, and turn off ErP/EuP deep power "
                 "saving.");
}

std::vector<checkLine> runChecks(const checkEnv& given) {
  checkEnv env = given;
  if (!env.Deadline) env.Deadline = steadyClock::now() + kCheckLimit;
  std::vector<checkLine> lines = checkRTCs(env);
  lines.push_back(checkRTCWakeProgram(env));
  lines.push_back(checkAdjtime(env));
  lines.push_back(checkZone(env));
  lines.push_back(checkVarDir(env));
  lines.push_back(checkHostShutdown(env));
  lines.push_back(checkPort(env));
  lines.push_back(firmwareLine());
  return lines;
}

std::string formatReport(const std::vector<checkLine>& lines) {
  std::string out = "noctwake check: what this machine offers the service (nothing is changed)\n";
  int failed = 0;
  for (const checkLine& l : lines) {
    out += l.Mark == mark::ok ? "✓ " : l.Mark == mark::fail ? "✗ " : "? ";
    out += l.Text + "\n";
    if (!l.Hint.empty()) out += (l.Mark == mark::fail ? "    fix: " : "    look: ") + l.Hint + "\n";
    if (l.Mark == mark::fail) ++failed;
  }
  if (failed == 0) {
    out += "\nNo ✗: the service has what it needs here; the ? lines need a look by hand.\n";
  } else {
    out += "\n" + std::to_string(failed) + (failed == 1 ? " ✗ line" : " ✗ lines") +
           " to fix before the first night; see the README's troubleshooting.\n";
  }
  return out;
}

int exitStatus(const std::vector<checkLine>& lines) {
  for (const checkLine& l : lines) {
    if (l.Mark == mark::fail) return 1;
  }
  return 0;
}

}  // namespace noctwake
