/*
 * Looks at one part of the host after another and turns the findings into marked lines of text,
 * with a hint on what to do where something is wrong or unclear. runChecksInto fixes the order of
 * the probes and hands their lines on as they are made; runChecks gathers them, and
 * runChecksWithin runs them on a thread of their own so that a hung reading cannot hold its caller
 * for good. The probes share one checkEnv, whose Deadline shortens the time given to programs and
 * to the socket exchange. formatReport and exitStatus work from the marks alone.
 */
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
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "auth/auth.h"
#include "base/clock.h"
#include "base/read_file.h"
#include "history/history.h"
#include "history/nights.h"
#include "hostfile/host_files.h"
#include "http/listen_address.h"
#include "jobs/timer.h"
#include "power/rtc.h"
#include "proc/subprocess.h"
#include "schedule/clock_text.h"
#include "schedule/plan.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/status_cache.h"
#include "zone/local_zone.h"

namespace noctwake {

namespace {

// The hint stays empty on an ok line, and formatReport then prints no second line under it.
checkLine ok(std::string text) { return {mark::ok, std::move(text), ""}; }
checkLine fail(std::string text, std::string fix) { return {mark::fail, std::move(text), std::move(fix)}; }
// For findings a person has to judge; they do not raise the exit status, unlike fail.
checkLine unknown(std::string text, std::string look) { return {mark::unknown, std::move(text), std::move(look)}; }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Gives two lines per RTC, one for wakealarm and one for the wakeup setting. The two files are
// read independently, so a failure in the first does not hide the state of the second.
std::vector<checkLine> rtcLines(const checkEnv& env, const std::string& name) {
  std::vector<checkLine> out;
  const std::string dir = env.Host.RTCClassDir + "/" + name;

  auto [alarm, alarmErr] = readFile(dir + "/wakealarm");
  if (alarmErr) {
    out.push_back(fail(name + ": no wake alarm to read (" + alarmErr.text() + ")",
                       "Its driver offers no wake alarm, or /sys/class/rtc is not visible here: in a container "
                       "bind /sys/class/rtc read-only as compose.yaml does, otherwise choose another RTC."));
  } else {
    // Read as the status reads it, on the RTC's own time scale.
    const wakealarmFile parsed = parseWakealarm(alarm);
    std::string pending = "none pending";
    int64_t secs = 0;
    std::string when;
    int errnum = 0;
    // The order of the conditions matters: alarmInstant fills secs, which formatTimestampSeconds
    // then reads. A pending alarm that cannot be turned into a time falls through to the next
    // branch and is shown as the file's raw text.
    if (parsed.Kind == wakealarmFile::kind::pending &&
        alarmInstant(parsed.Seconds, rtcKeepsLocalTime(env.Host, errnum), secs) &&
        formatTimestampSeconds(secs, true, when)) {
      pending = "one pending for " + when;
    } else if (parsed.Kind != wakealarmFile::kind::none) {
      pending = "it reads " + quoted(trimSpace(alarm));
    }
    out.push_back(ok(name + ": wake alarm supported, " + pending));
  }

  // sysfs ends the value with a line feed, so it is trimmed before the comparison with "enabled".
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

using steadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kNSEnterLimit{10};
constexpr std::chrono::seconds kHealthzLimit{3};

// A probe's own limit, cut to what is left of the whole check's.
std::chrono::milliseconds probeLimit(const checkEnv& env, std::chrono::milliseconds own) {
  // Without a deadline a probe keeps its own limit. With one, a deadline 200 ms in the past gives
  // 0, not -200, and less than a millisecond left also rounds down to 0, which callers such as
  // checkPort take as no time left.
  if (!env.Deadline) return own;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*env.Deadline - steadyClock::now());
  return std::max(std::chrono::milliseconds(0), std::min(own, left));
}

// Sets fd's receive and send time limits to what is left until deadline;
// false when nothing is.
bool limitSocket(int fd, steadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steadyClock::now());
  if (left.count() < 1000) return false;  // a zero timeval would mean no limit at all
  // A timeval wants whole seconds and the remaining microseconds apart: 2500000 µs left becomes 2
  // s and 500000 µs.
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
  // Stops at the first line end or once 4096 bytes are held, so a peer that sends no line end
  // cannot grow the string without bound. The last read may add up to 512 bytes, for 4607 at most.
  while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
    // The limit is set again before each recv to what is left by then. A limit set once would
    // start afresh with every byte that arrives.
    if (!limitSocket(fd, deadline)) {
      if (got.empty()) return "no answer within " + within;
      const std::string_view http = "HTTP/";
      // Compares as many bytes as have come, five at most. "HT" may still become a status line and
      // is reported as an unfinished one; "SSH-" cannot, so the loop ends and the answer is called
      // not HTTP.
      if (http.substr(0, std::min(got.size(), http.size())) != std::string_view(got).substr(0, http.size())) break;
      return "no whole status line within " + within;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline, looked at above
    if (n < 0) return "recv: " + errnoText(errno);
    // The peer closed the connection. What it sent before that is still judged below.
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.empty()) return "no answer";
  const size_t eol = got.find("\r\n");
  // Both are needed: a whole first line, and "HTTP/" at its very start. The messages returned for
  // failures do not begin with "HTTP/", so checkPort can tell them from a real status line.
  if (eol == std::string::npos || got.rfind("HTTP/", 0) != 0) return "an answer that is not HTTP";
  return got.substr(0, eol);
}

// The status line of GET /healthz on the loopback, or what went wrong. A
// frozen or trickling listener must not hang the check: the whole exchange
// has one time limit.
std::string healthzStatusLine(const listenAddress& at, std::chrono::milliseconds limit) {
  const std::uint16_t port = at.Port;
  const auto deadline = steadyClock::now() + limit;
  // Names the limit that really held: "3 s" when the full one was given, or for example "1200 ms"
  // when probeLimit cut it.
  const std::string within = limit == kHealthzLimit ? "3 s" : std::to_string(limit.count()) + " ms";
  // The service's own address, or the loopback when it listens on every one.
  const bool v6 = at.isV6() && at.Host != "::";
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errnoText(errno);
  // sockaddr_storage has room for either family, and len tells connect how much of it is in use.
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    inet_pton(AF_INET6, at.Host.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    // The loopback is the default. A specific IPv4 address replaces it on the next line, since a
    // service bound to that address alone would not answer on 127.0.0.1.
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!at.Host.empty() && at.Host != "0.0.0.0" && !at.isV6()) inet_pton(AF_INET, at.Host.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  std::string out;
  // Has to come before connect, because on Linux the send time limit also bounds the wait for a
  // connection.
  if (!limitSocket(fd, deadline)) {
    out = "no answer within " + within;
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    out = "connect: " + errnoText(errno);
  } else {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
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
  // Marked fail and not unknown, so a report with a skipped probe gives exit status 1 instead of
  // passing as complete.
  return checkLine{mark::fail,
                   what + ": not looked at: the check's " + std::to_string(kCheckLimit.count()) + " s were spent",
                   "Run the check again; the lines above say what took the time."};
}

// Gives the abbreviation in force at that instant, so it can differ between summer and winter. An
// empty result makes checkZone leave it out of its text.
std::string zoneAbbreviation(const instant& now) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds(now));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  return tm.tm_zone ? tm.tm_zone : "";
}


// Takes "23:00" out of a timestamp shaped like "2031-05-06 23:00:00". A text shorter than 11
// characters would make substr throw.
std::string clockOf(const instant& t) { return formatTimestamp(t).substr(11, 5); }

// The local date's day number and weekday of an instant.
bool localDay(int64_t secs, int64_t& day, int& weekday) {
  const time_t t = static_cast<time_t>(secs);
  tm p{};
  if (localtime_r(&t, &p) == nullptr) return false;
  weekday = p.tm_wday;
  tm copy = p;
  // timegm reads the local calendar fields as if they were UTC, so the quotient numbers local
  // days: 00:30 on 2 January 1970 is 88200 s and gives day 1. Two such numbers differ by calendar
  // days even across a change to summer time, when a day has 23 hours.
  day = static_cast<int64_t>(timegm(&copy)) / 86400;
  return true;
}

// Indexed by tm_wday, where Sunday is 0.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// "Tue 07:30": the clock with its weekday.
std::string dayAndClock(const instant& t) {
  int64_t day = 0;
  int wd = 0;
  if (!localDay(unixSeconds(t), day, wd)) return clockOf(t);
  return std::string(kWeekdays[wd]) + " " + clockOf(t);
}

// Days from now's local date to t's.
int64_t daysAhead(const instant& now, const instant& t) {
  // Counts midnights and not hours: from 23:50 to 00:10 the next day is 1. If an instant has no
  // local date the answer is 0, as for the same day.
  int64_t a = 0, b = 0;
  int wd = 0;
  if (!localDay(unixSeconds(now), a, wd) || !localDay(unixSeconds(t), b, wd)) return 0;
  return b - a;
}

// "tonight: off 23:00, wake 07:30" when the off time falls in this night
// (today, or tomorrow before 06:00), else "next: off Mon 23:00 (in 2 days),
// wake Tue 07:30". A wake beyond the morning after the off time names its day.
std::string nextCycleText(const instant& now, const events& next) {
  const int64_t offDays = daysAhead(now, next.OffAt);
  const int offHour = std::stoi(clockOf(next.OffAt).substr(0, 2));
  // On a Monday evening, an off time of Tuesday 00:30 is one day ahead with hour 0, so it still
  // belongs to tonight; Tuesday 23:00 does not and reads "next: off Tue 23:00 (tomorrow)".
  const bool tonight = offDays == 0 || (offDays == 1 && offHour < 6);
  const int64_t wakeAfterOff = daysAhead(next.OffAt, next.WakeAt);
  if (tonight) {
    return "tonight: off " + clockOf(next.OffAt) + ", wake " +
           (wakeAfterOff <= 1 ? clockOf(next.WakeAt) : dayAndClock(next.WakeAt));
  }
  // An off time today has already returned above, so "in 0 days" cannot come out here.
  const std::string in = offDays == 1 ? "tomorrow" : "in " + std::to_string(offDays) + " days";
  return "next: off " + dayAndClock(next.OffAt) + " (" + in + "), wake " + dayAndClock(next.WakeAt);
}

// "last night: ..." in the check's words, from the history.
std::string lastNightText(const night& n, const instant& now) {
  // A night's times are in seconds and 0 stands for a time that is not known, so the three texts
  // below stay empty in that case.
  auto at = [](int64_t secs) { return dayAndClock(instant{secs * kSecond, true}); };
  // The recorded moment of powering off is preferred to the planned off time when there is one.
  const std::string off = n.OffAt != 0 ? at(n.PoweredOffAt != 0 ? n.PoweredOffAt : n.OffAt) : "";
  const std::string wake = n.WakeAt != 0 ? at(n.WakeAt) : "";
  const std::string boot = n.BootAt != 0 ? at(n.BootAt) : "";
  std::string head = "last night";
  // A wake more than one local day back, as after a weekend without a cycle, would make "last
  // night" untrue.
  if (n.WakeAt != 0 && daysAhead(instant{n.WakeAt * kSecond, true}, now) > 1) head = "last recorded night";
  switch (n.Outcome) {
    case nightOutcome::onTime: return head + ": powered off " + off + ", woke " + wake + " by its alarm, on time";
    // The minutes are rounded up: 60 s late is 1 min and 61 s is 2, so a late wake is not reported
    // as 0 min late.
    case nightOutcome::late:
      return head + ": powered off " + off + ", woke " + boot + " by its alarm, " +
             std::to_string((n.LateSeconds + 59) / 60) + " min late";
    case nightOutcome::missed:
      return head + ": powered off " + off + ", but the alarm at " + wake + " did not wake it (powered on " + boot +
             ")";
    case nightOutcome::early:
      return head + ": powered off " + off + ", powered on " + boot + " before the alarm (a button or Wake-on-LAN)";
    case nightOutcome::passThrough:
      return head + ": powered off " + off + ", woke " + boot + " on the way to " + wake + " and powered off again";
    case nightOutcome::noRecord: return head + ": powered off " + off + ", no boot recorded since";
    case nightOutcome::planned: return head + ": under way";
    // Leaves the switch for the lines below, which look for the reason the host stayed on.
    case nightOutcome::notOff: break;
  }
  // With no off time there was no planned power-off to explain, so the stored message is given as
  // an arming failure.
  if (n.OffAt == 0) return head + ": arming failed: " + n.Message;
  // The recorded word picks the phrase; one that matches none of the four, or an empty one, ends
  // as "no cause recorded".
  const std::string why = n.Why == "cancelled" ? "the plan was cancelled"
                          : n.Why == "skipped" ? "the host was in use (" + n.Message + ")"
                          : n.Why == "failed"  ? n.Message
                          : n.Why == "postponed" ? "postponed while in use (" + n.Message + "), then not powered off"
                                                 : "no cause recorded";
  return head + ": did not power off at " + off + ": " + why;
}

// The kernel log as text, a message per line. /dev/kmsg hands out one record
// per read and reports the end with EAGAIN; a plain file is read whole.
result<std::string> readKernelLog(const std::string& path) {
  // Without O_NONBLOCK a read at the end of /dev/kmsg would wait for the next kernel message
  // instead of returning EAGAIN.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, newError("open " + path + ": " + errnoText(errno))};
  std::string out;
  // /dev/kmsg fails a read with EINVAL when the buffer is too small for the next record, so the
  // buffer has to hold a whole one.
  char buf[8192];
  // Caps the text at about 4 MiB. The size is looked at before a read, so it can end up one buffer
  // above the cap.
  while (out.size() < 4 * 1024 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EPIPE) continue;  // a record overwritten while reading
    if (n < 0 && errno != EAGAIN) {
      // Saved first, because close may change errno before the message is built.
      const int e = errno;
      ::close(fd);
      return {{}, newError("read " + path + ": " + errnoText(e))};
    }
    break;
  }
  ::close(fd);
  return {std::move(out), {}};
}

// A driver's statement about one RTC. Reach is in nanoseconds like the instants' UnixNano, which
// lets checkAlarmReach compare it directly with the time until the next wake.
struct alarmReach {
  std::string Device;     // "rtc_cmos 00:01"
  std::string Statement;  // "alarms up to one day", "no alarms"
  int64_t Reach = 0;      // how far ahead an alarm may be, 0 for none
};

// What the drivers stated, by RTC name (or the device's name when it never
// said which RTC it registered).
std::map<std::string, alarmReach> reachesInLog(std::string_view log) {
  // A driver's registration and its alarm statement are separate lines, so they are gathered in
  // two maps keyed by the device and joined at the end; their order in the log does not matter.
  std::map<std::string, std::string> names;     // device -> rtcN
  std::map<std::string, alarmReach> byDevice;
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view() : log.substr(nl + 1);
    if (line.empty() || line.front() == ' ') continue;  // a record's dictionary lines
    // A /dev/kmsg record: "6,339,1234567,-;text".
    const size_t semi = line.find(';');
    // The part before the semicolon is cut off only if it is made up of a record header's
    // characters. A plain log line with a semicolon in its message has other letters there and
    // stays whole.
    if (semi != std::string_view::npos &&
        line.substr(0, semi).find_first_not_of("0123456789,-+cx") == std::string_view::npos) {
      line.remove_prefix(semi + 1);
    }
    if (const size_t at = line.find(": registered as rtc"); at != std::string_view::npos) {
      // From "rtc_cmos 00:01: registered as rtc0" the 16 characters ": registered as " are
      // skipped, which maps "rtc_cmos 00:01" to "rtc0". The name ends at a space, comma or
      // carriage return.
      const std::string_view rest = line.substr(at + 16);  // after ": registered as "
      names[std::string(line.substr(0, at))] = std::string(rest.substr(0, rest.find_first_of(" ,\r")));
      continue;
    }
    // A month counts as 28 days and a year as 365, the shortest of each, so the reach is not
    // overstated. A later statement by the same device replaces an earlier one.
    for (const auto& [said, reach] : {std::pair<std::string_view, int64_t>{": alarms up to one day", 24 * kHour},
                                     {": alarms up to one month", 28 * 24 * kHour},
                                     {": alarms up to one year", 365 * 24 * kHour},
                                     {": no alarms", 0}}) {
      const size_t at = line.find(said);
      if (at == std::string_view::npos) continue;
      const std::string device(line.substr(0, at));
      byDevice[device] = {device, std::string(said.substr(2)), reach};
      break;
    }
  }
  std::map<std::string, alarmReach> out;
  for (auto& [device, r] : byDevice) {
    auto name = names.find(device);
    // A device without a registration line keeps its own name as the key. That is not an rtcN
    // name, so its reach is reported but not compared with a schedule set for one.
    out[name != names.end() ? name->second : device] = r;
  }
  return out;
}

// The shared hint of checkTonight's failures: whatever is missing or off time, arming again is the
// cure.
const char* kRearm =
    "Submit the schedule again on the page, or restart the service (systemctl restart noctwake; with compose, "
    "docker compose restart noctwake), which arms it again.";

}  // namespace

checkEnv serviceCheckEnv() {
  checkEnv env;
  env.Host = serviceHostEnv();
  env.TZ = startTZ();
  env.ZoneError = localZoneError();
  env.ProcessOne = ::getpid() == 1;
  auto [at, err] = listenAddressFromEnv();
  // The text makes checkPort fail at once, before it tries to bind. Port and host are copied from
  // the result either way.
  if (err) env.ListenError = err.text();
  env.Port = at.Port;
  env.ListenHost = at.Host;
  env.Uid = ::geteuid();
  auto [status, statusErr] = readFile("/proc/self/status");
  // The leading line feed ties the match to the start of a line. It and "CapEff:" make 8
  // characters, so the number is read from 8 past the match; strtoull skips the tab before it. If
  // the line is not found CapEff stays unset, and checkPrivileges then speaks of root only.
  const size_t capAt = status.find("\nCapEff:");
  if (!statusErr && capAt != std::string::npos) {
    env.CapEff = std::strtoull(status.c_str() + capAt + 8, nullptr, 16);
  }
  return env;
}

std::vector<checkLine> checkRTCs(const checkEnv& env) {
  auto [list, err] = listRTCs(env.Host);
  if (err) {
    return {fail("RTC devices: " + err.text(), "The service finds RTCs by listing /dev: make it readable.")};
  }
  std::vector<std::string> names;
  for (const rtc& r : list) {
    // An RTC without a usable wakealarm path is dropped here and gets no lines of its own; if none
    // remains, the whole check becomes one failure.
    if (!wakeAlarmPath(env.Host, r.Name).err) names.push_back(r.Name);
  }
  if (names.empty()) {
    return {fail("RTC devices: none under " + env.Host.DevDir,
                 "In a container, add the line `- /dev/rtc0:/dev/rtc0` under `devices:` in compose.yaml (without "
                 "it a submission answers \"RTC rtc0 不支持 wakealarm\"); on a plain host, load the RTC's kernel "
                 "driver: modprobe rtc_cmos on a PC.")};
  }
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  std::vector<checkLine> out{ok("RTC devices: " + joined)};
  for (const std::string& n : names) {
    for (checkLine& line : rtcLines(env, n)) out.push_back(std::move(line));
  }
  return out;
}

// Only looks the program up on the search path. It is not started, since rtcwake could change the
// alarm.
checkLine checkRTCWakeProgram(const checkEnv& env) {
  if (auto path = lookPath(env.Host.RTCWake, env.Host.SearchPath)) {
    return ok("rtcwake: " + *path + " (not run)");
  }
  return fail("rtcwake: not found on the search path", "Install util-linux, which holds rtcwake and nsenter.");
}

checkLine checkAdjtime(const checkEnv& env) {
  const std::string& path = env.Host.AdjtimeFile;
  // stat comes before the read to tell apart three states that need different advice: no file,
  // which is acceptable because rtcwake then assumes UTC, a directory in its place, and a file
  // that cannot be reached.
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
  const adjtimeFile adjtime = parseAdjtime(text);
  if (adjtime.Scale == adjtimeFile::scale::utc) return ok(path + ": the RTC keeps UTC");
  if (adjtime.Scale == adjtimeFile::scale::local) return ok(path + ": the RTC keeps local time (rtcwake converts)");
  // Fails although rtcwake would carry on with UTC: the file names a time scale it does not
  // recognise, and a wrong guess shifts the alarm by the zone's offset.
  return fail(path + ": third line is " + quoted(trimSpace(adjtime.ThirdLine)) +
                  ", neither UTC nor LOCAL, so rtcwake takes UTC",
              "Put UTC or LOCAL on its third line (on a systemd host, `timedatectl set-local-rtc 0` or `1` writes "
              "it).");
}

// Follows the order in which the zone is chosen. A set TZ decides it, even when empty, and the
// localtime file counts only without one.
checkLine checkZone(const checkEnv& env) {
  const instant now = env.Host.Now();
  std::string abbr = zoneAbbreviation(now);
  const std::string time = "time now " + formatTimestamp(now) + (abbr.empty() ? "" : " " + abbr);
  if (env.TZ) {
    if (env.TZ->empty()) return ok("local zone: UTC (TZ is set and empty); " + time);
    return ok("local zone: " + quoted(*env.TZ) + " (from TZ); " + time);
  }
  const std::string& file = env.Host.LocaltimeFile;
  if (!env.ZoneError.empty()) {
    return fail("local zone: UTC, since " + file + " does not read as a zone (" + env.ZoneError + "); " + time,
                "Make " + file + " the zone's file or a link to it (timedatectl set-timezone Asia/Shanghai; in a "
                "container bind the host's /etc/localtime read-only as compose.yaml does).");
  }
  struct stat st;
  // lstat and not stat, so a link is seen as a link. Its target is what gives the zone a name; a
  // plain copy holds the rules without one.
  if (::lstat(file.c_str(), &st) != 0) {
    return unknown("local zone: UTC (no TZ and no " + file + "); " + time,
                   "Right only if the host keeps UTC: in a container bind the host's /etc/localtime read-only as "
                   "compose.yaml does.");
  }
  std::string zone = "from " + file + " (a copy, which names no zone)";
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    // readlink adds no terminator and returns the length, so the string is cut to that. A failure
    // leaves it empty.
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // "zoneinfo/" has 9 characters, so "/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo". A
    // target without that part is shown whole.
    const size_t at = target.find("zoneinfo/");
    zone = (at == std::string::npos ? target : target.substr(at + 9)) + " (from " + file + ")";
  }
  // A container's file bind keeps the file it was given when it was made:
  // the host's own, seen through process 1, may hold another zone by now.
  const std::string hostFile = env.ProcOneRoot + "/etc/localtime";
  auto [mine, mineErr] = readFile(file);
  auto [host, hostErr] = readFile(hostFile);
  // Compares the bytes of the two files. If either cannot be read there is nothing to compare, and
  // the zone is reported as found.
  if (!mineErr && !hostErr && mine != host) {
    return unknown("local zone: " + zone + ", but process 1's " + hostFile + " holds another zone; " + time,
                   "The host's zone changed after the container was made: recreate it (docker compose up -d "
                   "--force-recreate), since a file bind keeps the old file.");
  }
  return ok("local zone: " + zone + "; " + time);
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
  // Trying to create a file also catches a read-only mount, which permission bits do not show.
  // O_EXCL makes open fail if the name is already taken, so an existing file is not reused or
  // emptied.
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
  // Tells only that the file exists; its contents are not examined here.
  const bool stored = ::stat(env.Host.scheduleFile().c_str(), &sf) == 0;
  return ok(dir + ": writable (a probe file was created and removed); " +
            (stored ? "a schedule is stored" : "no schedule stored yet"));
}

checkLine checkHostShutdown(const checkEnv& env) {
  // Has to come first: as process 1, nsenter -t 1 would enter this process's own namespaces, and a
  // success would say nothing about the host.
  if (env.ProcessOne) {
    return fail("process 1: this check is process 1 of its own PID namespace, so nsenter -t 1 would enter it",
                "Add `pid: host` to the service in compose.yaml.");
  }
  const auto limit = probeLimit(env, kNSEnterLimit);
  if (limit.count() == 0) return outOfTime("process 1's namespaces");
  // Runs test -x inside process 1's namespaces, so the shutdown program is looked for and not
  // started. The time limit keeps a stuck nsenter from holding up the rest.
  const runOutcome run = runProgram(
      env.Host.NSEnter, {"-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "test", "-x", "/sbin/shutdown"},
      env.Host.SearchPath, limit);
  if (!run.Err) return ok("process 1's namespaces: entered, and the host's /sbin/shutdown is there");
  const std::string failure = runError(run).text();
  const std::string_view out = trimSpace(run.Output);
  // An error beginning "exec: " is taken to mean that nsenter itself could not be started, so the
  // namespaces were not tried.
  if (run.Err.text().rfind("exec: ", 0) == 0) {
    return fail("nsenter: not found on the search path", "Install util-linux, which holds nsenter and rtcwake.");
  }
  const std::string text = "process 1's namespaces: nsenter -t 1 -m -u -i -n -p -- test -x /sbin/shutdown failed: " +
                           failure;
  // test exits with 1 and prints nothing when the file is missing or not executable. nsenter
  // explains its own failures in words, so an empty output means the namespaces were entered.
  if (run.Err.text() == "exit status 1" && out.empty()) {
    return fail("process 1's namespaces: entered, but there is no executable /sbin/shutdown",
                "In a container `pid: host` is missing, so process 1 is the container's own; on a plain host, "
                "install the init system's shutdown (systemd-sysv).");
  }
  // The wording of the message decides the advice: "Permission denied" points to ptrace access,
  // "Operation not permitted" below to the rights needed to join a namespace.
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
  if (!env.ListenError.empty()) {
    return fail(env.ListenError + " (the service would end at once)",
                "Set an address, or an address and port: NOCTWAKE_LISTEN=127.0.0.1 or NOCTWAKE_LISTEN=[::1]:8080; "
                "unset, it listens on every address at port 3000.");
  }
  const listenAddress at{env.ListenHost, env.Port};
  const std::string port = std::to_string(env.Port);
  const char* op = "";
  // Binds the address the way the service would and closes it at once, so a free port is free
  // again for the service. On failure op names the step that failed.
  const int fd = bindListenSocket(at, op);
  if (fd >= 0) {
    ::close(fd);
    return ok("port " + port + ": free");
  }
  // Read straight after the failed bind, before another call can change errno. Only a port in use
  // leads on to the question of who holds it.
  if (errno != EADDRINUSE) {
    return fail("port " + port + ": " + op + ": " + errnoText(errno),
                "The service listens at " + at.text() + ": run the check as root, as the service runs, or fix "
                "NOCTWAKE_LISTEN.");
  }
  const auto limit = probeLimit(env, kHealthzLimit);
  if (limit.count() == 0) return outOfTime("port " + port);
  const std::string status = healthzStatusLine(at, limit);
  // A 204 from /healthz marks the holder as a running instance, so the taken port is no failure.
  // Any other answer, or an error text from healthzStatusLine, counts as another program.
  if (status.rfind("HTTP/1.1 204", 0) == 0 || status.rfind("HTTP/1.0 204", 0) == 0) {
    return ok("port " + port + ": served by a running instance (/healthz answers 204)");
  }
  return fail("port " + port + ": taken by another program (GET /healthz: " + status + ")",
              "Stop that program or move it to another port (or the service, with NOCTWAKE_LISTEN); "
              "`ss -ltnp 'sport = :" + port + "'` names it.");
}

namespace {

// "localhost" is compared as text because make_address takes numeric addresses only. An empty
// host, which means every address, does not parse and so gives false.
bool loopbackOnly(const std::string& host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return (!ec && addr.is_loopback()) || host == "localhost";
}

}  // namespace

checkLine checkPassword(const checkEnv& env) {
  const hostEnv& h = env.Host;
  // Read errors are reported before the question whether a password is set, since an unreadable
  // file is worse than none: it locks everybody out.
  auto [set, err] = passwordIsSet(h);
  if (err) {
    return fail("password: " + err.text() + " (nobody can log in; the page and the API refuse every request)",
                "Set it again: noctwake password; or remove it: noctwake password --remove.");
  }
  auto [tokens, tokErr] = tokenNames(h);
  if (tokErr) {
    return fail("password: tokens: " + tokErr.text() + " (no token is accepted)",
                "Revoke and make them again: remove " + tokensFile(h) + ", then noctwake token NAME.");
  }
  if (set) {
    return ok("password: set, " + std::to_string(tokens.size()) + (tokens.size() == 1 ? " token" : " tokens"));
  }
  // A service reachable from this machine alone passes without a password. On a wider address the
  // line is unknown and not fail, because the service does work that way.
  if (loopbackOnly(env.ListenHost)) return ok("password: none; the service listens on the loopback only");
  const std::string where = env.ListenHost.empty() ? "every address" : env.ListenHost;
  return unknown("password: none, and the service listens on " + where +
                     ": anyone on your network can power this machine off",
                 "Set one: noctwake password (or listen on the loopback only behind a proxy with its own login: "
                 "NOCTWAKE_LISTEN=127.0.0.1).");
}

// Takes no input and gives the same line each time, as a reminder of the one requirement no probe
// can settle.
checkLine firmwareLine() {
  return unknown("firmware wake: cannot be seen from software",
                 "In the BIOS/UEFI setup enable the RTC wake option (\"Wake on RTC\", \"Resume by RTC Alarm\", "
                 "\"Power On By RTC\"), leave the firmware's own wake time unset, and turn off ErP/EuP deep power "
                 "saving.");
}

checkLine checkPrivileges(const checkEnv& env) {
  if (env.Uid != 0) {
    return fail("privileges: not root (uid " + std::to_string(env.Uid) + ")",
                "Run it as root, as the service runs: sudo noctwake check.");
  }
  // No CapEff line could be read, so nothing is said about single capabilities.
  if (!env.CapEff) return ok("privileges: root");
  // setns into process 1's namespaces, and opening them (a ptrace check).
  std::string missing;
  int count = 0;
  // The numbers are the kernel's capability bits. With a mask of 40000 in hexadecimal only bit 18
  // is set, so the text lists SYS_ADMIN and SYS_PTRACE as missing.
  for (const auto& [bit, name] : {std::pair<int, const char*>{21, "SYS_ADMIN"}, {18, "SYS_CHROOT"},
                                  {19, "SYS_PTRACE"}}) {
    if ((*env.CapEff >> bit) & 1) continue;
    missing += std::string(count++ ? ", " : "") + name;
  }
  if (count == 0) return ok("privileges: root, with SYS_ADMIN, SYS_CHROOT and SYS_PTRACE");
  return fail("privileges: root, but without " + missing,
              "Grant what compose.yaml lists under cap_add (SYS_ADMIN, SYS_CHROOT, SYS_PTRACE) and recreate the "
              "container; outside a container, run it as root without a reduced capability set.");
}

std::optional<checkLine> checkUnit(const checkEnv& env) {
  struct stat st;
  // Returns no line at all where systemd's run directory is absent: there is no unit to judge, and
  // runChecksInto then adds nothing.
  if (::stat(env.SystemdRunDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const runOutcome run =
      runProgram(env.Systemctl, {"show", "noctwake.service", "-p", "LoadState", "-p", "UnitFileState", "-p",
                                 "ActiveState"},
                 env.Host.SearchPath, probeLimit(env, std::chrono::seconds(10)));
  if (run.Err) {
    return unknown("noctwake.service: systemctl show failed: " + runError(run).text(),
                   "Look with systemctl status noctwake.");
  }
  std::map<std::string, std::string, std::less<>> props;
  std::string_view rest = run.Output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    // The output is one NAME=value per line, split at the first equals sign, so a value may hold
    // more of them. Lines without one are skipped.
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  // A property that systemctl did not print comes out of the map as an empty string, and the
  // messages below put words in its place.
  const std::string load = props["LoadState"], file = props["UnitFileState"], active = props["ActiveState"];
  if (load != "loaded") {
    return fail("noctwake.service: no such unit (" + (load.empty() ? std::string("no LoadState") : load) +
                    "), so nothing starts the service at boot",
                "Install the Debian package (scripts/build-deb.sh, then apt install ./build/deb/noctwake_*.deb), "
                "which adds and enables the unit.");
  }
  if (file != "enabled") {
    return fail("noctwake.service: " + (file.empty() ? std::string("not enabled") : file) + ", " + active +
                    ", so it does not start at boot",
                "systemctl enable --now noctwake");
  }
  if (active != "active") {
    return fail("noctwake.service: enabled, but " + active,
                "systemctl restart noctwake; journalctl -u noctwake tells why it stopped.");
  }
  return ok("noctwake.service: enabled and active");
}

std::vector<checkLine> checkAlarmReach(const checkEnv& env) {
  auto [log, err] = readKernelLog(env.KernelLog);
  // A log that cannot be read gives an empty map, the same as one without statements, so both end
  // in the unknown line; only the reason in brackets differs.
  const std::map<std::string, alarmReach> reaches = err ? std::map<std::string, alarmReach>() : reachesInLog(log);
  if (reaches.empty()) {
    return {unknown("RTC alarm reach: not stated in the kernel log" + (err ? " (" + err.text() + ")" : std::string()),
                    "Only some drivers state it (rtc_cmos at boot); on the host: dmesg | grep 'alarms up to'.")};
  }
  const dailySchedule s = loadSchedule(env.Host);
  const instant now = env.Host.Now();
  std::vector<checkLine> out;
  for (const auto& [name, r] : reaches) {
    const std::string text = name + ": " + r.Statement + " (kernel: " + r.Device + ")";
    // Comes before the look at the schedule: an RTC without alarms fails even when no schedule
    // uses it.
    if (r.Reach == 0) {
      out.push_back(fail(text, "Its driver found no alarm interrupt, so it cannot wake the machine: look at the "
                               "firmware's RTC and HPET settings, or choose another RTC."));
      continue;
    }
    if (s.Enabled && s.RTC == name) {
      const events next = nextEvents(s, now);
      // With a reach of 24 hours, on Friday at 20:00 a wake on Monday at 07:00 is 59 hours off and
      // fails. The hint then names Sunday 07:00, the wake less the reach, as the moment from which
      // it can be set.
      if (next.WakeAt.UnixNano - now.UnixNano > r.Reach) {
        instant from = next.WakeAt;
        from.UnixNano -= r.Reach;
        out.push_back(fail(text + ", but the next wake, " + formatTimestamp(next.WakeAt) + ", is further ahead",
                           "rtcwake cannot set an alarm that far: submit the schedule again after " +
                               formatTimestamp(from) + ", or choose a wake time closer after the off time."));
        continue;
      }
    }
    out.push_back(ok(text));
  }
  return out;
}

std::vector<checkLine> checkTonight(const checkEnv& env) {
  const dailySchedule s = loadSchedule(env.Host);
  // With nothing to arm there is nothing to compare, so this and the paused case below return a
  // lone verdict, which does not affect the exit status.
  if (!s.Enabled) return {{mark::verdict, "tonight: no schedule is set, so the host stays on", ""}};
  // The cycle the service arms: tonight's exception and days away count.
  const std::optional<events> planned = plannedEvents(s, env.Host.Now());
  if (!planned) return {{mark::verdict, "tonight: the schedule is paused, so the host stays on", ""}};
  const events next = *planned;
  const std::string offAt = formatTimestamp(next.OffAt);
  std::vector<checkLine> out;

  // systemd keeps a scheduled shutdown in /run/systemd/shutdown/scheduled
  // (parseScheduledShutdown).
  const std::string root = env.ProcOneRoot;
  struct stat st;
  // This directory exists when systemd is running as init. It is looked at through process 1's
  // root, so from a container the answer is about the host, given the shared PID namespace.
  if (::stat((root + "/run/systemd/system").c_str(), &st) != 0) {
    // Kept before the strings below are built, which might change errno.
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      out.push_back(unknown("power-off: process 1's files cannot be read (" + root + ": " + errnoText(e) + ")",
                            "In a container grant SYS_PTRACE and pid: host as compose.yaml does; on the host, "
                            "shutdown --show tells."));
    } else {
      out.push_back(unknown("power-off: process 1 is not systemd, so its pending shutdown cannot be read here",
                            "Look at the host's init for a shutdown pending at " + offAt + "."));
    }
  } else {
    const std::string file = root + "/run/systemd/shutdown/scheduled";
    auto [text, err] = readFile(file);
    // The second stat tells a missing file, which means that no shutdown is pending, from one that
    // exists but cannot be read. The first is a failure, the second leaves the question open.
    if (err && ::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      out.push_back(fail("power-off: none pending, though the off time is " + offAt, kRearm));
    } else if (err) {
      out.push_back(unknown("power-off: " + err.text(), "On the host, shutdown --show tells."));
    } else {
      const scheduledShutdownFile pending = parseScheduledShutdown(text);
      const std::string& mode = pending.Mode;
      // A negative value means the file held no usable time, and the next test sorts that out
      // before it is compared with anything.
      const int64_t at = pending.seconds();
      std::string when;
      if (at < 0 || !formatTimestampSeconds(at, true, when)) {
        out.push_back(unknown("power-off: " + file + " holds no time", "On the host, shutdown --show tells."));
      } else if (mode != "poweroff") {
        out.push_back(fail("power-off: a " + (mode.empty() ? std::string("shutdown") : mode) + " is pending at " +
                               when + ", not a power-off at " + offAt,
                           kRearm));
      } else if (std::llabs(at - unixSeconds(next.OffAt)) > 90) {
        // shutdown -h +N counts whole minutes: up to a minute past the off time.
        out.push_back(fail("power-off: pending at " + when + ", not at the off time " + offAt, kRearm));
      } else {
        // Reached within 90 s of the off time on either side: for 23:00:00 a shutdown pending at
        // 23:01:00 passes with a difference of 60, while 23:02:00 with 120 does not.
        out.push_back(ok("power-off: pending at " + when));
      }
    }
  }

  const std::string wakeAt = formatTimestamp(next.WakeAt);
  const liveStatus live = liveAlarm(env.Host, s);
  if (!live.Message.empty()) {
    out.push_back(unknown(s.RTC + ": the alarm cannot be read: " + live.Message,
                          "In a container bind /sys/class/rtc read-only as compose.yaml does."));
  } else if (!live.AlarmSet) {
    out.push_back(fail(s.RTC + ": no alarm set, though the wake is " + wakeAt, kRearm));
  } else if (std::llabs(live.AlarmUnix - unixSeconds(next.WakeAt)) > 60) {
    out.push_back(fail(s.RTC + ": alarm set for " + live.AlarmAt + ", not for the wake at " + wakeAt, kRearm));
  } else {
    // Here the alarm is at most 60 s from the planned wake, on either side.
    out.push_back(ok(s.RTC + ": alarm set for " + live.AlarmAt));
  }

  // Sums up the lines so far for the closing verdict. One failure is enough for "not armed", even
  // beside unknown lines; "armed" needs neither kind.
  bool failed = false, unsure = false;
  for (const checkLine& l : out) {
    failed = failed || l.Mark == mark::fail;
    unsure = unsure || l.Mark == mark::unknown;
  }
  const instant now = env.Host.Now();
  // The span is held in nanoseconds and the history is asked in seconds, hence the division.
  // Without a finished night to tell of, the line about last night is left out.
  const std::vector<night> nights =
      nightsOf(readHistory(env.Host, unixSeconds(now) - kHistoryReplySpan / kSecond), unixSeconds(now));
  if (const std::optional<night> last = lastNight(nights)) {
    out.push_back({mark::verdict, lastNightText(*last, now), ""});
  }
  out.push_back({mark::verdict,
                 nextCycleText(now, next) + " — " +
                     (failed ? "not armed" : unsure ? "not confirmed (see the ? lines)" : "armed"),
                 ""});
  return out;
}

std::vector<checkLine> checkJobTimers(const checkEnv& env) {
  const dailySchedule s = loadSchedule(env.Host);
  std::vector<checkLine> out;
  // Without an enabled schedule the host is not powered off by it, so its timers need no look and
  // no lines are added.
  if (!s.Enabled) return out;
  for (const std::string& name : s.Jobs.Timers) {
    const auto limit = probeLimit(env, kNSEnterLimit);
    if (limit.count() == 0) {
      out.push_back(outOfTime(name));
      continue;
    }
    // Works on a copy so that the shorter tool limit does not reach the caller's environment. The
    // limit is worked out anew for each timer, and once the time is spent the remaining timers are
    // listed as not looked at.
    hostEnv host = env.Host;
    host.ToolTimeLimit = std::min(host.ToolTimeLimit, limit);
    auto [t, err] = readTimer(host, name);
    if (err) {
      out.push_back(unknown(name + ": cannot be read: " + err.cause().text(),
                            "The host's systemd 248 or later answers `systemctl show --timestamp=unix`; on the "
                            "host: systemctl list-timers --all."));
      continue;
    }
    const auto orNone = [](const std::string& v) { return v.empty() ? std::string("none") : v; };
    // Each fault has its own remedy. A timer that exists and is enabled can still be of no use
    // here: without a next time on the wall clock it gives no moment to wake for.
    switch (timerFaultOf(t)) {
      case timerFault::missing:
        out.push_back(fail(name + ": no such timer on the host (LoadState " + orNone(t.LoadState) + ")",
                           "systemctl list-timers --all lists the host's timers; submit the schedule with the "
                           "right name."));
        break;
      case timerFault::notEnabled:
        out.push_back(fail(name + ": not enabled (" + orNone(t.UnitFileState) +
                               "), so it does not run after the host wakes",
                           "systemctl enable --now " + name));
        break;
      case timerFault::noElapse:
        out.push_back(fail(name + ": no next elapse on the wall clock (" + orNone(t.ActiveState) + ")",
                           "Give it an OnCalendar= time (OnBootSec= and the like never wake a host that is off); "
                           "systemctl status " + name + " tells more."));
        break;
      case timerFault::none: {
        std::string when;
        formatTimestampSeconds(t.NextElapse, true, when);
        out.push_back(ok(name + ": next elapse " + when + ", starts " + t.Unit));
        break;
      }
    }
  }
  return out;
}

void runChecksInto(const checkEnv& given, const std::function<void(checkLine)>& add) {
  checkEnv env = given;
  // Set once, before the first probe, so that the probes share one allowance instead of each
  // starting a new one. A deadline set by the caller is kept.
  if (!env.Deadline) env.Deadline = steadyClock::now() + kCheckLimit;
  add(checkPrivileges(env));
  if (auto unit = checkUnit(env)) add(*unit);
  for (checkLine& line : checkRTCs(env)) add(std::move(line));
  for (checkLine& line : checkAlarmReach(env)) add(std::move(line));
  add(checkRTCWakeProgram(env));
  add(checkAdjtime(env));
  add(checkZone(env));
  add(checkVarDir(env));
  add(checkHostShutdown(env));
  for (checkLine& line : checkJobTimers(env)) add(std::move(line));
  add(checkPort(env));
  add(checkPassword(env));
  add(firmwareLine());
  // Comes last; its verdicts are held back by formatReport and printed after the count of
  // failures.
  for (checkLine& line : checkTonight(env)) add(std::move(line));
}

std::vector<checkLine> runChecks(const checkEnv& env) {
  std::vector<checkLine> lines;
  runChecksInto(env, [&lines](checkLine line) { lines.push_back(std::move(line)); });
  return lines;
}

// Runs the checks on a separate thread and waits for them up to limit plus a grace. A call stuck
// in the kernel cannot be broken off from outside, so the thread is left behind and the lines
// gathered so far are returned.
std::vector<checkLine> runChecksWithin(const checkEnv& given, std::chrono::milliseconds limit,
                                       std::function<void(const checkEnv&, const std::function<void(checkLine)>&)> run) {
  // Shared with the thread, which a call that never returns keeps for good.
  struct progress {
    std::mutex Mu;
    std::condition_variable Done;
    std::vector<checkLine> Lines;
    bool Finished = false;
  };
  // Both sides hold a shared pointer, so the state outlives this function if the thread is still
  // running when it returns. For the same reason env and run are captured by value and not by
  // reference.
  auto p = std::make_shared<progress>();
  checkEnv env = given;
  const auto end = steadyClock::now() + limit;
  // The earlier of the two deadlines wins, so a caller can shorten the time but not stretch it.
  if (!env.Deadline || *env.Deadline > end) env.Deadline = end;
  std::thread([p, env, run = std::move(run)] {
    run(env, [&p](checkLine line) {
      std::lock_guard lock(p->Mu);
      p->Lines.push_back(std::move(line));
    });
    // The flag is set under the lock the waiter holds while it tests the flag, so the wake-up
    // cannot slip in between the test and the wait.
    std::lock_guard lock(p->Mu);
    p->Finished = true;
    p->Done.notify_all();
  }).detach();
  std::unique_lock lock(p->Mu);
  // The probes keep to the deadline themselves; what is left is a call into
  // the host that does not come back (a hung mount): the grace covers the
  // rest, then the lines so far are the report.
  if (p->Done.wait_until(lock, end + kCheckGrace, [&p] { return p->Finished; })) return p->Lines;
  // Copied with the lock still held from the wait, so no line is being added meanwhile. Lines the
  // thread delivers later are not seen.
  std::vector<checkLine> out = p->Lines;
  // Rounds the limit up to whole seconds, so 1500 ms reads as 2 s. The added line is a failure,
  // which makes the exit status of a cut-off check 1.
  out.push_back(fail("the check: a reading of this host did not come back within " +
                         std::to_string((limit.count() + 999) / 1000) +
                         " s; the lines above are what it finished",
                     "Something it reads hangs (a stalled network mount under /dev, /sys, /etc or /proc/1/root, or "
                     "an unanswering device): look at what the next check would read."));
  return out;
}

std::string formatReport(const std::vector<checkLine>& lines) {
  std::string out = "noctwake check: what this machine offers the service (nothing is changed)\n";
  int failed = 0;
  std::string verdicts;
  for (const checkLine& l : lines) {
    // Verdicts are set aside and printed after the summary, without a mark or a hint, so the
    // answer about the next night stands at the very end.
    if (l.Mark == mark::verdict) {
      verdicts += l.Text + "\n";
      continue;
    }
    out += l.Mark == mark::ok ? "✓ " : l.Mark == mark::fail ? "✗ " : "? ";
    out += l.Text + "\n";
    if (!l.Hint.empty()) out += (l.Mark == mark::fail ? "    fix: " : "    look: ") + l.Hint + "\n";
    if (l.Mark == mark::fail) ++failed;
  }
  // Unknown lines do not count, so a report can say that nothing failed and still ask for a look
  // by hand.
  if (failed == 0) {
    out += "\nNo ✗: the service has what it needs here; the ? lines need a look by hand.\n";
  } else {
    out += "\n" + std::to_string(failed) + (failed == 1 ? " ✗ line" : " ✗ lines") +
           " to fix before the first night; see the README's troubleshooting.\n";
  }
  return out + verdicts;
}

// Gives 1 as soon as one line failed and otherwise 0, which also holds for an empty list and for
// unknown or verdict lines.
int exitStatus(const std::vector<checkLine>& lines) {
  for (const checkLine& l : lines) {
    if (l.Mark == mark::fail) return 1;
  }
  return 0;
}

}  // namespace noctwake
