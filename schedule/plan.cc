/*
 * Turns a stored schedule and the owner's changes to it into the off and wake instants to arm, and
 * reads and writes the date and timestamp texts those changes use. plannedEvents starts from
 * nextEvents, applies the exception in NextOff and then the days away; nextCycles repeats that
 * from wake to wake. dropPassed clears a change by the same lead-time tests by which plannedEvents
 * ignores it, so clearing at an instant leaves the plan for that instant as it was. No state is
 * kept here: the caller passes the schedule and the current instant.
 */
#include "schedule/plan.h"

#include <cstdio>
#include <limits>

namespace noctwake {

namespace {

// Reads exactly n digits. The end check makes a short text fail instead of being read past its
// end; callers ask for at most four digits, so out cannot overflow. On failure out may hold a
// partial number.
bool digits(std::string_view t, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The month is checked before it indexes kDays. 2028-02-29 passes, while 2100-02-29 fails, since
// 2100 divides by 100 but not by 400.
bool validDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The schedule's off instant for the night the exception names is still to
// come, or (moved) the new off instant is.
bool exceptionAhead(const nextOffException& x, const instant& now) {
  if (!x.on()) return false;
  // A move is measured by its new instant, so it stays in force after the schedule's own off time
  // has gone by.
  const int64_t until = x.Skip ? x.OffAt : x.Until;
  return until > now.UnixNano + kLeadTime;
}

}  // namespace

bool parseDate(std::string_view text, int64_t& days) {
  int y, m, d;
  // The length is tested first, which makes the fixed indexes valid, and validDate comes last,
  // when y, m and d have all been set. days is written only on success.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, y) || !digits(text, 5, 2, m) ||
      !digits(text, 8, 2, d) || !validDate(y, m, d)) {
    return false;
  }
  days = civilDays(y, m, d);
  return true;
}

std::string dateText(int64_t days) {
  // From Howard Hinnant's civil_from_days.
  const int64_t z = days + 719468;
  // Integer division rounds toward zero, so a negative z is shifted first to round down; doe then
  // stays within 0 to 146096 for early dates too.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year begins in March, so January and February belong to the next calendar year.
  // For days 0: era 4, doe 135080, yoe 369, doy 306 and mp 10 give 1 January of 369 + 1600 + 1 =
  // 1970.
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

int64_t dateOf(const instant& t) { return dateOfInstant(t); }

bool parseTimestamp(std::string_view text, int64_t& unixNano) {
  int y, mo, d, h, mi, s;
  // Nineteen characters of date and time need at least one more for the zone. A second of 60 is
  // refused.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) || !digits(text, 11, 2, h) ||
      !digits(text, 14, 2, mi) || !digits(text, 17, 2, s) || !validDate(y, mo, d) || h > 23 || mi > 59 || s > 59) {
    return false;
  }
  int64_t offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digits(zone, 1, 2, oh) ||
        !digits(zone, 4, 2, om) || om > 59) {
      return false;
    }
    // The offset is local time minus UTC, so it is subtracted below: 23:00:00+01:00 becomes
    // 22:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t secs = civilDays(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  // Nanoseconds reach from 1677 to 2262 only: a stamp beyond does not read.
  if (secs > std::numeric_limits<int64_t>::max() / kSecond || secs < std::numeric_limits<int64_t>::min() / kSecond) {
    return false;
  }
  unixNano = secs * kSecond;
  return true;
}

nextOffException storedNextOff(const jsonRaw& member) {
  // Only an object goes on to the record reader; an absent member, null or an array ends here as
  // no exception.
  if (member.Text.empty() || member.Text.find_first_not_of(" \t\r\n") == std::string::npos ||
      member.Text[member.Text.find_first_not_of(" \t\r\n")] != '{') {
    return {};
  }
  std::string offAt, until;
  bool skip = false;
  const jsonField fields[] = {{"offAt", &offAt}, {"skip", &skip}, {"until", &until}};
  if (readJSONRecord(member.Text, fields, unknownMembers::skip, afterValue::onlySpace)) return {};
  nextOffException x;
  if (!parseTimestamp(offAt, x.OffAt)) return {};
  // With skip set, until is not looked at and Until stays 0.
  if (skip) {
    x.Skip = true;
    return x;
  }
  // A missing until is an empty text and fails to parse. A move must end later than the off
  // instant it replaces.
  if (!parseTimestamp(until, x.Until) || x.Until <= x.OffAt) return {};
  return x;
}

instant wakeOnDate(const dailySchedule& s, int64_t days, bool local) {
  return onDate(days, wakeOffsets(s)[weekdayOfDate(days)], local);
}

std::optional<instant> awayWake(const dailySchedule& s, bool local) {
  int64_t days = 0;
  // plannedEvents takes no value as no days away; dropPassed takes it as a date to clear.
  if (s.AwayUntil.empty() || !parseDate(s.AwayUntil, days)) return std::nullopt;
  return wakeOnDate(s, days, local);
}

std::optional<events> plannedEvents(const dailySchedule& s, const instant& now) {
  if (s.Paused) return std::nullopt;
  events e = nextEvents(s, now);
  const nextOffException& x = s.NextOff;
  if (exceptionAhead(x, now)) {
    // The skip must match the next off instant exactly. One meant for another night, or for an off
    // time since changed, has no effect.
    if (x.Skip && e.OffAt.UnixNano == x.OffAt) {
      // That night passes with the host up; the cycle after it as usual.
      e = nextEvents(s, instant{x.OffAt, now.Local});
    } else if (!x.Skip) {
      // The night's wake stays; the host is up until the new time, also
      // after the schedule's off time has passed.
      const instant offAt{x.OffAt, now.Local};
      // The wake is sought from the original off instant, not from now or the new time: 23:00
      // moved to 01:30 keeps the 07:00 wake.
      e = events{nextWake(s, offAt, s.WakeDays), instant{x.Until, now.Local}};
    }
  }
  // This comes last because it compares the wake with an off instant that may already have been
  // skipped or moved.
  if (const std::optional<instant> w = awayWake(s, now.Local)) {
    // Off at the next off time, up again at the wake of the last day away.
    if (w->UnixNano > now.UnixNano + kLeadTime && e.OffAt.UnixNano < w->UnixNano) e.WakeAt = *w;
  }
  return e;
}

std::vector<events> nextCycles(const dailySchedule& s, const instant& now, int n) {
  std::vector<events> out;
  // s stays the same between rounds; an exception stops counting once from has moved past it. A
  // paused schedule gives an empty list.
  instant from = now;
  for (int i = 0; i < n; ++i) {
    const std::optional<events> e = plannedEvents(s, from);
    if (!e) break;
    out.push_back(*e);
    // The host starts at the wake and arms from there.
    from = e->WakeAt;
  }
  return out;
}

bool dropPassed(dailySchedule& s, const instant& now) {
  bool dropped = false;
  // on() is asked first because exceptionAhead is also false for an unset exception, which would
  // otherwise be reported as dropped.
  if (s.NextOff.on() && !exceptionAhead(s.NextOff, now)) {
    s.NextOff = {};
    dropped = true;
  }
  if (!s.AwayUntil.empty()) {
    const std::optional<instant> w = awayWake(s, now.Local);
    if (!w || w->UnixNano <= now.UnixNano + kLeadTime) {
      s.AwayUntil.clear();
      dropped = true;
    }
  }
  return dropped;
}

}  // namespace noctwake
