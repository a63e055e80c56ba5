#include "schedule/clock_text.h"

#include <time.h>

#include <limits>
#include <string>

namespace noctwake {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// a + b, held at the int64 limits; only absurd instants (near 1677 or 2262) get there.
int64_t addSat(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t mulSat(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// The instant, in nanoseconds, of 00:00:00 on now's calendar date in now's
// zone, or on the date `days` later.
int64_t midnightOf(const instant& now, int days = 0) {
  const time_t secs = static_cast<time_t>(unixSeconds(now));
  tm date{};
  time_t midnight = -1;
  // mktime reads TZ afresh; localtime_r must see the same zone.
  if (now.Local) tzset();
  if (now.Local ? localtime_r(&secs, &date) != nullptr : gmtime_r(&secs, &date) != nullptr) {
    const int hour = date.tm_hour, minute = date.tm_min, second = date.tm_sec;
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    date.tm_mday += days;  // mktime and timegm carry into month and year
    // -1: let the zone's rules say whether summer time holds at midnight.
    date.tm_isdst = -1;
    midnight = now.Local ? mktime(&date) : timegm(&date);
    // -1 is also 23:59:59 the day before the epoch, never a midnight in a
    // zone with a whole-minute offset; for the rest, step back by wall time.
    if (midnight == -1) midnight = secs - (hour * 3600 + minute * 60 + second) + days * 86400;
  } else {
    midnight = secs;  // unreachable for int64 nanoseconds (years 1677 to 2262)
  }
  return mulSat(static_cast<int64_t>(midnight), kSecond);
}

}  // namespace

instant nextOccurrence(int64_t offset, const instant& after) {
  int64_t at = addSat(midnightOf(after), offset);
  if (at <= addSat(after.UnixNano, kLeadTime)) {
    at = addSat(at, kDay);
    // In the last hour of a 25-hour day (the clock went back) the day step
    // can still land before `after`; then it is the offset past the next midnight.
    if (at <= after.UnixNano) at = addSat(midnightOf(after, 1), offset);
  }
  return instant{at, after.Local};
}

result<int64_t> parseClock(std::string_view text, std::string_view label) {
  size_t i = 0;
  int hour = 0;
  if (i < text.size() && isDigit(text[i])) {
    hour = text[i++] - '0';
    if (i < text.size() && isDigit(text[i])) hour = hour * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (text.size() - i == 2 && isDigit(text[i]) && isDigit(text[i + 1])) {
        const int minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
        if (hour <= 23 && minute <= 59) return {hour * kHour + minute * kMinute, error()};
      }
    }
  }
  std::string message(label);
  message += "必须是 HH:MM 格式";
  return {0, newError(std::move(message))};
}

events nextEvents(const dailySchedule& s, const instant& now) {
  // Unreadable texts come out as offset 0; requests validate before applying.
  const int64_t wake = parseClock(s.WakeTime, "开机时间").value;
  const int64_t off = parseClock(s.OffTime, "关机时间").value;
  const instant offAt = nextOccurrence(off, now);
  // The RTC holds one alarm: one that fired before the power-off would leave
  // the host off for good, so the wake is the first one after the off.
  return events{nextOccurrence(wake, offAt), offAt};
}

}  // namespace noctwake
