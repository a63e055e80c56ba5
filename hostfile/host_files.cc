/*
 * Parsers for small text files of the system: the hardware clock's adjtime, a scheduled shutdown,
 * an RTC's wakealarm, and the boot time and uptime under /proc. They take the text as an argument
 * and open nothing; input that does not parse comes back as an empty optional, a default, false or
 * a kind of its own. alarmInstant then turns a clock count into Unix time.
 */
#include "hostfile/host_files.h"

#include <errno.h>
#include <time.h>

#include <charconv>

#include "proc/subprocess.h"

namespace noctwake {

namespace {

// Calls f with each line of text, line breaks removed; a last line without
// one counts too.
template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

std::string_view trimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The check of the first character also refuses "-5", which from_chars would accept. Trailing text
// and overflow fail too.
bool parseUnsigned(std::string_view s, int64_t& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool parseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Checking the digits first refuses a second sign, as in "+-5", which would otherwise get
  // through once the plus is removed.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes "-" but not "+"
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

adjtimeFile parseAdjtime(std::string_view text) {
  adjtimeFile out;
  for (int skip = 0; skip < 2; ++skip) {
    const size_t nl = text.find('\n');
    // With fewer than three lines the defaults are returned.
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
  const std::string_view third = text.substr(0, text.find('\n'));
  out.ThirdLine = std::string(third);
  if (third.substr(0, 3) == "UTC") out.Scale = adjtimeFile::scale::utc;
  if (third.substr(0, 5) == "LOCAL") out.Scale = adjtimeFile::scale::local;
  return out;
}

scheduledShutdownFile parseScheduledShutdown(std::string_view text) {
  scheduledShutdownFile out;
  forEachLine(text, [&](std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq), value = trimBlanks(line.substr(eq + 1));
    if (key == "USEC") {
      int64_t usec = 0;
      // The last USEC line wins, even a bad one: "USEC=0" clears an earlier good value.
      out.Usec = parseUnsigned(value, usec) && usec > 0 ? std::optional<int64_t>(usec) : std::nullopt;
    } else if (key == "MODE") {
      out.Mode = std::string(value);
    }
  });
  return out;
}

wakealarmFile parseWakealarm(std::string_view text) {
  const std::string_view value = trimSpace(text);
  // A blank file gives the default result, kept apart from text that is no number.
  if (value.empty()) return {};
  int64_t secs = 0;
  if (!parseInt64(value, secs)) return {wakealarmFile::kind::unreadable, 0};
  return {wakealarmFile::kind::pending, secs};
}

bool alarmInstant(int64_t count, bool rtcKeepsLocalTime, int64_t& unixSeconds) {
  if (!rtcKeepsLocalTime) {
    unixSeconds = count;
    return true;
  }
  const time_t wall = static_cast<time_t>(count);
  tm parts{};
  // Splits the count into clock fields without any zone shift; mktime then reads them as local
  // time. In a zone at UTC+8 the result is count - 28800.
  if (gmtime_r(&wall, &parts) == nullptr) return false;
  parts.tm_isdst = -1;  // the zone's rules decide, as for any local time
  // -1 is also a valid time, one second before the epoch, so only errno tells a failure, and it
  // must be cleared first.
  errno = 0;
  const time_t t = mktime(&parts);
  if (t == -1 && errno != 0) return false;
  unixSeconds = static_cast<int64_t>(t);
  return true;
}

std::optional<int64_t> parseBootTime(std::string_view procStat) {
  std::optional<int64_t> out;
  forEachLine(procStat, [&](std::string_view line) {
    if (line.substr(0, 6) != "btime ") return;
    int64_t v = 0;
    // A malformed btime line leaves an earlier good value in place.
    if (parseUnsigned(line.substr(6), v)) out = v;
  });
  return out;
}

std::optional<int64_t> parseUptime(std::string_view text) {
  const std::string_view first = text.substr(0, text.find_first_of(" \n"));
  if (first.empty() || first[0] < '0' || first[0] > '9') return std::nullopt;
  int64_t secs = 0;
  // Stops at the point: "3600.25 7100.10" gives 3600.
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), secs);
  if (ec != std::errc()) return std::nullopt;
  // Whole seconds, then at most a fraction.
  if (p != first.data() + first.size() && *p != '.') return std::nullopt;
  return secs;
}

}  // namespace noctwake
