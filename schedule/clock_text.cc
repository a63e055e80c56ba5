#include "schedule/clock_text.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian), after
// Howard Hinnant's days_from_civil and weekday_from_days.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                 // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Monday 0 … Sunday 6.
int weekdayOfDays(int64_t z) {
  const int64_t sunday0 = z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6;
  return static_cast<int>((sunday0 + 6) % 7);
}

// The zone's offset from UTC in seconds at instant t (0 for UTC).
int64_t offsetAt(int64_t t, bool local) {
  if (!local) return 0;
  const time_t secs = static_cast<time_t>(t);
  tm parts{};
  if (localtime_r(&secs, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

// The local calendar date of t, as days since the epoch.
int64_t localDays(int64_t t, bool local) {
  const time_t secs = static_cast<time_t>(t);
  tm parts{};
  if ((local ? localtime_r(&secs, &parts) : gmtime_r(&secs, &parts)) == nullptr) {
    return t >= 0 ? t / 86400 : (t - 86399) / 86400;  // unreachable for int64 nanoseconds
  }
  return daysFromCivil(int64_t{parts.tm_year} + 1900, parts.tm_mon + 1, parts.tm_mday);
}

// A stretch of time from From on over which the offset stays Offset.
struct piece {
  int64_t From;
  int64_t Offset;
};

// Appends each change of offset in (a, b]; oa and ob are the offsets at a and b.
void findChanges(int64_t a, int64_t oa, int64_t b, int64_t ob, std::vector<piece>& out) {
  if (oa == ob) return;
  if (b - a == 1) {
    out.push_back({b, ob});
    return;
  }
  const int64_t m = a + (b - a) / 2;
  const int64_t om = offsetAt(m, true);
  findChanges(a, oa, m, om, out);
  findChanges(m, om, b, ob, out);
}

// Offsets lie within a day and a few hours of UTC, so the local clock shows
// any wall time within this much of it, as seen in UTC.
constexpr int64_t kReach = 27 * 3600;
// Offset changes come months apart; sampling every 3 hours cannot step over two.
constexpr int64_t kSampleStep = 3 * 3600;

// The first instant (Unix seconds) at which the local wall clock shows
// `wall` (local seconds since the epoch) or later: the one instant showing
// it; when the clock went back over it, the first of the two; when the clock
// jumped over it, the instant of the jump.
int64_t wallInstant(int64_t wall, bool local) {
  if (!local) return wall;
  // The offsets around the wall time, as stretches in order.
  std::vector<piece> pieces;
  const int64_t lo = wall - kReach, hi = wall + kReach;
  int64_t a = lo, oa = offsetAt(lo, true);
  pieces.push_back({lo, oa});
  while (a < hi) {
    const int64_t b = std::min(a + kSampleStep, hi);
    const int64_t ob = offsetAt(b, true);
    findChanges(a, oa, b, ob, pieces);
    a = b;
    oa = ob;
  }
  // Within a stretch the clock shows t + offset: the first t that reaches
  // wall is wall - offset, or the stretch's start when the clock jumped into it.
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t end = i + 1 < pieces.size() ? pieces[i + 1].From : hi + 1;
    const int64_t t = std::max(pieces[i].From, wall - pieces[i].Offset);
    if (t < end) return t;
  }
  return wall - offsetAt(wall, true);  // unreachable: offsets stay below kReach
}

}  // namespace

instant nextOccurrence(int64_t offset, const instant& after, weekdays days) {
  dayOffsets each;
  each.fill(offset);
  return nextOccurrence(each, after, days);
}

instant nextOccurrence(const dayOffsets& offsets, const instant& after, weekdays days) {
  // A set with no day would never come round; it cannot be stored or sent.
  if ((days & kEveryDay) == 0) days = kEveryDay;
  // mktime-free, but localtime_r must see the zone TZ names now.
  if (after.Local) tzset();
  const auto at = [&](int64_t date) {
    const int64_t secs = offsets[weekdayOfDays(date)] / kSecond;
    return instant{mulSat(wallInstant(date * 86400 + secs, after.Local), kSecond), after.Local};
  };
  int64_t date = localDays(unixSeconds(after), after.Local);
  if (contains(days, weekdayOfDays(date))) {
    const instant today = at(date);
    if (today.UnixNano > addSat(after.UnixNano, kLeadTime)) return today;
  }
  // The next listed date, without testing the lead time again; only a clock
  // set back over midnight can bring a later date's time before `after`.
  for (int step = 0; step < 8; ++step) {
    do {
      ++date;
    } while (!contains(days, weekdayOfDays(date)));
    const instant later = at(date);
    if (later.UnixNano > after.UnixNano) return later;
  }
  return at(date);
}

namespace {

dayOffsets offsetsOf(const std::string& rule, const dayClocks& own) {
  const int64_t base = parseClock(rule, "").value;
  dayOffsets out;
  for (int day = 0; day < 7; ++day) out[day] = own[day].empty() ? base : parseClock(own[day], "").value;
  return out;
}

}  // namespace

int64_t civilDays(int64_t year, int64_t month, int64_t day) { return daysFromCivil(year, month, day); }
int weekdayOfDate(int64_t days) { return weekdayOfDays(days); }
int64_t dateOfInstant(const instant& t) {
  if (t.Local) tzset();
  return localDays(unixSeconds(t), t.Local);
}
instant onDate(int64_t days, int64_t offset, bool local) {
  if (local) tzset();
  return instant{mulSat(wallInstant(days * 86400 + offset / kSecond, local), kSecond), local};
}

dayOffsets offOffsets(const dailySchedule& s) { return offsetsOf(s.OffTime, s.OffTimes); }
dayOffsets wakeOffsets(const dailySchedule& s) { return offsetsOf(s.WakeTime, s.WakeTimes); }

instant nextWake(const dailySchedule& s, const instant& after, weekdays days) {
  return nextOccurrence(wakeOffsets(s), after, days);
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
  const instant offAt = nextOccurrence(offOffsets(s), now, s.OffDays);
  // The RTC holds one alarm: one that fired before the power-off would leave
  // the host off for good, so the wake is the first one after the off.
  return events{nextWake(s, offAt, s.WakeDays), offAt};
}

}  // namespace noctwake
